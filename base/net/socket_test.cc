/*
 * Checks Socket's reads over connected AF_UNIX pairs, so no address or port is needed. Pair makes
 * both ends; a test writes to the first with raw send calls and reads from the second through
 * ReadDatagram or ReadFull. The datagram tests look at the stored size, the flags, the read start
 * and the deadline error, while the stream test looks at how the end of the stream is reported.
 */
#include "base/net/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <vector>

#include "base/net/dial.h"

namespace velmar::net {
namespace {

using namespace std::chrono_literals;

// A connected pair of non-blocking sockets of type.
std::pair<Socket, Socket> Pair(int type) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  return {Socket(fds[0]), Socket(fds[1])};
}

TEST(ReadDatagram, SizesAndFlags) {
  struct Case {
    std::string name;
    std::size_t sent;
    std::size_t buf;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"fits", 100, 1232, false},          {"exactly the buffer", 1232, 1232, false},
      {"one byte over", 1233, 1232, true}, {"far over", 4000, 1232, true},
      {"empty datagram", 0, 16, false},
  };
  for (const Case& c : cases) {
    auto [a, b] = Pair(SOCK_DGRAM);
    std::vector<std::uint8_t> out(c.sent, 0x5a);
    ASSERT_EQ(::send(a.FD(), out.data(), out.size(), 0), static_cast<ssize_t>(c.sent)) << c.name;
    std::vector<std::uint8_t> buf(c.buf);
    std::array<std::uint8_t, 64> control{};
    Result<Datagram> d = b.ReadDatagram(ctx::Background(), buf, control);
    ASSERT_TRUE(d.has_value()) << c.name << ": " << d.error().Message();
    // A cut datagram reports the bytes stored, not the bytes sent: 4000 into a buffer of 1232
    // gives 1232, so MSG_TRUNC is what tells it from an exact fit.
    EXPECT_EQ(d->size, std::min(c.sent, c.buf)) << c.name;
    EXPECT_EQ((d->flags & MSG_TRUNC) != 0, c.cut) << c.name;
    EXPECT_FALSE(d->read_start.IsZero()) << c.name;
  }
}

// The read start is taken at the receive call itself, never earlier: a datagram queued before
// the call was queued before its read start.
TEST(ReadDatagram, ReadStartAfterQueued) {
  auto [a, b] = Pair(SOCK_DGRAM);
  clock::Time before = clock::SystemClock().Now();
  ASSERT_EQ(::send(a.FD(), "x", 1, 0), 1);
  std::array<std::uint8_t, 8> buf{};
  Result<Datagram> d = b.ReadDatagram(ctx::Background(), buf, {});
  ASSERT_TRUE(d.has_value());
  // Not earlier, rather than later: both times may fall on the same clock reading.
  EXPECT_FALSE(clock::Before(d->read_start, before));
}

TEST(ReadDatagram, DeadlineIsATimeout) {
  auto [a, b] = Pair(SOCK_DGRAM);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20ms);
  std::array<std::uint8_t, 8> buf{};
  Result<Datagram> d = b.ReadDatagram(c, buf, {});
  cancel();
  ASSERT_FALSE(d.has_value());
  const OpError* op = errors::As<OpError>(d.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, "read");
  EXPECT_TRUE(op->Timeout());
}

TEST(ReadFull, StreamEnds) {
  struct Case {
    std::string name;
    std::string sent;
    std::size_t want;
    const Error* err;  // null: success
  };
  const std::vector<Case> cases = {
      {"whole", "abcd", 4, nullptr},
      {"more than asked", "abcdef", 4, nullptr},
      {"nothing", "", 2, &errors::ErrEOF},
      {"part", "a", 2, &errors::ErrUnexpectedEOF},
  };
  for (const Case& c : cases) {
    auto [a, b] = Pair(SOCK_STREAM);
    // One byte at a time, so that ReadFull must gather.
    for (char ch : c.sent) ASSERT_EQ(::send(a.FD(), &ch, 1, 0), 1);
    // Bytes already sent stay readable after the close, then the stream ends. Without the close,
    // the two short cases would wait for more, as their context has no deadline.
    a.Close();
    std::vector<std::uint8_t> buf(c.want);
    Error err = b.ReadFull(ctx::Background(), buf);
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(std::string(buf.begin(), buf.end()), c.sent.substr(0, c.want)) << c.name;
    } else {
      EXPECT_TRUE(errors::Is(err, *c.err)) << c.name << ": " << err.Message();
      EXPECT_NE(errors::As<OpError>(err), nullptr) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmar::net
