/*
 * Checks the parser, the header stripping, the request builder, the checksum and the choice of
 * round-trip time on hand-built bytes, without a socket. Small helpers make headers that Cat joins
 * into whole messages, and the parser and stripping cases sit in tables run by one loop each. A
 * request built by EchoRequest is also quoted in an error and parsed back, which ties the sending
 * and receiving sides together.
 */
#include "probe/icmpx/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmar::icmpx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Dereferences without a check, so the text must be a valid address.
netip::Addr A(const char* s) { return *netip::ParseAddr(s); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An IPv4 header of hl bytes (options zero) carrying proto towards dst.
Bytes V4Header(int proto, netip::Addr dst, int hl = 20) {
  Bytes h(static_cast<std::size_t>(hl), 0);
  // The length nibble counts 4-byte words, so hl must be a multiple of 4 and at most 60: 24 gives
  // 0x46, 60 gives 0x4f.
  h[0] = static_cast<std::uint8_t>(0x40 | (hl / 4));
  h[8] = 1;  // TTL left by the router that dropped it
  h[9] = static_cast<std::uint8_t>(proto);
  auto d = dst.As4();
  std::copy(d.begin(), d.end(), h.begin() + 16);
  return h;
}

Bytes V6Header(int next, netip::Addr dst) {
  Bytes h(40, 0);
  // Version 6 sits in the high nibble. The payload length stays 0, since ParseQuoted does not read
  // it.
  h[0] = 0x60;
  h[6] = static_cast<std::uint8_t>(next);
  h[7] = 1;
  std::copy(dst.As16().begin(), dst.As16().end(), h.begin() + 24);
  return h;
}

// The ICMP header of an error: type, code, checksum, four unused bytes.
Bytes ErrorHeader(int type) { return {static_cast<std::uint8_t>(type), 0, 0, 0, 0, 0, 0, 0}; }
// The identifier is at byte 4 and the sequence at byte 6, high byte first, in both families. The
// checksum stays 0 because Parse does not check it.
Bytes Echo(int type, int id, int seq) {
  return {static_cast<std::uint8_t>(type),
          0,
          0,
          0,
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq)};
}
// The two ports, then zeros up to the eight bytes ParseQuoted demands. It serves for TCP and UDP
// alike, as both headers start with the ports.
Bytes Ports(int src, int dst) {
  return {static_cast<std::uint8_t>(src >> 8),
          static_cast<std::uint8_t>(src),
          static_cast<std::uint8_t>(dst >> 8),
          static_cast<std::uint8_t>(dst),
          0,
          0,
          0,
          0};
}

// One message and what Parse should make of it. When accepted is false the fields after it are not
// compared. A number that an accepted case omits is expected to be 0, so a stray write to id, seq
// or a port shows up.
struct Case {
  std::string name;
  int family;
  Bytes msg;
  bool accepted;
  Kind kind = Kind::kEchoReply;
  int proto = 0;
  const char* dst = nullptr;  // nullptr: the source
  int id = 0, seq = 0, src_port = 0, dst_port = 0;
};

