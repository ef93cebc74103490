// The manager's shared state. Task threads hold it by shared pointer, so a thread that outlives
// the Manager object still finds everything it uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/log/log.h"
#include "proto/messages.h"
#include "runtime/tasks/tasks.h"
#include "runtime/tasks/workers.h"

namespace velmar::tasks::detail {

using CenterTime = std::chrono::system_clock::time_point;

// Unix milliseconds of an instant, rounded down.
int64_t UnixMillis(CenterTime t);

// The time from now (on the center's clock) to a deadline in Unix milliseconds, saturated so
// that far deadlines do not overflow.
std::chrono::nanoseconds UntilDeadline(int64_t deadline_unix_ms, CenterTime now);

// A result's frame payload, or the result itself still to be encoded.
struct Delivery {
  proto::Result result;
  std::optional<std::string> payload;
};

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(Options o);

  // --- admission (manager.cc)
  void Handle(const proto::Task& task);
  bool WaitIdle(const ctx::Context& c);
  void Drain(const ctx::Context& c);
  // "agent is restarting", "agent is switching gateways" or nothing.
  std::optional<std::string> RefusalLocked() const;
  struct Admission {
    Verdict refusal;  // empty code: admitted
    std::chrono::nanoseconds limit{0};
  };
  Admission AdmitLocked(const proto::Task& task);
  void Reject(const proto::Task& task, const proto::ErrorCode& code, std::string_view message);
  Verdict CheckTask(const proto::Task& task, const proto::NodeConfig& cfg);
  void Start(const proto::Task& task, ctx::Context task_ctx, ctx::CancelCauseFunc cancel,
             std::chrono::nanoseconds limit, proto::NodeConfig cfg);

  // --- runs and delivery (run.cc)
  void Run(const proto::Task& task, const ctx::Context& task_ctx,
           const ctx::CancelCauseFunc& cancel, std::chrono::nanoseconds limit,
           const proto::NodeConfig& cfg);
  proto::Result Execute(const ctx::Context& c, const proto::Task& task,
                        const proto::NodeConfig& cfg, const Emit& emit);
  void AddTraffic(const proto::Task& task, const proto::Result& result);
  void TaskDone();
  void Deliver(Delivery d, int64_t deadline_unix_ms);
  void FlushBuffered();
  void AckResult(std::string_view task_id);
  // Sends through the current Sender; ErrNotConnected without one.
  Error Send(const proto::FrameType& type, std::string_view payload);
  // Encodes and sends a record; a failure of either is ignored (acks and progress only).
  template <class T>
  void SendRecord(const proto::FrameType& type, const T& record) {
    if (velmar::Result<std::string> p = json::Encode(record)) (void)Send(type, *p);
  }
  // The current Sender and generation.
  std::pair<std::shared_ptr<Sender>, uint64_t> Connection();
  double Load1() const;

  // --- the center's clock
  CenterTime CenterAtLocked(const clock::Time& t) const;
  CenterTime CenterNow();

  Options o;
  log::Logger log;

  mutable std::mutex mu;
  std::shared_ptr<Sender> sender;
  uint64_t gen = 0;
  proto::NodeConfig cfg;
  bool has_srv = false;
  int64_t srv_ms = 0;
  clock::Time srv_at;
  std::unordered_map<std::string, ctx::CancelCauseFunc> running;
  std::unordered_set<std::string> recent;
  std::deque<std::string> recent_q;
  bool paused = false;
  bool closed = false;
  int64_t active = 0;
  // The idle signal: ended when active returns to 0; a new one each time active leaves 0.
  ctx::Context idle;
  ctx::CancelFunc raise_idle;

  // Held from a result's Add to its Claim, so that no other result's Add can evict it in
  // between and leave it never sent. Only the buffer's lock is taken under it.
  std::mutex deliver_mu;

  Workers workers;
};

}  // namespace velmar::tasks::detail
