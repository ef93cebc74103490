/*
 * Opens a nonblocking ICMP or ICMPv6 socket on Linux and delivers messages with their source and
 * best receive time. On datagram sockets Read tries the error queue first, then the normal queue,
 * and sleeps in poll until there is something to read or Stop is called. Finish completes a normal
 * message, while ErrorMessage rebuilds a queued error into bytes that Parse can read. Reads share
 * unlocked buffers, so one thread at a time may read, and Close belongs after the last Read has
 * ended. ClockSteady separately tells whether the wall clock has stepped since the open.
 */
#include "probe/icmpx/sock.h"

#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/sockios.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/net/socket.h"
#include "probe/icmpx/packet.h"
#include "probe/rxstamp/holder.h"
#include "probe/rxstamp/rxstamp.h"

namespace velmar::icmpx {
namespace {

// Common zero point for the monotonic part of ClockOffset, so that offsets taken at different
// times in one process can be compared.
const auto kReference = std::chrono::steady_clock::now();

constexpr std::int64_t kStepThresholdNs = 100'000;
// Room for the control messages of one normal receive. If they do not fit, the kernel sets
// MSG_CTRUNC and Finish reports no drop count.
constexpr std::size_t kOobBytes = 80;

// The expiry itself does not matter. TFD_TIMER_CANCEL_ON_SET makes a read fail with ECANCELED
// after the wall clock is set, and it works only for an absolute timer on a realtime clock.
// Answers -1 on failure, which ClockSteady takes as not steady.
int WatchClockSteps() {
  int fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return -1;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  itimerspec spec{};
  spec.it_value.tv_sec = now.tv_sec + 86400;
  spec.it_interval.tv_sec = 86400;
  if (timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

netip::Addr FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return netip::Addr::From4(b);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return netip::Addr::From16(b).Unmap();
  }
  return {};
}

// Copies only the size of the family's own form, because sa may point into a control buffer with
// less than a sockaddr_storage behind it. The caller must have checked that this much is there.
netip::Addr FromSockaddr(const sockaddr* sa) {
  sockaddr_storage ss{};
  std::memcpy(&ss, sa, sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return FromSockaddr(ss);
}

// The family, not the address, picks the layout, and the port stays 0. The returned length goes to
// bind or sendto.
socklen_t ToSockaddr(int family, const netip::Addr& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (family == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    auto b = a.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  std::memcpy(&sin6->sin6_addr, a.As16().data(), 16);
  return sizeof(sockaddr_in6);
}

// The kernel attaches the counter only once it is nonzero, so a missing entry means 0, provided
// the control data was not truncated. Finish checks that before calling.
std::uint32_t DropCount(const msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
        c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
      std::uint32_t v = 0;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      return v;
    }
  }
  return 0;
}

// A raw socket gets every ICMP message of the host, our own echo requests on loopback included.
// The kernel's type filter keeps all but echo replies, time exceeded and destination
// unreachable out of the queue: the reader is not woken for what Parse would discard (on
// loopback that wake-up came between our request and its reply and delayed the reply), and the
// queue and its drop count hold only messages that matter. Best effort: without the filter
// Parse still discards the rest.
void PassOnlyWhatParseReads(int fd, int family) {
  if (family == 4) {
    // A set bit blocks its type. Bits 0, 3 and 11 make 0x809, so the mask is 0xfffff7f6. It covers
    // only types below 32.
    std::uint32_t blocked =
        ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED));
    [[maybe_unused]] int rc = setsockopt(fd, SOL_RAW, ICMP_FILTER, &blocked, sizeof blocked);
    return;
  }
  icmp6_filter f{};
  // Has to come first, as it would undo the three passes below.
  ICMP6_FILTER_SETBLOCKALL(&f);
  ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &f);
  ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &f);
  ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &f);
  [[maybe_unused]] int rc = setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f);
}

// Owns its three descriptors until Close or the destructor. The atomic flags may change in another
// thread during a Read; oob_, last_ and hooks_ have no lock and belong to the reading thread.
class LinuxSock final : public Sock {
 public:
  LinuxSock(int family, Mode mode, int fd, int stop_fd, int step_fd, std::int64_t offset0,
            std::function<std::int64_t()> offset)
      : family_(family),
        mode_(mode),
        fd_(fd),
        stop_fd_(stop_fd),
        strip_v4_(family == 4 && mode == Mode::kRaw),
        step_fd_(step_fd),
        offset0_(offset0),
        offset_(std::move(offset)) {}
  ~LinuxSock() override { errors::Ignore(Close()); }

  void SetOnAtOpen(bool on) { on_at_open_ = on; }
  void SetOvfl(bool on) { ovfl_ = on; }

