/*
 * Exercises the stamp parser, the lag arithmetic, the clock naming and the kernel RTT checks,
 * first on fixed inputs and then on live loopback sockets. The parser cases build control data
 * byte by byte and compare the result as Unix nanoseconds, with an empty optional standing for a
 * refusal. The arithmetic cases use made-up wall and monotonic readings, so a shift in either one
 * shows up separately. The last two socket tests depend on the running kernel, so they check
 * bounds and message types, not exact times.
 */
#include "probe/rxstamp/rxstamp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "base/net/dial.h"
#include "base/net/socket.h"
#include "base/netip/sockaddr.h"

namespace velmar::rxstamp {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Control data built with the header's macros, as the kernel lays it out.
class Control {
 public:
  template <class T>
  Control& Add(int level, int type, const T& data) {
    return AddBytes(level, type, &data, sizeof data);
  }
  // Appends one message and returns the builder, so calls chain in wire order. The buffer grows by
  // CMSG_SPACE, which includes the alignment padding, while cmsg_len leaves it out. On a 64-bit
  // build 12 data bytes give a length of 28 in a space of 32, and the next header starts at 32,
  // where Walk looks for it.
  Control& AddBytes(int level, int type, const void* data, std::size_t n) {
    const std::size_t at = buf_.size();
    buf_.resize(at + CMSG_SPACE(n));
    cmsghdr h{};
    h.cmsg_len = CMSG_LEN(n);
    h.cmsg_level = level;
    h.cmsg_type = type;
    std::memcpy(buf_.data() + at, &h, sizeof h);
    std::memcpy(buf_.data() + at + CMSG_LEN(0), data, n);
    return *this;
  }
  // The reference points into the builder, so a chained temporary must be copied from within the
  // same expression, as the table rows do.
  std::vector<std::uint8_t>& Bytes() { return buf_; }

