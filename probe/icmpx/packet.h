// ICMP and ICMPv6 messages as the probes see them: the three kinds they care about (echo reply,
// time exceeded, destination unreachable), the key that names the probe a message answers, and
// the echo request they send.
//
// The parsing is our own, over bytes that came from anywhere on the network: every length is
// checked before a read, and a message that does not fit is discarded without a trace.
//
//   std::size_t n = StripIPv4(buf, got);          // raw IPv4 sockets only
//   if (std::optional<Packet> p = Parse(4, {buf.data(), n}, from, at)) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/netip/netip.h"

namespace velmar::icmpx {

enum class Kind : std::uint8_t {
  kEchoReply = 1,
  kTimeExceeded = 2,
  kUnreachable = 3,  // destination unreachable
};

struct Packet {
  Kind kind{};
  netip::Addr from;     // source of the ICMP message
  clock::Time at;       // best receive instant: the kernel stamp made local, or our own time
  clock::Time user_at;  // when the receive call returned
  bool kernel = false;  // at came from a kernel stamp
  // An echo reply: the ICMP protocol of the family (1 or 58). An error: the protocol of the
  // quoted datagram (1, 58, 6 or 17).
  int proto = 0;
  netip::Addr dst;             // an echo reply: its source; an error: the quoted destination
  std::uint16_t id = 0;        // echo identifier of the reply or of the quoted request
  std::uint16_t seq = 0;       // echo sequence number, likewise
  std::uint16_t src_port = 0;  // of a quoted TCP or UDP header
  std::uint16_t dst_port = 0;
};

// Names the probe a message answers: for TCP and UDP (proto 6 or 17) a is the quoted source port
// and b the quoted destination port; otherwise a is the echo identifier and b the sequence.
struct Key {
  int proto = 0;
  int a = 0;
  int b = 0;
  bool operator==(const Key&) const = default;
};

// The message of family 4 (ICMP) or 6 (ICMPv6) that came from `from` at `at`, when it is an echo
// reply, or a time-exceeded or destination-unreachable message whose quoted datagram
// ParseQuoted accepts. Everything else is discarded (none).
std::optional<Packet> Parse(int family, std::span<const std::uint8_t> msg, const netip::Addr& from,
                            const clock::Time& at);

// Reads the datagram quoted by an ICMP error of the family into p (proto, dst, and id and seq of
// an echo request or the ports of TCP and UDP); false, leaving p as it may be, when the quote is
// too short, not of the family, or of another protocol. IPv6 extension headers are not followed.
// Parse's helper, declared here for its tests and the fuzzer.
bool ParseQuoted(int family, std::span<const std::uint8_t> quoted, Packet& p);

// A raw IPv4 socket hands over each datagram with its IPv4 header in front. Moves the bytes after
// a plausible header (version 4, header length at least 20 and within the n bytes received) to
// the front of buf and answers the new length; anything else is left as it came, length n.
std::size_t StripIPv4(std::span<std::uint8_t> buf, std::size_t n);

// An echo request of the family: type 8 (ICMP) or 128 (ICMPv6), code 0, the identifier, the
// sequence modulo 65536 and the payload. The ICMP checksum is filled in; the ICMPv6 one is left
// 0, since the kernel computes it over the pseudo-header it alone knows.
std::vector<std::uint8_t> EchoRequest(int family, std::uint16_t id, std::int64_t seq,
                                      std::span<const std::uint8_t> payload);

// The Internet checksum (RFC 1071) of the bytes.
std::uint16_t Checksum(std::span<const std::uint8_t> b);

// The round-trip time of p from the send instant, and whether a kernel stamp timed it. A kernel
// stamp before the send instant cannot be the reply's arrival, so user_at is used then.
std::pair<std::chrono::nanoseconds, bool> RTT(const Packet& p, const clock::Time& sent);

}  // namespace velmar::icmpx
