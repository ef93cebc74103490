// The host's own networks as the guard sees them: interface subnets, on-link routes, next-hop
// gateways and local NAT64 prefixes, and the loaders and parsers that read them from the system.
//
// Every parser of kernel text tolerates malformed lines of the kinds it skips and reports the
// others as errors; nothing here logs or retries.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/netip/netip.h"

namespace velmar::netguard {

struct LocalNets {
  // The interface subnets first, then the on-link route prefixes; duplicates kept.
  std::vector<netip::Prefix> prefixes{};
  // The next hops of gateway routes.
  std::vector<netip::Addr> gateways{};
  // Local NAT64 prefixes; only a caller's own loader fills them.
  std::vector<netip::Prefix> nat64{};

  bool operator==(const LocalNets&) const = default;
};

// What a route source gives: next hops (each once) and on-link prefixes (as they come).
struct Routes {
  std::vector<netip::Addr> gateways{};
  std::vector<netip::Prefix> prefixes{};

  bool operator==(const Routes&) const = default;
};

// A source of routes for LoadLocalNets.
using RouteSource = std::function<Result<Routes>()>;

// The interfaces and the kernel route files (/proc/net/route, /proc/net/ipv6_route).
Result<LocalNets> SystemLocalNets();

// The interfaces and a netlink dump of all routing tables (policy-routing tables included).
Result<LocalNets> SystemLocalNetsAllTables();

// The interface subnets of every interface that is up (loopback included) followed by the
// routes of source.
Result<LocalNets> LoadLocalNets(const RouteSource& source);

// The routes of the kernel route files.
Result<Routes> SystemRoutes();
// The routes of a netlink dump of all tables, IPv4 then IPv6.
Result<Routes> NetlinkRoutes();

// The routes of an IPv4 and an IPv6 route file in the kernel's formats; a missing IPv6 file
// means a host without IPv6 and is not a failure.
Result<Routes> RoutesFromFiles(const std::string& v4_path, const std::string& v6_path);

// The indexes of the loopback interfaces; empty when the interfaces cannot be listed.
std::vector<std::uint32_t> LoopbackIndexes();

// The contents of /proc/net/route; addresses are read in the host's native byte order.
Result<Routes> ParseRouteV4(std::string_view contents);
// The contents of /proc/net/ipv6_route.
Result<Routes> ParseRouteV6(std::string_view contents);

// One netlink message: the fields of its header and the bytes after the header.
struct NetlinkMessage {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t seq = 0;
  std::uint32_t pid = 0;
  std::span<const std::uint8_t> payload{};
};

// The messages of one netlink reply buffer, in order. The spans point into buf.
Result<std::vector<NetlinkMessage>> SplitNetlinkMessages(std::span<const std::uint8_t> buf);

// Whether an interface index belongs to a loopback interface.
using LoopbackTest = std::function<bool(std::uint32_t ifindex)>;

// The reply to one RTM_GETROUTE dump of a family, or why there is none: err with the system
// error number behind it (0 when there is none).
struct DumpReply {
  std::vector<std::uint8_t> bytes{};
  Error err{};
  int sys_errno = 0;
};
using RouteDumper = std::function<DumpReply(std::uint8_t family)>;

// The netlink routes of dump for AF_INET and then AF_INET6, each gateway once across both; an
// IPv6 dump that fails with EAFNOSUPPORT (a kernel without IPv6) leaves the IPv4 routes alone.
Result<Routes> NetlinkRoutesFrom(const RouteDumper& dump, const LoopbackTest& is_loopback);

// The routes in RTM_NEWROUTE messages up to NLMSG_DONE, skipping the local table, routes that
// are not unicast, cloned routes and on-link routes through a loopback interface.
Result<Routes> ParseNetlinkRoutes(std::span<const NetlinkMessage> msgs,
                                  const LoopbackTest& is_loopback);

}  // namespace velmar::netguard
