// The node's limits: what the platform profile, the owner's settings and the center's node
// configuration allow together (task kinds, active hours, concurrency, day and month traffic,
// memory), and the traffic counters kept in traffic.json.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/memlimit/memlimit.h"
#include "proto/messages.h"
#include "proto/vocab.h"
#include "runtime/platform/platform.h"
#include "runtime/settings/settings.h"

namespace velmar::limits {

// The counters file's name inside the state directory.
inline constexpr std::string_view kFileName = "traffic.json";

// The words of LimitedBy and of a "node_limit_reached" refusal.
inline constexpr std::string_view kOffHours = "off_hours";
inline constexpr std::string_view kTrafficDay = "traffic_day";
inline constexpr std::string_view kTrafficMonth = "traffic_month";

struct Options {
  // Read here: router, default_max_concurrency, default_mem_limit_mb.
  platform::Profile profile;
  // Read here: max_concurrency, traffic_day_mb, traffic_month_mb, allowed_kinds,
  // active_windows, utc_offset_min, mem_limit_mb.
  settings::Settings settings;
  // The counters file (the state directory joined with kFileName).
  std::string store_path;
  // The clock; null means the system clock. Read with the limits' lock held.
  std::shared_ptr<const clock::Clock> clock;
};

// The answer of Check: an empty code lets the task run.
struct Verdict {
  proto::ErrorCode code;
  std::string message;

  bool ok() const { return code.empty(); }
};

// The bytes counted in the current day and month of the owner's zone.
struct TrafficCounts {
  int64_t day_bytes = 0;
  int64_t month_bytes = 0;
};

// Safe for use from any thread. Lock order: a caller's own lock (the task manager's) before the
// limits' lock; Save's lock before the state lock; the file is written without the state lock.
class Limits {
 public:
  // Loads the counters from store_path. A missing, unreadable or undecodable file leaves them
  // zero, silently; a negative count reads as 0. Writes nothing.
  explicit Limits(Options o);
  static std::unique_ptr<Limits> New(Options o) { return std::make_unique<Limits>(std::move(o)); }

  Limits(const Limits&) = delete;
  Limits& operator=(const Limits&) = delete;

  // The center's latest node configuration; until the first, only the profile and the owner
  // limit.
  void SetConfig(const proto::NodeConfig& cfg);

  // The smallest positive of the profile's, the center's and the owner's concurrency; 1 when
  // none is positive.
  int64_t MaxConcurrency();

  // Whether a task of this kind may run now: ("unsupported", "kind not allowed by the center"),
  // ("unsupported", "kind disabled by the node owner"), ("node_limit_reached", LimitedBy()), or
  // an empty code.
  Verdict Check(const proto::Kind& kind);

  // Why the node takes no tasks now: "off_hours", "traffic_day", "traffic_month", or empty.
  std::string LimitedBy();

  // Adds a finished task's bytes to the day and month counters; 0 or less is ignored.
  void AddTraffic(int64_t bytes);

  TrafficCounts Traffic();

  // Writes the counters when they changed since the last successful save (compact JSON, mode
  // 0600, atomically). A failure is returned, and the next Save tries again.
  Error Save();

  // The memory limit in bytes: the owner's when set, else the center's (raised to 32 MB, capped
  // at 4096 MB, on routers with a default at 4 times the default), else the profile's; 0 is none.
  int64_t MemLimitBytes();

  // The counters as stored, for tests and diagnostics.
  struct Counters {
    std::string day;  // "2026-12-17" in the owner's zone
    int64_t day_bytes = 0;
    std::string month;  // "2026-12"
    int64_t month_bytes = 0;

    bool operator==(const Counters&) const = default;
  };
  Counters Snapshot();

 private:
  void RollLocked(const clock::Time& now);
  std::string LimitedByLocked();

  std::mutex save_mu_;  // serialises Save; taken before mu_
  std::mutex mu_;       // guards everything below
  Options o_;
  proto::NodeConfig cfg_;
  Counters c_;
  uint64_t ver_ = 0;    // changes of c_
  uint64_t saved_ = 0;  // ver_ as last written
};

inline auto JSONFields(const Limits::Counters*) {
  return std::tuple{json::Field("day", &Limits::Counters::day),
                    json::Field("day_bytes", &Limits::Counters::day_bytes),
                    json::Field("month", &Limits::Counters::month),
                    json::Field("month_bytes", &Limits::Counters::month_bytes)};
}

// Reads an environment variable; empty when unset.
using Getenv = std::function<std::string(std::string_view name)>;

// Sets the process's soft memory limit to bytes (removes it when bytes <= 0) and gives true;
// gives false and changes nothing when memlimit's override variable has a value (through
// lookup; an empty lookup asks the process environment). The limit may change at any time.
bool ApplyMemLimit(int64_t bytes, const Getenv& lookup);
// The same on a given controller rather than the process's.
bool ApplyMemLimit(int64_t bytes, const Getenv& lookup, memlimit::Controller& target);

}  // namespace velmar::limits
