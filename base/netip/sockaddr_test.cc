/*
 * Checks that addresses survive the trip into a socket address record and back, and that zones,
 * lengths and families that do not fit are refused. The round trips fill a sockaddr_storage with
 * ToSockaddr, copy it into the family's own record to read its fields, then give the same storage
 * and the returned length to FromSockaddr. The zone cases rely on the host's loopback interface
 * being named lo.
 */
#include "base/netip/sockaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>

namespace velmar::netip {
namespace {

// The parse is not checked here, so pass only texts that ParseAddrPort accepts. A zone naming no
// interface is among them: it is ToSockaddr that refuses it.
AddrPort AP(std::string_view s) { return ParseAddrPort(s).value(); }

// An interface index that no interface has, so its zone can only be numeric.
std::uint32_t UnusedIndex() {
  // Above 2147483647 yet within 32 bits, so the numeric zone case also covers scope ids that a
  // signed int could not hold.
  std::uint32_t i = 4000000000u;
  std::array<char, IF_NAMESIZE> name{};
  while (if_indextoname(i, name.data()) != nullptr) ++i;
  return i;
}

TEST(Sockaddr, IPv4RoundTrip) {
  sockaddr_storage ss{};
  Result<socklen_t> len = ToSockaddr(AP("192.0.2.7:8080"), &ss);
  ASSERT_TRUE(len) << len.error().Message();
  ASSERT_EQ(*len, sizeof(sockaddr_in));
  ASSERT_EQ(ss.ss_family, AF_INET);
  sockaddr_in sin{};
  std::memcpy(&sin, &ss, sizeof sin);
  EXPECT_EQ(ntohs(sin.sin_port), 8080);
  std::array<char, INET_ADDRSTRLEN> text{};
  EXPECT_STREQ(inet_ntop(AF_INET, &sin.sin_addr, text.data(), text.size()), "192.0.2.7");

  Result<AddrPort> back = FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), *len);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, AP("192.0.2.7:8080"));
}

TEST(Sockaddr, IPv6RoundTripKeepsMappedAndZone) {
  std::uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u) << "the loopback interface is missing";
  std::uint32_t unused = UnusedIndex();
  // The way back prefers a name: if lo has index 1, %1 gives scope 1 and returns as %lo, while the
  // unused index has no name and returns as digits.
  const struct {
    std::string in;
    std::uint32_t scope;
    std::string back;
  } cases[] = {
      {"[::1]:443", 0, "[::1]:443"},
      {"[::ffff:1.2.3.4]:80", 0, "[::ffff:1.2.3.4]:80"},  // stays IPv6
      {"[fe80::1%lo]:53", lo, "[fe80::1%lo]:53"},
      {"[fe80::1%" + std::to_string(lo) + "]:53", lo, "[fe80::1%lo]:53"},
      {"[fe80::1%" + std::to_string(unused) + "]:53", unused,
       "[fe80::1%" + std::to_string(unused) + "]:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    sockaddr_storage ss{};
    Result<socklen_t> len = ToSockaddr(AP(c.in), &ss);
    ASSERT_TRUE(len) << len.error().Message();
    ASSERT_EQ(*len, sizeof(sockaddr_in6));
    ASSERT_EQ(ss.ss_family, AF_INET6);
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, &ss, sizeof sin6);
    EXPECT_EQ(sin6.sin6_scope_id, c.scope);
    Result<AddrPort> back = FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), *len);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->ToString(), c.back);
  }
}

TEST(Sockaddr, RefusesWhatDoesNotFit) {
  sockaddr_storage ss{};
  EXPECT_FALSE(ToSockaddr(AddrPort(), &ss));
  Result<socklen_t> bad_zone = ToSockaddr(AP("[fe80::1%no-such-if0]:53"), &ss);
  ASSERT_FALSE(bad_zone);
  EXPECT_EQ(bad_zone.error().Message(), "netip: zone \"no-such-if0\" names no interface");
  EXPECT_FALSE(ToSockaddr(AP("[fe80::1%99999999999]:53"), &ss)) << "beyond 32 bits";
  EXPECT_FALSE(ToSockaddrIn(AP("[::ffff:1.2.3.4]:80"))) << "mapped is not IPv4";
  EXPECT_FALSE(ToSockaddrIn6(AP("1.2.3.4:80"))) << "IPv4 is not mapped silently";

  ASSERT_TRUE(ToSockaddr(AP("[::1]:1"), &ss));
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  EXPECT_FALSE(FromSockaddr(sa, sizeof(sockaddr_in6) - 1));
  // One byte cannot even hold the family field, so the length has to be judged before the family
  // is read.
  EXPECT_FALSE(FromSockaddr(sa, 1));
  EXPECT_FALSE(FromSockaddr(nullptr, sizeof ss));
  // sa points into ss and so sees the new family; with the full length given, the family is the
  // only cause left.
  ss.ss_family = AF_UNIX;
  Result<AddrPort> unix_family = FromSockaddr(sa, sizeof ss);
  ASSERT_FALSE(unix_family);
  EXPECT_TRUE(unix_family.error().Message().starts_with("netip: unsupported address family"));
}

TEST(Sockaddr, ScopeAndZoneNames) {
  EXPECT_EQ(ScopeID("").value(), 0u);
  EXPECT_EQ(ZoneName(0), "");
  std::uint32_t lo = if_nametoindex("lo");
  EXPECT_EQ(ScopeID("lo").value(), lo);
  EXPECT_EQ(ZoneName(lo), "lo");
  // Only bare digits count as a number: a sign or a trailing letter is refused.
  EXPECT_FALSE(ScopeID("-1"));
  EXPECT_FALSE(ScopeID("+1"));
  EXPECT_FALSE(ScopeID("1x"));
}

}  // namespace
}  // namespace velmar::netip
