/*
 * Feeds complete dumpsys texts to ParseConnectivity and compares either the whole Network it
 * returns or the exact text of its error. One test takes a long report with three networks and
 * asks for each in turn as the default; the other runs a table of small reports, most of them one
 * default line and one agent line, each bent in one place. Report and Agent build those inputs, so
 * a case states just the part it changes. Every case is independent, since the reports and
 * expected values are built as copies and the parser takes nothing but the text.
 */
#include "runtime/androidnet/connectivity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace velmar::androidnet {
namespace {

using ::testing::ElementsAre;

// A and P dereference the parse result without a check, so they are meant for literals that are
// known to parse.
netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }
netip::Prefix P(std::string_view s) { return *netip::ParsePrefix(s); }

// A phone on Wi-Fi (100) with mobile data up beside it (101: an IPv6-only network with NAT64 and
// its stacked IPv4 interface) and a VPN (102) over the mobile network. {DEFAULT} is replaced.
constexpr std::string_view kReport =
    "NetworkProviders for:\n"
    "  WifiNetworkFactory\n"
    "  TelephonyNetworkFactory\n"
    "\n"
    "Active default network: {DEFAULT}\n"
    "\n"
    "Current network preferences:\n"
    "  Default requests: 1\n"
    "\n"
    "Current Networks:\n"
    "  NetworkAgentInfo{network{100}  handle{432902426637}  ni{WIFI CONNECTED extra: } "
    "Score(60 ; Policies : IS_VALIDATED&IS_UNMETERED)  created{2026-12-19T09:12:40.221Z}  "
    "lp{{InterfaceName: wlan0 LinkAddresses: [ fe80::a8bb:ccff:fedd:eeff/64,"
    "192.168.1.23/24,2001:db8:1:0:a8bb:ccff:fedd:eeff/64 ]  DnsAddresses: [ /192.168.1.1,"
    "/fe80::1%wlan0 ] Domains: lan MTU: 1500 ServerAddress: /192.168.1.1 "
    "TcpBufferSizes: 524288,1048576,2097152,262144,524288,1048576 Routes: [ "
    "fe80::/64 -> :: wlan0 mtu 0,192.168.1.0/24 -> 0.0.0.0 wlan0 mtu 0,"
    "0.0.0.0/0 -> 192.168.1.1 wlan0 mtu 0 ] UsePrivateDns: false PrivateDnsServerName: null "
    "ValidatedPrivateDnsAddresses: [ ] }}  "
    "nc{[ Transports: WIFI Capabilities: NOT_METERED&INTERNET&NOT_RESTRICTED&TRUSTED&NOT_VPN&"
    "VALIDATED LinkUpBandwidth>=20000Kbps LinkDnBandwidth>=40000Kbps Specifier: <null> "
    "SignalStrength: -54 SSID: \"home-net\" UnderlyingNetworks: Null]}  "
    "factorySerialNumber=3}\n"
    "  NetworkAgentInfo{network{101}  handle{437197393933}  ni{MOBILE[LTE] CONNECTED extra: "
    "internet} Score(50 ; Policies : IS_VALIDATED)  created{2026-12-19T09:10:02.918Z}  "
    "lp{{InterfaceName: rmnet_data1 LinkAddresses: [ 2001:db8:4:1f::2a/64 ]  DnsAddresses: [ "
    "/2001:db8:4::53,/2001:db8:4::54 ] Domains: null MTU: 1428 "
    "TcpBufferSizes: 2097152,6291456,16777216,512000,2097152,8388608 Routes: [ "
    "2001:db8:4:1f::/64 -> :: rmnet_data1 mtu 0,::/0 -> fe80::4f:3c rmnet_data1 mtu 0 ] "
    "UsePrivateDns: true PrivateDnsServerName: dns.example.net Nat64Prefix: 64:ff9b::/96 "
    "Stacked: [ [ {InterfaceName: v4-rmnet_data1 LinkAddresses: [ 192.0.0.4/32 ]  "
    "DnsAddresses: [ /192.0.0.170 ] Domains: null MTU: 0 Routes: [ 0.0.0.0/0 -> 192.0.0.4 "
    "v4-rmnet_data1 mtu 0 ] Nat64Prefix: 64:ff9b:1::/96} ] ] }}  "
    "nc{[ Transports: CELLULAR Capabilities: IMS&INTERNET&NOT_RESTRICTED&TRUSTED&NOT_VPN&"
    "VALIDATED LinkUpBandwidth>=15000Kbps LinkDnBandwidth>=30000Kbps Specifier: <1> "
    "SubscriptionIds: {1}]}  factorySerialNumber=5}\n"
    "  NetworkAgentInfo{network{102}  handle{441492361229}  ni{VPN CONNECTED extra: } "
    "Score(100 ; Policies : IS_VPN&IS_VALIDATED)  created{2026-12-19T09:14:55.007Z}  "
    "lp{{InterfaceName: tun0 LinkAddresses: [ 10.8.0.2/24 ]  DnsAddresses: [ /10.8.0.1 ] "
    "Domains: corp.example MTU: 1400 Routes: [ 0.0.0.0/0 -> 0.0.0.0 tun0 mtu 0 ] "
    "UsePrivateDns: false PrivateDnsServerName: null }}  "
    "nc{[ Transports: CELLULAR|VPN Capabilities: INTERNET&NOT_RESTRICTED&TRUSTED&VALIDATED "
    "Specifier: <null> OwnerUid: 10231 UnderlyingNetworks: [101]]}  factorySerialNumber=-1}\n"
    "\n"
    "Tracked Networks:\n"
    "  network{100} lp{{InterfaceName: wlan1}} nc{[ Transports: WIFI]}\n";