TEST(Parse, HandBuiltMessages) {
  const netip::Addr t4 = A("12.0.0.2"), t6 = A("2001:db8::2");
  const std::vector<Case> cases = {
      {"v4 echo reply", 4, Cat({Echo(0, 0x1234, 0xfffe), Bytes{'x'}}), true, Kind::kEchoReply, 1,
       nullptr, 0x1234, 0xfffe},
      {"v4 echo reply without its identifier and sequence", 4, Bytes{0, 0, 0, 0, 0x12, 0x34},
       false},
      {"v4 echo request is not ours to take", 4, Echo(8, 1, 1), false},
      {"v4 time exceeded quoting our echo request", 4,
       Cat({ErrorHeader(11), V4Header(1, t4), Echo(8, 77, 3)}), true, Kind::kTimeExceeded, 1,
       "12.0.0.2", 77, 3},
      {"v4 unreachable quoting UDP", 4,
       Cat({ErrorHeader(3), V4Header(17, t4), Ports(40000, 33434)}), true, Kind::kUnreachable, 17,
       "12.0.0.2", 0, 0, 40000, 33434},
      {"v4 quote with options: ports after the 24-byte header", 4,
       Cat({ErrorHeader(11), V4Header(6, t4, 24), Ports(5555, 443)}), true, Kind::kTimeExceeded, 6,
       "12.0.0.2", 0, 0, 5555, 443},
      {"v4 unreachable quoting an echo reply", 4,
       Cat({ErrorHeader(3), V4Header(1, t4), Echo(0, 1, 1)}), false},
      {"v4 quote one byte short of the transport header", 4,
       [&] {
         Bytes m = Cat({ErrorHeader(11), V4Header(17, t4), Ports(1, 2)});
         // Leaves 20 + 7 = 27 quoted bytes, one under the 28 that a plain IPv4 quote needs.
         m.pop_back();
         return m;
       }(),
       false},
      {"v4 quote whose header length says 16", 4,
       [&] {
         Bytes m = Cat({ErrorHeader(11), V4Header(17, t4), Ports(1, 2)});
         // Byte 8 is the first of the quote, after the error header. 0x44 keeps version 4 but
         // claims 4 * 4 = 16 bytes, under the minimum of 20.
         m[8] = 0x44;
         return m;
       }(),
       false},
      {"v4 quote of IPv6", 4, Cat({ErrorHeader(11), V6Header(17, t6), Ports(1, 2)}), false},
      {"v4 quote of another protocol", 4, Cat({ErrorHeader(11), V4Header(47, t4), Ports(1, 2)}),
       false},
      {"v4 redirect is discarded", 4, Cat({ErrorHeader(5), V4Header(1, t4), Echo(8, 1, 1)}), false},
      {"v6 echo reply", 6, Echo(129, 9, 10), true, Kind::kEchoReply, 58, nullptr, 9, 10},
      {"v6 ICMP type numbers are not ICMPv6 ones", 6, Echo(0, 9, 10), false},
      {"v6 time exceeded quoting UDP", 6,
       Cat({ErrorHeader(3), V6Header(17, t6), Ports(40001, 33435)}), true, Kind::kTimeExceeded, 17,
       "2001:db8::2", 0, 0, 40001, 33435},
      {"v6 time exceeded quoting 47 bytes", 6,
       [&] {
         Bytes m = Cat({ErrorHeader(3), V6Header(17, t6), Ports(1, 2)});
         // Leaves 40 + 7 = 47 quoted bytes where ParseQuoted wants 48.
         m.pop_back();
         return m;
       }(),
       false},
      {"v6 unreachable quoting our echo request", 6,
       Cat({ErrorHeader(1), V6Header(58, t6), Echo(128, 500, 7)}), true, Kind::kUnreachable, 58,
       "2001:db8::2", 500, 7},
      {"v6 quote of an ICMP (v4) echo request type", 6,
       Cat({ErrorHeader(1), V6Header(58, t6), Echo(8, 500, 7)}), false},
      {"v6 quote with an IPv4 version nibble", 6,
       Cat({ErrorHeader(1), V4Header(17, t4), Bytes(20, 0), Ports(1, 2)}), false},
      {"v6 quote behind an extension header is not followed", 6,
       Cat({ErrorHeader(1), V6Header(0, t6), Ports(1, 2)}), false},
      {"empty", 4, Bytes{}, false},
  };
  const clock::Time at = clock::Time::FromUnixMillis(1'700'000'000'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Differs from the destinations quoted in the cases, so an error whose dst was wrongly taken
    // from the sender would fail the comparison.
    const netip::Addr from = c.family == 4 ? A("11.0.0.9") : A("2001:db8::9");
    std::optional<Packet> p = Parse(c.family, c.msg, from, at);
    ASSERT_EQ(p.has_value(), c.accepted);
    if (!p) continue;
    EXPECT_EQ(p->kind, c.kind);
    EXPECT_EQ(p->from, from);
    EXPECT_EQ(p->at.wall, at.wall);
    EXPECT_EQ(p->proto, c.proto);
    EXPECT_EQ(p->dst, c.dst ? A(c.dst) : from);
    EXPECT_EQ(p->id, c.id);
    EXPECT_EQ(p->seq, c.seq);
    EXPECT_EQ(p->src_port, c.src_port);
    EXPECT_EQ(p->dst_port, c.dst_port);
    // Parse has no way to know where the time came from, so the flag keeps its default.
    EXPECT_FALSE(p->kernel);
  }
}

