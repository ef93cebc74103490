// The agent runtime's entry point: Run takes the agent from its configuration to its stop
// (directories, registration, the connect loop, the status file), and ReadStatus reads back
// the status file that a running agent keeps.
//
//   agent::Config cfg{.profile = profile, .settings = settings, .tls = roots_config, ...};
//   Error err = agent::Run(signal_ctx, std::move(cfg));
//   if (errors::Is(err, agent::ErrRestartRequested)) exit(75);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock/clock.h"
#include "base/crypto/ed25519.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/tls/tls.h"
#include "netguard/guard.h"
#include "netguard/resolve.h"
#include "proto/messages.h"
#include "proto/vocab.h"
#include "runtime/gwprobe/gwprobe.h"
#include "runtime/gwselect/gwselect.h"
#include "runtime/platform/platform.h"
#include "runtime/settings/settings.h"
#include "runtime/tasks/tasks.h"
#include "runtime/upgrade/upgrade.h"

namespace velmar::agent {

// Run gives this when an installed upgrade or rollback needs the process to restart.
inline const Error& ErrRestartRequested = errors::Sentinel("agent: restart requested");

// The name of the status file inside the run directory.
inline constexpr std::string_view kStatusFile = "status.json";
// The largest status file ReadStatus accepts.
inline constexpr int64_t kMaxStatusBytes = 262144;
// The longest last_error written, in bytes: escaped six-fold it still leaves the status file
// far below kMaxStatusBytes.
inline constexpr std::size_t kMaxLastErrorBytes = 4096;

// What the measurement set-up gives: the runner, the traffic estimate and the capabilities.
struct SetupResult {
  std::shared_ptr<tasks::Runner> runner{};
  tasks::TrafficFunc traffic{};
  // Absent becomes the empty list.
  std::vector<proto::Capability> caps{};
};

// Builds the self-upgrade engine. Absent, or failing: the agent runs without one (upgrades
// disabled, nothing installed), and each offer it cannot apply is logged with the reason.
using UpgraderFactory = std::function<Result<std::unique_ptr<upgrade::Upgrader>>(upgrade::Options)>;

using Duration = std::chrono::nanoseconds;

// The durations and counts of the agent's loops, each initialised to its default. A zero or
// negative value ("when <= 0") or a count below one takes the default again when Run starts;
// values marked "only when zero" keep a negative value, which means no wait at all.
struct Timings {
  Duration backoff_min = std::chrono::seconds(1);         // when <= 0
  Duration backoff_max = std::chrono::minutes(5);         // when <= 0
  Duration reconnect_spread{0};                           // min(backoff_max, 5 s) when <= 0
  Duration long_wait = std::chrono::minutes(10);          // when <= 0
  Duration disabled_wait = std::chrono::minutes(30);      // when <= 0
  Duration drain_timeout = std::chrono::minutes(2);       // when <= 0
  Duration status_every = std::chrono::seconds(5);        // when <= 0
  Duration park_round_budget = std::chrono::seconds(25);  // when <= 0
  Duration chain_refresh_every = std::chrono::hours(24);  // when <= 0
  Duration migrate_max_delay = std::chrono::minutes(10);  // when <= 0
  Duration switch_max_delay = std::chrono::hours(1);      // when <= 0
  Duration refresh_every = std::chrono::hours(6);         // when <= 0
  Duration probe_every = std::chrono::hours(6);           // when <= 0
  Duration probe_spacing = std::chrono::seconds(2);       // only when zero
  Duration probe_settle = std::chrono::minutes(5);        // only when zero
  int probe_idle_below = 2;                               // when < 1
  Duration probe_busy_retry = std::chrono::minutes(10);   // when <= 0
  Duration perf_first = std::chrono::minutes(1);          // only when zero
  Duration perf_every = std::chrono::hours(1);            // when <= 0
  Duration perf_busy_retry = std::chrono::minutes(1);     // when <= 0
  Duration perf_max_postpone = std::chrono::minutes(15);  // when <= 0
};

// Replacements of what the agent otherwise takes from the host and the network; tests set
// them, a production run leaves them empty.
struct TestHooks {
  std::string sys_root{};                                 // "/" when empty
  std::function<std::string(std::string_view)> getenv{};  // the process environment
  std::function<Result<bool>()> kernel_synced{};          // sysinfo::KernelSynced
  // Handshake timers: of refreshed lists (TLSProber, 2 tries of 5 s) and of connect rounds
  // (prober when set, else TLSProber, 1 try of 5 s).
  gwselect::Prober prober{};
  gwselect::Prober connect_prober{};
  std::function<Result<proto::Perf>(const ctx::Context&)> measure_perf{};  // perf::Measure
  // Lets one listed gateway time a probe from this node; gwprobe::Probe.
  std::function<Error(const ctx::Context&, gwprobe::Config, const proto::GatewayInfo&)>
      probe_gateway{};
};

// The agent's configuration: what it runs as and with, then its timings and test hooks.
struct Config {
  platform::Profile profile{};  // traffic_save_every 5 min when <= 0
  // center_url and fallback_url are required; upgrade_health 2 min when <= 0.
  settings::Settings settings{};
  // Serve when setup is absent: the runner (Unsupported), the traffic estimate (none) and the
  // capabilities of the hello (the empty list).
  std::shared_ptr<tasks::Runner> runner{};
  tasks::TrafficFunc traffic{};
  std::vector<proto::Capability> caps{};
  upgrade::Binary self{};  // the running executable
  proto::Arch arch{};
  std::optional<crypto::PublicKey> release_key{};
  // Required: roots and settings for the center, the gateways and the gateway probes.
  std::shared_ptr<const tls::Config> tls{};
  std::optional<log::Logger> log{};  // the process-wide default logger
  std::string pin_file{};
  std::string release_key_next{};
  // Called once at start; its results replace runner, traffic and caps.
  std::function<SetupResult(const ctx::Context&)> setup{};
  // Guard of release downloads; a Guard with no block list.
  std::shared_ptr<const netguard::Checker> upgrade_checker{};
  std::shared_ptr<const netguard::Resolver> upgrade_resolver{};
  std::function<std::string()> net_type{};
  std::optional<bool> emulator{};
  std::string package_version{};
  std::shared_ptr<const clock::Clock> clock{};  // the system clock
  std::function<double()> rand{};               // uniform in [0, 1)
  // Extra attributes of every self-measurement log line.
  std::function<log::Attrs()> log_counters{};
  // Builds the upgrader from the options the agent fills.
  UpgraderFactory new_upgrader{};

