/*
 * Gives a QUIC transport a non-blocking UDP socket through which it can send to one destination
 * only. Listen asks the guard, opens a UDPSocket of the destination's family and wraps it in a
 * PinnedConn, which Dial hands to the transport as its packet connection. From there each send is
 * compared with the pinned address, the first refusal is kept, and a datagram read from that
 * address sets a mark. Close and the calls using the descriptor share a lock, with an eventfd to
 * wake waiters first. Deadlines are atomics, so they can be set without that lock.
 */
#include "probe/quicx/pinned.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "netguard/rules.h"

namespace velmar::quicx {

namespace {

using Clock = std::chrono::steady_clock;

// Made once: the transport reads until the socket is empty after every wake-up.
inline const Error& ErrAgain = errors::Sentinel(
    net::OpFailed(net::OpError{.op = "read", .net = "udp", .err = net::Errno("recvfrom", EAGAIN)}));
// The cause given for calls on a closed socket, the same errno the kernel reports for a descriptor
// that is not open.
inline const Error& ErrClosedSocket = errors::Sentinel(net::Errno(EBADF));

// One integer lets a setter replace a deadline atomically while other threads load it. A time
// point of exactly 0 ns is stored as 1, since it would otherwise read back as no deadline.
std::int64_t Encode(Deadline d) {
  if (!d) return 0;
  std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(d->time_since_epoch()).count();
  return ns == 0 ? 1 : ns;  // 0 means none
}

Deadline Decode(std::int64_t ns) {
  if (ns == 0) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

}  // namespace

Result<std::unique_ptr<UDPSocket>> UDPSocket::Open(int family) {
  // The code below takes whatever is not AF_INET for IPv6, so other families must stop here.
  if (family != AF_INET && family != AF_INET6) {
    return Fail(errors::New("quicx: a UDP socket is IPv4 or IPv6"));
  }
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errors::Errorf("quicx: {}", net::Errno("socket", errno)));
  // Owns the descriptor from here on, so the early returns below need no close of their own.
  net::Socket owned(fd);
  if (family == AF_INET6) {
    // One family per socket: a dual-stack socket gains nothing and fails where IPv6 is off.
    int on = 1;
    // Has to come before bind, because Linux refuses to change this option on a bound socket.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      return Fail(errors::Errorf("quicx: {}", net::Errno("setsockopt", errno)));
    }
  }
  // All zeroes is the wildcard address with port 0, so only the family is filled in and the kernel
  // picks a free port.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Fail(errors::Errorf("quicx: {}", net::Errno("bind", errno)));
  }
  Result<netip::AddrPort> local = owned.LocalAddr();
  if (!local) return Fail(local.error());
  // Made last, so no later failure has to close it.
  int closing = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (closing < 0) return Fail(errors::Errorf("quicx: {}", net::Errno("eventfd", errno)));
  return std::unique_ptr<UDPSocket>(new UDPSocket(owned.Release(), closing, family, *local));
}

UDPSocket::UDPSocket(int fd, int closing, int family, netip::AddrPort local)
    : fd_(fd), closing_(closing), family_(family), local_(std::move(local)) {}

// Close writes to closing_, so the eventfd may be closed only after it.
UDPSocket::~UDPSocket() {
  errors::Ignore(Close());  // nothing to report to at destruction
  ::close(closing_);
}

// The source text comes from local_, saved at opening, so errors can still name it after the
// socket is closed. Reads pass an invalid address, which leaves the destination empty.
Error UDPSocket::Failed(const char* op, const netip::AddrPort& to, Error err) const {
  return net::OpFailed(net::OpError{
      .op = op,
      .net = family_ == AF_INET ? "udp4" : "udp6",
      .source = local_.ToString(),
      .addr = to.IsValid() ? to.ToString() : std::string(),
      .err = std::move(err),
  });
}

// The exact instant of the deadline already counts as passed, and having no deadline never does.
bool UDPSocket::Passed(const std::atomic<std::int64_t>& d) {
  Deadline at = Decode(d.load(std::memory_order_acquire));
  return at && Clock::now() >= *at;
}