TEST(StripIPv4, OnlyAPlausibleHeaderIsRemoved) {
  const Bytes echo = Echo(0, 1, 2);
  // For a header that must be refused, want equals in: both the bytes and the length have to come
  // back unchanged.
  struct StripCase {
    std::string name;
    Bytes in;
    Bytes want;
  };
  Bytes short19 = Cat({V4Header(1, A("1.2.3.4")), echo});
  // One byte short of the smallest IPv4 header.
  short19.resize(19);
  Bytes hl16 = Cat({V4Header(1, A("1.2.3.4")), echo});
  hl16[0] = 0x44;
  Bytes v6 = Cat({V4Header(1, A("1.2.3.4")), echo});
  // The length nibble is still a valid 5, so the version alone must cause the refusal.
  v6[0] = 0x65;
  // The header claims 24 bytes but only 22 are kept. Without the check against n, the unsigned n -
  // hl would wrap to a huge length.
  Bytes hl_beyond = V4Header(1, A("1.2.3.4"), 24);
  hl_beyond.resize(22);
  const std::vector<StripCase> cases = {
      {"plain header", Cat({V4Header(1, A("1.2.3.4")), echo}), echo},
      {"header with options", Cat({V4Header(1, A("1.2.3.4"), 60), echo}), echo},
      {"header alone", V4Header(1, A("1.2.3.4")), Bytes{}},
      {"19 bytes", short19, short19},
      {"header length 16", hl16, hl16},
      {"version 6", v6, v6},
      {"header longer than the datagram", hl_beyond, hl_beyond},
  };
  for (const StripCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf = c.in;
    buf.resize(buf.size() + 5, 0xee);  // a receive buffer larger than what arrived
    // The five filler bytes lie beyond the length passed in; a result based on buf.size() would
    // include them.
    std::size_t n = StripIPv4(buf, c.in.size());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), c.want);
  }
}

TEST(EchoRequest, BuildsWhatTheParserAndTheKernelExpect) {
  const Bytes payload = {'p', 'i', 'n', 'g', '!'};
  // 65539 is past the 16-bit range and must wrap to 3. The five payload bytes make the message 13
  // bytes long, so the odd-length branch of Checksum is used too.
  Bytes v4 = EchoRequest(4, 0xbeef, 65536 + 3, payload);
  ASSERT_EQ(v4.size(), 8 + payload.size());
  EXPECT_EQ(v4[0], 8);
  EXPECT_EQ(v4[1], 0);
  EXPECT_EQ((v4[4] << 8) | v4[5], 0xbeef);
  EXPECT_EQ((v4[6] << 8) | v4[7], 3) << "the sequence wraps modulo 65536";
  EXPECT_EQ(Bytes(v4.begin() + 8, v4.end()), payload);
  EXPECT_EQ(Checksum(v4), 0) << "a message with its checksum in place sums to zero";

  Bytes v6 = EchoRequest(6, 0xbeef, 7, payload);
  EXPECT_EQ(v6[0], 128);
  EXPECT_EQ(v6[2], 0);
  EXPECT_EQ(v6[3], 0) << "the kernel fills in the ICMPv6 checksum";

  // A router quotes our request back: the parser must find our identifier and sequence in it.
  Bytes quoted = V4Header(1, A("12.0.0.2"));
  quoted.insert(quoted.end(), v4.begin(), v4.end());
  Bytes msg = ErrorHeader(11);
  msg.insert(msg.end(), quoted.begin(), quoted.end());
  // The quote holds 20 + 13 bytes, of which the parser reads the header and the first eight of the
  // request. The time plays no part in what is checked, so a default one will do.
  std::optional<Packet> p = Parse(4, msg, A("11.0.0.254"), clock::Time{});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, 0xbeef);
  EXPECT_EQ(p->seq, 3);
}

TEST(Checksum, KnownValuesIncludingAnOddLength) {
  // RFC 1071's example words sum to 0xddf2; its complement is the checksum.
  EXPECT_EQ(Checksum(Bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), 0x220d);
  // The lone byte counts as the word 0xff00, and the complement of that is 0x00ff.
  EXPECT_EQ(Checksum(Bytes{0xff}), 0x00ff);
  // No words leave the sum at 0, whose complement is 0xffff.
  EXPECT_EQ(Checksum(Bytes{}), 0xffff);
}

TEST(RTT, AStampBeforeTheSendFallsBackToUserTime) {
  using std::chrono::microseconds;
  // Both clocks are set by hand, so the differences below are exact and do not depend on when the
  // test runs.
  const clock::Time sent{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)),
                         std::chrono::steady_clock::time_point(std::chrono::seconds(500))};
  Packet p;
  p.kernel = true;
  p.user_at = sent.Add(microseconds(900));
  // The stamp lies 400 µs after the send and 500 µs before the receive call returned, so the
  // kernel time must be the one used.
  p.at = sent.Add(microseconds(400));
  EXPECT_EQ(RTT(p, sent), std::pair(std::chrono::nanoseconds(microseconds(400)), true));
  // One microsecond before the send is enough to reject the stamp. The result is then 900 µs from
  // user_at, and the flag is false although p.kernel is still true.
  p.at = sent.Add(microseconds(-1));
  EXPECT_EQ(RTT(p, sent), std::pair(std::chrono::nanoseconds(microseconds(900)), false));
}

}  // namespace
}  // namespace velmar::icmpx
