// The datagram socket a QUIC connection sends and receives through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/errors/errors.h"
#include "base/netip/netip.h"

namespace velmar::quic {

// A datagram socket the transport drives one call at a time (from its driver thread, or from a
// caller's under the connection's lock while the driver sleeps). Implementations may refuse
// a send (a guard judging each destination): the transport then ends the connection with that
// error, except for a full buffer (net::ErrnoOf EAGAIN, EWOULDBLOCK or ENOBUFS), after which it
// retries later.
class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // Sends one datagram to `to`, the remote of the path the transport wrote it for.
  virtual Result<std::size_t> WriteTo(std::span<const std::uint8_t> dgram,
                                      const netip::AddrPort& to) = 0;

  // Reads one datagram without blocking. When none is waiting it fails with an error carrying
  // net::SysError{EAGAIN} (net::ErrnoOf gives EAGAIN). `from` receives the sender.
  virtual Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, netip::AddrPort* from) = 0;

  // The descriptor the driver thread polls for input.
  virtual int FD() const = 0;

  // The socket's own address: the only local address the transport gives ngtcp2.
  virtual Result<netip::AddrPort> LocalAddr() const = 0;

  virtual Error SetReadBuffer(int bytes) = 0;
  virtual Error SetWriteBuffer(int bytes) = 0;
};

}  // namespace velmar::quic
