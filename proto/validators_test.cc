/*
 * Pins which texts and addresses the validators accept, mostly through tables that pair an input
 * with its expected outcome. The table loops put the input into SCOPED_TRACE, so a failed check
 * names its row and the loop goes on to the next. Addresses go through ParseIP or straight to
 * IsPublicIP, and names through ValidDomain, ValidHost and ValidPublicName, which judge the same
 * text by different rules: "localhost" passes the first and is refused by the last. The closing
 * tests fix the content and letter case of the header, record type and address range tables.
 */
#include "proto/validators.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/param_error.h"

namespace velmar::proto {
namespace {

TEST(ParseIPTest, AcceptsStandardFormsOnly) {
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {"192.0.2.1", true},
      {"0.0.0.0", true},
      {"2001:db8::1", true},
      {"2001:DB8::1", true},
      {"::1.2.3.4", true},  // IPv4-compatible, not mapped
      {"::", true},
      {"::ffff:192.0.2.1", false},
      {"::FFFF:192.0.2.1", false},
      {"::ffff:c000:201", false},
      {"0:0:0:0:0:ffff:192.0.2.1", false},
      {"fe80::1%eth0", false},
      {"fe80::1%", false},
      {"01.2.3.4", false},
      {"::1.02.3.4", false},
      {"::1.2.3.256", false},
      {"1.2.3", false},
      {"256.1.1.1", false},
      {"1.2.3.4.", false},
      {" 1.2.3.4", false},
      {"[::1]", false},
      {"1.2.3.4:80", false},
      {"0x7f.0.0.1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseIP(c.in).has_value(), c.ok);
  }
  // Upper-case input must print in lower case. The dereference relies on the same text being an
  // accepted row above.
  EXPECT_EQ(ParseIP("2001:DB8::1")->ToString(), "2001:db8::1");
}

TEST(IsPublicIPTest, RefusesNonPublicClasses) {
  struct Case {
    std::string in;
    bool pub;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"2001:4860::8888", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"172.32.0.1", true},
      {"223.255.255.255", true},
      {"1.0.0.0", true},
      {"::1.2.3.4", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"0.1.2.3", false},
      {"0.0.0.0", false},
      {"250.1.1.1", false},
      {"255.255.255.255", false},
      {"240.0.0.0", false},
      {"169.254.1.1", false},
      {"fd00::1", false},
      {"fc00::", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"127.0.0.1", false},
      {"127.255.0.1", false},
      {"::1", false},
      {"::", false},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      {"fe80::1", false},
      {"febf::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    velmar::Result<netip::Addr> a = netip::ParseAddr(c.in);
    // Fatal on purpose: the next line dereferences the result.
    ASSERT_TRUE(a);
    EXPECT_EQ(IsPublicIP(*a), c.pub);
  }
  // A default-constructed Addr, which no text was parsed into, must not count as public.
  EXPECT_FALSE(IsPublicIP(netip::Addr()));
}

TEST(IsPublicIPTest, MappedAddressIsJudgedAsItsIPv4) {
  // ParseIP refuses mapped texts, but callers holding an address from elsewhere must not get a
  // private IPv4 address through as public.
  auto mapped = [](std::array<std::uint8_t, 4> v4) {
    std::array<std::uint8_t, 16> b{};
    // Bytes 0 to 9 stay zero and the IPv4 address fills bytes 12 to 15, which gives
    // ::ffff:a.b.c.d.
    b[10] = b[11] = 0xff;
    std::copy(v4.begin(), v4.end(), b.begin() + 12);
    return netip::Addr::From16(b);
  };
  EXPECT_FALSE(IsPublicIP(mapped({10, 0, 0, 1})));
  EXPECT_FALSE(IsPublicIP(mapped({100, 64, 0, 1})));
  EXPECT_FALSE(IsPublicIP(mapped({0, 0, 0, 0})));
  // Shows that the embedded address decides, and that the mapped form is not refused as such.
  EXPECT_TRUE(IsPublicIP(mapped({8, 8, 8, 8})));
}

// A last label that reads as a number, in decimal or with a 0x prefix, makes the name invalid.
// "example.0a" passes because it has neither form, and "123.example" because only the last label
// is judged this way.
TEST(ValidDomainTest, Labels) {
  const std::string label63(63, 'a');
  // Three labels of 63 and one of 61 joined by dots: 253 bytes.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  // The length rows depend on this: "b." in front makes 255 bytes, while a final dot makes 254
  // that still count as 253.
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {"example.com", true},
      {"example.com.", true},
      {"_dmarc.example.com", true},
      {"xn--bcher-kva.example", true},  // an IDN in its ASCII form
      {"123.example", true},
      {"example.0a", true},
      {"a-b.c_d", true},
      {"localhost", true},
      {label63 + ".example", true},
      {name253, true},
      {name253 + ".", true},    // the final dot does not count
      {"b." + name253, false},  // every label fine, the whole too long
      {std::string(64, 'a') + ".example", false},
      {"example.123", false},
      {"1.2.3.4", false},
      {"2130706433", false},
      {"example.0xff", false},
      {"EXAMPLE.0XFF", false},
      {"example.0x", false},
      {"-a.example", false},
      {"a.example-", false},
      {"a-.example", false},
      {"bücher.example", false},  // an IDN must come in its ASCII form
      {"a b.example", false},
      {"a..example", false},
      {".example", false},
      {"example.com..", false},
      {".", false},
      {"", false},
      {"example.com:80", false},
      {"::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ValidDomain(c.in), c.ok);
  }
}

// Unlike ValidDomain, this check accepts IP addresses and counts the final dot, so the 254 bytes
// of name253 plus a dot are too long here.
TEST(ValidHostTest, AddressOrDomainWithinLength) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {"example.com", true},
      {"example.com.", true},
      {"printer", true},  // single labels pass here; the guard refuses them later
      {"192.0.2.1", true},
      {"2001:db8::1", true},
      {name253, true},
      {name253 + ".", false},  // counted with the final dot
      {"::ffff:192.0.2.1", false},
      {"fe80::1%eth0", false},
      {"[2001:db8::1]", false},
      {"example.com:443", false},
      {"01.2.3.4", false},  // neither an address nor a name: numeric last label
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ValidHost(c.in), c.ok);
  }
}

