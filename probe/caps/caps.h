// What this node can measure from where it runs: which address families have a route, whether
// ICMP and raw sockets open, whether DNS over TCP gets out, and whether HTTP/3 and DNS over QUIC
// are built in. Taken once at start, logged, announced in the hello and handed to the executor.
//
//   std::vector<proto::Capability> caps = caps::Detect(c, {});
//
// None of the tests passes through the target guard: they use plain sockets, and only the TCP
// test sends anything (one connection attempt per target, the first success ends them).
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/netip/netip.h"
#include "proto/vocab.h"

namespace velmar::caps {

// The settings of one detection; every field empty takes its default.
struct DetectOptions {
  // Destination of the IPv4 route test; 198.41.0.4:53 when invalid.
  netip::AddrPort v4_target{};
  // Destination of the IPv6 route test; [2001:503:ba3e::2:30]:53 when invalid.
  netip::AddrPort v6_target{};
  // Destinations of the DNS-over-TCP test, tried in order. Empty: 198.41.0.4:53 and
  // 170.247.170.2:53 when IPv4 has a route, then [2001:503:ba3e::2:30]:53 and [2801:1b8:10::b]:53
  // when IPv6 has one. A list given is used as it stands, whatever the routes.
  std::vector<netip::AddrPort> tcp_targets{};
  // Time limit of each TCP attempt; 3 s when zero or negative.
  std::chrono::nanoseconds timeout{};
};

// The capability words in ascending byte order. Never fails: a test that cannot run counts as a
// capability the host lacks. Runs on the caller's thread; returns when c ends (the TCP attempt
// under way is abandoned and "dns_tcp" left out).
std::vector<proto::Capability> Detect(const ctx::Context& c, const DetectOptions& options);

// Whether the host would send to dst ("udp4" or "udp6") from a usable source address: a
// connected UDP socket (nothing sent) whose local address is global unicast, and for IPv6 not a
// unique local address (fc00::/7). Private IPv4 sources count, as behind a NAT.
bool HasRoute(std::string_view network, const netip::AddrPort& dst);

// Whether an ICMP socket of the family (4 or 6) opens: an unprivileged datagram one, or else a
// raw one.
bool CanICMP(int family);

// Whether a raw ICMPv4 socket opens.
bool CanRawICMP();

// Whether HTTP/3 and DNS over QUIC are compiled in (the build option VELMAR_QUIC); only then
// does Detect give "http3" and "doq".
bool QUICBuiltIn();

}  // namespace velmar::caps
