// Parse over any message of either family, and over what the raw IPv4 header strip leaves of any
// datagram: no read outside the bytes, and an accepted packet only of the shapes the probes key
// on. The first byte picks the path: bit 0 the family (6 when set), bit 1 the strip first (IPv4).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "probe/icmpx/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar;
  if (size < 1) return 0;
  const int family = (data[0] & 1) ? 6 : 4;
  const bool strip = family == 4 && (data[0] & 2);
  // A copy of exactly the message, so a read past its end is caught; with the strip, a receive
  // buffer a little larger than what arrived.
  std::vector<std::uint8_t> buf(data + 1, data + size);
  std::size_t n = buf.size();
  if (strip) {
    buf.resize(n + 7, 0xa5);
    std::size_t m = icmpx::StripIPv4(buf, n);
    if (m > n || (m != n && n - m < 20)) __builtin_trap();
    n = m;
    buf.resize(n);
  }
  const netip::Addr from = family == 6 ? netip::Addr::From16({0x20, 0x01, 0x0d, 0xb8})
                                       : netip::Addr::From4({11, 0, 0, 1});
  std::optional<icmpx::Packet> p = icmpx::Parse(family, buf, from, clock::Time{});
  if (!p) return 0;
  if (p->from != from) __builtin_trap();
  switch (p->kind) {
    case icmpx::Kind::kEchoReply:
      if (p->proto != (family == 6 ? 58 : 1) || p->dst != from) __builtin_trap();
      break;
    case icmpx::Kind::kTimeExceeded:
    case icmpx::Kind::kUnreachable:
      if (p->proto != 1 && p->proto != 58 && p->proto != 6 && p->proto != 17) __builtin_trap();
      if (family == 4 ? !p->dst.Is4() : !p->dst.Is6()) __builtin_trap();
      break;
    default:
      __builtin_trap();
  }
  return 0;
}
