/*
 * Feeds hand-built route text and netlink bytes to the parsers and compares the results with exact
 * lists, order and duplicates included. Hex4, Route4 and Route6 write lines in the kernel's text
 * formats, while NetlinkBuilder lays messages into a buffer whose bytes pass through
 * SplitNetlinkMessages and then ParseNetlinkRoutes. The last two tests run the real loaders in a
 * network namespace and compare their text report as sets of lines; they skip when the namespace
 * cannot be made or set up.
 */
#include "netguard/localnets.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "netguard/guard.h"
#include "netguard/test_addrs.h"
#include "testing/netlab/netlab.h"

namespace velmar::netguard {
namespace {

using testaddrs::A;

using testaddrs::P;

// Keeps the order of the list, and the tests compare vectors element by element, so an expected
// list must name the gateways in the order the parser first meets them.
std::vector<netip::Addr> As(std::initializer_list<std::string_view> l) {
  std::vector<netip::Addr> v;
  for (auto s : l) v.push_back(A(s));
  return v;
}

std::vector<netip::Prefix> Ps(std::initializer_list<std::string_view> l) {
  std::vector<netip::Prefix> v;
  for (auto s : l) v.push_back(P(s));
  return v;
}

// An IPv4 address as /proc/net/route writes it: the kernel's 32-bit value in hexadecimal, whose
// bytes in native order are the address.
std::string Hex4(std::string_view addr) {
  auto b = A(addr).As4();
  std::uint32_t v;
  std::memcpy(&v, b.data(), 4);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// One /proc/net/route line.
std::string Route4(std::string_view iface, std::string_view dst, std::string_view gw,
                   std::string_view flags, std::string_view mask) {
  // The mask is the eighth field, so a line needs at least eight fields before it can describe an
  // on-link route. The zeros in between are counters and metrics that the expected results do not
  // depend on.
  return fmt::format("{}\t{}\t{}\t{}\t0\t0\t0\t{}\t0\t0\t0\n", iface, Hex4(dst), Hex4(gw), flags,
                     Hex4(mask));
}

// The parser drops the first line whatever it holds, so text without this header would lose its
// first route.
constexpr std::string_view kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The flags are hexadecimal bits: 0001 is up, 0002 is gateway and 0200 is reject. A gateway line
// yields its next hop even when the up bit is missing, unless that hop is 0.0.0.0. An on-link line
// must be up, not rejected, not through lo and at least /16 long to yield a prefix.
TEST(ParseRouteV4Test, Routes) {
  std::string file = std::string(kRouteHeader) +
                     Route4("eth0", "0.0.0.0", "192.168.1.1", "0003", "0.0.0.0") +    // default
                     Route4("eth1", "0.0.0.0", "192.168.1.1", "0003", "0.0.0.0") +    // same gw
                     Route4("eth0", "10.9.0.0", "10.0.0.1", "0002", "255.255.0.0") +  // not up
                     Route4("eth0", "0.0.0.0", "0.0.0.0", "0003", "0.0.0.0") +        // gw 0.0.0.0
                     Route4("eth0", "192.168.1.0", "0.0.0.0", "0001", "255.255.255.0") +
                     Route4("eth2", "192.168.1.0", "0.0.0.0", "0001", "255.255.255.0") +  // twice
                     Route4("eth0", "172.16.5.77", "0.0.0.0", "0001", "255.255.0.0") +
                     Route4("eth0", "10.0.0.0", "0.0.0.0", "0001", "255.0.0.0") +  // < /16
                     Route4("eth0", "0.0.0.0", "0.0.0.0", "0001", "0.0.0.0") +     // no next hop
                     Route4("lo", "127.0.0.0", "0.0.0.0", "0001", "255.0.0.0") +
                     Route4("lo", "100.70.0.0", "0.0.0.0", "0001", "255.255.0.0") +
                     Route4("eth0", "100.80.0.0", "0.0.0.0", "0201", "255.255.0.0") +  // reject
                     Route4("eth0", "100.90.0.0", "0.0.0.0", "0000", "255.255.0.0") +  // down
                     Route4("eth0", "100.91.0.1", "0.0.0.0", "0005", "255.255.255.255") +
                     "eth0\t0000A8C0\t00000000\t0001\n" +  // too few fields for an on-link route
                     "eth0 00000000\n" +                   // too few fields for anything
                     "\n";
  // This line is written out literally instead of through Hex4: 00006464 is the bytes 100, 100, 0,
  // 0 and 0000FFFF is 255, 255, 0, 0 on a little-endian host. On a big-endian host the same text
  // would mean other addresses, hence the condition here and at the expectation. The carriage
  // return must not spoil the last field.
  if constexpr (std::endian::native == std::endian::little) {
    file += "eth9\t00006464\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\r\n";
  }
  auto r = ParseRouteV4(file);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->gateways, As({"192.168.1.1", "10.0.0.1"}));
  std::vector<netip::Prefix> want =
      Ps({"192.168.1.0/24", "192.168.1.0/24", "172.16.0.0/16", "100.91.0.1/32"});
  if constexpr (std::endian::native == std::endian::little) {
    want.push_back(P("100.100.0.0/16"));  // the CRLF line, written as the kernel does
  }
  EXPECT_EQ(r->prefixes, want);
}

TEST(ParseRouteV4Test, KernelExample) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "little-endian text";
  auto r = ParseRouteV4(std::string(kRouteHeader) +
                        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->prefixes, Ps({"192.168.1.0/24"}));
}

TEST(ParseRouteV4Test, Errors) {
  struct Case {
    std::string line;
    std::string_view want;
  };
  // The flags decide which fields are read: the gateway cases carry 0003 and the destination and
  // mask cases 0001, since a bad value must sit in a field the parser looks at. 100000000 is one
  // more than 32 bits can hold. Both broken masks have a gap or a late start in either byte order,
  // so these cases need no endian condition. The last line is one byte over the 65536 limit.
  const Case cases[] = {
      {"eth0\t00000000\t00000000\tzz\t0\t0\t0\t00000000\n",
       "flags \"zz\": invalid hexadecimal number"},
      {"eth0\t00000000\t00000000\t100000000\t0\t0\t0\t00000000\n",
       "flags \"100000000\": value out of range"},
      {"eth0\t00000000\t00000000\t0x1\t0\t0\t0\t00000000\n",
       "flags \"0x1\": invalid hexadecimal number"},
      {"eth0\t00000000\tXYZ\t0003\t0\t0\t0\t00000000\n",
       "gateway \"XYZ\": invalid hexadecimal number"},
      {"eth0\t00000000\t1FFFFFFFF\t0003\t0\t0\t0\t00000000\n",
       "gateway \"1FFFFFFFF\": value out of range"},
      {"eth0\t-1\t00000000\t0001\t0\t0\t0\t00FFFFFF\n",
       "destination \"-1\": invalid hexadecimal number"},
      {"eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\tmask\n",
       "mask \"mask\": invalid hexadecimal number"},
      {"eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FF00FF\n",
       "mask \"00FF00FF\" is not contiguous"},
      {"eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\tFFFFFF01\n",
       "mask \"FFFFFF01\" is not contiguous"},
      {std::string(65537, 'x') + "\n", "line too long"},
  };
  for (const Case& c : cases) {
    // Each bad line stands after the header; as the first line it would be dropped unread and the
    // parse would succeed.
    auto r = ParseRouteV4(std::string(kRouteHeader) + c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The header is never read as a route, and a long line is fine up to the limit.
  EXPECT_TRUE(ParseRouteV4("zz zz zz zz zz zz zz zz\n"));
  // Exactly 65536 characters pass the length check, and the line is then skipped because it has a
  // single field.
  EXPECT_TRUE(ParseRouteV4(std::string(kRouteHeader) + std::string(65536, 'x') + "\n"));
  EXPECT_TRUE(ParseRouteV4(""));
}

// 32 hexadecimal digits for the address ::. As a destination with length 00 it is the default
// route, and as a next hop it means that there is none.
constexpr std::string_view kZero = "00000000000000000000000000000000";

// One /proc/net/ipv6_route line.
std::string Route6(std::string_view dst, std::string_view len, std::string_view hop,
                   std::string_view flags, std::string_view dev) {
  // The order is destination and length, source and length, next hop, three numbers, flags and
  // device. Lengths are hexadecimal like the rest, so "40" is /64 and "80" is /128. The device
  // name is padded on the left, which puts several spaces before a short name.
  return fmt::format("{} {} {} 00 {} 00000400 00000001 00000000 {} {:>8}\n", dst, len, kZero, hop,
                     flags, dev);
}

TEST(ParseRouteV6Test, Routes) {
  // There is no header in this format, so the first line already counts as a route. The lengths
  // decide several cases: "1f" is 31 and too short to keep, "30" is 48, and "68" is 104. The eth0
  // line with flags 80200001 is kept, so bits above the known ones do not rule a route out.
  std::string file =
      Route6(kZero, "00", "fe800000000000000000000000000001", "00000003", "eth0") +
      Route6(kZero, "00", "fe800000000000000000000000000001", "00000003", "eth1") +
      Route6("2a000000000000000000000000000000", "10", "2a000001000000000000000000000001",
             "00000002", "eth0") +  // gateway without RTF_UP
      Route6(kZero, "00", kZero, "00000003", "eth0") +
      Route6("2a000001000200000000000000000077", "40", kZero, "00000001", "eth0") +
      Route6("2a000001000200000000000000000000", "40", kZero, "00000001", "eth1") +
      Route6("fe800000000000000000000000000000", "40", kZero, "00000001", "eth0") +
      Route6("2a000001000000000000000000000000", "1f", kZero, "00000001", "eth0") +  // < /32
      Route6("ff020000000000000000000000000000", "40", kZero, "00000001", "eth0") +  // multicast
      Route6("00000000000000000000000000000001", "80", kZero, "80200001", "lo") +
      Route6("2a000001000300000000000000000000", "30", kZero, "00000201", "eth0") +  // reject
      Route6("2a000001000400000000000000000000", "30", kZero, "00000000", "eth0") +  // down
      Route6("00000000000000000000ffff0a000000", "68", kZero, "00000001", "eth0") +  // mapped
      Route6("2a0000010005000000000000000000ff", "80", kZero, "80200001", "eth0") +
      "2a000001000600000000000000000000 30 junk\n" +  // too few fields
      "\r\n";
  auto r = ParseRouteV6(file);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->gateways, As({"fe80::1", "2a00:1::1"}));
  EXPECT_EQ(r->prefixes, Ps({"2a00:1:2::/64", "2a00:1:2::/64", "fe80::/64", "::ffff:10.0.0.0/104",
                             "2a00:1:5::ff/128"}));
  EXPECT_TRUE(r->prefixes[3].Addr().Is6());
}

TEST(ParseRouteV6Test, Errors) {
  struct Case {
    std::string line;
    std::string_view want;
  };
  // A next hop is read only with the gateway bit, hence 00000003 in those cases. Addresses must
  // have exactly 32 hexadecimal digits, so too few, too many and a stray letter give the same
  // message. Length "81" is 129, one above the longest IPv6 prefix, and "100" is 256, which must
  // not wrap to 0 in a byte.
  const Case cases[] = {
      {Route6(kZero, "00", kZero, "0000000g", "eth0"),
       "flags \"0000000g\": invalid hexadecimal number"},
      {Route6(kZero, "00", "fe80", "00000003", "eth0"), "next hop \"fe80\": bad hex address"},
      {Route6(kZero, "00", "fe80000000000000000000000000000z", "00000003", "eth0"),
       "next hop \"fe80000000000000000000000000000z\": bad hex address"},
      {Route6("2a00000100020000000000000000000000", "40", kZero, "00000001", "eth0"),
       "destination \"2a00000100020000000000000000000000\": bad hex address"},
      {Route6("2a000001000200000000000000000000", "81", kZero, "00000001", "eth0"),
       "prefix length \"81\""},
      {Route6("2a000001000200000000000000000000", "100", kZero, "00000001", "eth0"),
       "prefix length \"100\""},
      {Route6("2a000001000200000000000000000000", "x", kZero, "00000001", "eth0"),
       "prefix length \"x\""},
  };
  for (const Case& c : cases) {
    // The line is passed alone because no header line is dropped for IPv6.
    auto r = ParseRouteV6(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

class RouteFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes that run at the same time and the counter separates
    // the tests of one process, so no two share a directory.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("guardcore-routes-{}-{}", ::getpid(), counter_++);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(std::string_view name, std::string_view contents) {
    std::string path = dir_ / name;
    // The stream is a temporary that is destroyed at the end of this statement, so the contents
    // are flushed and the file is closed before a parser opens it. Writing the same name again
    // replaces the file.
    std::ofstream(path) << contents;
    return path;
  }

  std::filesystem::path dir_;
  static inline int counter_ = 0;
};

TEST_F(RouteFilesTest, BothFiles) {
  auto v4 = Write("route", std::string(kRouteHeader) +
                               Route4("eth0", "0.0.0.0", "93.184.0.1", "0003", "0.0.0.0") +
                               Route4("eth0", "93.184.0.0", "0.0.0.0", "0001", "255.255.255.0"));
  auto v6 = Write("ipv6_route",
                  Route6(kZero, "00", "2a000009000000000000000000000001", "00000003", "eth0") +
                      Route6("2a000001000200000000000000000000", "40", kZero, "00000001", "eth0"));
  auto r = RoutesFromFiles(v4, v6);
  ASSERT_TRUE(r) << r.error().Message();
  // The results of the IPv4 file come first, then those of the IPv6 file, for gateways and
  // prefixes alike.
  EXPECT_EQ(r->gateways, As({"93.184.0.1", "2a00:9::1"}));
  EXPECT_EQ(r->prefixes, Ps({"93.184.0.0/24", "2a00:1:2::/64"}));
}

TEST_F(RouteFilesTest, MissingFiles) {
  auto v4 = Write("route", std::string(kRouteHeader) +
                               Route4("eth0", "0.0.0.0", "93.184.0.1", "0003", "0.0.0.0"));
  // The path is never created; it is used first as the IPv6 file, where absence is accepted, and
  // then as the IPv4 file, where it is an error.
  std::string missing = dir_ / "none";
  auto r = RoutesFromFiles(v4, missing);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->gateways, As({"93.184.0.1"}));

  // The second argument exists, so the failure can only come from the absent IPv4 file.
  r = RoutesFromFiles(missing, v4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "netguard: read " + missing + ": no such file or directory");

  // Another failure than a missing file is one: a directory cannot be read.
  r = RoutesFromFiles(v4, dir_.string());
  ASSERT_FALSE(r);
  // Only the start of the message is compared, because the system's own text follows it.
  EXPECT_EQ(r.error().Message().rfind("netguard: read " + dir_.string() + ": ", 0), 0u);
}

TEST_F(RouteFilesTest, MalformedFiles) {
  // Junk of the kinds the kernel's format allows a parser to skip does not fail the load.
  auto junk = Write("junk", "garbage\n\n\x01\x02\x03\nshort line here\n\xff\xfe\n");
  // The same junk serves for both formats: no line has enough fields to be a route in either, so
  // the result is empty and not an error.
  auto r = RoutesFromFiles(junk, junk);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, Routes{});

  // This line has the full eight fields, so it is not skipped as too short and its bad flags are
  // reported.
  auto bad = Write("bad", std::string(kRouteHeader) + "eth0 0 0 zz 0 0 0 0\n");
  r = RoutesFromFiles(bad, junk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "netguard: parse " + bad + ": flags \"zz\": invalid hexadecimal number");
  // The parser's error is wrapped with the file's path and stays reachable as the cause.
  EXPECT_TRUE(r.error().Cause());
}

// Netlink messages as the kernel would send them, laid out with the kernel header's macros.
class NetlinkBuilder {
 public:
  // The defaults describe an IPv4 unicast default route of the main table. An empty address or an
  // unset number leaves the attribute out of the message altogether, which differs from an
  // attribute holding zero, such as gateway 0.0.0.0.
  struct Route {
    std::uint8_t family = AF_INET;
    std::uint8_t dst_len = 0;
    std::uint8_t table = RT_TABLE_MAIN;
    std::uint8_t type = RTN_UNICAST;
    std::uint32_t flags = 0;
    std::string dst{};
    std::string gateway{};
    std::optional<std::uint32_t> oif{};
    std::optional<std::uint32_t> rta_table{};
  };