Result<std::size_t> UDPSocket::WriteTo(std::span<const std::uint8_t> dgram,
                                       const netip::AddrPort& to) {
  std::shared_lock lock(close_mu_);
  int fd = fd_.load();
  if (fd < 0) return Fail(Failed("write", to, ErrClosedSocket));
  // The send below never blocks, so the deadline is enforced here: once passed, it fails the call
  // even when the buffer has room.
  if (Passed(write_deadline_)) return Fail(Failed("write", to, ctx::DeadlineExceeded));
  netip::AddrPort dst = to;
  if (family_ == AF_INET && to.Addr().Is4In6()) dst = netip::AddrPort(to.Addr().Unmap(), to.Port());
  sockaddr_storage ss{};
  Result<socklen_t> len = netip::ToSockaddr(dst, &ss);
  if (!len) return Fail(Failed("write", to, len.error()));
  ssize_t n = ::sendto(fd, dgram.data(), dgram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&ss), *len);
  if (n < 0) return Fail(Failed("write", to, net::Errno("sendto", errno)));
  return static_cast<std::size_t>(n);
}

Result<std::size_t> UDPSocket::ReadFrom(std::span<std::uint8_t> buf, netip::AddrPort* from) {
  std::shared_lock lock(close_mu_);
  int fd = fd_.load();
  if (fd < 0) return Fail(Failed("read", {}, ErrClosedSocket));
  if (Passed(read_deadline_)) return Fail(Failed("read", {}, ctx::DeadlineExceeded));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ssize_t n =
      ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) {
    // Ends each drain of the socket, so it returns the shared error instead of building a new one
    // with address texts.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrAgain);
    return Fail(Failed("read", {}, net::Errno("recvfrom", errno)));
  }
  // A sender that cannot be parsed becomes an invalid address; the datagram is still delivered.
  if (from) {
    Result<netip::AddrPort> sender = netip::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    *from = sender ? *sender : netip::AddrPort();
  }
  return static_cast<std::size_t>(n);
}

// Both deadlines are loaded once, on entry, so a change made during the wait counts from the next
// call.
Error UDPSocket::Wait(const ctx::Context& c, short events) {
  std::int64_t d = 0;
  if (events & POLLIN) d = read_deadline_.load();
  if (events & POLLOUT) {
    std::int64_t w = write_deadline_.load();
    // With both directions asked for, the earlier deadline wins and 0 is skipped: read 500 and
    // write 300 give 300, read 0 and write 300 give 300, read 500 and write 0 give 500.
    if (w != 0 && (d == 0 || w < d)) d = w;
  }
  const char* op = (events & POLLOUT) ? "write" : "read";
  ctx::Context wait_ctx = c;
  // Does nothing, so that the call after the poll needs no test for whether a deadline was set.
  ctx::CancelFunc cancel = [] {};
  if (Deadline at = Decode(d)) std::tie(wait_ctx, cancel) = ctx::WithDeadline(c, *at);
  Error err;
  {
    // Held across the poll so that Close cannot free the descriptor under it; Close first wakes
    // every waiter through closing_.
    std::shared_lock lock(close_mu_);
    int fd = fd_.load();
    if (fd < 0) {
      err = ErrClosedSocket;
    } else {
      pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                       {.fd = closing_, .events = POLLIN, .revents = 0}};
      err = ctx::Poll(wait_ctx, fds);
      // Closing wins even when the socket is ready too. The eventfd is never read, so it stays
      // readable for every other waiter.
      if (!err && fds[1].revents != 0) err = ErrClosedSocket;
    }
  }
  cancel();
  if (!err) return {};
  return Failed(op, {}, err);
}

// Needs no lock: it uses the descriptor only to see whether the socket is closed, and local_ never
// changes.
Result<netip::AddrPort> UDPSocket::LocalAddr() const {
  if (fd_.load() < 0) return Fail(Failed("read", {}, ErrClosedSocket));
  return local_;
}

Error UDPSocket::Close() {
  std::uint64_t one = 1;
  // Wakes the waiters, which hold the lock Close needs. Adding 1 to an eventfd fails only on
  // overflow, which would take 2^64 Closes.
  [[maybe_unused]] ssize_t w = ::write(closing_, &one, sizeof one);
  // A Wait that slips in before this lock is granted finds closing_ readable and returns at once,
  // so it cannot hold Close up. A second Close gets -1 from the exchange and closes nothing.
  std::unique_lock lock(close_mu_);
  int fd = fd_.exchange(-1);
  // close() releases the descriptor even when it reports EINTR, so it is never retried.
  if (fd >= 0) ::close(fd);
  return {};
}

// These are two separate stores, so another thread may briefly see the new read deadline beside
// the old write deadline.
Error UDPSocket::SetDeadline(Deadline d) {
  read_deadline_.store(Encode(d));
  write_deadline_.store(Encode(d));
  return {};
}

Error UDPSocket::SetReadDeadline(Deadline d) {
  read_deadline_.store(Encode(d));
  return {};
}

