/*
 * Turns received ICMP bytes into a Packet and builds the echo requests that are sent. Parse reads
 * the type, fills in an echo reply directly, and hands the datagram inside an error to
 * ParseQuoted, which finds the identifier or ports of the probe. A raw IPv4 message must go
 * through StripIPv4 first, because Parse expects the ICMP type at byte 0. No state is kept between
 * calls, and the checksum of a received message is not verified.
 */
#include "probe/icmpx/packet.h"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace velmar::icmpx {
namespace {

constexpr std::size_t kICMPHeader = 8;  // type, code, checksum, then identifier/sequence or unused
constexpr std::size_t kIPv4MinHeader = 20;
constexpr std::size_t kIPv6Header = 40;

// Big-endian read without a bounds check of its own: the caller must know that at + 1 lies inside
// b.
std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

int EchoRequestType(int family) { return family == 6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO; }

}  // namespace

bool ParseQuoted(int family, std::span<const std::uint8_t> q, Packet& p) {
  std::span<const std::uint8_t> rest;
  if (family != 6) {
    if (q.size() < kIPv4MinHeader || (q[0] >> 4) != 4) return false;
    // The low nibble counts 32-bit words: 0x46 gives 6 * 4 = 24 bytes, so options are skipped.
    std::size_t hl = static_cast<std::size_t>(q[0] & 0x0f) * 4;
    // The eight bytes demanded after the header make the reads up to rest[7] below valid.
    if (hl < kIPv4MinHeader || q.size() < hl + 8) return false;
    p.proto = q[9];
    p.dst = netip::Addr::From4({q[16], q[17], q[18], q[19]});
    rest = q.subspan(hl);
  } else {
    if (q.size() < kIPv6Header + 8 || (q[0] >> 4) != 6) return false;
    p.proto = q[6];
    std::array<std::uint8_t, 16> d{};
    std::copy_n(q.begin() + 24, 16, d.begin());
    p.dst = netip::Addr::From16(d);
    rest = q.subspan(kIPv6Header);
  }
  switch (p.proto) {
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6:
      // Only our own echo requests name a probe; a quoted reply or error names nothing we sent.
      if (rest[0] != EchoRequestType(family)) return false;
      p.id = Be16(rest, 4);
      p.seq = Be16(rest, 6);
      return true;
    case IPPROTO_TCP:
    case IPPROTO_UDP:
      p.src_port = Be16(rest, 0);
      p.dst_port = Be16(rest, 2);
      return true;
    default:
      return false;
  }
}

std::optional<Packet> Parse(int family, std::span<const std::uint8_t> msg, const netip::Addr& from,
                            const clock::Time& at) {
  if (msg.size() < kICMPHeader) return std::nullopt;
  Packet p;
  p.from = from;
  p.at = at;
  const int type = msg[0];
  const bool v6 = family == 6;
  if (type == (v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY)) {
    p.kind = Kind::kEchoReply;
    p.proto = v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    p.id = Be16(msg, 4);
    p.seq = Be16(msg, 6);
    p.dst = from;
    return p;
  }
  if (type == (v6 ? ICMP6_TIME_EXCEEDED : ICMP_TIME_EXCEEDED)) {
    p.kind = Kind::kTimeExceeded;
  } else if (type == (v6 ? ICMP6_DST_UNREACH : ICMP_DEST_UNREACH)) {
    p.kind = Kind::kUnreachable;
  } else {
    return std::nullopt;
  }
  if (!ParseQuoted(v6 ? 6 : 4, msg.subspan(kICMPHeader), p)) return std::nullopt;
  return p;
}

std::size_t StripIPv4(std::span<std::uint8_t> buf, std::size_t n) {
  n = std::min(n, buf.size());
  if (n < kIPv4MinHeader || (buf[0] >> 4) != 4) return n;
  std::size_t hl = static_cast<std::size_t>(buf[0] & 0x0f) * 4;
  if (hl < kIPv4MinHeader || n < hl) return n;
  // The ranges overlap when the remainder is longer than the header, hence not memcpy.
  std::memmove(buf.data(), buf.data() + hl, n - hl);
  return n - hl;
}

std::uint16_t Checksum(std::span<const std::uint8_t> b) {
  // Carries gather in the upper 16 bits and are folded back in: 0x2ddf0 becomes 0xddf0 + 2 =
  // 0xddf2, whose complement is 0x220d.
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += static_cast<std::uint32_t>((b[i] << 8) | b[i + 1]);
  // An odd last byte is the high half of a zero-padded word: 0xff adds 0xff00.
  if (i < b.size()) sum += static_cast<std::uint32_t>(b[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::vector<std::uint8_t> EchoRequest(int family, std::uint16_t id, std::int64_t seq,
                                      std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> m(kICMPHeader + payload.size());
  const auto s = static_cast<std::uint16_t>(seq & 0xffff);
  m[0] = static_cast<std::uint8_t>(EchoRequestType(family));
  m[1] = 0;
  m[4] = static_cast<std::uint8_t>(id >> 8);
  m[5] = static_cast<std::uint8_t>(id);
  m[6] = static_cast<std::uint8_t>(s >> 8);
  m[7] = static_cast<std::uint8_t>(s);
  std::copy(payload.begin(), payload.end(), m.begin() + kICMPHeader);
  if (family != 6) {
    // Bytes 2 and 3 are still 0 here, as the checksum is defined over a zero checksum field.
    std::uint16_t c = Checksum(m);
    m[2] = static_cast<std::uint8_t>(c >> 8);
    m[3] = static_cast<std::uint8_t>(c);
  }
  return m;
}

std::pair<std::chrono::nanoseconds, bool> RTT(const Packet& p, const clock::Time& sent) {
  // A stamp equal to the send instant is kept and gives 0; an earlier one also turns the flag
  // false, whatever p.kernel says.
  if (clock::Before(p.at, sent)) return {clock::Sub(p.user_at, sent), false};
  return {clock::Sub(p.at, sent), p.kernel};
}

}  // namespace velmar::icmpx
