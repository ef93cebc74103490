// The end of a probation: confirmation on the first welcome, expiry, the rollback on request,
// and the upgrade report the hello announces until a gateway acknowledges it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text/ascii.h"
#include "runtime/fsutil/fsutil.h"
#include "runtime/upgrade/engine.h"
#include "runtime/upgrade/paths.h"
#include "runtime/upgrade/state.h"

namespace velmar::upgrade {

namespace {

// Three short lines; anything longer is not a pin file of ours.
constexpr std::int64_t kMaxPinBytes = 64 << 10;

}  // namespace

// Takes the first line that starts with VERSION= and trims both the line and its value, so "
// VERSION= 2.0.0 " gives "2.0.0". A missing file, a failed read and a file without such a line all
// give ""; the failed read alone is logged.
std::string PinVersion(const std::string& path, const log::Logger& log) {
  Result<std::string> data = fsutil::ReadRegular(path, kMaxPinBytes);
  if (!data) {
    if (!fsutil::IsNotExist(data.error())) {
      log.Warn("cannot read the pin file", "path", path, "err", data.error());
    }
    return "";
  }
  std::string_view rest = *data;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = text::TrimSpace(rest.substr(0, nl));
    // The last line may lack a newline. Without the npos case nl + 1 would wrap to 0 and the same
    // line would be read forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("VERSION=")) return std::string(text::TrimSpace(line.substr(8)));
  }
  return "";
}

// A pin that names another version stays. Failures are only logged, because the callers have saved
// the rollback by then and it stands either way.
void RemovePinFile(const std::string& path, std::string_view version, const log::Logger& log) {
  if (path.empty()) return;
  std::string pinned = PinVersion(path, log);
  if (pinned.empty() || !SameVersion(pinned, version)) return;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    log.Warn("cannot remove the pin file after a rollback", "path", path, "err",
             fsutil::PathErr("remove", path, errno, "upgrade"));
  }
}

std::optional<proto::UpgradeReport> Engine::Report() {
  std::lock_guard lock(mu_);
  State state = LoadLocked();
  if (!soft_) return state.report;
  // On equal times the refusal in memory wins.
  if (state.report && state.report->at_unix_ms > soft_->at_unix_ms) return state.report;
  return soft_;
}

// Clears a report only if it equals the announced one, so one made after the hello is still
// announced later. With a stored report at 100 and soft_ at 200, acknowledging soft_ clears both,
// while acknowledging the stored one leaves soft_.
Error Engine::ClearReport(const std::optional<proto::UpgradeReport>& announced) {
  if (!announced) return Error();
  std::lock_guard lock(mu_);
  State state = LoadLocked();
  bool soft_match = soft_ && *soft_ == *announced;
  bool stored_match = state.report && *state.report == *announced;
  bool clear_soft = soft_match;
  bool clear_stored = stored_match;
  // The acknowledged report also settles an older one of the other kind.
  if (soft_match && state.report && state.report->at_unix_ms < announced->at_unix_ms) {
    clear_stored = true;
  } else if (stored_match && soft_ && soft_->at_unix_ms < announced->at_unix_ms) {
    clear_soft = true;
  }
  if (clear_soft) soft_.reset();
  // soft_ lives in memory, so dropping it alone needs no write of the state.
  if (!clear_stored) return Error();
  state.report.reset();
  return SaveState(o_.bin_dir, state);
}

// The path has to match as well as the version: a copy of the same release started from elsewhere
// is not the one on probation.
bool Engine::PendingForSelf() {
  std::lock_guard lock(mu_);
  State state = LoadLocked();
  return state.pending && SameVersion(state.pending->version, o_.self.version) && state.current &&
         SamePath(state.current->path, o_.self.path);
}