// Puts default_line where the marker stands. The 9 is the length of "{DEFAULT}", braces included.
// The marker must be present in kReport: without it find gives npos and replace throws
// std::out_of_range. The text goes in as it is, so a case may pass "none", a bad number or
// nothing.
std::string Report(std::string_view default_line) {
  std::string r(kReport);
  r.replace(r.find("{DEFAULT}"), 9, default_line);
  return r;
}

// The same report gives three different answers, which shows that the id on the default line
// selects the record. For 100, the later "Tracked Networks" line also says network{100} but names
// wlan1, and must not win. For 101, the stacked block carries its own interface, DNS server and
// NAT64 prefix, and none of them may appear in the result. For 102, "CELLULAR|VPN" is not plain
// cellular, so the transport is "other".
TEST(ParseConnectivityTest, ReadsTheDefaultNetworkOfARealisticReport) {
  struct Case {
    std::string id;
    Network want;
  };
  // The expected values follow the field order of Network: id, interface, transport, DNS, NAT64,
  // the private DNS switch and its name. A PrivateDnsServerName of null is expected as an empty
  // string, and the zone in fe80::1%wlan0 is kept.
  const Case cases[] = {
      {"100",
       {100, "wlan0", "wifi", {A("192.168.1.1"), A("fe80::1%wlan0")}, std::nullopt, false, ""}},
      {"101",
       {101,
        "rmnet_data1",
        "cellular",
        {A("2001:db8:4::53"), A("2001:db8:4::54")},
        P("64:ff9b::/96"),
        true,
        "dns.example.net"}},
      {"102", {102, "tun0", "other", {A("10.8.0.1")}, std::nullopt, false, ""}},
  };
  // The ASSERT leaves the whole test at the first report that fails to parse, so the dereference
  // after it is reached only with a value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Result<Network> n = ParseConnectivity(Report(c.id));
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.want);
  }
}

