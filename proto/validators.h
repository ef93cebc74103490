// Shared checks and tables of task parameters: IP address texts, host and domain names, HTTP
// tokens, and the fixed tables of forbidden request headers and record types.
//
// Status: ready. The names and signatures below are fixed.
//
// Everything here is a pure function over its argument and constant tables; it allocates only
// for error texts and may run on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/netip/netip.h"

namespace velmar::proto {

// The address when s is the standard text of one IP address: IPv4 as four decimal parts 0..255
// without leading zeros, IPv6 in any RFC 4291 form (a dotted IPv4 tail allowed). A zone suffix
// ("%eth0") and every IPv4-mapped IPv6 address (::ffff:a.b.c.d in any form) are refused.
std::optional<netip::Addr> ParseIP(std::string_view s);

// False for the empty address, unspecified, loopback, private (with fc00::/7), link-local
// unicast, multicast, 100.64.0.0/10, 0.0.0.0/8 and 240.0.0.0/4; an IPv4-mapped address is judged
// as the IPv4 address it carries. True otherwise. A parameter check only: the target guard judges
// every address again with wider rules.
bool IsPublicIP(const netip::Addr& a);

// A DNS name: one final "." allowed, 1..253 bytes without it, labels of 1..63 bytes of
// A-Z a-z 0-9 "-" "_" not beginning or ending with "-", and a last label that is neither all
// digits nor begins with "0x" (any case), so that numeric hosts never pass as names.
bool ValidDomain(std::string_view s);

// 1..253 bytes (final dot included) that ParseIP or ValidDomain accepts. Single-label and local
// names pass; the guard refuses them when resolving.
bool ValidHost(std::string_view s);

// Nothing, or a ParamError with field "name": "invalid domain %q", "single-label name %q is not
// allowed" or "local name %q is not allowed" (netguard::HasLocalSuffix of the lower-cased name
// without its final dot). The quoted name is s unchanged.
Error ValidPublicName(std::string_view s);

// A non-empty HTTP token (the characters of a field name): ASCII letters, digits and
// ! # $ % & ' * + - . ^ _ ` | ~.
bool ValidToken(std::string_view s);

// The 10 request headers that an http task may not set, in lower case.
std::span<const std::string_view> ForbiddenHeaders();
// True when the lower-cased name is one of ForbiddenHeaders (name may be in any case).
bool IsForbiddenHeader(std::string_view name);

// The 10 record types of a dns task, upper case.
std::span<const std::string_view> DNSTypes();
// True when t is exactly one of DNSTypes.
bool IsDNSType(std::string_view t);

// The 14 record types of the encrypted-DNS tasks (doh, dot, doq): DNSTypes plus HTTPS, SVCB, DS
// and DNSKEY.
std::span<const std::string_view> EncDNSTypes();
// True when t is exactly one of EncDNSTypes.
bool IsEncDNSType(std::string_view t);

// The IPv4 ranges beyond the standard classes that IsPublicIP refuses: 100.64.0.0/10,
// 0.0.0.0/8, 240.0.0.0/4.
std::span<const netip::Prefix> ExtraNonPublicV4();

}  // namespace velmar::proto