  Timings timings{};
  TestHooks test{};
};

// The record of status.json.
struct Status {
  std::string version{};
  std::string node_id{};
  std::string platform{};
  std::string phase{};
  bool connected = false;
  std::string gateway_id{};
  int64_t running_tasks = 0;
  int64_t buffered_results = 0;
  int64_t traffic_day_bytes = 0;
  int64_t traffic_month_bytes = 0;
  std::string limited_by{};
  std::string last_error{};
  std::optional<proto::UpgradeReport> last_upgrade{};
  int64_t updated_unix_ms = 0;

  bool operator==(const Status&) const = default;
};

inline auto JSONFields(const Status*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("version", &Status::version),
                    Field("node_id", &Status::node_id, kOmitEmpty),
                    Field("platform", &Status::platform),
                    Field("phase", &Status::phase),
                    Field("connected", &Status::connected),
                    Field("gateway_id", &Status::gateway_id, kOmitEmpty),
                    Field("running_tasks", &Status::running_tasks),
                    Field("buffered_results", &Status::buffered_results),
                    Field("traffic_day_bytes", &Status::traffic_day_bytes),
                    Field("traffic_month_bytes", &Status::traffic_month_bytes),
                    Field("limited_by", &Status::limited_by, kOmitEmpty),
                    Field("last_error", &Status::last_error, kOmitEmpty),
                    Field("last_upgrade", &Status::last_upgrade, kOmitEmpty),
                    Field("updated_unix_ms", &Status::updated_unix_ms)};
}

// Runs the agent until c ends or a restart is requested; returns only when it has stopped.
// Gives a configuration error, "agent: %w" for a directory that cannot be made,
// ErrRestartRequested, or nothing.
Error Run(const ctx::Context& c, Config cfg);

// Writes the record indented by two spaces with a final newline, atomically, mode 0644.
Error WriteStatus(const std::string& path, const Status& st);

// Reads a status file (a regular file of at most kMaxStatusBytes).
Result<Status> ReadStatus(const std::string& path);

// The status in a status file's bytes.
Result<Status> ParseStatus(std::string_view data);

}  // namespace velmar::agent