  // Combines two signs of a step: the offset having moved by more than 100 µs, and the timer
  // having been cancelled. The timer reports a cancellation only once, so stepped_ keeps the
  // answer false from then on.
  bool ClockSteady() override {
    std::lock_guard lock(step_mu_);
    if (stepped_ || step_fd_ < 0) return false;
    if (!OffsetSteady(offset0_, offset_())) {
      stepped_ = true;
      return false;
    }
    std::uint64_t expiries = 0;
    // EAGAIN means that nothing has happened since the last read. A successful read is just the
    // daily expiry and is ignored.
    if (read(step_fd_, &expiries, sizeof expiries) < 0 && errno != EAGAIN) {
      stepped_ = true;
      return false;
    }
    return true;
  }

  Error Close() override {
    {
      // Keeps ClockSteady from reading a descriptor number that has been closed and perhaps
      // reused.
      std::lock_guard lock(step_mu_);
      if (step_fd_ >= 0) close(step_fd_);
      step_fd_ = -1;
    }
    if (stop_fd_ >= 0) close(stop_fd_);
    // Closed descriptors become -1, so the destructor can call Close again without harm.
    stop_fd_ = -1;
    if (fd_ < 0) return {};
    int rc = close(fd_);
    fd_ = -1;
    return rc == 0 ? Error{} : net::Errno("icmpx: close", errno);
  }

  bool EnableStamps(int mode) override {
    bool ok = rxstamp::Enable(fd_, mode);
    // Stored before stamps_, while Finish loads stamps_ first: a reader that sees stamps newly
    // enabled also sees the arrival mode chosen with them. That mode needs rxstamp::On() both at
    // open and now.
    arrivals_.store(ok && on_at_open_ && rxstamp::On());
    stamps_.store(ok);
    return ok;
  }

  void Hook(ReadHooks h) override { hooks_ = std::move(h); }
  ReadInfo LastRead() const override { return last_; }

  Result<std::size_t> Queued() override {
    int n = 0;
    if (ioctl(fd_, SIOCINQ, &n) != 0) {
      Error sys = net::Errno(errno);
      return Fail(
          errors::Wrap(std::vector<Error>{ErrQueueUnknown, sys},
                       fmt::format("{} (SIOCINQ: {})", ErrQueueUnknown.Message(), sys.Message())));
    }
    return static_cast<std::size_t>(n);
  }

