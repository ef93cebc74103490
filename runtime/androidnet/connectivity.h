// The phone's default network, read from the connectivity report that Android's dumpsys prints
// for "connectivity --short".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/netip/netip.h"

namespace velmar::androidnet {

struct Network {
  int64_t net_id = 0;              // Android's network id, above 0
  std::string interface {};        // never empty in a parsed record
  std::string transport{};         // "wifi", "cellular", "ethernet" or "other"
  std::vector<netip::Addr> dns{};  // in report order; may be empty
  std::optional<netip::Prefix> nat64{};
  bool use_private_dns = false;
  std::string private_dns{};  // the private DNS server's name; empty when none is named

  bool operator==(const Network&) const = default;
};

// The report says there is no default network.
inline const Error& ErrNoDefault = errors::Sentinel("androidnet: no default network");
// Wrapped by every other parse failure: "<this>: <detail>".
inline const Error& ErrUnrecognized =
    errors::Sentinel("androidnet: unrecognized dumpsys connectivity output");

// The longest line the report may hold (without its "\n"); a longer one ends the reading there.
inline constexpr std::size_t kMaxReportLine = 4 << 20;

// The default network the report names, or ErrNoDefault, or an error wrapping ErrUnrecognized.
Result<Network> ParseConnectivity(std::string_view report);

}  // namespace velmar::androidnet