  // The route header has to be placed before the attributes, because the parser finds them at a
  // fixed offset after it. The family is not checked against the addresses, which lets a test send
  // an IPv6 destination in an IPv4 route.
  NetlinkBuilder& Add(const Route& r) {
    nlmsghdr* h = Start(RTM_NEWROUTE);
    auto* rtm = static_cast<rtmsg*>(PutExtra(h, sizeof(rtmsg)));
    rtm->rtm_family = r.family;
    rtm->rtm_dst_len = r.dst_len;
    rtm->rtm_table = r.table;
    rtm->rtm_type = r.type;
    rtm->rtm_flags = r.flags;
    if (!r.dst.empty()) PutAddr(h, RTA_DST, A(r.dst));
    if (!r.gateway.empty()) PutAddr(h, RTA_GATEWAY, A(r.gateway));
    if (r.oif) PutU32(h, RTA_OIF, *r.oif);
    if (r.rta_table) PutU32(h, RTA_TABLE, *r.rta_table);
    return Finish(h);
  }
  // A route message with raw attribute bytes after the route header.
  NetlinkBuilder& AddRaw(std::uint8_t family, std::uint8_t dst_len,
                         std::span<const std::uint8_t> attrs) {
    nlmsghdr* h = Start(RTM_NEWROUTE);
    auto* rtm = static_cast<rtmsg*>(PutExtra(h, sizeof(rtmsg)));
    rtm->rtm_family = family;
    rtm->rtm_dst_len = dst_len;
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_type = RTN_UNICAST;
    auto* p = reinterpret_cast<std::uint8_t*>(h) + NLMSG_ALIGN(h->nlmsg_len);
    std::copy(attrs.begin(), attrs.end(), p);
    // The exact size is added without rounding, so leftover bytes stay part of the message. With
    // ten attribute bytes the length is 16 + 12 + 10 = 38, and Finish moves used_ on by 40.
    h->nlmsg_len += static_cast<std::uint32_t>(attrs.size());
    return Finish(h);
  }
  // One more attribute for the last message.
  NetlinkBuilder& AddAttr(std::uint16_t attr_type, std::span<const std::uint8_t> value) {
    // Reopens the message that starts at last_, so it must follow an Add, AddRaw or AddType.
    auto* h = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(buf_.data()) + last_);
    PutAttr(h, attr_type, value.data(), value.size());
    // Finish adds the whole message length, so used_ first goes back to the message's start. A
    // first message of 28 bytes that gains an 8-byte attribute must end at 36; without the reset
    // used_ would become 28 + 36 = 64.
    used_ = last_;
    return Finish(h);
  }
  // The payload is zeroed and its size rounded up to a multiple of four, which then counts in the
  // message length.
  NetlinkBuilder& AddType(std::uint16_t type, std::size_t payload = 0) {
    nlmsghdr* h = Start(type);
    PutExtra(h, payload);
    return Finish(h);
  }

