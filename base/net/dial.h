// Dialing with a control hook: every socket the agent connects passes the hook after it is made
// and before it connects, so a guard can judge the address actually dialled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/net/resolver.h"
#include "base/net/socket.h"
#include "base/netip/netip.h"

namespace velmar::net {

// Runs after the socket is made and before it is bound or connected: network is the dialled
// network ("tcp", "udp4", ...), address the dialled "ip:port" ("[v6]:port" for IPv6, with
// "%zone" inside the brackets), fd the new socket (the hook may set options on it). An error
// aborts the attempt before any packet is sent.
using Control = std::function<Error(std::string_view network, std::string_view address, int fd)>;

// Connects sockets. The networks are "tcp", "tcp4", "tcp6", "udp", "udp4" and "udp6"; the digit
// restricts the family. Sockets come back connected and non-blocking. Safe for concurrent use
// once set up.
struct Dialer {
  // Runs for every attempt; none when empty.
  Control control = {};
  // Bound before connecting (port 0: any port); dialing by name then tries only addresses of
  // its family.
  std::optional<netip::AddrPort> local_addr = {};
  // For DialHost; the process-wide DefaultResolver() when empty.
  std::shared_ptr<const Resolver> resolver = {};

  // Connects to one address, waiting for the connection or the end of c. Failures are
  // OpErrors with the operation "dial", the network, the local address when one was bound, the
  // address and the cause ("dial tcp 192.0.2.1:443: connect: connection refused").
  Result<Socket> Dial(const ctx::Context& c, std::string_view network,
                      const netip::AddrPort& address) const;

  // Connects to host (a name, or an IP literal used as it stands) and port: resolves the name
  // and tries its addresses in order until one connects; each attempt passes control. When c
  // has a deadline, each attempt gets an equal share of the time left (at least 2 s), so one
  // silent address cannot use up the whole wait. A failed lookup gives the resolver's error, a
  // failed dial that of the first attempt.
  Result<Socket> DialHost(const ctx::Context& c, std::string_view network, std::string_view host,
                          std::uint16_t port) const;
};

}  // namespace velmar::net
