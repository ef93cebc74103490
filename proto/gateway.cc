/*
 * Turns the text of a gateway's pin and direct address into checked values, passing on the
 * parser's error as the cause or refusing a parsed value that breaks a further rule.
 */
#include "proto/gateway.h"

#include <cstddef>

#include "base/crypto/encoding.h"

namespace velmar::proto {
namespace {

// Ten groups of 3 bytes take 40 characters; the 2 bytes left over take three more and one '='.
constexpr std::size_t kPinChars = 44;  // standard base64 of 32 bytes, padded
constexpr std::size_t kPinBytes = 32;

}  // namespace

velmar::Result<crypto::Bytes> ParsePin(std::string_view pin) {
  if (pin.size() != kPinChars) {
    return Fail(errors::Errorf(
        "gwselect: cert pin must be {} characters of standard base64, got {} characters", kPinChars,
        pin.size()));
  }
  velmar::Result<crypto::Bytes> raw = crypto::Base64Decode(pin);
  if (!raw) {
    return Fail(errors::Errorf("gwselect: cert pin is not standard base64: {}", raw.error()));
  }
  // The length check alone is not enough: 44 characters decode to 31, 32 or 33 bytes depending on
  // the padding.
  if (raw->size() != kPinBytes) {
    return Fail(errors::Errorf("gwselect: cert pin is {} bytes, want {}", raw->size(), kPinBytes));
  }
  return raw;
}

velmar::Result<netip::AddrPort> ParseDirectAddr(std::string_view addr) {
  velmar::Result<netip::AddrPort> ap = netip::ParseAddrPort(addr);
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

}  // namespace velmar::proto