 private:
  std::vector<std::uint8_t> buf_;
};

struct New {
  std::int64_t sec, nsec;
};
// On a 64-bit build this is 16 bytes like New, so there the message type alone tells Parse which
// one it has.
struct Old {
  long sec, nsec;  // the kernel's old timespec: two native longs
};

// Flattens a parse result to a number that EXPECT_EQ can compare and print; a refusal stays empty.
// The monotonic check does not stop the test, so the value is still compared after it fails.
std::optional<std::int64_t> UnixNanos(const std::optional<clock::Time>& t) {
  if (!t) return std::nullopt;
  EXPECT_FALSE(t->mono) << "a kernel stamp has no monotonic reading";
  return t->UnixNanos();
}

constexpr std::int64_t kFloor = kStampFloorSeconds;

TEST(Parse, Table) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> control;
    int flags = 0;
    std::optional<std::int64_t> want;  // Unix nanoseconds
  };
  // Neither stamp layout is 12 bytes on a 64-bit build, so Parse passes over the message without
  // refusing the rest.
  const std::uint8_t twelve[12] = {};
  std::vector<Case> cases = {
      {"new stamp", Control().Add(SOL_SOCKET, SO_TIMESTAMPNS_NEW, New{kFloor + 5, 7}).Bytes(), 0,
       (kFloor + 5) * 1'000'000'000 + 7},
      {"old stamp", Control().Add(SOL_SOCKET, SO_TIMESTAMPNS_OLD, Old{kFloor + 1, 2}).Bytes(), 0,
       (kFloor + 1) * 1'000'000'000 + 2},
      {"cut control data", Control().Add(SOL_SOCKET, SO_TIMESTAMPNS_NEW, New{kFloor, 0}).Bytes(),
       MSG_CTRUNC, std::nullopt},
      {"empty", {}, 0, std::nullopt},
      {"a 12-byte new stamp is skipped for a later old one",
       Control()
           .AddBytes(SOL_SOCKET, SO_TIMESTAMPNS_NEW, twelve, sizeof twelve)
           .Add(SOL_SOCKET, SO_TIMESTAMPNS_OLD, Old{kFloor + 2, 3})
           .Bytes(),
       0, (kFloor + 2) * 1'000'000'000 + 3},
      {"the first valid stamp wins",
       Control()
           .Add(SOL_SOCKET, SO_TIMESTAMPNS_NEW, New{kFloor + 3, 0})
           .Add(SOL_SOCKET, SO_TIMESTAMPNS_OLD, Old{kFloor + 4, 0})
           .Bytes(),
       0, (kFloor + 3) * 1'000'000'000},
      {"another level is passed over",
       Control()
           .Add(IPPROTO_IP, SO_TIMESTAMPNS_NEW, New{kFloor + 9, 0})
           .Add(SOL_SOCKET, SO_TIMESTAMPNS_NEW, New{kFloor + 8, 0})
           .Bytes(),
       0, (kFloor + 8) * 1'000'000'000},
      {"no stamp message", Control().Add(SOL_SOCKET, SO_RXQ_OVFL, std::uint32_t{5}).Bytes(), 0,
       std::nullopt},
      {"one second before the floor",
       Control().Add(SOL_SOCKET, SO_TIMESTAMPNS_NEW, New{kFloor - 1, 999'999'999}).Bytes(), 0,
       std::nullopt},
      {"the floor itself", Control().Add(SOL_SOCKET, SO_TIMESTAMPNS_NEW, New{kFloor, 0}).Bytes(), 0,
       kFloor * 1'000'000'000},
      {"largest nanoseconds",
       Control().Add(SOL_SOCKET, SO_TIMESTAMPNS_NEW, New{kFloor, 999'999'999}).Bytes(), 0,
       kFloor * 1'000'000'000 + 999'999'999},
      {"a whole second of nanoseconds",
       Control().Add(SOL_SOCKET, SO_TIMESTAMPNS_NEW, New{kFloor, 1'000'000'000}).Bytes(), 0,
       std::nullopt},
      {"negative nanoseconds",
       Control().Add(SOL_SOCKET, SO_TIMESTAMPNS_NEW, New{kFloor, -1}).Bytes(), 0, std::nullopt},
      {"seconds beyond the clock",
       Control().Add(SOL_SOCKET, SO_TIMESTAMPNS_NEW, New{INT64_MAX, 0}).Bytes(), 0, std::nullopt},
  };
  // A length beyond the data: the control data does not split, even though a stamp came first.
  Case bad{"a later malformed message",
           Control().Add(SOL_SOCKET, SO_TIMESTAMPNS_NEW, New{kFloor, 0}).Bytes(), 0, std::nullopt};
  cmsghdr h{};
  // Claims 64 data bytes where 8 follow. The header itself is complete, so Walk cannot take the
  // tail for padding and must reject the length.
  h.cmsg_len = CMSG_LEN(64);
  h.cmsg_level = SOL_SOCKET;
  h.cmsg_type = SO_TIMESTAMPNS_NEW;
  const std::size_t at = bad.control.size();
  bad.control.resize(at + CMSG_LEN(8));
  std::memcpy(bad.control.data() + at, &h, sizeof h);
  cases.push_back(bad);
  Case shorter{"a length shorter than a header",
               Control().Add(SOL_SOCKET, SO_TIMESTAMPNS_NEW, New{kFloor, 0}).Bytes(), 0,
               std::nullopt};
  // Level and type still match a stamp, so the length alone makes this message invalid.
  h.cmsg_len = 1;
  std::memcpy(shorter.control.data(), &h, sizeof h);
  cases.push_back(shorter);

  for (const Case& tc : cases) {
    EXPECT_EQ(UnixNanos(Parse(tc.control, tc.flags)), tc.want) << tc.name;
  }
}

clock::Time Local(std::int64_t wall_ns, std::int64_t mono_ns) {
  return clock::Time{system_clock::time_point(std::chrono::nanoseconds(wall_ns)),
                     std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_ns))};
}

clock::Time Kernel(std::int64_t wall_ns) {
  return clock::Time::FromWall(system_clock::time_point(std::chrono::nanoseconds(wall_ns)));
}

TEST(UseAndAdjust, Bounds) {
  const std::int64_t base = kFloor * 1'000'000'000;
  // 20 s past the floor on the wall clock and 500 s on the monotonic one; the lags below are
  // measured from here.
  const clock::Time now = Local(base + 20'000'000'000, 500'000'000'000);
  const std::int64_t ten_s = 10'000'000'000;

  // The lag is 20 s - 10 s = 10 s, so both readings move back by it and the monotonic one lands on
  // 490 s.
  auto [exact, ok10] = Adjust(now, Kernel(base + 10'000'000'000));
  EXPECT_TRUE(ok10) << "a lag of exactly 10 s is accepted";
  EXPECT_EQ(exact.wall, Kernel(base + 10'000'000'000).wall);
  ASSERT_TRUE(exact.mono);
  EXPECT_EQ(exact.mono->time_since_epoch().count(), 500'000'000'000 - ten_s);

  // One nanosecond past each end of the accepted range: a lag of 10 s + 1 ns, then a stamp later
  // than now.
  EXPECT_FALSE(Adjust(now, Kernel(base + 20'000'000'000 - ten_s - 1)).second);
  EXPECT_FALSE(Adjust(now, Kernel(base + 20'000'000'001)).second) << "a lag of -1 ns";
  auto [same, ok0] = Adjust(now, Kernel(base + 20'000'000'000));
  EXPECT_TRUE(ok0);
  EXPECT_EQ(same.mono, now.mono);

  const clock::Time read_start = Local(base + 19'000'000'000, 499'000'000'000);
  auto [at_start, used] = Use(read_start, now, Kernel(base + 19'000'000'000));
  EXPECT_FALSE(used) << "a stamp equal to the start of the read";
  EXPECT_EQ(at_start.wall, now.wall);
  // One nanosecond before the read is enough for Use, and the lag of 1 s + 1 ns is well inside
  // Adjust's limit.
  auto [before, used_before] = Use(read_start, now, Kernel(base + 19'000'000'000 - 1));
  EXPECT_TRUE(used_before);
  EXPECT_EQ(before.wall, Kernel(base + 19'000'000'000 - 1).wall);
  // Passes the read-start comparison in Use and is then refused by Adjust, so both conditions have
  // to hold.
  EXPECT_FALSE(Use(read_start, now, Kernel(base)).second) << "before the read but 20 s old";
}

TEST(ClockName, FromCounts) {
  EXPECT_EQ(ClockName(0, 0), "");
  EXPECT_EQ(ClockName(3, 0), "kernel");
  EXPECT_EQ(ClockName(0, 2), "user");
  EXPECT_EQ(ClockName(1, 1), "mixed");
  EXPECT_EQ(ClockName(-1, -5), "");
  Clock c;
  EXPECT_EQ(c.Name(), "");
  c.Add(true);
  EXPECT_EQ(c.Name(), "kernel");
  c.Add(false);
  EXPECT_EQ(c.Name(), "mixed");
}

// The minor number counts only when the majors are equal, so 4.1 passes against 3.15 although 1 is
// below 15. Leading zeros do not matter: 3.015 reads as minor 15.
TEST(ReleaseAtLeast, Table) {
  struct Case {
    std::string release;
    bool want;
  } cases[] = {
      {"3.15.0-1-generic", true},
      {"4.1", true},
      {"3.14.79", false},
      {"3", false},
      {"3.", false},
      {"x3.15", false},
      {"6.18.0", true},
      {"3.15", true},
      {"2.99", false},
      {"", false},
      {"10.0", true},
      {"3.015", true},
      // Digits past 999,999 are read and ignored: the major number stays 999,999.
      {"99999999.0", true},
  };
  for (const Case& tc : cases) EXPECT_EQ(ReleaseAtLeast(tc.release, 3, 15), tc.want) << tc.release;
  EXPECT_FALSE(ReleaseAtLeast("99999999.0", 1'000'000, 0));
}

// The measured time is rounded up to whole microseconds: 1500 ns becomes (1500 + 999) / 1000 = 2,
// so an RTT of 2 is kept and 3 is refused. Rounding down would refuse the 1 us sample measured at
// 1 ns.
TEST(RTTFromInfo, Decision) {
  struct Case {
    std::uint32_t rtt, retrans;
    std::chrono::nanoseconds measured;
    std::optional<std::int64_t> want;
  } cases[] = {
      {2, 0, 1500ns, 2},        {3, 0, 1500ns, std::nullopt},
      {0, 0, 1s, std::nullopt}, {100, 1, 1s, std::nullopt},
      {1000, 0, 1ms, 1000},     {1001, 0, 1ms, std::nullopt},
      {1, 0, 1ns, 1},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(RTTFromInfo(tc.rtt, tc.retrans, tc.measured), tc.want)
        << tc.rtt << " " << tc.retrans << " " << tc.measured.count();
  }
}

TEST(ConnectRTT, RealConnectIsAtMostTheMeasuredTime) {
  net::Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin = *netip::ToSockaddrIn(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), 0));
  ASSERT_EQ(::bind(listener.FD(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  // No accept call is needed, since the kernel completes the handshake for a listening socket by
  // itself.
  ASSERT_EQ(::listen(listener.FD(), 1), 0);
  const auto start = std::chrono::steady_clock::now();
  Result<net::Socket> s = net::Dialer{}.Dial(ctx::Background(), "tcp", *listener.LocalAddr());
  const auto measured = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s) << s.error().Message();
  std::optional<std::int64_t> rtt = ConnectRTT(s->FD(), measured);
  // No value is a valid outcome here, for example on an older kernel or after a retransmission, so
  // the bounds apply only when there is one.
  if (rtt) {
    EXPECT_GT(*rtt, 0);
    EXPECT_LE(*rtt, (measured.count() + 999) / 1000);
  }
  EXPECT_FALSE(ConnectRTT(-1, measured));
}

// The real kernel: a datagram to itself carries a stamp within a second of now.
TEST(Kernel, StampsADatagramSentToItself) {
  for (Mode mode : {0, 1}) {
    SCOPED_TRACE(mode);
    // A new socket for each mode, so an option set in the first pass cannot affect the second.
    net::Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin = *netip::ToSockaddrIn(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), 0));
    ASSERT_EQ(::bind(s.FD(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_TRUE(Enable(s.FD(), mode));
    sockaddr_in self = *netip::ToSockaddrIn(*s.LocalAddr());
    ASSERT_EQ(::sendto(s.FD(), "x", 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof self), 1);
    pollfd p{s.FD(), POLLIN, 0};
    // The socket is blocking, so this wait keeps a lost datagram from hanging recvmsg.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char byte;
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(kControlBytes)];
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ASSERT_EQ(::recvmsg(s.FD(), &msg, 0), 1);
    const clock::Time now = clock::SystemClock().Now();
    // recvmsg has replaced msg_controllen with the bytes it wrote; the rest of the array is
    // uninitialized and must stay out of the span.
    std::span<const std::uint8_t> got(control, msg.msg_controllen);
    std::optional<clock::Time> k = Parse(got, msg.msg_flags);
    ASSERT_TRUE(k);
    EXPECT_LE(std::chrono::abs(now.wall - k->wall), 1s);
    cmsghdr h;
    std::memcpy(&h, control, sizeof h);
    // Mode 0 must yield the new type, so a kernel that made Enable fall back to the old option
    // fails here.
    EXPECT_EQ(h.cmsg_type, mode == 1 ? SO_TIMESTAMPNS_OLD : SO_TIMESTAMPNS_NEW);
  }
  EXPECT_FALSE(Enable(-1, 0));
}

}  // namespace
}  // namespace velmar::rxstamp
