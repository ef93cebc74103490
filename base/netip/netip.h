// IP address, prefix and address-with-port values.
//
// An Addr is the empty address, an IPv4 address, or an IPv6 address with an optional zone
// (fe80::1%eth0). Values compare by family, bytes and zone: an IPv4 address never equals its
// IPv4-mapped IPv6 form (::ffff:a.b.c.d) unless it is unmapped first. The guard's safety rests on
// that distinction, so nothing here converts between the two implicitly.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/errors.h"

namespace velmar::netip {

class Addr {
 public:
  // The empty address: no address at all.
  Addr() = default;

  // An IPv4 address.
  static Addr From4(std::array<std::uint8_t, 4> b);
  // An IPv6 address without zone, even when the bytes are an IPv4-mapped form.
  static Addr From16(const std::array<std::uint8_t, 16>& b);
  // IPv4 for 4 bytes, IPv6 for 16; nothing for any other length.
  static std::optional<Addr> FromBytes(std::span<const std::uint8_t> b);

  bool IsValid() const { return kind_ != Kind::kNone; }
  bool Is4() const { return kind_ == Kind::k4; }
  bool Is6() const { return kind_ == Kind::k6; }
  // An IPv6 address in ::ffff:0:0/96.
  bool Is4In6() const;
  // 0, 32 or 128.
  int BitLen() const;

  // The zone of an IPv6 address; empty when it has none.
  std::string_view Zone() const { return zone_ ? std::string_view(*zone_) : std::string_view(); }
  // This IPv6 address with the zone replaced (an empty zone removes it); other kinds unchanged.
  Addr WithZone(std::string_view zone) const;
  // The IPv4 address that an IPv4-mapped address carries (its zone dropped); others unchanged.
  Addr Unmap() const;

  // The four bytes of an IPv4 or IPv4-mapped address; zeros for anything else.
  std::array<std::uint8_t, 4> As4() const;
  // The 16 bytes of an IPv6 address, or the IPv4-mapped form of an IPv4 one; zeros when empty.
  const std::array<std::uint8_t, 16>& As16() const { return bytes_; }
  // 4 bytes for IPv4, 16 for IPv6, none for the empty address.
  std::span<const std::uint8_t> AsSlice() const;

  // Classification in the usual meanings. IPv4-mapped addresses are judged by the IPv4 address
  // they carry, except for IsUnspecified; zones play no part.
  bool IsUnspecified() const;              // 0.0.0.0, ::
  bool IsLoopback() const;                 // 127.0.0.0/8, ::1
  bool IsMulticast() const;                // 224.0.0.0/4, ff00::/8
  bool IsLinkLocalUnicast() const;         // 169.254.0.0/16, fe80::/10
  bool IsLinkLocalMulticast() const;       // 224.0.0.0/24, ffx2::/16
  bool IsInterfaceLocalMulticast() const;  // ffx1::/16
  bool IsPrivate() const;                  // 10/8, 172.16/12, 192.168/16, fc00::/7
  // Any valid address other than the unspecified, broadcast, loopback, multicast and link-local
  // ones; private addresses count as global unicast.
  bool IsGlobalUnicast() const;

  // Dotted decimal for IPv4; RFC 5952 for IPv6 (IPv4-mapped as ::ffff:1.2.3.4), then "%zone";
  // "invalid IP" for the empty address.
  std::string ToString() const;

  // The longest text WriteText gives.
  static constexpr std::size_t kMaxText = 39;
  // Writes ToString's text without the zone into p, which has room for kMaxText bytes, and
  // gives the end; writes nothing for the empty address. For paths that must not allocate.
  char* WriteText(char* p) const;

  bool operator==(const Addr& o) const;
  // Empty before IPv4 before IPv6, then by bytes, then by zone.
  std::strong_ordering operator<=>(const Addr& o) const;
  std::size_t Hash() const;

 private:
  enum class Kind : std::uint8_t { kNone, k4, k6 };