  Result<ReadResult> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (hooks_.begin) hooks_.begin();
      // Tested before each receive, so Stop wins over messages still queued.
      if (stopped_.load()) return Fail(ErrClosed);
      // Taken anew on each pass, so that time spent asleep in poll does not count as part of the
      // receive that Finish times.
      const clock::Time start = clock::SystemClock().Now();
      if (mode_ == Mode::kDatagram) {
        // With n = 0 the normal queue is tried next. buf must hold at least 36 bytes for IPv4 or
        // 56 for IPv6, otherwise ErrorMessage refuses and the entry is consumed without a result.
        Result<ReadResult> e = ReadErrQueue(buf);
        if (!e || e->n > 0) return e;
      }
      sockaddr_storage from{};
      iovec iov{buf.data(), buf.size()};
      msghdr msg = net::OneBufferMessage(iov, oob_, &from);
      ssize_t got = recvmsg(fd_, &msg, 0);
      if (got >= 0) return Finish(buf, static_cast<std::size_t>(got), from, msg, start);
      // Saved before the hooks run, since they may change errno.
      int err = errno;
      if (hooks_.none) hooks_.none();
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return Fail(net::Errno("icmpx: recvmsg", err));
      if (hooks_.park) hooks_.park();
      if (Error w = WaitReadable()) return Fail(w);
    }
  }

  Error SetTTL(int family, int ttl) override {
    int rc = family == 4 ? setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl)
                         : setsockopt(fd_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
    return rc == 0 ? Error{} : net::Errno("icmpx: set TTL", errno);
  }

  Error WriteTo(std::span<const std::uint8_t> b, const netip::Addr& to) override {
    sockaddr_storage ss{};
    socklen_t len = ToSockaddr(family_, to, ss);
    for (;;) {
      if (sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) >= 0) {
        return {};
      }
      if (errno != EINTR) return net::Errno("icmpx: sendto", errno);
    }
  }

  void Stop() override {
    // The flag stops a reader that has yet to check it; the eventfd wakes one in poll or about to
    // enter it. Nothing reads the eventfd back, so it stays readable.
    stopped_.store(true);
    std::uint64_t one = 1;
    // The counter cannot overflow from one write per Stop, so the write cannot fail.
    [[maybe_unused]] ssize_t w = write(stop_fd_, &one, sizeof one);
  }

 private:
  Error WaitReadable() {
    for (;;) {
      // POLLIN is enough for the error queue as well: poll reports POLLERR unasked, and Read then
      // looks there first.
      std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
      int rc = poll(fds.data(), fds.size(), -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return net::Errno("icmpx: poll", errno);
      }
      if (fds[1].revents != 0) return ErrClosed;
      return {};
    }
  }

  // One entry of the error queue, made into the ICMP error message it reports; n = 0 when the
  // queue is empty or the entry is not an ICMP error.
  Result<ReadResult> ReadErrQueue(std::span<std::uint8_t> buf) {
    // An entry that yields no message is consumed and the next one is taken. A failed receive
    // other than EINTR, such as on an empty queue, ends the loop with n = 0.
    for (;;) {
      // ErrorMessage uses only the first eight bytes of the echo, so cutting a longer one loses
      // nothing it needs.
      std::array<std::uint8_t, 576> echo{};
      alignas(cmsghdr) std::array<std::uint8_t, 256> control{};
      sockaddr_storage name{};
      iovec iov{echo.data(), echo.size()};
      msghdr msg = net::OneBufferMessage(iov, control, &name);
      ssize_t got = recvmsg(fd_, &msg, MSG_ERRQUEUE);
      if (got < 0) {
        if (errno == EINTR) continue;
        return ReadResult{};
      }
      const clock::Time now = clock::SystemClock().Now();
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
        bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
        if (!(v4 || v6) || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
        sock_extended_err ee{};
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        // Errors raised locally can share this queue, but they have no ICMP type and code to
        // rebuild.
        if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
        const auto* off = SO_EE_OFFENDER(reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c)));
        // The offender's address follows the struct in the same control message, so the room left
        // is measured before copying. If family or room does not fit, from stays a default
        // address.
        std::size_t offender_room = c->cmsg_len - CMSG_LEN(sizeof(sock_extended_err));
        netip::Addr from;
        if (off->sa_family == AF_INET && offender_room >= sizeof(sockaddr_in))
          from = FromSockaddr(off);
        if (off->sa_family == AF_INET6 && offender_room >= sizeof(sockaddr_in6))
          from = FromSockaddr(off);
        // name is the destination of the original echo, not the router that reported the error, so
        // it belongs in the quoted header.
        std::size_t n = ErrorMessage(family_, ee.ee_type, ee.ee_code, FromSockaddr(name),
                                     {echo.data(), static_cast<std::size_t>(got)}, buf);
        if (n == 0) break;
        last_ = ReadInfo{};
        // No kernel stamp is read on this path, so the time just after the receive serves as both
        // instants.
        return ReadResult{n, from, now, now, false};
      }
    }
  }

  Result<ReadResult> Finish(std::span<std::uint8_t> buf, std::size_t got,
                            const sockaddr_storage& from, const msghdr& msg,
                            const clock::Time& start) {
    ReadResult r;
    r.user_at = clock::SystemClock().Now();
    r.from = FromSockaddr(from);
    r.n = std::min(got, buf.size());
    if (strip_v4_) r.n = StripIPv4(buf, r.n);
    r.at = r.user_at;
    last_ = ReadInfo{};
    std::span<const std::uint8_t> control(oob_.data(), msg.msg_controllen);
    if (stamps_.load()) {
      if (std::optional<clock::Time> k = rxstamp::Parse(control, msg.msg_flags)) {
        // With arrivals on, the stamp is adjusted against the user time and its unadjusted value
        // is also kept in last_.arrival; otherwise it is judged together with the start and end of
        // the receive.
        auto [at, kernel] =
            arrivals_.load() ? rxstamp::Adjust(r.user_at, *k) : rxstamp::Use(start, r.user_at, *k);
        r.at = at;
        r.kernel = kernel;
        if (arrivals_.load()) last_.arrival = k->UnixNanos();
      }
    }
    // Truncated control data may have lost the counter, so the count is left unknown instead of
    // passing for 0.
    if (ovfl_ && (msg.msg_flags & MSG_CTRUNC) == 0) {
      last_.drops = DropCount(msg);
      last_.drops_known = true;
    }
    return r;
  }

  const int family_;
  const Mode mode_;
  int fd_;
  int stop_fd_;
  const bool strip_v4_;
  alignas(cmsghdr) std::array<std::uint8_t, kOobBytes> oob_{};
  std::atomic<bool> stamps_{false};
  std::atomic<bool> arrivals_{false};
  std::atomic<bool> stopped_{false};
  bool on_at_open_ = false;
  ReadHooks hooks_;
  ReadInfo last_;
  bool ovfl_ = false;
  std::mutex step_mu_;
  int step_fd_;           // guarded by step_mu_
  bool stepped_ = false;  // guarded by step_mu_
  const std::int64_t offset0_;
  std::function<std::int64_t()> offset_;
};

}  // namespace