  // The span points into buf_, so it is valid only as long as the builder, and later additions are
  // not part of it.
  std::span<const std::uint8_t> Bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(buf_.data()), used_};
  }
  std::vector<NetlinkMessage> Messages() const {
    // A split failure is recorded with EXPECT, since ASSERT needs a function that returns void,
    // and the caller goes on with an empty list. The payload spans point into this builder's
    // buffer.
    auto m = SplitNetlinkMessages(Bytes());
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : std::vector<NetlinkMessage>{};
  }

 private:
  nlmsghdr* Start(std::uint16_t type) {
    // last_ remembers where this message begins, for AddAttr. used_ does not move until Finish,
    // when the final length is known.
    last_ = used_;
    auto* h = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(buf_.data()) + used_);
    std::memset(h, 0, NLMSG_HDRLEN);
    h->nlmsg_len = NLMSG_HDRLEN;
    h->nlmsg_type = type;
    return h;
  }
  NetlinkBuilder& Finish(nlmsghdr* h) {
    // The next message starts on a four-byte boundary even when this one's length is not a
    // multiple of four; nlmsg_len itself keeps the exact value.
    used_ += NLMSG_ALIGN(h->nlmsg_len);
    return *this;
  }
  static void PutAddr(nlmsghdr* h, std::uint16_t type, const netip::Addr& a) {
    auto s = a.AsSlice();
    PutAttr(h, type, s.data(), s.size());
  }
  // Zeroed room for a fixed header after the message's current end.
  static void* PutExtra(nlmsghdr* h, std::size_t size) {
    char* p = reinterpret_cast<char*>(h) + h->nlmsg_len;
    std::memset(p, 0, NLMSG_ALIGN(size));
    h->nlmsg_len += static_cast<std::uint32_t>(NLMSG_ALIGN(size));
    return p;
  }
  static void PutAttr(nlmsghdr* h, std::uint16_t type, const void* data, std::size_t len) {
    char* p = reinterpret_cast<char*>(h) + NLMSG_ALIGN(h->nlmsg_len);
    // nla_len counts the attribute header and the value but not the padding, while the message
    // length includes the padding. A three-byte value gives nla_len 7 and takes up 8 bytes, so a
    // parser must round up to find the next attribute.
    nlattr attr{.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + len), .nla_type = type};
    // Clears the padding too, so the bytes after a short value are zero.
    std::memset(p, 0, NLA_ALIGN(attr.nla_len));
    std::memcpy(p, &attr, sizeof attr);
    std::memcpy(p + NLA_HDRLEN, data, len);
    h->nlmsg_len = static_cast<std::uint32_t>(NLMSG_ALIGN(h->nlmsg_len) + NLA_ALIGN(attr.nla_len));
  }
  static void PutU32(nlmsghdr* h, std::uint16_t type, std::uint32_t v) {
    // The value is copied in host byte order, as netlink sends numbers; addresses go through
    // PutAddr and keep network order.
    PutAttr(h, type, &v, sizeof v);
  }

  // 65536 zeroed bytes. The 32-bit elements give the netlink headers the alignment they need. The
  // vector is not resized, so header pointers stay valid while a message is being built, and the
  // messages of one builder must fit.
  std::vector<std::uint32_t> buf_ = std::vector<std::uint32_t>(16384);
  std::size_t used_ = 0;
  std::size_t last_ = 0;
};

