// The upgrader: its record and guarded release download (the origin test of download URLs, the
// download client whose every dialled address passes the target guard and whose redirects stay
// within the origin, the download of a release into the bin directory with its size and SHA-256
// checks), the release key chain it holds (chain_state.cc), the offers and the install
// (offers.cc), and confirmation, expiry and rollback (confirm.cc).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/log/log.h"
#include "base/net/socket.h"
#include "keys/chain.h"
#include "keys/trust.h"
#include "proto/messages.h"
#include "runtime/upgrade/state.h"
#include "runtime/upgrade/upgrade.h"

namespace velmar::upgrade {

// A redirect that leaves the allowed origin; the download's error wraps it ("%w: <URL>").
inline const Error& ErrRedirectOutside =
    errors::Sentinel("upgrade: redirect outside the allowed origin");

// Limits that tests shorten; the engine's own defaults otherwise.
struct Tuning {
  // The whole of one download, on top of the caller's context and the client's own limit.
  std::chrono::nanoseconds download_limit = std::chrono::minutes(15);
  // Each connect of a download.
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(30);
  // The run of an executable's version command.
  std::chrono::nanoseconds version_limit = std::chrono::seconds(10);
  // The whole of one fetch of the center's release key chain.
  std::chrono::nanoseconds chain_fetch_limit = std::chrono::seconds(30);
};

// The stored release key chain in the state directory, and its path under the origin.
inline constexpr std::string_view kChainFile = "release-chain.json";
inline constexpr std::string_view kChainPath = "/dl/keys/release-chain.json";
// On-demand chain fetches of one kind happen at most this often.
inline constexpr std::chrono::hours kChainRefreshEvery{1};
// ReleaseKeys lists at most this many fingerprints.
inline constexpr std::size_t kMaxReleaseKeys = 4;

// Refusal reasons of the signature check.
inline constexpr std::string_view kReasonKeyRevoked = "release_key_revoked";
inline constexpr std::string_view kReasonKeyConflict = "release_key_conflict";
inline constexpr std::string_view kReasonBadSignature = "bad_signature";

// A version is at most 64 bytes; this leaves room for a line of noise around it.
inline constexpr std::size_t kMaxVersionOutput = 4096;

// Requests that the upgrader makes stop after this many (the first and nine redirects).
inline constexpr int kMaxRequests = 10;

// Reasons of a failed download, as upgrade reports carry them.
inline constexpr std::string_view kReasonBadOrigin = "bad_origin";
inline constexpr std::string_view kReasonDownloadFailed = "download_failed";
inline constexpr std::string_view kReasonSizeMismatch = "size_mismatch";
inline constexpr std::string_view kReasonSHA256Mismatch = "sha256_mismatch";

struct Downloaded {
  std::string path{};    // the installed name in the bin directory; empty on failure
  std::string reason{};  // empty on success
  Error err{};
};

// Reasons of refusals and failures of an offer, as upgrade reports carry them.
inline constexpr std::string_view kReasonUnsafeBinDir = "unsafe_bin_dir";
inline constexpr std::string_view kReasonNoArch = "no_arch";
inline constexpr std::string_view kReasonNoReleaseKey = "no_release_key";
inline constexpr std::string_view kReasonChannelMismatch = "channel_mismatch";
inline constexpr std::string_view kReasonVersionMismatch = "version_mismatch";

// A gateway offer whose version lost this many download URLs within the hour is turned down.
inline constexpr int kMaxFailedURLs = 3;
// A failed download URL stays blocked this long.
inline constexpr std::chrono::hours kFailedURLBlock{1};
// A rollback on request is possible this long after the install.
inline constexpr std::chrono::hours kRollbackWindow{24 * 7};
// The launcher's grace on top of the health window before it counts a start as late.
inline constexpr std::chrono::seconds kDeadlineGrace{60};

// The upgrader. Safe from any thread: the options do not change after New.
class Engine final : public Upgrader {
 public:
  // Use New.
  struct Private;
  Engine(const Private&, Options o, Tuning t);

  const Options& options() const { return o_; }

  std::pair<bool, Error> Apply(const ctx::Context& c, const proto::Upgrade& offer) override;
  std::pair<bool, Error> ApplyFromCenter(const ctx::Context& c,
                                         const proto::Upgrade& offer) override;
  std::optional<proto::UpgradeReport> Report() override;
  Error ClearReport(const std::optional<proto::UpgradeReport>& announced) override;
  bool PendingForSelf() override;
  Error Confirm() override;
  std::pair<bool, Error> Expire() override;
  const Tuning& tuning() const { return t_; }

  // raw is an https URL of the allowed origin (host in any letter case, the same port, 443 when
  // none is written, no user information) whose percent-decoded path, with dot segments and
  // repeated slashes resolved, lies under "/dl/". The query and fragment are not examined.
  bool AllowedURL(std::string_view raw) const;

  // A client of its own for one download: the configured client's settings with every
  // connection made by GuardedDial and redirects kept within the origin.
  Result<http::Client> DownloadClient() const;

  // Resolves host of address ("host:port") through the guard (IPv4 preferred) and connects
  // within the connect limit with every dialled address checked; a failed IPv4 connect that the
  // guard did not refuse is tried once more over IPv6, and when that fails too the error joins
  // both (one per line, both reachable).
  Result<net::Socket> GuardedDial(const ctx::Context& c, std::string_view network,
                                  std::string_view address) const;