// A delay between the two clock reads makes mono later and v smaller, so the largest of three
// tries is the least disturbed. With delays of 5, 0 and 40 µs, the second try wins.
std::int64_t ClockOffset() {
  std::int64_t best = INT64_MIN;
  for (int i = 0; i < 3; ++i) {
    auto wall = std::chrono::system_clock::now();
    auto mono = std::chrono::steady_clock::now();
    std::int64_t v =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count() -
        std::chrono::duration_cast<std::chrono::nanoseconds>(mono - kReference).count();
    best = std::max(best, v);
  }
  return best;
}

bool OffsetSteady(std::int64_t at_open, std::int64_t now) {
  std::int64_t d = now - at_open;
  return d <= kStepThresholdNs && d >= -kStepThresholdNs;
}

// Lays out an error header, a minimal IP header and the start of the echo: 8 + 20 + 8 = 36 bytes
// for IPv4, 8 + 40 + 8 = 56 for IPv6. Only what ParseQuoted needs is filled in; lengths, source
// and checksums stay 0. Answers 0, with out untouched, when echo has fewer than eight bytes or out
// is too small.
std::size_t ErrorMessage(int family, std::uint8_t type, std::uint8_t code, const netip::Addr& dst,
                         std::span<const std::uint8_t> echo, std::span<std::uint8_t> out) {
  if (echo.size() < 8) return 0;
  const std::size_t header = family == 4 ? 20 : 40;
  const std::size_t n = 8 + header + 8;
  if (out.size() < n) return 0;
  std::fill(out.begin(), out.begin() + n, 0);
  out[0] = type;
  out[1] = code;
  std::uint8_t* q = out.data() + 8;
  if (family == 4) {
    q[0] = 0x45;
    q[9] = 1;
    auto b = dst.As4();
    std::memcpy(q + 16, b.data(), 4);
  } else {
    q[0] = 0x60;
    q[6] = 58;
    std::memcpy(q + 24, dst.As16().data(), 16);
  }
  std::memcpy(q + header, echo.data(), 8);
  return n;
}

Result<std::unique_ptr<Sock>> OpenSock(int family, Mode mode,
                                       std::function<std::int64_t()> offset) {
  if (!offset) offset = ClockOffset;
  // Armed before offset0 is taken, so that a step between the two cancels the timer. In the other
  // order, one too small for OffsetSteady could go unnoticed.
  int step_fd = WatchClockSteps();
  const std::int64_t offset0 = offset();
  bool on_at_open = rxstamp::On();
  const int af = family == 4 ? AF_INET : AF_INET6;
  const int proto = family == 4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  const int type = mode == Mode::kDatagram ? SOCK_DGRAM : SOCK_RAW;
  // err is passed by value because close may overwrite errno. Only step_fd is freed here, so a
  // caller that already has fd closes it first.
  auto fail = [&](std::string_view op, int err) {
    if (step_fd >= 0) close(step_fd);
    return Fail(net::Errno(op, err));
  };
  int fd = socket(af, type | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (fd < 0) return fail("socket", errno);
  sockaddr_storage any{};
  socklen_t len = ToSockaddr(
      family, family == 4 ? netip::Addr::From4({0, 0, 0, 0}) : netip::Addr::From16({}), any);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), len) != 0) {
    int err = errno;
    close(fd);
    return fail("bind", err);
  }
  if (mode == Mode::kDatagram) {
    // Without it the kernel drops the ICMP errors about an unconnected ping socket's echoes.
    int one = 1;
    int rc = family == 4 ? setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one)
                         : setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
    if (rc != 0) {
      int err = errno;
      close(fd);
      return fail("setsockopt", err);
    }
  }
  if (mode == Mode::kRaw) PassOnlyWhatParseReads(fd, family);
  int stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) {
    int err = errno;
    close(fd);
    return fail("eventfd", err);
  }
  // From here the object owns all three descriptors, so fail must no longer be used.
  auto s =
      std::make_unique<LinuxSock>(family, mode, fd, stop_fd, step_fd, offset0, std::move(offset));
  s->SetOnAtOpen(on_at_open);
  int one = 1;
  // If the kernel refuses the option, the socket still works and its reads leave drops_known
  // unset.
  s->SetOvfl(setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one) == 0);
  return std::unique_ptr<Sock>(std::move(s));
}

}  // namespace velmar::icmpx