Error UDPSocket::SetWriteDeadline(Deadline d) {
  write_deadline_.store(Encode(d));
  return {};
}

namespace {

// Linux cuts a size above its limit without an error, so success does not promise the full number
// of bytes.
Error SetBuffer(int fd, int opt, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes) != 0) {
    return net::Errno("setsockopt", errno);
  }
  return {};
}

}  // namespace

Error UDPSocket::SetReadBuffer(int bytes) {
  std::shared_lock lock(close_mu_);
  int fd = fd_.load();
  if (fd < 0) return Failed("set", {}, ErrClosedSocket);
  return SetBuffer(fd, SO_RCVBUF, bytes);
}

Error UDPSocket::SetWriteBuffer(int bytes) {
  std::shared_lock lock(close_mu_);
  int fd = fd_.load();
  if (fd < 0) return Failed("set", {}, ErrClosedSocket);
  return SetBuffer(fd, SO_SNDBUF, bytes);
}

PinnedConn::PinnedConn(std::unique_ptr<DatagramSocket> sock, const netip::AddrPort& dst)
    : sock_(std::move(sock)), dst_(dst.Addr().Unmap(), dst.Port()) {}

// Frees the kept refusal, so no send or Refusal call may still be running.
PinnedConn::~PinnedConn() { delete refused_.load(); }

bool PinnedConn::IsDst(const netip::AddrPort& ap) const {
  return ap.Port() == dst_.Port() && ap.Addr().Unmap() == dst_.Addr();
}

Result<std::size_t> PinnedConn::WriteTo(std::span<const std::uint8_t> dgram,
                                        const netip::AddrPort& to) {
  // Passes dst_ rather than the caller's form, so the address fits the family the socket was
  // opened with.
  if (IsDst(to)) return sock_->WriteTo(dgram, dst_);
  Error blocked = netguard::Blocked(to.IsValid() ? to.ToString() : std::string(), netip::Addr(),
                                    netguard::kReasonUncheckedAddress);
  auto* mine = new Error(blocked);
  const Error* none = nullptr;
  // Only the first refusal finds null here; a later or losing one frees its own copy. The pointer
  // is never replaced, which lets Refusal read through it without a lock, and the release order
  // makes the Error visible along with it.
  if (!refused_.compare_exchange_strong(none, mine, std::memory_order_acq_rel)) delete mine;
  return Fail(std::move(blocked));
}

Result<std::size_t> PinnedConn::ReadFrom(std::span<std::uint8_t> buf, netip::AddrPort* from) {
  netip::AddrPort sender;
  Result<std::size_t> n = sock_->ReadFrom(buf, &sender);
  // Once the mark is set, the address comparison is skipped for later datagrams.
  if (n && !answered_.load(std::memory_order_relaxed) && IsDst(sender)) {
    answered_.store(true, std::memory_order_release);
  }
  if (from) *from = std::move(sender);
  return n;
}

Error PinnedConn::SetReadBuffer(int bytes) {
  // Sizing is a separate interface that a DatagramSocket need not implement; the cast gives null
  // for one that does not.
  auto* sizer = dynamic_cast<ReadBufferSizer*>(sock_.get());
  return sizer ? sizer->SetReadBuffer(bytes) : ErrNoReadBuffer;
}

Error PinnedConn::SetWriteBuffer(int bytes) {
  auto* sizer = dynamic_cast<WriteBufferSizer*>(sock_.get());
  return sizer ? sizer->SetWriteBuffer(bytes) : ErrNoWriteBuffer;
}

Result<std::shared_ptr<quic::Conn>> PinnedConn::Dial(const ctx::Context& c, const tls::Config& tls,
                                                     const quic::Config& config) {
  // Passing this object, not the inner socket, is what brings the transport's sends through the
  // check in WriteTo.
  return quic::Dial(c, *this, dst_, tls, config);
}

Error PinnedConn::Refusal() const {
  const Error* r = refused_.load(std::memory_order_acquire);
  return r ? *r : Error();
}

Result<std::unique_ptr<PinnedConn>> Listen(const netguard::Checker& guard,
                                           const netip::AddrPort& dst) {
  if (Error err = guard.Check(dst.Addr())) return Fail(std::move(err));
  netip::Addr addr = dst.Addr().Unmap();
  Result<std::unique_ptr<UDPSocket>> sock = UDPSocket::Open(addr.Is4() ? AF_INET : AF_INET6);
  if (!sock) return Fail(sock.error());
  return std::make_unique<PinnedConn>(std::move(*sock), dst);
}

}  // namespace velmar::quicx