  // Fetches the offer's release into the bin directory as "velmar-agent-<version>", mode 0755,
  // when its length and SHA-256 match; streamed into a temporary file and the digest in one
  // pass, reading at most size + 1 bytes. No temporary file stays after any failure.
  Downloaded Download(const ctx::Context& c, const proto::Upgrade& offer) const;

  // Runs the executable at path with the single argument "version" within the version limit
  // (and c): its standard output without surrounding white space, at most kMaxVersionOutput
  // bytes, and the run's error (a start failure, a non-zero exit, the limit, too much output).
  VersionRun RunVersion(const ctx::Context& c, const std::string& path) const;

  // The release key chain.

  // Reads the stored chain and walks it from the built-in keys; nothing is written. New calls
  // it once.
  void LoadChain();
  // One fetch-and-merge unless no key is built in or a fetch is running already; logs its own
  // outcome.
  void RefreshChainPeriodic(const ctx::Context& c) override;
  // The fingerprints of the keys accepted now, head first, distinct, at most kMaxReleaseKeys.
  std::vector<std::string> ReleaseKeys() override;
  // Both empty when the offer's signature verifies under an accepted key, else a refusal reason
  // and its error. An offer that fails is tried again after a forced refresh, one that passes
  // while the node knows a chain after an ordinary one, so that a fresh revocation counts. When
  // c ends during the refresh: an empty reason and c's error.
  std::pair<std::string, Error> VerifySignature(const ctx::Context& c, const proto::Upgrade& offer);
  // One exchange with the center for its chain; none when it publishes none (404).
  Result<std::optional<keys::Chain>> FetchChain(const ctx::Context& c) const;

 private:
  // The chain as this upgrader holds it. Lock order: apply_mu_, then fetch_mu, then mu; never
  // together with the engine's own mu_.
  struct ChainState {
    // Held for the whole of one fetch-and-merge: fetches run one at a time.
    std::mutex fetch_mu;
    // Over every field below.
    std::mutex mu;
    keys::Trust trust;
    keys::Chain kept;
    std::string proofs;  // MarshalChain of trust's proofs: tells whether a walk changed anything
    bool known = false;  // the proofs hold a link or a revocation
    clock::Time failed_at{};  // last forced refresh attempted; zero: never
    clock::Time any_at{};     // last refresh of any kind attempted; zero: never
    bool conflict = false;    // the latest fetch found the center's chain forking from kept
    int periodic_failures = 0;

    // Stores t and its proofs; true when the proofs differ from the held ones. Caller holds mu.
    bool Set(keys::Trust t);
  };

  std::pair<bool, Error> ApplyOffer(const ctx::Context& c, const proto::Upgrade& offer,
                                    bool from_center);
  // The rest of the calls hold mu_ ("Locked") or take it themselves.
  State LoadLocked() const;
  bool SkipLocked(const State& state, const proto::Upgrade& offer, const clock::Time& now) const;
  void PruneLocked(const State& state) const;
  std::pair<bool, Error> RollbackLocked(const std::string& version);
  std::pair<bool, Error> Install(const proto::Upgrade& offer, const std::string& path);
  std::pair<bool, Error> Refuse(const proto::Upgrade& offer, std::string_view reason, Error err);
  std::pair<bool, Error> FailOffer(const proto::Upgrade& offer, std::string_view reason, Error err);
  void BeginInstall(const std::string& version);
  void EndInstall();
  proto::UpgradeReport FailedReport(const proto::Upgrade& offer, std::string_view reason,
                                    const clock::Time& now) const;

  crypto::ByteView RootKey() const;
  // (verified, known): one try against the keys accepted now.
  std::pair<bool, bool> Accepts(const proto::Upgrade& offer);
  bool VerifyAny(const std::vector<crypto::PublicKey>& keys, const proto::Upgrade& offer) const;
  Error RefreshChain(const ctx::Context& c, bool force);
  // (fetched, error); fetched is false when the center has no chain.
  std::pair<bool, Error> FetchAndMerge(const ctx::Context& c);
  std::optional<std::string> ReadChainFile() const;
  void SaveChain(const std::string& bytes) const;
  std::string AndroidRoot() const;

  const Options o_;
  const Tuning t_;
  ChainState chain_;

  // applyMu: lets one forward offer at a time pass the checks, download and install; taken
  // before mu_.
  mutable std::mutex apply_mu_;
  // Over every read and write of state.json, the fields below and the pin file.
  mutable std::mutex mu_;
  bool installing_ = false;                   // guarded by mu_
  std::string install_name_;                  // guarded by mu_
  std::optional<proto::UpgradeReport> soft_;  // guarded by mu_; the last refusal, memory only
};

// The engine for o with its defaults filled: an HTTP client limited to 15 minutes, the system
// clock, the default logger, the engine's own RunVersion, a health window of 120 s for 0 or less,
// the bin directory with its links resolved (kept as given when that fails). Refuses options
// without a Checker: every release download passes the target guard.
Result<std::shared_ptr<Engine>> New(Options o, Tuning t = {});

// The version named by the pin file's "VERSION=" line; empty when the file is missing (silently),
// unreadable (logged) or names none.
std::string PinVersion(const std::string& path, const log::Logger& log);

// Removes the pin file at path (none when empty) when it names version; a pin file of any other
// version stays.
void RemovePinFile(const std::string& path, std::string_view version, const log::Logger& log);

// url with any password replaced, for texts that leave the node.
std::string MaskPassword(std::string_view url);

}  // namespace velmar::upgrade