// Calling this again is harmless: the first success drops the pending record, and later calls
// return at the version test.
Error Engine::Confirm() {
  std::lock_guard lock(mu_);
  State state = LoadLocked();
  if (!state.pending || !SameVersion(state.pending->version, o_.self.version)) return Error();
  if (!o_.pin_file.empty()) {
    const Pending& p = *state.pending;
    std::string pin = "VERSION=" + p.version + "\nSHA256=" + p.sha256 + "\nURL=" + p.url + "\n";
    // A failed pin write does not stop the confirmation. If SaveState fails after it, the pending
    // record stays on disk and the next call writes the same pin again.
    if (Error err = fsutil::WriteFileAtomic(o_.pin_file, pin, 0644)) {
      o_.log->Warn("cannot write pin file", "err", err);
    }
  }
  state.pending.reset();
  if (Error err = SaveState(o_.bin_dir, state)) return err;
  PruneLocked(state);
  o_.log->Info("upgrade confirmed", "version", o_.self.version);
  return Error();
}

// True means rolled back and saved. False without an error means that no probation of the running
// version was found; false with an error means that the save failed.
std::pair<bool, Error> Engine::Expire() {
  std::lock_guard lock(mu_);
  State state = LoadLocked();
  if (!state.pending || !state.current || !SameVersion(state.pending->version, o_.self.version)) {
    return {false, Error()};
  }
  Rollback(state, "no_welcome", o_.clock->Now());
  if (Error err = SaveState(o_.bin_dir, state)) return {false, err};
  if (state.report) RemovePinFile(o_.pin_file, state.report->to_version, *o_.log);
  PruneLocked(state);
  o_.log->Warn("upgrade did not reach the center in time, rolled back", "version", o_.self.version);
  return {true, Error()};
}

// The caller holds mu_. Each refusal is logged and returns false without an error; an error comes
// from a failed save alone.
std::pair<bool, Error> Engine::RollbackLocked(const std::string& version) {
  State state = LoadLocked();
  if (!state.previous || !SameVersion(state.previous->version, version) ||
      !fsutil::Exists(state.previous->path)) {
    o_.log->Info("ignoring rollback: no kept binary with that version", "version", version);
    return {false, Error()};
  }
  // Rollback moves the current executable aside; without a record, that is the running one.
  if (!state.current) state.current = o_.self;
  // Copied before Rollback changes state.current; the list of requested rollbacks and the pin
  // removal below need the version being left.
  std::string current = state.current->version;
  clock::Time now = o_.clock->Now();
  // The window is measured in wall time, so a clock that is not trusted refuses too. The end is
  // exclusive: with a limit of 5000, 4999 passes and 5000 does not.
  if (!Trusted(now) || now.UnixMillis() >= state.rollback_until_unix_ms) {
    o_.log->Warn("ignoring rollback: the upgrade is older than the rollback window", "version",
                 version, "current", current);
    return {false, Error()};
  }
  // A version left on request once cannot be left that way again while the list holds it, so
  // repeated requests do not bounce the node between two releases.
  if (std::any_of(state.requested_rollbacks.begin(), state.requested_rollbacks.end(),
                  [&](const std::string& v) { return SameVersion(v, current); })) {
    o_.log->Warn("ignoring rollback: this version was rolled back on request before", "version",
                 version, "current", current);
    return {false, Error()};
  }
  Rollback(state, "requested", now);
  std::vector<std::string>& done = state.requested_rollbacks;
  done.push_back(current);
  // The oldest entries go first, and a version that falls off the list can be rolled back on
  // request again.
  if (done.size() > kMaxRequestedRollbacks) {
    done.erase(done.begin(), done.end() - static_cast<std::ptrdiff_t>(kMaxRequestedRollbacks));
  }
  if (Error err = SaveState(o_.bin_dir, state)) return {false, err};
  RemovePinFile(o_.pin_file, current, *o_.log);
  PruneLocked(state);
  o_.log->Warn("rolling back on request", "to", version);
  return {true, Error()};
}

}  // namespace velmar::upgrade
