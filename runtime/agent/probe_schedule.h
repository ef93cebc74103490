// The probe schedule: when each listed gateway is due for a timed probe from this node, and
// the loop of a welcomed session that runs the due probes while no tasks keep the node busy.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/log/log.h"
#include "proto/center.h"
#include "runtime/agent/agent.h"
#include "runtime/agent/config.h"
#include "runtime/agent/live.h"
#include "runtime/gwprobe/gwprobe.h"

namespace velmar::agent::detail {

class ProbeSchedule {
 public:
  struct Options {
    Duration every{0};       // the period of each gateway, spread by 1 to 1.2
    Duration spacing{0};     // the most between two probes of a round (negative: none)
    Duration settle{0};      // the most before a session's first round (negative: none)
    int idle_below = 1;      // probes run only while fewer tasks run
    Duration busy_retry{0};  // how long busy tasks put the rest of a round off
    RandFunc rand;
    std::shared_ptr<const clock::Clock> clock;  // null: the system clock
    log::Logger log;
    std::function<std::vector<proto::GatewayInfo>()> listed;  // the gateways to probe
    std::function<int()> running;                             // tasks running now
    std::function<gwprobe::Config()> probe_config;            // identity, hello, TLS, ...
    std::function<Error(const ctx::Context&, gwprobe::Config, const proto::GatewayInfo&)> probe;
  };

  explicit ProbeSchedule(Options o);
  ProbeSchedule(const ProbeSchedule&) = delete;
  ProbeSchedule& operator=(const ProbeSchedule&) = delete;

  // The due gateways of the list (each id once) and the time until the next one is due, at
  // most one period. A gateway seen for the first time is due one period from now.
  std::pair<std::vector<proto::GatewayInfo>, Duration> Due();
  // Takes a due gateway for a probe (it is not due again for a period); false when it is not
  // due or never seen.
  bool Claim(const std::string& id);
  // A probe ended: the next one is a period from now at the earliest.
  void Done(const std::string& id);
  // Puts off the due ones of entries by d.
  void Postpone(std::span<const proto::GatewayInfo> entries, Duration d);

  // Until l ends: waits its settling time, then runs the rounds as gateways fall due.
  void Run(const std::shared_ptr<Live>& l);
  // One round over due, spaced, stopped early and put off while tasks run.
  void Round(const std::shared_ptr<Live>& l, const std::vector<proto::GatewayInfo>& due);

 private:
  Duration Period() const;

  Options o_;
  std::mutex mu_;  // the probe-schedule lock (order: README.md)
  std::map<std::string, clock::Time> next_;
};

}  // namespace velmar::agent::detail
