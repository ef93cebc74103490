/*
 * Converts between AddrPort and the socket address records of the C library. The general functions
 * pick a family and hand over to the IPv4 or IPv6 one; ScopeID and ZoneName translate between a
 * zone's text and the numeric scope in the IPv6 record. Ports change byte order on the way, while
 * address bytes are copied as they stand.
 */
#include "base/netip/sockaddr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "base/text/quote.h"

namespace velmar::netip {

Result<std::uint32_t> ScopeID(std::string_view zone) {
  if (zone.empty()) return 0;
  // Shorter than IF_NAMESIZE leaves at least one zero byte in the buffer, which ends the C string.
  // Names go before numbers, so an interface called "7" wins over index 7.
  if (zone.size() < IF_NAMESIZE) {
    std::array<char, IF_NAMESIZE> name{};
    std::memcpy(name.data(), zone.data(), zone.size());
    if (unsigned index = if_nametoindex(name.data()); index != 0) return index;
  }
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), id);
  // The digits must fill the whole zone: "7" gives 7, while "7x" or a number beyond 32 bits falls
  // through to the error.
  if (ec == std::errc() && end == zone.data() + zone.size()) return id;
  return Fail(errors::Errorf("netip: zone {} names no interface", text::QuoteShort(zone)));
}

// Scope 0 means no zone. An index without an interface becomes decimal text, which ScopeID can
// read back as a number.
std::string ZoneName(std::uint32_t scope_id) {
  if (scope_id == 0) return {};
  std::array<char, IF_NAMESIZE> name{};
  if (if_indextoname(scope_id, name.data()) != nullptr) return name.data();
  return std::to_string(scope_id);
}

Result<sockaddr_in> ToSockaddrIn(const AddrPort& ap) {
  // A mapped address is IPv6 and is refused here; callers wanting an IPv4 record have to unmap it
  // first.
  if (!ap.Addr().Is4()) {
    return Fail(errors::Errorf("netip: {} is not an IPv4 address and port", ap.ToString()));
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(ap.Port());
  std::array<std::uint8_t, 4> b = ap.Addr().As4();
  std::memcpy(&sin.sin_addr, b.data(), b.size());
  return sin;
}

Result<sockaddr_in6> ToSockaddrIn6(const AddrPort& ap) {
  if (!ap.Addr().Is6()) {
    return Fail(errors::Errorf("netip: {} is not an IPv6 address and port", ap.ToString()));
  }
  Result<std::uint32_t> scope = ScopeID(ap.Addr().Zone());
  if (!scope) return Fail(scope.error());
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(ap.Port());
  sin6.sin6_scope_id = *scope;
  const std::array<std::uint8_t, 16>& b = ap.Addr().As16();
  std::memcpy(&sin6.sin6_addr, b.data(), b.size());
  return sin6;
}

// Returns the length of the record actually written, not of the whole storage. The storage is
// cleared first, so on failure it holds only zeros.
Result<socklen_t> ToSockaddr(const AddrPort& ap, sockaddr_storage* out) {
  *out = {};
  if (ap.Addr().Is4()) {
    Result<sockaddr_in> sin = ToSockaddrIn(ap);
    if (!sin) return Fail(sin.error());
    std::memcpy(out, &*sin, sizeof *sin);
    return static_cast<socklen_t>(sizeof *sin);
  }
  if (ap.Addr().Is6()) {
    Result<sockaddr_in6> sin6 = ToSockaddrIn6(ap);
    if (!sin6) return Fail(sin6.error());
    std::memcpy(out, &*sin6, sizeof *sin6);
    return static_cast<socklen_t>(sizeof *sin6);
  }
  return Fail(errors::New("netip: no address to make a socket address of"));
}

AddrPort FromSockaddrIn(const sockaddr_in& sin) {
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &sin.sin_addr, b.size());
  return AddrPort(Addr::From4(b), ntohs(sin.sin_port));
}

AddrPort FromSockaddrIn6(const sockaddr_in6& sin6) {
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), &sin6.sin6_addr, b.size());
  return AddrPort(Addr::From16(b).WithZone(ZoneName(sin6.sin6_scope_id)), ntohs(sin6.sin6_port));
}

Result<AddrPort> FromSockaddr(const sockaddr* sa, socklen_t len) {
  sa_family_t family = AF_UNSPEC;
  // The family field must be readable before it can say which record, and so which minimum length,
  // to expect.
  if (sa == nullptr || len < static_cast<socklen_t>(sizeof family)) {
    return Fail(errors::New("netip: socket address too short"));
  }
  // Copied out: the caller's buffer need not be aligned for the family's record.
  std::memcpy(&family, reinterpret_cast<const char*>(sa) + offsetof(sockaddr, sa_family),
              sizeof family);
  if (family == AF_INET) {
    sockaddr_in sin{};
    if (len < static_cast<socklen_t>(sizeof sin)) {
      return Fail(errors::New("netip: IPv4 socket address too short"));
    }
    std::memcpy(&sin, sa, sizeof sin);
    return FromSockaddrIn(sin);
  }
  if (family == AF_INET6) {
    sockaddr_in6 sin6{};
    if (len < static_cast<socklen_t>(sizeof sin6)) {
      return Fail(errors::New("netip: IPv6 socket address too short"));
    }
    std::memcpy(&sin6, sa, sizeof sin6);
    return FromSockaddrIn6(sin6);
  }
  return Fail(errors::Errorf("netip: unsupported address family {}", family));
}

}  // namespace velmar::netip