// Takes a builder through both stages, splitting and parsing. loopback lists the interface indexes
// the parser is to treat as loopback; by default there are none. The messages point into b, which
// outlives the call.
Result<Routes> Parse(const NetlinkBuilder& b, std::set<std::uint32_t> loopback = {}) {
  auto msgs = b.Messages();
  return ParseNetlinkRoutes(msgs, [&](std::uint32_t i) { return loopback.contains(i); });
}

TEST(ParseNetlinkRoutesTest, Routes) {
  using R = NetlinkBuilder::Route;
  NetlinkBuilder b;
  b.Add(R{.gateway = "192.168.1.1", .oif = 2})                            // default route
      .Add(R{.dst_len = 8, .dst = "10.0.0.0", .gateway = "192.168.1.1"})  // same gateway
      .Add(R{.family = AF_INET6, .gateway = "fe80::1", .oif = 2})
      .Add(R{.family = AF_INET6, .gateway = "::ffff:10.0.0.1"})  // unmapped
      .Add(R{.gateway = "0.0.0.0"})
      .Add(R{.family = AF_INET6, .gateway = "::"})
      .Add(R{.dst_len = 24, .dst = "192.168.1.77", .oif = 2})              // host bits cleared
      .Add(R{.dst_len = 16, .table = 100, .dst = "100.70.0.0", .oif = 2})  // policy table
      .Add(R{.dst_len = 16, .table = 0, .dst = "100.71.0.0", .oif = 2, .rta_table = 1000})
      .Add(R{.dst_len = 32, .table = RT_TABLE_LOCAL, .dst = "192.168.1.77", .oif = 2})
      .Add(R{.dst_len = 16, .dst = "100.72.0.0", .oif = 2, .rta_table = RT_TABLE_LOCAL})
      .Add(R{.dst_len = 16, .type = RTN_BLACKHOLE, .dst = "100.80.0.0"})
      .Add(R{.dst_len = 16, .type = RTN_LOCAL, .dst = "100.81.0.0", .oif = 2})
      .Add(R{.dst_len = 16, .flags = RTM_F_CLONED, .dst = "100.82.0.0", .oif = 2})
      .Add(R{.dst_len = 16, .flags = RTM_F_CLONED, .gateway = "192.168.9.9"})
      .Add(R{.dst_len = 16, .dst = "100.83.0.0", .oif = 1})  // through loopback
      .Add(R{.dst_len = 15, .dst = "100.84.0.0", .oif = 2})  // shorter than /16
      .Add(R{.dst_len = 32, .dst = "100.85.0.1", .oif = 2})
      .Add(R{.oif = 2})                                      // a default route without next hop
      .Add(R{.dst_len = 24, .dst = "2a00:1:2::", .oif = 2})  // family and address disagree
      .Add(R{.family = AF_INET6, .dst_len = 64, .dst = "2a00:1:2::", .oif = 2})
      .Add(R{.family = AF_INET6, .dst_len = 64, .dst = "2a00:1:2::", .oif = 3})  // kept twice
      .Add(R{.family = AF_INET6, .dst_len = 31, .dst = "2a00:1::", .oif = 2})
      .Add(R{.family = AF_INET6, .dst_len = 128, .dst = "2a00:1:2::1", .oif = 2})
      .Add(R{.family = AF_INET6, .dst_len = 64, .dst = "ff02::", .oif = 2})
      .Add(R{.family = AF_INET6, .dst_len = 64, .dst = "fe80::", .oif = 2})
      .Add(R{.family = AF_INET6, .dst_len = 120, .dst = "::ffff:10.1.0.0", .oif = 2})
      .AddType(RTM_NEWLINK, 16)  // not a route
      .AddType(NLMSG_DONE, 4)
      .Add(R{.dst_len = 24, .dst = "100.99.0.0", .oif = 2});  // after the end
  auto r = Parse(b, {1});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->gateways, As({"192.168.1.1", "fe80::1", "10.0.0.1"}));
  EXPECT_EQ(r->prefixes, Ps({"192.168.1.0/24", "100.70.0.0/16", "100.71.0.0/16", "100.85.0.1/32",
                             "2a00:1:2::/64", "2a00:1:2::/64", "2a00:1:2::1/128", "fe80::/64"}));
}

