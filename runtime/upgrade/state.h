// The upgrade state file: state.json in the bin directory, the one record of the self-upgrade
// that outlives a process (current and previous executable, the upgrade on probation, the last
// stored report, blocked versions and URLs, the rollback window, rollbacks already done on
// request), and the pure operations on it that the upgrader and the launcher share.
//
// Nothing here takes a lock: in a running agent the upgrader's state lock serialises every
// read-modify-write; the launcher works on the file before any upgrader exists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "proto/messages.h"
#include "runtime/upgrade/upgrade.h"

namespace velmar::upgrade {

inline constexpr std::string_view kStateFile = "state.json";
// Installed executables are this prefix and a version; temporary downloads the other and a
// random suffix.
inline constexpr std::string_view kBinaryPrefix = "velmar-agent-";
inline constexpr std::string_view kDownloadPrefix = ".download-";
// The file holds at most 32 blocks and 16 versions, far below this; more is no state of ours.
inline constexpr std::int64_t kMaxStateBytes = 1 << 20;
inline constexpr std::size_t kMaxBlocked = 32;
inline constexpr std::size_t kMaxRequestedRollbacks = 16;

// The installed upgrade still on probation.
struct Pending {
  std::string version{};
  std::string from_version{};
  std::string sha256{};
  std::string url{};
  std::int64_t deadline_unix_ms = 0;
  int starts = 0;

  bool operator==(const Pending&) const = default;
};

inline auto JSONFields(const Pending*) {
  using json::Field;
  return std::tuple{Field("version", &Pending::version),
                    Field("from_version", &Pending::from_version),
                    Field("sha256", &Pending::sha256),
                    Field("url", &Pending::url),
                    Field("deadline_unix_ms", &Pending::deadline_unix_ms),
                    Field("starts", &Pending::starts)};
}

// A blocked version (url empty) or one blocked download URL of a version. A block recorded while
// the clock was not trusted keeps its length in for_ms and is in force until anchored.
struct Blocked {
  std::string version{};
  std::string url{};
  std::int64_t until_unix_ms = 0;
  std::int64_t for_ms = 0;

  bool operator==(const Blocked&) const = default;

  // This entry blocks version at now.
  bool InForce(std::string_view v, const clock::Time& now) const;
};

inline auto JSONFields(const Blocked*) {
  using json::Field;
  return std::tuple{Field("version", &Blocked::version),
                    Field("url", &Blocked::url, json::kOmitEmpty),
                    Field("until_unix_ms", &Blocked::until_unix_ms),
                    Field("for_ms", &Blocked::for_ms, json::kOmitEmpty)};
}

struct State {
  int format = 0;
  std::optional<Binary> current{};
  std::optional<Binary> previous{};
  std::optional<Pending> pending{};
  std::optional<proto::UpgradeReport> report{};
  std::vector<Blocked> blocked{};  // oldest first
  std::int64_t rollback_until_unix_ms = 0;
  std::vector<std::string> requested_rollbacks{};  // oldest first

  bool operator==(const State&) const = default;

  // Blocks version from url (empty: every URL) for d from now; before the clock floor the
  // length is kept until Reanchor. Drops expired entries and keeps at most 32.
  void BlockURL(std::string_view version, std::string_view url, const clock::Time& now,
                std::chrono::nanoseconds d);
  void Block(std::string_view version, const clock::Time& now, std::chrono::nanoseconds d) {
    BlockURL(version, "", now, d);
  }
  // Some block in force for version covers url (a version-wide one, or exactly this URL).
  bool IsBlockedFrom(std::string_view version, std::string_view url, const clock::Time& now) const;
  // URL blocks in force for version.
  int FailedURLs(std::string_view version, const clock::Time& now) const;
  // Anchors blocks recorded before the clock floor once now is past it; true when it changed
  // anything.
  bool Reanchor(const clock::Time& now);
  // A deep copy (the record holds values only, so a copy is one).
  State Clone() const { return *this; }
};

inline auto JSONFields(const State*) {
  using json::Field;
  using json::kOmitEmpty;
  return std::tuple{Field("format", &State::format),
                    Field("current", &State::current, kOmitEmpty),
                    Field("previous", &State::previous, kOmitEmpty),
                    Field("pending", &State::pending, kOmitEmpty),
                    Field("report", &State::report, kOmitEmpty),
                    Field("blocked", &State::blocked, kOmitEmpty),
                    Field("rollback_until_unix_ms", &State::rollback_until_unix_ms, kOmitEmpty),
                    Field("requested_rollbacks", &State::requested_rollbacks, kOmitEmpty)};
}

// The clock counts as set from this time on.
bool Trusted(const clock::Time& now);

// Equal versions by semantic-version precedence; when either does not parse, identical texts.
bool SameVersion(std::string_view a, std::string_view b);

// state.json in dir. A missing file is format 1 and no error; an unreadable, damaged or larger
// than kMaxStateBytes one gives an empty state and the error. Format 0 reads as 1.
Result<State> LoadState(const std::string& dir);
// Creates dir (0755, parents included) and replaces state.json in it atomically (0644) with the
// state at format 1, indented, with a final newline.
Error SaveState(const std::string& dir, State state);

// Rolls the current executable back to the previous one with a "rolled_back" report for reason
// and a 24 h block of the rolled-back version; nothing without a current one.
void Rollback(State& state, std::string_view reason, const clock::Time& now);

struct LaunchDecision {
  std::string exec{};  // the executable to start; empty for none
  State state{};       // the state after the decision
  bool save = false;   // state changed and must be written
};

// What the launcher starts for self (the running executable), given the state; exists tells
// whether a file exists.
LaunchDecision DecideLaunch(const State& state, const Binary& self, const clock::Time& now,
                            const std::function<bool(const std::string&)>& exists);

// Removes installed executables and temporary downloads in dir that state does not name and
// keep (when given) does not keep; other names are never touched, errors are ignored.
void Prune(const std::string& dir, const State& state,
           const std::function<bool(std::string_view name)>& keep = {});

}  // namespace velmar::upgrade
