// The message records of the gateway link: the payloads of the frames between agent and gateway.
//
// Each record is a plain struct in wire order with its JSON field table. Keys without kOmitEmpty
// are always written; an empty list without kOmitEmpty is written as null unless its writer
// substitutes [] (the hello's capabilities). Every member has an initialiser so that designated
// initialisers may leave any of them out without a warning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/json.h"
#include "proto/vocab.h"

namespace velmar::proto {

// The protocol version that the agent announces in its hello.
inline constexpr long kProtocolVersion = 1;
// The feature word of an agent that can wait in a park between challenges.
inline constexpr std::string_view kFeatureHandshakePark = "handshake_park";

// The outcome of the last self-upgrade, as the hello and the status file announce it.
struct UpgradeReport {
  std::string from_version{};
  std::string to_version{};
  std::string outcome{};
  std::string reason{};
  int64_t at_unix_ms = 0;

  bool operator==(const UpgradeReport&) const = default;
};

inline auto JSONFields(const UpgradeReport*) {
  return std::tuple{json::Field("from_version", &UpgradeReport::from_version),
                    json::Field("to_version", &UpgradeReport::to_version),
                    json::Field("outcome", &UpgradeReport::outcome),
                    json::Field("reason", &UpgradeReport::reason),
                    json::Field("at_unix_ms", &UpgradeReport::at_unix_ms)};
}

// The agent's first frame ("hello").
struct Hello {
  long protocol_version = 0;
  std::string node_id{};
  std::string agent_version{};
  Platform platform{};
  std::string os{};
  Arch arch{};
  std::string channel{};
  std::string cpu_model{};
  long mem_total_mb = 0;
  std::vector<Capability> capabilities{};
  std::vector<std::string> buffered_tasks{};  // results still waiting for their "result_ack"
  std::optional<UpgradeReport> last_upgrade{};
  std::string net_type{};
  std::optional<bool> emulator{};  // absent when unknown
  std::vector<std::string> release_keys{};
  std::vector<std::string> features{};
  std::string package_version{};
};

inline auto JSONFields(const Hello*) {
  using json::Field, json::kOmitEmpty, json::kEmptyAsArray;
  return std::tuple{Field("protocol_version", &Hello::protocol_version),
                    Field("node_id", &Hello::node_id),
                    Field("agent_version", &Hello::agent_version),
                    Field("platform", &Hello::platform),
                    Field("os", &Hello::os),
                    Field("arch", &Hello::arch),
                    Field("channel", &Hello::channel),
                    Field("cpu_model", &Hello::cpu_model, kOmitEmpty),
                    Field("mem_total_mb", &Hello::mem_total_mb),
                    Field("capabilities", &Hello::capabilities, kEmptyAsArray),
                    Field("buffered_tasks", &Hello::buffered_tasks, kOmitEmpty),
                    Field("last_upgrade", &Hello::last_upgrade, kOmitEmpty),
                    Field("net_type", &Hello::net_type, kOmitEmpty),
                    Field("emulator", &Hello::emulator, kOmitEmpty),
                    Field("release_keys", &Hello::release_keys, kOmitEmpty),
                    Field("features", &Hello::features, kOmitEmpty),
                    Field("package_version", &Hello::package_version, kOmitEmpty)};
}

// "challenge": the nonce to sign and the center's current time.
struct Challenge {
  std::string nonce{};
  int64_t server_time_ms = 0;  // a Unix time in milliseconds, not a duration
};

inline auto JSONFields(const Challenge*) {
  return std::tuple{json::Field("nonce", &Challenge::nonce),
                    json::Field("server_time_ms", &Challenge::server_time_ms)};
}

// "auth": the signed answer to a challenge.
struct Auth {
  std::string node_id{};
  std::string nonce{};
  std::string signature{};  // standard base64 of the 64-byte Ed25519 signature
};

inline auto JSONFields(const Auth*) {
  return std::tuple{json::Field("node_id", &Auth::node_id), json::Field("nonce", &Auth::nonce),
                    json::Field("signature", &Auth::signature)};
}

// "park": the gateway asks the agent to wait up to max_ms for the next challenge.
struct Park {
  int64_t max_ms = 0;
};

inline auto JSONFields(const Park*) { return std::tuple{json::Field("max_ms", &Park::max_ms)}; }

// A time of day, in minutes, during which tasks are taken.
struct TimeWindow {
  long start_min = 0;
  long end_min = 0;

