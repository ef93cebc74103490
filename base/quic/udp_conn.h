// A plain UDP PacketConn: an unconnected, non-blocking socket bound to one local address.
#pragma once

#include <memory>

#include "base/errors/errors.h"
#include "base/net/socket.h"
#include "base/netip/netip.h"
#include "base/quic/packet_conn.h"

namespace velmar::quic {

class UDPConn : public PacketConn {
 public:
  // Binds a socket of local's family to local (port 0: an ephemeral one).
  static Result<std::unique_ptr<UDPConn>> Listen(const netip::AddrPort& local);

  Result<std::size_t> WriteTo(std::span<const std::uint8_t> dgram,
                              const netip::AddrPort& to) override;
  Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, netip::AddrPort* from) override;
  int FD() const override { return sock_.FD(); }
  Result<netip::AddrPort> LocalAddr() const override { return sock_.LocalAddr(); }
  Error SetReadBuffer(int bytes) override;
  Error SetWriteBuffer(int bytes) override;

 private:
  explicit UDPConn(net::Socket s) : sock_(std::move(s)) {}
  net::Socket sock_;
};

}  // namespace velmar::quic