// One agent line, with its fields in place of {LP} and {NC}; the default is 100.
std::string Agent(std::string_view lp, std::string_view nc = "nc{[ Transports: WIFI]}") {
  // The first line is 28 characters with its "\n": 24 for "Active default network: ", 3 for "100"
  // and 1 for the line end. Cases below therefore use substr(28) to get the agent line alone and
  // put another line before it. The last "}" closes the NetworkAgentInfo brace, so lp and nc must
  // bring their own closing braces unless a case wants them unclosed.
  return "Active default network: 100\n  NetworkAgentInfo{network{100} ni{} " + std::string(lp) +
         " " + std::string(nc) + "}\n";
}

// The first 19 characters are "lp{{InterfaceName: ", which one case below cuts out to attach
// another interface name. A change to the start of this text has to keep that offset in step.
const std::string kLP = "lp{{InterfaceName: wlan0 DnsAddresses: [ /192.168.1.1 ]}}";

// Each case changes one thing in a small report. An empty err means that parsing must succeed and
// give want; otherwise the error must read exactly err, and want is not looked at.
TEST(ParseConnectivityTest, Variants) {
  struct Case {
    std::string name;
    std::string report;
    // Either the error text (after the unrecognized prefix, or the whole text of ErrNoDefault)...
    std::string err;
    // ... or what the network must hold.
    Network want{};
  };
  // Has to equal the message of ErrUnrecognized followed by ": ", since the errors are compared as
  // whole strings.
  const std::string u = "androidnet: unrecognized dumpsys connectivity output: ";
  // What kLP gives together with the default nc argument of Agent; the successful cases are this
  // value or a changed copy of it.
  const Network wlan0{100, "wlan0", "wifi", {A("192.168.1.1")}, std::nullopt, false, ""};
  // Works on a copy, so that a change made for one case does not reach the next.
  auto with = [&](auto change) {
    Network n = wlan0;
    change(n);
    return n;
  };
  // 5 << 20 is 5242880 bytes, above kMaxReportLine at 4194304. Its place decides the outcome:
  // before the default line it is an error of its own, between the two lines the agent line is
  // never reached and counts as absent, and after both it does no harm. A line of exactly 4194304
  // bytes is still read.
  const std::string long_line(5 << 20, 'x');
  // The number cases pin the rule for the id: above 0, at most one leading "+", nothing after it,
  // and within int64_t, which 99999999999999999999 exceeds. The block cases pin the order and the
  // closing: nc counts only after lp, and both must close on the agent line itself. A list or
  // field that is merely absent is no error, except for the interface name.
  const Case cases[] = {
      // The default-network line.
      {"none", Report("none"), "androidnet: no default network"},
      {"none with blanks", "  Active default network:   none  \n" + Agent(kLP),
       "androidnet: no default network"},
      {"zero", Report("0"), u + "default network \"0\""},
      {"letters", Report("abc"), u + "default network \"abc\""},
      {"negative", Report("-5"), u + "default network \"-5\""},
      {"plus sign", "Active default network: +100\n" + Agent(kLP).substr(28), "", wlan0},
      {"two plus signs", Report("++100"), u + "default network \"++100\""},
      {"overflow", Report("99999999999999999999"), u + "default network \"99999999999999999999\""},
      {"trailing text", Report("100 (wifi)"), u + "default network \"100 (wifi)\""},
      {"empty remainder", Report(""), u + "default network \"\""},
      {"missing", "Current Networks:\n" + Agent(kLP).substr(28),
       u + "no \"Active default network\" line"},
      {"empty report", "", u + "no \"Active default network\" line"},
      {"only the first line counts", Agent(kLP) + "Active default network: none\n", "", wlan0},
      // Which agent line.
      {"network{1000} is not network{100}",
       "Active default network: 100\n  NetworkAgentInfo{network{1000} " + kLP +
           " nc{[ Transports: WIFI]}}\n",
       u + "no NetworkAgentInfo line for network 100"},
      {"another id first on the line",
       "Active default network: 100\n  NetworkAgentInfo{network{7} under network{100} " + kLP +
           " nc{[ Transports: WIFI]}}\n" + Agent(kLP.substr(0, 19) + "lte0}}").substr(28),
       "", with([](Network& n) {
         // The first agent line belongs to network 7, although network{100} stands later on it, so
         // the second line is the one to read. That one is cut down to an interface name and has
         // no DNS list.
         n.interface = "lte0";
         n.dns.clear();
       })},
      {"a tracked line without NetworkAgentInfo",
       "Active default network: 100\n  network{100} " + kLP + " nc{[ Transports: WIFI]}\n",
       u + "no NetworkAgentInfo line for network 100"},
      // Blocks.
      {"no lp", Agent("", "nc{[ Transports: WIFI]}"), u + "no link properties"},
      {"lp unclosed", Agent("lp{{InterfaceName: wlan0 ", "nc{[ Transports: WIFI]"),
       u + "no link properties"},
      {"no nc", Agent(kLP, ""), u + "no capabilities"},
      {"nc only before lp",
       "Active default network: 100\n  NetworkAgentInfo{network{100} "
       "nc{[ Transports: WIFI]} " +
           kLP + "}\n",
       u + "no capabilities"},
      {"nc unclosed",
       "Active default network: 100\n  NetworkAgentInfo{network{100} " + kLP +
           " nc{[ Transports: WIFI]\n}}\n",
       u + "no capabilities"},
      {"nested braces",
       Agent("lp{{InterfaceName: wlan0 Routes: [ {a {b}} ] DnsAddresses: [ /192.168.1.1 ] "
             "Domains: {x}}}"),
       "", wlan0},
      {"no interface name", Agent("lp{{DnsAddresses: [ /192.168.1.1 ]}}"), u + "no interface name"},
      {"empty interface name", Agent("lp{{InterfaceName:  }}"), u + "no interface name"},
      {"interface name ends at a brace", Agent("lp{InterfaceName: wlan0}"), "",
       with([](Network& n) { n.dns.clear(); })},
      // DNS entries.
      {"zoned and bad DNS entries",
       Agent("lp{{InterfaceName: wlan0 DnsAddresses: [ /fe80::53%wlan0, bogus,/300.1.1.1,, "
             "name/8.8.8.8 ,/2001:db8::1 ]}}"),
       "", with([](Network& n) {
         n.dns = {A("fe80::53%wlan0"), A("8.8.8.8"), A("2001:db8::1")};
       })},
      {"DNS list unclosed", Agent("lp{{InterfaceName: wlan0 DnsAddresses: [ /192.168.1.1 }}"), "",
       with([](Network& n) { n.dns.clear(); })},
      {"empty DNS list", Agent("lp{{InterfaceName: wlan0 DnsAddresses: [ ]}}"), "",
       with([](Network& n) { n.dns.clear(); })},
      // NAT64 and private DNS.
      {"NAT64",
       Agent("lp{{InterfaceName: wlan0 Nat64Prefix: 64:ff9b::/96 DnsAddresses: [ "
             "/192.168.1.1 ]}}"),
       "", with([](Network& n) { n.nat64 = P("64:ff9b::/96"); })},
      {"bad NAT64", Agent("lp{{InterfaceName: wlan0 Nat64Prefix: 64:ff9b::/129}}"),
       u + "NAT64 prefix \"64:ff9b::/129\""},
      {"NAT64 without length", Agent("lp{{InterfaceName: wlan0 Nat64Prefix: 64:ff9b::}}"),
       u + "NAT64 prefix \"64:ff9b::\""},
      {"private DNS",
       Agent("lp{{InterfaceName: wlan0 DnsAddresses: [ /192.168.1.1 ] UsePrivateDns: true "
             "PrivateDnsServerName: dot.example}}"),
       "", with([](Network& n) {
         // Both fields come from lp. The two cases after this one show that the switch is on only
         // for the exact text "true", and that the name null means no name while the switch stays
         // on.
         n.use_private_dns = true;
         n.private_dns = "dot.example";
       })},
      {"TRUE is not true",
       Agent("lp{{InterfaceName: wlan0 DnsAddresses: [ /192.168.1.1 ] UsePrivateDns: TRUE}}"), "",
       wlan0},
      {"null server name",
       Agent("lp{{InterfaceName: wlan0 DnsAddresses: [ /192.168.1.1 ] UsePrivateDns: true "
             "PrivateDnsServerName: null}}"),
       "", with([](Network& n) { n.use_private_dns = true; })},
      // Stacked links.
      {"stacked fields are not read",
       Agent("lp{{InterfaceName: rmnet0 Stacked: [ [ {InterfaceName: v4-rmnet0 DnsAddresses: "
             "[ /192.0.0.170 ] Nat64Prefix: bad UsePrivateDns: true} ] ] }}"),
       "", with([](Network& n) {
         // The prefix "bad" inside the stacked block would fail the parse if it were read, so
         // success itself shows that the block is passed over.
         n.interface = "rmnet0";
         n.dns.clear();
       })},
      {"only a stacked interface", Agent("lp{{Stacked: [ [ {InterfaceName: v4-rmnet0} ] ]}}"),
       u + "no interface name"},
      // Transports.
      {"ethernet", Agent(kLP, "nc{[ Transports: ETHERNET]}"), "",
       with([](Network& n) { n.transport = "ethernet"; })},
      {"cellular", Agent(kLP, "nc{[ Transports: CELLULAR Capabilities: INTERNET]}"), "",
       with([](Network& n) { n.transport = "cellular"; })},
      {"wifi then VPN", Agent(kLP, "nc{[ Transports: WIFI|VPN]}"), "",
       with([](Network& n) { n.transport = "other"; })},
      {"bluetooth", Agent(kLP, "nc{[ Transports: BLUETOOTH]}"), "",
       with([](Network& n) { n.transport = "other"; })},
      {"no transports", Agent(kLP, "nc{[ Capabilities: INTERNET]}"), "",
       with([](Network& n) { n.transport = "other"; })},
      {"transports of lp are not read",
       Agent("lp{{InterfaceName: wlan0 DnsAddresses: [ /192.168.1.1 ] Transports: WIFI}}",
             "nc{[ ]}"),
       "", with([](Network& n) { n.transport = "other"; })},
      // Line ends and long lines.
      {"CRLF",
       "Active default network: 100\r\n  NetworkAgentInfo{network{100} " + kLP +
           " nc{[ Transports: WIFI]}}\r\n",
       "", wlan0},
      {"a 5 MiB line before the default line", long_line + "\n" + Report("100"),
       u + "a line is longer than 4194304 bytes"},
      {"a 5 MiB line before the agent line",
       "Active default network: 100\n" + long_line + "\n" + Agent(kLP).substr(28),
       u + "no NetworkAgentInfo line for network 100"},
      {"a 5 MiB line after everything", Agent(kLP) + long_line + "\n", "", wlan0},
      {"a line of exactly 4 MiB", std::string(4 << 20, 'x') + "\n" + Agent(kLP), "", wlan0},
  };
  // The ASSERTs return from the whole test, so a parse that succeeds or fails against expectation
  // hides the cases after it; a wrong value or text does not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Network> n = ParseConnectivity(c.report);
    if (c.err.empty()) {
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, c.want);
      continue;
    }
    // The interface is printed only when the assertion fails, which is when n holds a network.
    ASSERT_FALSE(n) << "parsed, interface " << n->interface;
    EXPECT_EQ(n.error().Message(), c.err);
    // The text tells which sentinel is expected. The two checks after it require that one and
    // exclude the other, so an error never answers to both.
    bool none = c.err == ErrNoDefault.Message();
    EXPECT_EQ(errors::Is(n.error(), ErrNoDefault), none);
    EXPECT_EQ(errors::Is(n.error(), ErrUnrecognized), !none);
  }
}

}  // namespace
}  // namespace velmar::androidnet