TEST(ParseNetlinkRoutesTest, Attributes) {
  NetlinkBuilder b;
  const std::uint8_t v4a[] = {93, 184, 0, 0}, v4b[] = {93, 185, 0, 0}, three[] = {1, 2, 3},
                     two[] = {1, 0};
  // A later attribute replaces an earlier one.
  b.AddRaw(AF_INET, 16, {}).AddAttr(RTA_DST, v4a).AddAttr(RTA_DST, v4b);
  // A gateway of the wrong length is no gateway: the route counts as on-link.
  b.AddRaw(AF_INET, 16, {}).AddAttr(RTA_DST, v4a).AddAttr(RTA_GATEWAY, three);
  // A short table or interface value is not taken.
  b.AddRaw(AF_INET, 24, {}).AddAttr(RTA_DST, v4b).AddAttr(RTA_TABLE, two).AddAttr(RTA_OIF, two);
  // Index 0 counts as loopback here, so the first two routes survive only if a missing interface
  // is not read as 0. The two bytes {1, 0} would be index 1 on a little-endian host, also
  // loopback, so the third route survives only if the short value is ignored.
  auto r = Parse(b, {0, 1});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->gateways.empty());
  EXPECT_EQ(r->prefixes, Ps({"93.185.0.0/16", "93.184.0.0/16", "93.185.0.0/24"}));
}

