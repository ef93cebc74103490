// The self-upgrade engine as the agent uses it: the options the agent builds it with, the record
// of an executable, and the operations the agent calls on the upgrader it holds for its whole run.
//
// This header is the interface only; the engine that implements it lives beside it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/crypto/ed25519.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "netguard/guard.h"
#include "netguard/resolve.h"
#include "proto/messages.h"
#include "proto/vocab.h"

namespace velmar::upgrade {

// An installed or running executable.
struct Binary {
  std::string version{};
  std::string path{};

  bool operator==(const Binary&) const = default;
};

inline auto JSONFields(const Binary*) {
  return std::tuple{json::Field("version", &Binary::version), json::Field("path", &Binary::path)};
}

// What an executable's version command gave: its output and the run's error, both kept, since a
// failed run may still have printed something worth reporting.
struct VersionRun {
  std::string output{};
  Error err{};
};

// What the upgrader is built from, in this order. Absent fields take the engine's defaults: an
// HTTP client with a 15 min limit, the system clock, the default logger, a health window of
// 120 s for 0 or less.
struct Options {
  std::string bin_dir{};
  Binary self{};
  proto::Platform platform{};
  proto::Arch arch{};
  // The built-in release key; absent: upgrades are disabled.
  std::optional<crypto::PublicKey> key{};
  // Hex fingerprint of the built-in next release key.
  std::string key_next{};
  std::string state_dir{};
  // The release channel, "stable" when empty.
  std::string channel{};
  std::optional<http::Client> http{};
  // Downloads must come from this origin (the center's URL as written).
  std::string allowed_origin{};
  // The target guard of downloads; required: every release download passes it.
  std::shared_ptr<const netguard::Checker> checker{};
  std::shared_ptr<const netguard::Resolver> resolver{};
  std::chrono::nanoseconds health_window{0};
  std::string pin_file{};
  std::shared_ptr<const clock::Clock> clock{};  // null: the system clock
  std::optional<log::Logger> log{};
  // Runs an executable with the single argument "version" and gives its trimmed output together
  // with the run's error (a refusal reports both); absent: the engine's own, with a 10 s limit.
  std::function<VersionRun(const ctx::Context&, const std::string& path)> run_version{};
};

// The self-upgrade engine. Every operation is safe from any thread.
class Upgrader {
 public:
  virtual ~Upgrader() = default;

  // Handles an offer from the gateway. Installed true: a newer release (or, for a rollback
  // offer, the previous executable) is in place and the process must restart. An error: the
  // offer was invalid or refused, or its download or verification failed (a download the guard
  // refused wraps netguard's BlockedError). (false, no error): the upgrader chose not to act.
  // The end of c stops a running download.
  virtual std::pair<bool, Error> Apply(const ctx::Context& c, const proto::Upgrade& offer) = 0;
  // The same for the offer of the center's bootstrap, without the limit on failed download URLs
  // per offer.
  virtual std::pair<bool, Error> ApplyFromCenter(const ctx::Context& c,
                                                 const proto::Upgrade& offer) = 0;
  // One fetch of the center's release key chain and its merge; logs its own outcome.
  virtual void RefreshChainPeriodic(const ctx::Context& c) = 0;
  // At most four fingerprints of the release keys accepted now, in trust order.
  virtual std::vector<std::string> ReleaseKeys() = 0;
  // The upgrade report to announce, a copy; none when there is none.
  virtual std::optional<proto::UpgradeReport> Report() = 0;
  // Forgets the report a hello announced when it equals the held one (and an older held one);
  // the error of rewriting the state file.
  virtual Error ClearReport(const std::optional<proto::UpgradeReport>& announced) = 0;
  // The running executable is the installed upgrade still awaiting confirmation.
  virtual bool PendingForSelf() = 0;
  // Confirms the running upgrade; none when nothing awaited confirmation.
  virtual Error Confirm() = 0;
  // Rolls an unconfirmed upgrade of the running version back; (true, none) when the process
  // must restart.
  virtual std::pair<bool, Error> Expire() = 0;
};

}  // namespace velmar::upgrade