// The reason quotes the input with its own case and final dot, even where matching ignores them.
// In the raw literals \" and \n are two characters each, so that row expects the quote and the
// newline to come back escaped.
TEST(ValidPublicNameTest, ReasonsNameTheValueUnchanged) {
  struct Case {
    std::string in;
    std::string reason;  // empty: accepted
  };
  const Case cases[] = {
      {"example.com", ""},
      {"Example.COM.", ""},
      {"localhost", R"(single-label name "localhost" is not allowed)"},
      {"printer.", R"(single-label name "printer." is not allowed)"},
      {"printer.lan", R"(local name "printer.lan" is not allowed)"},
      {"PRINTER.LAN.", R"(local name "PRINTER.LAN." is not allowed)"},
      {"home.arpa", R"(local name "home.arpa" is not allowed)"},
      {"a.b.local", R"(local name "a.b.local" is not allowed)"},
      {"notlocal.example", ""},
      {"ex ample.com", R"(invalid domain "ex ample.com")"},
      {"a\"b\n.com", R"(invalid domain "a\"b\n.com")"},
      {"8.8.8.8", R"(invalid domain "8.8.8.8")"},
      {"", R"(invalid domain "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Error err = ValidPublicName(c.in);
    if (c.reason.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    // The cause must be reachable as a ParamError, not just as message text, so that a caller can
    // read field and reason apart.
    const ParamError* pe = errors::As<ParamError>(err);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->field, "name");
    EXPECT_EQ(pe->reason, c.reason);
    EXPECT_EQ(err.Message(), "proto: invalid name: " + c.reason);
  }
}

TEST(ValidTokenTest, HTTPFieldNameCharacters) {
  EXPECT_TRUE(ValidToken("X-Trace_Id"));
  // The fifteen punctuation marks allowed in an HTTP token, and both ends of the digit and letter
  // ranges.
  EXPECT_TRUE(ValidToken("!#$%&'*+-.^_`|~09azAZ"));
  // The explicit length 3 keeps the NUL inside the last string; without it the string would be
  // just "a", a valid token.
  for (const std::string& bad :
       std::vector<std::string>{"", "a b", "a:b", "Ä", "a\tb", "a\"b", "a(b)", "a/b", "a@b",
                                "a\x7f", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ValidToken(bad));
  }
}

TEST(TablesTest, ForbiddenHeadersAnyCase) {
  EXPECT_EQ(ForbiddenHeaders().size(), 10u);
  for (std::string_view h : ForbiddenHeaders()) {
    std::string upper(h);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(IsForbiddenHeader(h)) << h;
    EXPECT_TRUE(IsForbiddenHeader(upper)) << upper;
  }
  EXPECT_TRUE(IsForbiddenHeader("Proxy-Authorization"));
  // Names are compared whole: a prefix, a suffix or a trailing space makes a different header.
  EXPECT_FALSE(IsForbiddenHeader("x-host"));
  EXPECT_FALSE(IsForbiddenHeader("hosts"));
  EXPECT_FALSE(IsForbiddenHeader("host "));
  EXPECT_FALSE(IsForbiddenHeader("authorization"));
}

TEST(TablesTest, RecordTypesAreExactUpperCase) {
  EXPECT_THAT(DNSTypes(), ::testing::ElementsAre("A", "AAAA", "CNAME", "MX", "NS", "TXT", "SRV",
                                                 "PTR", "CAA", "SOA"));
  // The 14 are the 10 types above plus the four listed below, so the larger list contains the
  // smaller one.
  EXPECT_EQ(EncDNSTypes().size(), 14u);
  for (std::string_view t : DNSTypes()) EXPECT_TRUE(IsEncDNSType(t)) << t;
  for (std::string_view t : {"HTTPS", "SVCB", "DS", "DNSKEY"}) {
    EXPECT_FALSE(IsDNSType(t)) << t;
    EXPECT_TRUE(IsEncDNSType(t)) << t;
  }
  EXPECT_FALSE(IsDNSType("a"));
  EXPECT_FALSE(IsEncDNSType("https"));
  EXPECT_FALSE(IsDNSType("ANY"));
  EXPECT_FALSE(IsDNSType(""));
}

TEST(TablesTest, ExtraNonPublicRanges) {
  std::vector<std::string> got;
  for (const netip::Prefix& p : ExtraNonPublicV4()) got.push_back(p.ToString());
  EXPECT_THAT(got, ::testing::ElementsAre("100.64.0.0/10", "0.0.0.0/8", "240.0.0.0/4"));
}

}  // namespace
}  // namespace velmar::proto