// Raw attribute bytes: the header's length and type in host byte order, as the kernel writes them.
std::vector<std::uint8_t> RawAttr(std::uint16_t len, std::uint16_t type,
                                  std::initializer_list<std::uint8_t> payload = {}) {
  // len is written as given and not checked against the payload, which is how the tests make
  // attributes that claim too much or too little.
  std::uint8_t header[4];
  std::memcpy(header, &len, 2);
  std::memcpy(header + 2, &type, 2);
  std::vector<std::uint8_t> out(header, header + 4);
  for (std::uint8_t b : payload) out.push_back(b);
  return out;
}
std::vector<std::uint8_t> Cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  for (std::uint8_t x : b) a.push_back(x);
  return a;
}

TEST(ParseNetlinkRoutesTest, Failures) {
  using R = NetlinkBuilder::Route;
  {
    NetlinkBuilder b;
    // The error message comes after a good route, yet the whole parse fails; the gateway gathered
    // before it is not returned.
    b.Add(R{.gateway = "192.168.1.1"}).AddType(NLMSG_ERROR, 4);
    auto r = Parse(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "netguard: netlink route dump: error message");
  }
  {
    NetlinkBuilder b;
    // Eight bytes are fewer than the 12 of a route header.
    b.AddType(RTM_NEWROUTE, 8);
    auto r = Parse(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "netguard: netlink route dump: short message");
  }
  {
    // An attribute claiming more bytes than the message has.
    NetlinkBuilder b;
    // The first attribute is valid and takes 8 bytes; the second claims 200 where 8 remain. One
    // bad length fails the whole dump, so the good destination does not count.
    b.AddRaw(AF_INET, 16,
             Cat(RawAttr(8, RTA_DST, {93, 184, 0, 0}), RawAttr(200, RTA_OIF, {1, 0, 0, 0})));
    auto r = Parse(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "netguard: netlink route dump: invalid attribute length");
  }
  {
    NetlinkBuilder b;
    b.AddRaw(AF_INET, 16, RawAttr(2, RTA_DST));  // shorter than an attribute header
    auto r = Parse(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "netguard: netlink route dump: invalid attribute length");
  }
  {
    // Fewer bytes than an attribute header are left over: nothing more to read.
    NetlinkBuilder b;
    // Of the ten attribute bytes the first eight are the destination. The last two cannot hold a
    // four-byte attribute header and are ignored, not reported as an invalid length.
    b.AddRaw(AF_INET, 16, Cat(RawAttr(8, RTA_DST, {93, 184, 0, 0}), {0, 0}));
    auto r = Parse(b);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->prefixes, Ps({"93.184.0.0/16"}));
  }
  {
    // No NLMSG_DONE: what was gathered.
    NetlinkBuilder b;
    b.Add(R{.gateway = "192.168.1.1"});
    auto r = Parse(b);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->gateways, As({"192.168.1.1"}));
  }
}

TEST(ParseNetlinkRoutesTest, UnalignedMessages) {
  NetlinkBuilder b;
  b.Add(NetlinkBuilder::Route{.dst_len = 16, .dst = "93.184.0.0", .oif = 2});
  // One spare byte in front moves each header to an address that is not a multiple of four, so the
  // splitter and the parser must copy fields out of the bytes instead of reading them through cast
  // pointers.
  std::vector<std::uint8_t> shifted(b.Bytes().size() + 1);
  std::copy(b.Bytes().begin(), b.Bytes().end(), shifted.begin() + 1);
  auto msgs = SplitNetlinkMessages(std::span(shifted).subspan(1));
  ASSERT_TRUE(msgs) << msgs.error().Message();
  // nullptr makes an empty LoopbackTest, and calling one throws std::bad_function_call. The route
  // has an interface index, so the parser must see that the function is empty and keep the route.
  auto r = ParseNetlinkRoutes(*msgs, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->prefixes, Ps({"93.184.0.0/16"}));
}

TEST(SplitNetlinkMessagesTest, Lengths) {
  NetlinkBuilder b;
  // The messages take 16 + 12 = 28 and 16 + 4 = 20 bytes, 48 together.
  b.AddType(RTM_NEWROUTE, 12).AddType(NLMSG_DONE, 4);
  auto msgs = SplitNetlinkMessages(b.Bytes());
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].type, RTM_NEWROUTE);
  EXPECT_EQ((*msgs)[0].payload.size(), 12u);
  EXPECT_EQ((*msgs)[1].type, NLMSG_DONE);

  std::vector<std::uint8_t> bytes(b.Bytes().begin(), b.Bytes().end());
  // On a little-endian host byte 0 is the low byte of the first message's length, so the header
  // now claims 200 of 48 bytes. The later value 8 is below the 16 bytes of the header itself.
  bytes[0] = 200;  // longer than the buffer
  EXPECT_FALSE(SplitNetlinkMessages(bytes));
  bytes[0] = 8;  // shorter than a header
  EXPECT_FALSE(SplitNetlinkMessages(bytes));
  // A tail shorter than a header is not a message.
  std::vector<std::uint8_t> tail(b.Bytes().begin(), b.Bytes().begin() + 28 + 8);
  // 36 bytes hold the first message of 28 and 8 more, which are fewer than a header's 16, so they
  // are dropped without an error.
  msgs = SplitNetlinkMessages(tail);
  ASSERT_TRUE(msgs);
  EXPECT_EQ(msgs->size(), 1u);
}

