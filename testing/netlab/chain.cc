/*
 * Builds a line of network namespaces in three passes: create and tune the nodes, join neighbours
 * with addressed links, then add static routes. The order matters, since a route's next hop must
 * already be reachable through an addressed interface. The first failure ends the build and
 * returns its error.
 */
#include "testing/netlab/chain.h"

#include <fmt/format.h>

namespace velmar::netlab {

std::string Chain::V4(int link) { return fmt::format("11.{}.0.2", link); }
std::string Chain::V6(int link) { return fmt::format("2a00:{}::2", link); }

Result<Chain> Chain::New(int routers, const ChainOptions& o) {
  Chain ch;
  // Two nodes more than routers, for the two ends: 2 routers give 4 nodes and 3 links.
  for (int i = 0; i < routers + 2; ++i) {
    Result<Namespace> ns = Namespace::New();
    if (!ns) return Fail(ns.error());
    // No rate limit on ICMP errors and echo replies: the traces send bursts.
    if (Error e = ns->Run({"sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0",
                           "net.ipv6.conf.all.accept_dad=0", "net.ipv4.icmp_ratelimit=0",
                           "net.ipv6.icmp.ratelimit=0", "net.ipv4.icmp_msgs_per_sec=100000",
                           "net.ipv4.icmp_msgs_burst=100000"})) {
      return Fail(e);
    }
    ch.nodes.push_back(std::move(*ns));
  }
  const int links = routers + 1;
  for (int k = 1; k <= links; ++k) {
    Namespace& l = ch.nodes[static_cast<std::size_t>(k - 1)];
    Namespace& r = ch.nodes[static_cast<std::size_t>(k)];
    const std::string left = fmt::format("r{}", k), right = fmt::format("l{}", k);
    // Links count from 1, so the default delayed_link of 0 matches none. The chain keeps each
    // DelayLink in delays, which holds it for as long as the chain lives.
    if (k == o.delayed_link) {
      Result<std::unique_ptr<DelayLink>> d = DelayLink::New(l, left, r, right, o.delay_ms);
      if (!d) return Fail(d.error());
      ch.delays.push_back(std::move(*d));
    } else if (Error e = Veth(l, left, r, right)) {
      return Fail(e);
    }
    // With nodad an IPv6 address is usable at once, without waiting for duplicate address
    // detection.
    for (Error e : {l.Ip(fmt::format("addr add 11.{}.0.1/24 dev r{}", k, k)),
                    r.Ip(fmt::format("addr add 11.{}.0.2/24 dev l{}", k, k)),
                    l.Ip(fmt::format("addr add 2a00:{}::1/64 dev r{} nodad", k, k)),
                    r.Ip(fmt::format("addr add 2a00:{}::2/64 dev l{} nodad", k, k))}) {
      if (e) return Fail(e);
    }
  }
  for (int n = 0; n <= links; ++n) {
    Namespace& ns = ch.nodes[static_cast<std::size_t>(n)];
    // The two end nodes only send and receive their own traffic, so forwarding is enabled just on
    // those between.
    if (n > 0 && n < links) {
      if (Error e = ns.Forward()) return Fail(e);
    }
    for (int k = 1; k <= links; ++k) {
      if (k == n || k == n + 1) continue;  // on-link
      // Links to the left leave through link n, those to the right through link n + 1.
      const bool left = k < n;
      const std::string v4 = left ? fmt::format("11.{}.0.1", n) : fmt::format("11.{}.0.2", n + 1);
      const std::string v6 = left ? fmt::format("2a00:{}::1", n) : fmt::format("2a00:{}::2", n + 1);
      if (Error e = ns.Ip(fmt::format("route add 11.{}.0.0/24 via {}", k, v4))) return Fail(e);
      if (Error e = ns.Ip(fmt::format("route add 2a00:{}::/64 via {}", k, v6))) return Fail(e);
    }
  }
  return ch;
}

}  // namespace velmar::netlab
