// Offers of a newer release: the checks, the download, the version run and the install, and the
// reports that refusals and failures leave.
#include <unistd.h>

#include <algorithm>

#include "base/text/ascii.h"
#include "proto/signing.h"
#include "proto/vocab.h"
#include "runtime/fsutil/fsutil.h"
#include "runtime/upgrade/engine.h"
#include "runtime/upgrade/paths.h"
#include "runtime/upgrade/state.h"
#include "version/version.h"

namespace velmar::upgrade {

// Same path as ApplyFromCenter but with the failed-URL cap in force: once kMaxFailedURLs URLs of a
// version are counted as failed, further offers of that version are turned down.
std::pair<bool, Error> Engine::Apply(const ctx::Context& c, const proto::Upgrade& offer) {
  return ApplyOffer(c, offer, false);
}

// Leaves the failed-URL cap out. The other checks still run, including the block on this exact
// version and URL.
std::pair<bool, Error> Engine::ApplyFromCenter(const ctx::Context& c, const proto::Upgrade& offer) {
  return ApplyOffer(c, offer, true);
}

// Callers hold mu_. State is read from disk on each call rather than cached, so a change counts
// only once SaveState has written it.
State Engine::LoadLocked() const {
  Result<State> loaded = LoadState(o_.bin_dir);
  if (!loaded) {
    // Unreadable state must not stop upgrades for good, so the engine goes on with an empty one.
    // Blocks, pending and previous entries in the old file are then ignored, and the next save
    // replaces it.
    o_.log->Warn("upgrade state unreadable, starting fresh", "err", loaded.error());
    return State{.format = 1};
  }
  State state = *std::move(loaded);
  // Reanchor reports whether it changed the state, so the file is rewritten only then. If the save
  // fails, the adjusted state is still used for this call.
  if (state.Reanchor(o_.clock->Now())) {
    if (Error err = SaveState(o_.bin_dir, state)) {
      o_.log->Warn("cannot save anchored upgrade blocks", "err", err);
    }
  }
  return state;
}

// Asked twice per offer: before the download, and again in Install, because mu_ is free in
// between.
bool Engine::SkipLocked(const State& state, const proto::Upgrade& offer,
                        const clock::Time& now) const {
  if (state.IsBlockedFrom(offer.version, offer.url, now)) return true;
  // The running executable is itself on probation.
  if (state.pending && SameVersion(state.pending->version, o_.self.version)) return true;
  // An installed release waits for the restart.
  return state.current && !SamePath(state.current->path, o_.self.path) &&
         fsutil::Exists(state.current->path);
}

void Engine::PruneLocked(const State& state) const {
  std::string dir = ResolvePath(o_.bin_dir);
  if (!installing_) {
    Prune(dir, state);
    return;
  }
  // The files of the install in flight are spared.
  std::string name = install_name_;
  // The predicate matches any name with the download prefix, but an installed name only when it
  // equals install_name_ exactly.
  Prune(dir, state,
        [&name](std::string_view n) { return n.starts_with(kDownloadPrefix) || n == name; });
}

// One name is enough because apply_mu_ lets a single install run at a time. It must be set before
// the download starts, since a prune under mu_ may run while files are being written.
void Engine::BeginInstall(const std::string& version) {
  std::lock_guard lock(mu_);
  installing_ = true;
  install_name_ = std::string(kBinaryPrefix) + version;
}

void Engine::EndInstall() {
  std::lock_guard lock(mu_);
  installing_ = false;
  install_name_.clear();
}

proto::UpgradeReport Engine::FailedReport(const proto::Upgrade& offer, std::string_view reason,
                                          const clock::Time& now) const {
  return proto::UpgradeReport{.from_version = o_.self.version,
                              .to_version = offer.version,
                              .outcome = "failed",
                              .reason = std::string(reason),
                              .at_unix_ms = now.UnixMillis()};
}

// For refusals that leave the offer open: the report stays in memory in soft_, no URL is blocked,
// and the same offer is judged afresh next time.
std::pair<bool, Error> Engine::Refuse(const proto::Upgrade& offer, std::string_view reason,
                                      Error err) {
  bool repeat = false;
  {
    std::lock_guard lock(mu_);
    proto::UpgradeReport r = FailedReport(offer, reason, o_.clock->Now());
    // Only version and reason are compared, not the time. An offer refused ten times for one
    // reason gives one warning and nine debug lines; a different reason in between warns again.
    repeat = soft_ && soft_->to_version == r.to_version && soft_->reason == r.reason;
    soft_ = std::move(r);
  }
  o_.log->Log(repeat ? log::Level::kDebug : log::Level::kWarn,
              repeat ? "upgrade refused again" : "upgrade refused", "version", offer.version,
              "reason", reason, "err", err);
  return {false, err};
}

// Unlike Refuse, this writes to disk: the URL is blocked for kFailedURLBlock and the report is
// stored in the same save. The state is loaded anew because the one read before the download may
// be out of date.
std::pair<bool, Error> Engine::FailOffer(const proto::Upgrade& offer, std::string_view reason,
                                         Error err) {
  std::lock_guard lock(mu_);
  clock::Time now = o_.clock->Now();
  State state = LoadLocked();
  state.BlockURL(offer.version, offer.url, now, kFailedURLBlock);
  state.report = FailedReport(offer, reason, now);
  // A failed save is only logged, and the caller still gets the error of the offer itself. The
  // block is then lost, as the next load reads the file.
  if (Error save = SaveState(o_.bin_dir, state)) {
    o_.log->Warn("cannot save upgrade report", "err", save);
  }
  o_.log->Warn("upgrade failed", "version", offer.version, "reason", reason, "err", err);
  return {false, err};
}

std::pair<bool, Error> Engine::ApplyOffer(const ctx::Context& c, const proto::Upgrade& offer,
                                          bool from_center) {
  if (Error err = proto::ValidateUpgrade(offer)) return {false, err};
  if (offer.rollback) {
    // A rollback takes mu_ but not apply_mu_, so it need not wait for a running download.
    std::lock_guard lock(mu_);
    return RollbackLocked(offer.version);
  }
  // Held until return, so a second offer waits here through the whole download and then sees the
  // state the first one left. mu_ is taken after it, never before.
  std::lock_guard apply(apply_mu_);

  Result<int> cmp = version::Compare(offer.version, o_.self.version);
  if (!cmp) {
    return {false, errors::Errorf("upgrade: cannot compare with running version {:?}: {}",
                                  o_.self.version, cmp.error())};
  }
  // An equal or older version is no error and leaves no report. Going back is possible only
  // through the rollback branch above.
  if (*cmp <= 0) return {false, Error()};

  if (Error err = MakeDirs(o_.bin_dir, 0755)) {
    return Refuse(offer, kReasonUnsafeBinDir, errors::Errorf("upgrade: not installing: {}", err));
  }
  // Runs after MakeDirs because the check resolves the path, which fails while the directory is
  // missing.
  if (Result<std::string> dir = SafeDir(o_.bin_dir, AndroidRoot()); !dir) {
    return Refuse(offer, kReasonUnsafeBinDir,
                  errors::Errorf("upgrade: not installing: {}", dir.error()));
  }

  bool skip = false;
  int failed_urls = 0;
  {
    std::lock_guard lock(mu_);
    clock::Time now = o_.clock->Now();
    State state = LoadLocked();
    skip = SkipLocked(state, offer, now);
    // For offers from the center the count stays 0.
    if (!from_center) failed_urls = state.FailedURLs(offer.version, now);
  }
  if (skip) return {false, Error()};
  if (failed_urls >= kMaxFailedURLs) {
    o_.log->Info("upgrade offer turned down: too many of its download URLs failed this hour",
                 "version", offer.version, "limit", kMaxFailedURLs);
    return {false, Error()};
  }

  std::span<const proto::Arch> arches = proto::AllArches();
  if (std::find(arches.begin(), arches.end(), o_.arch) == arches.end()) {
    return Refuse(offer, kReasonNoArch, errors::New("upgrade: build has no valid arch"));
  }
  if (!o_.key) {
    return Refuse(offer, kReasonNoReleaseKey, errors::New("upgrade: build has no release key"));
  }
  if (auto [reason, err] = VerifySignature(c, offer); err) {
    // A cancelled context can make verification fail by itself, so it is returned as a
    // cancellation and not recorded against the offer.
    if (c.Done()) return {false, c.Err()};
    return Refuse(offer, reason, err);
  }
  if (offer.channel == "beta" && o_.channel != "beta") {
    return Refuse(offer, kReasonChannelMismatch,
                  errors::New("upgrade: beta upgrade offered to a stable node"));
  }
  if (!AllowedURL(offer.url)) {
    return Refuse(offer, kReasonBadOrigin,
                  errors::Errorf("upgrade: {} is not under {}/dl/", offer.url, o_.allowed_origin));
  }

  BeginInstall(offer.version);
  // Clears the in-flight mark on every return below, including cancellation. Install has released
  // mu_ by the time this destructor runs, so EndInstall can lock it.
  struct End {
    Engine* e;
    ~End() { e->EndInstall(); }
  } end{this};

  Downloaded d = Download(c, offer);
  if (d.err) {
    // A cancelled download, as at shutdown, must not block the URL.
    if (c.Done()) return {false, c.Err()};
    return FailOffer(offer, d.reason, d.err);
  }
  VersionRun run = o_.run_version(c, d.path);
  // Both are needed: the new binary ran without error and printed the offered version. Output is
  // trimmed first, so a trailing newline does no harm.
  if (!run.err && SameVersion(text::TrimSpace(run.output), offer.version)) {
    return Install(offer, d.path);
  }
  (void)unlink(d.path.c_str());
  if (c.Done()) return {false, c.Err()};
  // The run's error is printed, not wrapped: the refusal is about the version it reported.
  std::string run_err = run.err ? run.err.Message() : std::string("<nil>");
  return FailOffer(offer, kReasonVersionMismatch,
                   errors::Errorf("upgrade: new binary reports {:?} ({}), want {}", run.output,
                                  run_err, offer.version));
}

std::pair<bool, Error> Engine::Install(const proto::Upgrade& offer, const std::string& path) {
  std::lock_guard lock(mu_);
  State state = LoadLocked();
  clock::Time now = o_.clock->Now();
  // A rollback on request or an expiry may have changed the state during the download.
  if (SkipLocked(state, offer, now)) {
    // Ends the sparing before the prune, which would otherwise keep the file just dropped.
    installing_ = false;
    PruneLocked(state);
    o_.log->Info("upgrade superseded during the download, dropped", "version", offer.version);
    return {false, Error()};
  }
  // The running binary becomes the previous one, and the new one is pending with no starts counted
  // yet.
  state.previous = o_.self;
  state.current = Binary{.version = offer.version, .path = path};
  int64_t now_ms = now.UnixMillis();
  state.pending =
      Pending{.version = offer.version,
              .from_version = o_.self.version,
              .sha256 = offer.sha256,
              .url = offer.url,
              .deadline_unix_ms = now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(
                                               o_.health_window + kDeadlineGrace)
                                               .count(),
              .starts = 0};
  state.rollback_until_unix_ms =
      now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(kRollbackWindow).count();
  // The save comes before the prune, so files are removed only once the state on disk names the
  // new binary. If it fails, the new file is deleted and the URL is not blocked.
  if (Error err = SaveState(o_.bin_dir, state)) {
    (void)unlink(path.c_str());
    return {false, err};
  }
  installing_ = false;
  PruneLocked(state);
  o_.log->Info("upgrade installed, restarting", "from", o_.self.version, "to", offer.version);
  // The only true result of an offer that is not a rollback; it tells the caller that a restart is
  // due.
  return {true, Error()};
}

}  // namespace velmar::upgrade
