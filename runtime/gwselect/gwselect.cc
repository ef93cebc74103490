#include "runtime/gwselect/gwselect.h"

#include <utility>

#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"
#include "base/tls/pin.h"
#include "runtime/gwselect/internal.h"

namespace velmar::gwselect {
namespace {

constexpr std::size_t kPinChars = 44;  // standard base64 of 32 bytes, padded
constexpr std::size_t kPinBytes = 32;

}  // namespace

Result<crypto::Bytes> ParsePin(std::string_view pin) {
  if (pin.size() != kPinChars) {
    return Fail(errors::Errorf(
        "gwselect: cert pin must be {} characters of standard base64, got {} characters", kPinChars,
        pin.size()));
  }
  Result<crypto::Bytes> raw = crypto::Base64Decode(pin);
  if (!raw) {
    return Fail(errors::Errorf("gwselect: cert pin is not standard base64: {}", raw.error()));
  }
  if (raw->size() != kPinBytes) {
    return Fail(errors::Errorf("gwselect: cert pin is {} bytes, want {}", raw->size(), kPinBytes));
  }
  return raw;
}

Result<netip::AddrPort> ParseDirectAddr(std::string_view addr) {
  Result<netip::AddrPort> ap = netip::ParseAddrPort(addr);
  if (!ap) {
    return Fail(errors::Errorf("gwselect: invalid IP-direct address {:?}: {}", addr, ap.error()));
  }
  if (ap->Port() == 0) {
    return Fail(errors::Errorf("gwselect: IP-direct address {:?} has port 0", addr));
  }
  if (!ap->Addr().Zone().empty()) {
    return Fail(errors::Errorf("gwselect: IP-direct address {:?} has an IPv6 zone", addr));
  }
  return ap;
}

Result<std::shared_ptr<const tls::Config>> TLSFor(std::shared_ptr<const tls::Config> base,
                                                  const Candidate& candidate) {
  if (candidate.pin.empty()) {
    if (base) return base;
    return std::make_shared<const tls::Config>();
  }
  Result<crypto::Bytes> pin = ParsePin(candidate.pin);
  if (!pin) return Fail(pin.error());
  auto cfg = std::make_shared<tls::Config>(base ? *base : tls::Config{});
  // The pin replaces chain and name verification, so nothing name-related is sent either.
  cfg->verify = tls::VerifyMode::kCustom;
  cfg->server_name.clear();
  cfg->verify_name.clear();
  cfg->min_version = tls::Version::kTls13;
  // A base capped below 1.3 would otherwise leave no version to offer.
  cfg->max_version = tls::Version::kTls13;
  cfg->verify_callback = detail::PinCheck(std::move(*pin));
  return std::shared_ptr<const tls::Config>(std::move(cfg));
}

namespace detail {

tls::VerifyCallback PinCheck(crypto::Bytes pin) {
  return [pin = std::move(pin)](const tls::ConnState& state) -> Error {
    if (state.peer_chain.empty() || state.peer_chain.front().empty()) {
      return errors::Errorf("{}: the server presented no certificate", ErrPinMismatch);
    }
    Result<crypto::Sha256Digest> sum = tls::SpkiSha256(state.peer_chain.front());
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