TEST(NetlinkRoutesFromTest, Families) {
  using R = NetlinkBuilder::Route;
  NetlinkBuilder v4, v6;
  v4.Add(R{.gateway = "10.0.0.1"}).Add(R{.dst_len = 24, .dst = "93.184.0.0", .oif = 2});
  v4.AddType(NLMSG_DONE, 4);
  v6.Add(R{.family = AF_INET6, .gateway = "::ffff:10.0.0.1"})  // the same next hop
      .Add(R{.family = AF_INET6, .gateway = "fe80::1"})
      .Add(R{.family = AF_INET6, .dst_len = 64, .dst = "2a00:1:2::", .oif = 2})
      .AddType(NLMSG_DONE, 4);
  // DumpReply owns its bytes, so the builder's view is copied into a vector.
  auto bytes = [](const NetlinkBuilder& b) {
    return std::vector<std::uint8_t>(b.Bytes().begin(), b.Bytes().end());
  };
  // Makes the error text from the same strerror call as the expectation below, so the comparison
  // does not depend on the system's wording.
  auto fail = [](int code) { return DumpReply{{}, errors::New(std::strerror(code)), code}; };
  auto no_loopback = [](std::uint32_t) { return false; };

  std::vector<int> asked;
  auto r = NetlinkRoutesFrom(
      [&](std::uint8_t f) {
        asked.push_back(f);
        return DumpReply{f == AF_INET ? bytes(v4) : bytes(v6), {}, 0};
      },
      no_loopback);
  ASSERT_TRUE(r) << r.error().Message();
  // Each family is asked for once, IPv4 first, and the merged lists follow that order.
  EXPECT_EQ(asked, (std::vector<int>{AF_INET, AF_INET6}));
  EXPECT_EQ(r->gateways, As({"10.0.0.1", "fe80::1"}));
  EXPECT_EQ(r->prefixes, Ps({"93.184.0.0/24", "2a00:1:2::/64"}));

  // A kernel without IPv6: the IPv4 routes alone.
  r = NetlinkRoutesFrom(
      [&](std::uint8_t f) {
        return f == AF_INET ? DumpReply{bytes(v4), {}, 0} : fail(EAFNOSUPPORT);
      },
      no_loopback);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->gateways, As({"10.0.0.1"}));
  EXPECT_EQ(r->prefixes, Ps({"93.184.0.0/24"}));

  // Any other failure, and that one for IPv4, gives no result.
  struct Case {
    int v4_errno, v6_errno;
  };
  // A zero means that the family's dump succeeds. EAFNOSUPPORT is forgiven for IPv6 alone: with it
  // on the IPv4 side the call fails even though the IPv6 dump would give routes.
  for (Case c : {Case{0, EPERM}, Case{EAFNOSUPPORT, 0}, Case{ENOBUFS, 0}}) {
    int failing = c.v4_errno ? c.v4_errno : c.v6_errno;
    r = NetlinkRoutesFrom(
        [&](std::uint8_t f) {
          int e = f == AF_INET ? c.v4_errno : c.v6_errno;
          return e ? fail(e) : DumpReply{f == AF_INET ? bytes(v4) : bytes(v6), {}, 0};
        },
        no_loopback);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              std::string("netguard: netlink route dump: ") + std::strerror(failing));
  }

  // A reply that does not split into messages.
  r = NetlinkRoutesFrom(
      [&](std::uint8_t) {
        // The 16 bytes are just one header, whose length field starts with 200 and so claims more
        // than the reply holds. err is empty, so the failure comes from splitting and not from the
        // dump.
        return DumpReply{{200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
      },
      no_loopback);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "netguard: netlink route dump: invalid message length");
}

// ---- the loaders, in a network namespace of the test's own ----

// What the loaders report inside the namespace, one item per line: "<loader> P|G|E <text>".
std::string ReportLoaders() {
  std::ostringstream out;
  // A failed loader gives a single E line and no P or G lines, so a test has to look for E before
  // it reads anything into missing routes.
  auto report = [&](std::string_view name, const Result<LocalNets>& r) {
    if (!r) {
      out << name << " E " << r.error().Message() << "\n";
      return;
    }
    for (const auto& p : r->prefixes) out << name << " P " << p.ToString() << "\n";
    for (const auto& g : r->gateways) out << name << " G " << g.ToString() << "\n";
  };
  report("proc", SystemLocalNets());
  report("netlink", SystemLocalNetsAllTables());
  // If the guard cannot be made there are no check lines at all, and the tests that expect them
  // fail.
  auto guard = New({}, nullptr);
  if (guard) {
    for (std::string_view a : {"93.184.0.7", "81.2.3.4", "198.51.100.9", "2a00:1:2::9", "2a00:9::1",
                               "8.8.8.8", "81.0.0.9", "100.70.1.1"}) {
      Error err = (*guard)->Check(A(a));
      // A refusal is told apart from other errors by its type: a BlockedError gives its reason,
      // another error its message, and no error "allowed".
      const BlockedError* b = errors::As<BlockedError>(err);
      out << "check " << a << " " << (b ? b->reason : err ? err.Message() : "allowed") << "\n";
    }
  }
  return out.str();
}

