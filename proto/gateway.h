// The forms of a listed gateway's direct-reach fields: its certificate pin and its IP-direct
// addresses. The center's validation, the ranking and the gateway probe all read them alike.
//
// The texts keep the "gwselect: " prefix they were first given, so that the center's refusals of
// a bootstrap read as they always have.
#pragma once

#include <string_view>

#include "base/crypto/bytes.h"
#include "base/errors/errors.h"
#include "base/netip/netip.h"

namespace velmar::proto {

// The 32 bytes of a certificate pin: 44 characters of padded standard base64.
velmar::Result<crypto::Bytes> ParsePin(std::string_view pin);

// An IP-direct address, "203.0.113.7:443" or "[2001:db8::1]:443": no name, no port 0, no zone.
velmar::Result<netip::AddrPort> ParseDirectAddr(std::string_view addr);

}  // namespace velmar::proto