  bool operator==(const TimeWindow&) const = default;
};

inline auto JSONFields(const TimeWindow*) {
  return std::tuple{json::Field("start_min", &TimeWindow::start_min),
                    json::Field("end_min", &TimeWindow::end_min)};
}

// True when both ends lie in 0..1439.
bool Valid(const TimeWindow& w);

// Whether minute of the day m lies in w: equal ends cover the whole day, start above end wraps
// midnight.
bool Contains(const TimeWindow& w, long m);

// The center's settings for this node ("config", and inside "welcome").
struct NodeConfig {
  long heartbeat_sec = 0;
  long max_concurrency = 0;
  long mem_limit_mb = 0;
  std::vector<Kind> allowed_kinds{};
  int64_t policy_version = 0;
  std::vector<std::string> blocked_cidrs{};
  std::string user_agent{};
  int64_t traffic_day_mb = 0;
  int64_t traffic_month_mb = 0;
  std::vector<TimeWindow> active_windows{};
  long window_utc_offset_min = 0;
  std::string gateways_rev{};
};

inline auto JSONFields(const NodeConfig*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("heartbeat_sec", &NodeConfig::heartbeat_sec),
                    Field("max_concurrency", &NodeConfig::max_concurrency),
                    Field("mem_limit_mb", &NodeConfig::mem_limit_mb),
                    Field("allowed_kinds", &NodeConfig::allowed_kinds),
                    Field("policy_version", &NodeConfig::policy_version),
                    Field("blocked_cidrs", &NodeConfig::blocked_cidrs),
                    Field("user_agent", &NodeConfig::user_agent),
                    Field("traffic_day_mb", &NodeConfig::traffic_day_mb, kOmitEmpty),
                    Field("traffic_month_mb", &NodeConfig::traffic_month_mb, kOmitEmpty),
                    Field("active_windows", &NodeConfig::active_windows, kOmitEmpty),
                    Field("window_utc_offset_min", &NodeConfig::window_utc_offset_min, kOmitEmpty),
                    Field("gateways_rev", &NodeConfig::gateways_rev, kOmitEmpty)};
}

// "welcome": the session is established.
struct Welcome {
  std::string session_id{};
  std::string gateway_id{};
  NodeConfig config{};
};

inline auto JSONFields(const Welcome*) {
  return std::tuple{json::Field("session_id", &Welcome::session_id),
                    json::Field("gateway_id", &Welcome::gateway_id),
                    json::Field("config", &Welcome::config)};
}

// "task": one measurement to run.
struct Task {
  std::string task_id{};
  std::string test_id{};
  Kind kind{};
  std::string ref{};
  long ip_version = 0;  // 0 (either), 4 or 6
  json::Raw params{};   // the kind's parameter record, read strictly by its own decoder
  int64_t deadline_unix_ms = 0;
};

inline auto JSONFields(const Task*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("task_id", &Task::task_id),
                    Field("test_id", &Task::test_id),
                    Field("kind", &Task::kind),
                    Field("ref", &Task::ref, kOmitEmpty),
                    Field("ip_version", &Task::ip_version),
                    Field("params", &Task::params),
                    Field("deadline_unix_ms", &Task::deadline_unix_ms)};
}

// The payload of "cancel" and "result_ack": a task id alone.
struct TaskRef {
  std::string task_id{};
};
using Cancel = TaskRef;
using ResultAck = TaskRef;

inline auto JSONFields(const TaskRef*) {
  return std::tuple{json::Field("task_id", &TaskRef::task_id)};
}

// "ack": whether a task was taken, and if not why.
struct Ack {
  std::string task_id{};
  std::string test_id{};
  Kind kind{};
  std::string ref{};
  bool accepted = false;
  ErrorCode code{};
};

inline auto JSONFields(const Ack*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("task_id", &Ack::task_id),   Field("test_id", &Ack::test_id),
                    Field("kind", &Ack::kind),         Field("ref", &Ack::ref, kOmitEmpty),
                    Field("accepted", &Ack::accepted), Field("code", &Ack::code, kOmitEmpty)};
}

// "progress": one step of a running task.
struct Progress {
  std::string task_id{};
  std::string test_id{};
  Kind kind{};
  std::string ref{};
  long step = 0;     // numbered from 1
  json::Raw data{};  // one sample, trace hop or MTR round
};

inline auto JSONFields(const Progress*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("task_id", &Progress::task_id), Field("test_id", &Progress::test_id),
                    Field("kind", &Progress::kind),       Field("ref", &Progress::ref, kOmitEmpty),
                    Field("step", &Progress::step),       Field("data", &Progress::data)};
}

// "result": the outcome of a task. Inside velmar::proto this name hides velmar::Result<T>, so
// code there spells the latter out in full.
struct Result {
  std::string task_id{};
  std::string test_id{};
  Kind kind{};
  std::string ref{};
  Status status{};
  ErrorCode code{};
  FailReason reason{};
  std::string message{};
  int64_t started_unix_ms = 0;
  int64_t finished_unix_ms = 0;
  double load1 = 0;
  json::Raw data{};  // the kind's result record
};