// Runs the setup commands (shell command lines) in a fresh network namespace whose loopback is
// down, and gives back what ReportLoaders saw there; "SKIP <reason>" when no namespace can be
// made. The loaders run on this thread, moved into the namespace for the while.
std::string InNamespace(const std::vector<std::string>& setup) {
  Result<netlab::Namespace> ns = netlab::Namespace::New();
  if (!ns) return "SKIP cannot create a network namespace: " + ns.error().Message();
  // Run gives an error when the command fails, so a true result means that ip cannot be used.
  if (ns->Run({"ip", "-V"})) return "SKIP iproute2 is not installed";
  // A new lab namespace has its loopback up; these tests start from nothing at all.
  if (Error e = ns->Ip("link set lo down")) return "SKIP setup failed: " + e.Message();
  for (const std::string& cmd : setup) {
    // The first failing command ends the setup. It is reported as a skip, since a kernel or
    // container may refuse such commands without the loaders being at fault.
    if (Error e = ns->Run({"sh", "-c", cmd})) return "SKIP setup failed: " + e.Message();
  }
  // in must live until the report is complete; the return value is computed before in is
  // destroyed.
  netlab::Enter in(*ns);
  if (in.Err()) return "SKIP cannot enter the namespace: " + in.Err().Message();
  return ReportLoaders();
}

std::set<std::string> Lines(const std::string& text, std::string_view prefix) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The prefix is cut off, so callers compare only the rest. The set drops duplicates, which the
    // loaders do produce: a subnet can come from the interface and again from its on-link route.
    if (line.starts_with(prefix)) out.insert(line.substr(prefix.size()));
  }
  return out;
}

TEST(LocalNetsNamespaceTest, LoadersSeeTheHostsNetworks) {
  const std::vector<std::string> setup = {
      "ip link set lo up",
      "ip link add d0 type veth peer name d0p",
      "ip link set d0p up",
      "ip link set d0 up",
      "ip addr add 93.184.0.5/24 dev d0",
      "ip -6 addr add 2a00:1:2::5/64 dev d0 nodad",
      "ip route add default via 81.2.3.4 dev d0 onlink",
      "ip route add 198.51.100.0/24 dev d0",
      "ip route add 10.0.0.0/8 dev d0",
      "ip route add unreachable 100.80.0.0/16",
      "ip route add 100.64.1.0/24 via 93.184.0.2 table 100",
      "ip route add 100.70.0.0/16 dev d0 table 100",
      "ip -6 route add default via 2a00:9::1 dev d0 onlink",
      // An interface that is down contributes nothing.
      "ip link add d1 type veth peer name d1p",
      "ip addr add 81.0.0.1/24 dev d1",
  };
  std::string got = InNamespace(setup);
  if (got.starts_with("SKIP")) GTEST_SKIP() << got;
  // An error line would make the absence checks below pass for the wrong reason, so both loaders
  // must have succeeded first.
  ASSERT_TRUE(Lines(got, "proc E ").empty()) << got;
  ASSERT_TRUE(Lines(got, "netlink E ").empty()) << got;

  for (std::string_view loader : {"proc", "netlink"}) {
    SCOPED_TRACE(loader);
    std::set<std::string> p = Lines(got, std::string(loader) + " P ");
    std::set<std::string> g = Lines(got, std::string(loader) + " G ");
    for (std::string_view want :
         {"127.0.0.0/8", "::1/128", "93.184.0.0/24", "2a00:1:2::/64", "198.51.100.0/24"}) {
      EXPECT_TRUE(p.contains(std::string(want))) << want << "\n" << got;
    }
    for (std::string_view absent : {"81.0.0.0/24", "10.0.0.0/8", "100.80.0.0/16", "0.0.0.0/0"}) {
      EXPECT_FALSE(p.contains(std::string(absent))) << absent << "\n" << got;
    }
    EXPECT_TRUE(g.contains("81.2.3.4")) << got;
    EXPECT_TRUE(g.contains("2a00:9::1")) << got;
  }
  // Only the dump sees the policy-routing table.
  EXPECT_TRUE(Lines(got, "netlink P ").contains("100.70.0.0/16")) << got;
  EXPECT_TRUE(Lines(got, "netlink G ").contains("93.184.0.2")) << got;
  EXPECT_FALSE(Lines(got, "proc P ").contains("100.70.0.0/16")) << got;
  EXPECT_FALSE(Lines(got, "proc G ").contains("93.184.0.2")) << got;
  // The dump leaves out the local table (the host's own addresses as /32 routes).
  EXPECT_FALSE(Lines(got, "netlink P ").contains("93.184.0.5/32")) << got;

  // The guard with its default loader, in the same namespace.
  EXPECT_EQ(Lines(got, "check "),
            (std::set<std::string>{"93.184.0.7 local_subnet", "81.2.3.4 default_gateway",
                                   "198.51.100.9 reserved", "2a00:1:2::9 local_subnet",
                                   "2a00:9::1 default_gateway", "8.8.8.8 allowed",
                                   "81.0.0.9 allowed", "100.70.1.1 cgnat"}))
      << got;
}

TEST(LocalNetsNamespaceTest, OnlyLoopback) {
  // A namespace whose loopback is down has no networks and no routes at all.
  std::string got = InNamespace({});
  if (got.starts_with("SKIP")) GTEST_SKIP() << got;
  // The prefix "proc " matches E lines as well as P and G, so an empty set also shows that a host
  // without networks is not an error for the loader.
  EXPECT_TRUE(Lines(got, "proc ").empty()) << got;
  EXPECT_TRUE(Lines(got, "netlink ").empty()) << got;
  // The guard still works with no local networks and lets a public address through.
  EXPECT_EQ(Lines(got, "check ").count("8.8.8.8 allowed"), 1u) << got;
}

}  // namespace
}  // namespace velmar::netguard
