// The fixed address rules of the target guard: constant tables and pure functions that judge one
// IP address or one host text, and the refusal record BlockedError with its reason words.
//
// Everything here is immutable and safe to call from any thread without locks. Static, Embedded4
// and FakeIP allocate nothing, because they run for every address the guard sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/netip/netip.h"

namespace velmar::netguard {

// One reason word of a refusal. The words below are static texts, so a Reason is a view that
// costs nothing to hand around; the empty word means "allowed". The set is open: code that reads
// reasons must cope with words it does not know.
using Reason = std::string_view;

inline constexpr Reason kReasonInvalid = "invalid";               // no address, empty host or name
inline constexpr Reason kReasonZone = "zone";                     // IPv6 address with a zone
inline constexpr Reason kReasonMetadata = "metadata";             // a cloud-metadata address
inline constexpr Reason kReasonUnspecified = "unspecified";       // 0.0.0.0/8, ::
inline constexpr Reason kReasonPrivate = "private";               // 10/8, 172.16/12, 192.168/16
inline constexpr Reason kReasonCGNAT = "cgnat";                   // 100.64.0.0/10
inline constexpr Reason kReasonLoopback = "loopback";             // 127/8, ::1
inline constexpr Reason kReasonLinkLocal = "link_local";          // 169.254/16, fe80::/10
inline constexpr Reason kReasonMulticast = "multicast";           // 224/4, ff00::/8
inline constexpr Reason kReasonReserved = "reserved";             // the reserved tables
inline constexpr Reason kReasonULA = "ula";                       // fc00::/7
inline constexpr Reason kReasonIPv4Mapped = "ipv4_mapped";        // ::ffff:0:0/96
inline constexpr Reason kReasonNAT64Embedded = "nat64_embedded";  // refused IPv4 inside NAT64
inline constexpr Reason kReason6to4Embedded = "6to4_embedded";    // refused IPv4 inside 6to4
inline constexpr Reason kReasonBlocklist = "blocklist";           // the node's block list
inline constexpr Reason kReasonLocalNetsUnavailable = "local_nets_unavailable";
inline constexpr Reason kReasonLocalSubnet = "local_subnet";  // the host's subnets, on-link routes
inline constexpr Reason kReasonDefaultGateway = "default_gateway";  // a next hop of the host
inline constexpr Reason kReasonNumericHost = "numeric_host";        // host written as a bare number
inline constexpr Reason kReasonLocalName = "local_name";  // single-label or local-zone name
// Given by the probes to an address they could not put through the guard.
inline constexpr Reason kReasonUncheckedAddress = "unchecked_address";

// A refusal of the target guard. Reach it with errors::As<BlockedError>(err); make the error
// value with Blocked().
struct BlockedError {
  std::string host{};    // the host as the caller wrote it; empty for a bare address
  netip::Addr ip{};      // the refused address; empty when there is none (an empty or local name)
  std::string reason{};  // a reason word

  // "netguard: blocked 10.1.2.3 (\"nas.example\"): private"; the host is left out when it is
  // empty or the text of the address.
  std::string Text() const;
};

// The error value of a refusal, carrying b for errors::As<BlockedError>.
Error Blocked(BlockedError b);
// The same from its parts.
Error Blocked(std::string host, netip::Addr ip, Reason reason);

// The word of the first fixed rule that refuses addr; the empty word when the rules allow it.
Reason Static(const netip::Addr& addr);

// The IPv4 address that a NAT64 (64:ff9b::/96) or 6to4 (2002::/16) address carries.
struct Embedded {
  netip::Addr v4{};
  Reason reason{};  // kReasonNAT64Embedded or kReason6to4Embedded
};
// Nothing for every other address, including IPv4, IPv4-mapped and zoned addresses.
std::optional<Embedded> Embedded4(const netip::Addr& addr);

// A host text read as a numeric IPv4 address in one to four dot-separated parts, each decimal,
// octal (leading 0) or hexadecimal (leading 0x), with one trailing dot allowed: the loose forms
// that classic socket libraries accept (127.1, 0x7f.1, 0177.0.0.1, 2130706433). Nothing when the
// text is not such a number.
std::optional<netip::Addr> ParseNumericIPv4(std::string_view text);

// True for a single-label name or a name under a local suffix (one trailing dot ignored).
bool LocalName(std::string_view name);

// True when the name, lowered and without one trailing dot, is a local suffix or ends in "."
// followed by one.
bool HasLocalSuffix(std::string_view name);

// True inside an answer range of DNS-rewriting proxies (198.18.0.0/15, 64:ff9b:1::/48), after
// unmapping.
bool FakeIP(const netip::Addr& addr);

// How an answer of a resolver is to be judged, after unmapping: 2 for a fake-IP address, 1 for an
// address that the fixed rules refuse, 0 otherwise.
int ClassifyAnswer(const netip::Addr& addr);

}  // namespace velmar::netguard
