/*
 * Sends and receives whole datagrams on one non-blocking UDP socket. Listen makes and binds that
 * socket; WriteTo and ReadFrom then each make one system call, with the peer's AddrPort turned
 * into a sockaddr on the way out and back again on the way in. An empty socket comes back from
 * ReadFrom as the shared ErrAgain value, while other failures of a system call carry its errno.
 * The socket is the only state, so datagrams have no order or link between them here.
 */
#include "base/quic/udp_conn.h"

#include <errno.h>
#include <sys/socket.h>

#include "base/netip/sockaddr.h"

namespace velmar::quic {

namespace {

// Made once: the transport reads until the socket is empty after every wake-up.
inline const Error& ErrAgain = errors::Sentinel(net::Errno("recvfrom", EAGAIN));

}  // namespace

Result<std::unique_ptr<UDPConn>> UDPConn::Listen(const netip::AddrPort& local) {
  sockaddr_storage sa{};
  Result<socklen_t> len = netip::ToSockaddr(local, &sa);
  if (!len) return Fail(errors::Errorf("quic: listen: {}", len.error()));
  net::Socket s(::socket(sa.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.IsValid()) return Fail(errors::Errorf("quic: listen: {}", net::Errno("socket", errno)));
  if (::bind(s.FD(), reinterpret_cast<const sockaddr*>(&sa), *len) != 0) {
    return Fail(errors::Errorf("quic: listen: {}", net::Errno("bind", errno)));
  }
  return std::unique_ptr<UDPConn>(new UDPConn(std::move(s)));
}

Result<std::size_t> UDPConn::WriteTo(std::span<const std::uint8_t> dgram,
                                     const netip::AddrPort& to) {
  sockaddr_storage sa{};
  Result<socklen_t> len = netip::ToSockaddr(to, &sa);
  if (!len) return Fail(errors::Errorf("quic: write: {}", len.error()));
  // The socket does not block, so a full send buffer fails at once with EAGAIN and is reported
  // like any other send error.
  ssize_t n = ::sendto(sock_.FD(), dgram.data(), dgram.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&sa), *len);
  if (n < 0) return Fail(errors::Errorf("quic: write: {}", net::Errno("sendto", errno)));
  return static_cast<std::size_t>(n);
}

// buf must have room for the largest datagram expected: the kernel drops what does not fit, and
// the count returned does not show it.
Result<std::size_t> UDPConn::ReadFrom(std::span<std::uint8_t> buf, netip::AddrPort* from) {
  sockaddr_storage sa{};
  // Goes in as the room in sa and comes out as the size of the sender's address, which
  // FromSockaddr takes below.
  socklen_t len = sizeof sa;
  ssize_t n =
      ::recvfrom(sock_.FD(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrAgain);
    return Fail(net::Errno("recvfrom", errno));
  }
  if (from != nullptr) {
    Result<netip::AddrPort> ap = netip::FromSockaddr(reinterpret_cast<const sockaddr*>(&sa), len);
    if (!ap) return Fail(errors::Errorf("quic: read: {}", ap.error()));
    *from = *ap;
  }
  // Zero is a good result: UDP allows an empty datagram, so it does not mean the end of input.
  return static_cast<std::size_t>(n);
}

// Success does not promise this size: Linux caps the request at a system limit and doubles it for
// its own bookkeeping.
Error UDPConn::SetReadBuffer(int bytes) {
  if (::setsockopt(sock_.FD(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return net::Errno("setsockopt SO_RCVBUF", errno);
  }
  return {};
}

Error UDPConn::SetWriteBuffer(int bytes) {
  if (::setsockopt(sock_.FD(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    return net::Errno("setsockopt SO_SNDBUF", errno);
  }
  return {};
}

}  // namespace velmar::quic
