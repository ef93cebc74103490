/*
 * Chooses TLS settings by whether the candidate carries a pin. Without one, the caller's config is
 * shared as it stands; with one, a private copy is altered so that the server's key decides. The
 * parsed pin moves into the closure that PinCheck returns, so the check owns its bytes and does
 * not depend on the candidate's lifetime.
 */
#include "runtime/gwselect/gwselect.h"

#include <utility>

#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"
#include "base/tls/pin.h"
#include "proto/gateway.h"
#include "runtime/gwselect/internal.h"

namespace velmar::gwselect {

Result<std::shared_ptr<const tls::Config>> TLSFor(std::shared_ptr<const tls::Config> base,
                                                  const Candidate& candidate) {
  if (candidate.pin.empty()) {
    if (base) return base;
    return std::make_shared<const tls::Config>();
  }
  Result<crypto::Bytes> pin = proto::ParsePin(candidate.pin);
  if (!pin) return Fail(pin.error());
  // Later edits touch only this copy, because base may be in use by other probes at the same
  // moment.
  auto cfg = std::make_shared<tls::Config>(base ? *base : tls::Config{});
  // The pin replaces chain and name verification, so nothing name-related is sent either.
  cfg->verify = tls::VerifyMode::kCustom;
  cfg->server_name.clear();
  cfg->verify_name.clear();
  cfg->min_version = tls::Version::kTLS13;
  // A base capped below 1.3 would otherwise leave no version to offer.
  cfg->max_version = tls::Version::kTLS13;
  cfg->verify_callback = detail::PinCheck(std::move(*pin));
  return std::shared_ptr<const tls::Config>(std::move(cfg));
}

namespace detail {

tls::VerifyCallback PinCheck(crypto::Bytes pin) {
  return [pin = std::move(pin)](const tls::ConnState& state) -> Error {
    // Emptiness is tested first because front() on an empty vector is undefined. Only the first
    // entry, the server's own certificate, is ever looked at.
    if (state.peer_chain.empty() || state.peer_chain.front().empty()) {
      return errors::Errorf("{}: the server presented no certificate", ErrPinMismatch);
    }
    Result<crypto::SHA256Digest> sum = tls::SPKISHA256(state.peer_chain.front());
    if (!sum) {
      return errors::Errorf("{}: the server certificate cannot be read ({})", ErrPinMismatch,
                            sum.error().Message());
    }
    if (crypto::ConstantTimeEqual(*sum, pin)) return {};
    return errors::Errorf("{}: server key is {}", ErrPinMismatch, crypto::Base64Encode(*sum));
  };
}

}  // namespace detail
}  // namespace velmar::gwselect
