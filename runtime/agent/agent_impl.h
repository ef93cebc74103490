// The agent object: it builds the parts (README.md names them and their locks), wires them
// together and runs the start sequence, the connect loop and the stop sequence.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "proto/messages.h"
#include "runtime/agent/agent.h"
#include "runtime/agent/list_follower.h"
#include "runtime/agent/list_source.h"
#include "runtime/agent/live_runner.h"
#include "runtime/agent/probe_schedule.h"
#include "runtime/agent/rank_cache.h"
#include "runtime/agent/self_measure.h"
#include "runtime/agent/spawner.h"
#include "runtime/agent/status_writer.h"
#include "runtime/agent/upgrades.h"
#include "runtime/centerapi/centerapi.h"
#include "runtime/identity/identity.h"
#include "runtime/limits/limits.h"
#include "runtime/resultbuf/resultbuf.h"
#include "runtime/session/session.h"
#include "runtime/sysinfo/sysinfo.h"
#include "runtime/tasks/tasks.h"

namespace velmar::agent::detail {

class Agent {
 public:
  // Builds the agent from a configuration that passed WithDefaults; its run context derives
  // from parent.
  Agent(Config c, const ctx::Context& parent);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The whole run: start, run and stop sequences; returns once every thread of the agent ended.
  Error Run();

 private:
  friend class SessionHandler;

  // --- lifecycle (agent.cc)
  void RunBody(const ctx::Context& c);
  bool Register(const ctx::Context& c);
  void Block(const ctx::Context& c, std::string_view phase, const Error& err);
  bool Setup(const ctx::Context& c);
  void FillStatus(Status& st);

  // --- connect loop (connect.cc)
  void ConnectLoop(const ctx::Context& c);
  std::string BelowMinimum(const std::string& min) const;
  proto::Hello BaseHello();
  gwprobe::Config ProbeConfig();
  std::pair<session::Outcome, Error> Attempt(const ctx::Context& c, const gwselect::Candidate& cand,
                                             const std::vector<std::string>& known,
                                             Duration park_budget);
  void Welcomed(const std::shared_ptr<Live>& l, const std::string& rev);
  void ApplyConfig(const proto::NodeConfig& cfg);
  proto::Heartbeat Heartbeat();
  std::function<proto::Heartbeat()> SessionHeartbeat();

  Config c_;
  log::Logger log_;
  ctx::Context ctx_;  // the run context
  ctx::CancelCauseFunc cancel_;
  clock::Time started_;
  centerapi::Client api_;
  std::shared_ptr<limits::Limits> lim_;
  std::shared_ptr<resultbuf::Buffer> buf_;
  std::shared_ptr<LiveRunner> live_;
  std::unique_ptr<tasks::Manager> mgr_;
  sysinfo::Reader sys_;
  std::atomic<std::shared_ptr<const std::vector<proto::Capability>>> caps_;
  identity::Identity id_;  // set by Register, before any thread that reads it starts

  Spawner spawner_;
  std::unique_ptr<StatusWriter> status_;
  std::unique_ptr<ListSource> source_;
  std::unique_ptr<ListFollower> follower_;
  std::unique_ptr<Upgrades> upgrades_;
  std::unique_ptr<ProbeSchedule> probes_;
  std::unique_ptr<SelfMeasure> perf_;
  RankCache rank_;  // the connect loop's own
};

}  // namespace velmar::agent::detail