inline auto JSONFields(const Result*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("task_id", &Result::task_id),
                    Field("test_id", &Result::test_id),
                    Field("kind", &Result::kind),
                    Field("ref", &Result::ref, kOmitEmpty),
                    Field("status", &Result::status),
                    Field("code", &Result::code, kOmitEmpty),
                    Field("reason", &Result::reason, kOmitEmpty),
                    Field("message", &Result::message, kOmitEmpty),
                    Field("started_unix_ms", &Result::started_unix_ms),
                    Field("finished_unix_ms", &Result::finished_unix_ms),
                    Field("load1", &Result::load1),
                    Field("data", &Result::data, kOmitEmpty)};
}

// The device's latest self-measurement (record version 1 or 2).
struct Perf {
  long v = 0;
  long cpus = 0;
  int64_t tls_us = 0;
  int64_t parse_us = 0;
  int64_t wake_us = 0;
  int64_t wake_p90_us = 0;
  int64_t sleep_p90_us = 0;
  double load1 = 0;
  int64_t wake_p99_us = 0;
  double wake_over_1ms_share = 0;
};

inline auto JSONFields(const Perf*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("v", &Perf::v),
                    Field("cpus", &Perf::cpus),
                    Field("tls_us", &Perf::tls_us),
                    Field("parse_us", &Perf::parse_us),
                    Field("wake_us", &Perf::wake_us),
                    Field("wake_p90_us", &Perf::wake_p90_us),
                    Field("sleep_p90_us", &Perf::sleep_p90_us),
                    Field("load1", &Perf::load1),
                    Field("wake_p99_us", &Perf::wake_p99_us, kOmitEmpty),
                    Field("wake_over_1ms_share", &Perf::wake_over_1ms_share, kOmitEmpty)};
}

// The plausibility test a Perf passes before it goes into a heartbeat.
bool WellFormed(const Perf& p);

// "hb": the agent's periodic state.
struct Heartbeat {
  double load1 = 0;
  long mem_used_mb = 0;
  long running_tasks = 0;
  long buffered_bytes = 0;
  int64_t uptime_sec = 0;
  int64_t traffic_day_bytes = 0;
  int64_t traffic_month_bytes = 0;
  std::string limited_by{};  // "off_hours", "traffic_day" or "traffic_month"
  std::optional<Perf> perf{};
};

inline auto JSONFields(const Heartbeat*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("load1", &Heartbeat::load1),
                    Field("mem_used_mb", &Heartbeat::mem_used_mb),
                    Field("running_tasks", &Heartbeat::running_tasks),
                    Field("buffered_bytes", &Heartbeat::buffered_bytes),
                    Field("uptime_sec", &Heartbeat::uptime_sec),
                    Field("traffic_day_bytes", &Heartbeat::traffic_day_bytes, kOmitEmpty),
                    Field("traffic_month_bytes", &Heartbeat::traffic_month_bytes, kOmitEmpty),
                    Field("limited_by", &Heartbeat::limited_by, kOmitEmpty),
                    Field("perf", &Heartbeat::perf, kOmitEmpty)};
}

// "error": the gateway's refusal or complaint.
struct ErrorFrame {
  ErrorCode code{};
  std::string message{};
};

inline auto JSONFields(const ErrorFrame*) {
  return std::tuple{json::Field("code", &ErrorFrame::code),
                    json::Field("message", &ErrorFrame::message, json::kOmitEmpty)};
}

// A release order ("upgrade", and the bootstrap's offer).
struct Upgrade {
  std::string version{};
  std::string channel{};
  std::string url{};
  std::string sha256{};
  std::string signature{};
  int64_t size = 0;
  bool rollback = false;

  bool operator==(const Upgrade&) const = default;
};

inline auto JSONFields(const Upgrade*) {
  using json::Field;
  return std::tuple{Field("version", &Upgrade::version),
                    Field("channel", &Upgrade::channel),
                    Field("url", &Upgrade::url),
                    Field("sha256", &Upgrade::sha256),
                    Field("signature", &Upgrade::signature),
                    Field("size", &Upgrade::size),
                    Field("rollback", &Upgrade::rollback, json::kOmitEmpty)};
}

// True for 1 to 32 bytes whose first is a digit and the rest digits, ASCII letters or . + ~ _ -
// (the package version that an OpenWrt build announces).
bool ValidPackageVersion(std::string_view s);

}  // namespace velmar::proto
