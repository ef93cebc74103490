/*
 * Builds the capability list from short socket attempts and one compile-time switch. Detect tests
 * the routes first, because their results decide whether ICMP is tried for a family and which
 * default TCP targets are used. Each success appends a word; a failure is not reported and only
 * leaves its word out.
 */
#include "probe/caps/caps.h"

#include <algorithm>
#include <array>
#include <memory>

#include "base/net/dial.h"
#include "probe/icmpx/conn.h"

#ifndef VELMAR_QUIC_BUILT_IN
// Without a definition from the build, QUICBuiltIn still compiles and returns false.
#define VELMAR_QUIC_BUILT_IN 0
#endif

namespace velmar::caps {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(3);

// The first two IPv4 and IPv6 root name servers, as the iterative DNS trace lists them.
struct Roots {
  // Order matters: the first entry of each family is also the default target of its route test.
  std::array<netip::AddrPort, 2> v4, v6;
};

// Built once, on first use. The parse results are dereferenced unchecked, so each literal must be
// a well-formed address with a port.
const Roots& BuiltIn() {
  static const Roots roots{
      .v4 = {*netip::ParseAddrPort("198.41.0.4:53"), *netip::ParseAddrPort("170.247.170.2:53")},
      .v6 = {*netip::ParseAddrPort("[2001:503:ba3e::2:30]:53"),
             *netip::ParseAddrPort("[2801:1b8:10::b]:53")},
  };
  return roots;
}

bool DialsTCP(const ctx::Context& c, const netip::AddrPort& target,
              std::chrono::nanoseconds timeout) {
  // Derived from c, so the attempt ends at its own limit or with the caller's context, whichever
  // comes first.
  auto [attempt, cancel] = ctx::WithTimeout(c, timeout);
  Result<net::Socket> s = net::Dialer{}.Dial(attempt, "tcp", target);
  cancel();
  return s.has_value();
}

}  // namespace

bool QUICBuiltIn() { return VELMAR_QUIC_BUILT_IN != 0; }

bool HasRoute(std::string_view network, const netip::AddrPort& dst) {
  // Connecting a UDP socket only picks the route and the source address; no datagram goes out.
  Result<net::Socket> s = net::Dialer{}.Dial(ctx::Background(), network, dst);
  if (!s) return false;
  Result<netip::AddrPort> local = s->LocalAddr();
  if (!local || !local->IsValid()) return false;
  const netip::Addr a = local->Addr().Unmap();
  if (!a.IsGlobalUnicast()) return false;
  // A unique local IPv6 address reaches no public target; IsPrivate is fc00::/7 for IPv6.
  return !(a.Is6() && a.IsPrivate());
}

bool CanICMP(int family) {
  Result<std::unique_ptr<icmpx::Conn>> conn = icmpx::Listen(family, true);
  if (!conn) return false;
  (void)(*conn)->Close();
  return true;
}

bool CanRawICMP() {
  Result<std::unique_ptr<icmpx::Conn>> conn = icmpx::ListenRaw(4);
  if (!conn) return false;
  (void)(*conn)->Close();
  return true;
}

std::vector<proto::Capability> Detect(const ctx::Context& c, const DetectOptions& options) {
  const Roots& roots = BuiltIn();
  std::vector<proto::Capability> caps = {proto::kCapDoH, proto::kCapDoT, proto::kCapDNSSynthetic,
                                         proto::kCapTLS};
  const bool v4 = HasRoute("udp4", options.v4_target.IsValid() ? options.v4_target : roots.v4[0]);
  if (v4) {
    caps.push_back(proto::kCapIPv4);
    // Asked only with a route: a host that can open ICMP sockets but has no IPv4 route gets
    // neither word.
    if (CanICMP(4)) caps.push_back(proto::kCapICMP4);
  }
  const bool v6 = HasRoute("udp6", options.v6_target.IsValid() ? options.v6_target : roots.v6[0]);
  if (v6) {
    caps.push_back(proto::kCapIPv6);
    if (CanICMP(6)) caps.push_back(proto::kCapICMP6);
  }
  if (CanRawICMP()) caps.push_back(proto::kCapRawSocket);
  if (QUICBuiltIn()) {
    caps.push_back(proto::kCapHTTP3);
    caps.push_back(proto::kCapDoQ);
  }

  std::vector<netip::AddrPort> targets = options.tcp_targets;
  // With no list given and no route, targets stays empty and no connection is attempted.
  if (targets.empty()) {
    if (v4) targets.insert(targets.end(), roots.v4.begin(), roots.v4.end());
    if (v6) targets.insert(targets.end(), roots.v6.begin(), roots.v6.end());
  }
  const std::chrono::nanoseconds timeout =
      options.timeout > std::chrono::nanoseconds::zero() ? options.timeout : kDefaultTimeout;
  // The limit applies to each target, so two silent ones at 300 ms delay the third by 600 ms.
  for (const netip::AddrPort& t : targets) {
    if (DialsTCP(c, t, timeout)) {
      caps.push_back(proto::kCapDNSTCP);
      break;
    }
  }

  // Words were appended in test order; "dns_tcp" comes last but sorts before "doh".
  std::sort(caps.begin(), caps.end());
  return caps;
}

}  // namespace velmar::caps