  // IPv4 is held in its mapped form so both families share one layout.
  std::array<std::uint8_t, 16> bytes_{};
  Kind kind_ = Kind::kNone;
  // Shared and immutable, so copies stay cheap and zone-less addresses allocate nothing.
  std::shared_ptr<const std::string> zone_;
};

// IPv4 in dotted decimal (exactly four decimal parts of 0..255 without leading zeros) or IPv6 in
// any RFC 4291 text form with an optional non-empty "%zone". Fails with "netip: ...".
Result<Addr> ParseAddr(std::string_view text);

// An address and a number of leading bits.
class Prefix {
 public:
  // The invalid prefix.
  Prefix() = default;

  // The address as given (host bits not cleared; see Masked).
  const netip::Addr& Addr() const { return addr_; }
  // 0..32 or 0..128; -1 for the invalid prefix.
  int Bits() const { return bits_; }
  bool IsValid() const { return bits_ >= 0; }
  // A prefix of full length: one address.
  bool IsSingleIP() const;

  // The canonical form: the host bits cleared. The invalid prefix stays invalid.
  Prefix Masked() const;
  // True when addr is of the prefix's family (an IPv4 prefix never contains an IPv4-mapped
  // address, nor the reverse), has no zone, and agrees in the leading Bits() bits.
  bool Contains(const netip::Addr& addr) const;
  // True when some address lies in both prefixes.
  bool Overlaps(const Prefix& o) const;

  // "10.0.0.0/8", "2001:db8::/32"; "invalid Prefix" for the invalid prefix.
  std::string ToString() const;

  bool operator==(const Prefix&) const = default;
  // Invalid first, then IPv4 before IPv6, then shorter before longer, then by address.
  std::strong_ordering operator<=>(const Prefix& o) const;
  std::size_t Hash() const;

 private:
  friend Prefix PrefixFrom(netip::Addr addr, int bits);

  netip::Addr addr_;
  int bits_ = -1;
};

// The prefix of addr's first bits bits, its zone dropped; invalid when addr is empty or bits is
// outside 0..BitLen(). Host bits are kept as given.
Prefix PrefixFrom(Addr addr, int bits);

// "address/bits": no zone, bits in decimal without sign or leading zeros, within the family's
// length. Host bits are kept as written. Fails with "netip: ...".
Result<Prefix> ParsePrefix(std::string_view text);

// An address and a port.
class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(netip::Addr addr, std::uint16_t port) : addr_(std::move(addr)), port_(port) {}

  const netip::Addr& Addr() const { return addr_; }
  std::uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  // "1.2.3.4:80", "[::1]:443", "[fe80::1%eth0]:53"; "invalid AddrPort" without an address.
  std::string ToString() const;

  bool operator==(const AddrPort&) const = default;
  std::strong_ordering operator<=>(const AddrPort& o) const;
  std::size_t Hash() const;

 private:
  netip::Addr addr_;
  std::uint16_t port_ = 0;
};

// "1.2.3.4:80" or "[ipv6%zone]:port" with a decimal port of 0..65535; IPv6 needs the brackets
// and IPv4 must not have them. Fails with "netip: ...".
Result<AddrPort> ParseAddrPort(std::string_view text);

}  // namespace velmar::netip

template <>
struct std::hash<velmar::netip::Addr> {
  std::size_t operator()(const velmar::netip::Addr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<velmar::netip::Prefix> {
  std::size_t operator()(const velmar::netip::Prefix& p) const noexcept { return p.Hash(); }
};
template <>
struct std::hash<velmar::netip::AddrPort> {
  std::size_t operator()(const velmar::netip::AddrPort& a) const noexcept { return a.Hash(); }
};

template <>
struct fmt::formatter<velmar::netip::Addr> : fmt::formatter<std::string_view> {
  auto format(const velmar::netip::Addr& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.ToString(), ctx);
  }
};
template <>
struct fmt::formatter<velmar::netip::Prefix> : fmt::formatter<std::string_view> {
  auto format(const velmar::netip::Prefix& p, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.ToString(), ctx);
  }
};
template <>
struct fmt::formatter<velmar::netip::AddrPort> : fmt::formatter<std::string_view> {
  auto format(const velmar::netip::AddrPort& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.ToString(), ctx);
  }
};
