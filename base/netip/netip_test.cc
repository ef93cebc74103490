/*
 * Checks parsing, printing, comparison and classification of IP addresses, prefixes and
 * address-port pairs. Table rows go in as text; the parsed value is compared with the expected
 * canonical text, family or flags, and in several tests its own text is parsed again and must give
 * an equal value. The C library's inet_pton and inet_ntop serve as a second opinion on bytes and
 * text, both for the fixed table and for generated input. The tests share only constant data, and
 * each random generator is local with a fixed seed, so they can run in any order.
 */
#include "base/netip/netip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <unordered_set>
#include <vector>

namespace velmar::netip {

// GoogleTest finds these by argument-dependent lookup when it prints a failed comparison. They
// have to sit in the namespace of the types: that lookup ignores using-directives, so it would not
// see them inside the unnamed namespace below.
void PrintTo(const Addr& a, std::ostream* os) { *os << a.ToString(); }
void PrintTo(const Prefix& p, std::ostream* os) { *os << p.ToString(); }
void PrintTo(const AddrPort& a, std::ostream* os) { *os << a.ToString(); }

namespace {

// Parses a literal that the test expects to be good. A bad one is recorded as a non-fatal failure
// and yields the invalid Addr, so the test goes on and later checks may fail as a consequence;
// look at the first failure.
Addr A(std::string_view s) {
  Result<Addr> a = ParseAddr(s);
  EXPECT_TRUE(a) << s << ": " << a.error().Message();
  return a.value_or(Addr());
}

// Same contract as A: a bad literal fails the test without stopping it and yields the invalid
// Prefix.
Prefix P(std::string_view s) {
  Result<Prefix> p = ParsePrefix(s);
  EXPECT_TRUE(p) << s << ": " << p.error().Message();
  return p.value_or(Prefix());
}

struct Valid {
  const char* in;
  const char* out;  // the canonical text
  // Either 4 or 6, a plain marker that the test turns into AF_INET or AF_INET6 and into a bit
  // length of 32 or 128.
  int family;
};

// Rows where both texts are the same check that canonical input is left alone; the others check a
// rewrite. In 2001:db8:0:0:1:0:0:1 two runs of two zero groups tie, so the first becomes "::" and
// the second stays written out. In 1:2:3:4:5:6:7:: the "::" stands for a single group, which
// prints as 0.
const Valid kValid[] = {
    {"0.0.0.0", "0.0.0.0", 4},
    {"1.2.3.4", "1.2.3.4", 4},
    {"255.255.255.255", "255.255.255.255", 4},
    {"10.0.0.1", "10.0.0.1", 4},
    {"::", "::", 6},
    {"::1", "::1", 6},
    {"1::", "1::", 6},
    {"::0:0", "::", 6},
    {"0000:0000::0001", "::1", 6},
    {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 6},
    {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 6},
    {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 6},
    {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1", 6},
    {"2001:DB8::AB", "2001:db8::ab", 6},
    // RFC 5952: a single zero group stays, the longest run wins, the first run on ties.
    {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 6},
    {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 6},
    {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 6},
    {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0", 6},
    {"1:0:0:0:1:0:0:0", "1::1:0:0:0", 6},
    {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 6},
    {"ff02::1", "ff02::1", 6},
    // Dotted IPv4 tails: only the mapped form prints dotted.
    {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 6},
    {"::FFFF:1.2.3.4", "::ffff:1.2.3.4", 6},
    {"0:0:0:0:0:ffff:102:304", "::ffff:1.2.3.4", 6},
    {"::ffff:0.0.0.0", "::ffff:0.0.0.0", 6},
    {"64:ff9b::1.2.3.4", "64:ff9b::102:304", 6},
    {"::1.2.3.4", "::102:304", 6},
    {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 6},
    {"1::5:6:255.255.255.255", "1::5:6:ffff:ffff", 6},
    // Zones.
    {"fe80::1%eth0", "fe80::1%eth0", 6},
    {"fe80::1%25", "fe80::1%25", 6},
    {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0", 6},
    {"ff02::1%lo", "ff02::1%lo", 6},
};

TEST(ParseAddr, ValidFormsAndTheirCanonicalText) {
  for (const Valid& c : kValid) {
    SCOPED_TRACE(c.in);
    Result<Addr> a = ParseAddr(c.in);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->ToString(), c.out);
    EXPECT_EQ(a->Is4(), c.family == 4);
    EXPECT_EQ(a->Is6(), c.family == 6);
    EXPECT_EQ(a->BitLen(), c.family == 4 ? 32 : 128);
    EXPECT_EQ(fmt::format("{}", *a), c.out);
    // The canonical text has to read back as an equal address, zone included, or printing would
    // lose information.
    Result<Addr> again = ParseAddr(a->ToString());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *a);

    // The C library's parser, an independent reading, agrees on the bytes.
    std::string text(c.in);
    // A zone has no place in the bytes that inet_pton fills, so these rows stop after the text and
    // round-trip checks.
    if (text.find('%') != std::string::npos) continue;
    // Sized for IPv6. For an IPv4 row only the first four bytes are filled, and the comparison
    // below runs over the length of the parsed address, so the zero tail is not looked at.
    std::array<std::uint8_t, 16> want{};
    ASSERT_EQ(inet_pton(c.family == 4 ? AF_INET : AF_INET6, text.c_str(), want.data()), 1);
    std::span<const std::uint8_t> got = a->AsSlice();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  }
}

TEST(ParseAddr, RefusesEverythingElse) {
  const std::string cases[] = {
      "",
      "1",
      "1234",
      "example.com",
      // IPv4
      "1.2.3",
      "1.2.3.4.5",
      "01.2.3.4",
      "1.2.3.04",
      "1.2.3.00",
      "256.1.1.1",
      "1.2.3.256",
      "1.2.3.4.",
      ".1.2.3.4",
      "1..2.3",
      "1.2.3.4 ",
      " 1.2.3.4",
      "1.2.3.-4",
      "+1.2.3.4",
      "0x1.2.3.4",
      "1.2.3.4/8",
      "1.2.3.4:80",
      "1.2.3.4%eth0",
      "1.2.3.4::",
      std::string("1.2.3.4\0", 8),
      // IPv6
      ":",
      ":::",
      "::::",
      "1:",
      ":1",
      ":1::",
      "1::2::3",
      "1:::2",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1::2:3:4:5:6:7:8",
      "12345::",
      "::00000",
      "g::",
      "::1 ",
      " ::1",
      "[::1]",
      "::1/128",
      "::1.2.3",
      "::1.2.3.4.5",
      "::01.2.3.4",
      "::ffff:256.1.1.1",
      "::1.2.3.4:5",
      "::1.2.3.4::",
      "1:2:3:4:5:1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::ffff:1.2.3.4x",
      "2001:db8::1x",
      // zones
      "fe80::1%",
      "%eth0",
      "%",
  };
  for (const std::string& in : cases) {
    Result<Addr> a = ParseAddr(in);
    ASSERT_FALSE(a) << "\"" << in << "\" gave " << a->ToString();
    // Only the fixed start of the message is pinned here, so the reason given after the quoted
    // input can be reworded without touching this table.
    EXPECT_TRUE(a.error().Message().starts_with("netip: invalid IP address \""))
        << a.error().Message();
  }
}

TEST(ParseAddr, ErrorQuotesTheInputSafely) {
  Result<Addr> a = ParseAddr("1.2\n\"x");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(),
            "netip: invalid IP address \"1.2\\n\\\"x\": unexpected character in IPv4 address");
  // 100,001 characters of input, while the message must stay under 200 bytes: its size may not
  // follow the size of the input.
  Result<Addr> long_junk = ParseAddr(std::string(100000, '1') + ".");
  ASSERT_FALSE(long_junk);
  EXPECT_LT(long_junk.error().Message().size(), 200u);
}

// Texts made of address-like pieces: hex groups of 0-5 digits, decimal fields (some with a
// leading zero or above 255), dotted runs of 2-5 fields, colons, double colons and dots.
std::string Junk(std::mt19937& rng) {
  // Both letter cases are present, so generated groups also exercise the folding to lower case.
  const std::string_view hex = "0123456789abcdefABCDEF";
  std::string s;
  for (unsigned tokens = 1 + rng() % 10; tokens > 0; --tokens) {
    switch (rng() % 6) {
      case 0:
        // Zero digits adds nothing, which can leave neighbouring separators touching; five digits
        // is one more than a group may have.
        for (unsigned d = rng() % 6; d > 0; --d) s += hex[rng() % hex.size()];
        break;
      case 1:
        // Values run from 0 to 299, so 256 to 299 are out of range for an IPv4 field, and one time
        // in eight a zero is put in front.
        s += (rng() % 8 == 0 ? "0" : "") + std::to_string(rng() % 300);
        break;
      case 2:
        s += ':';
        break;
      case 3:
        s += "::";
        break;
      case 4:
        s += '.';
        break;
      default: {
        // Two to five fields, of which only a run of four can be a complete dotted address; the
        // other lengths test the field count.
        unsigned fields = 2 + rng() % 4;
        for (unsigned f = 0; f < fields; ++f) {
          if (f > 0) s += '.';
          s += (rng() % 10 == 0 ? "0" : "") + std::to_string(rng() % 280);
        }
      }
    }
  }
  return s;
}

// Random addresses and random junk, judged against the C library's parser and formatter.
TEST(ParseAddr, AgreesWithTheCLibrary) {
  // The fixed seed repeats the same inputs from run to run, so a failure can be reproduced.
  std::mt19937 rng(20240601);
  for (int n = 0; n < 20000; ++n) {
    std::array<std::uint8_t, 16> b{};
    // About two bytes in three are zero. That makes zero groups frequent and drives the choice of
    // the run to shorten, which uniformly random bytes would hardly ever reach.
    for (auto& v : b) v = (rng() % 3 == 0) ? static_cast<std::uint8_t>(rng()) : 0;
    Addr a = Addr::From16(b);
    Result<Addr> back = ParseAddr(a.ToString());
    ASSERT_TRUE(back) << a.ToString();
    ASSERT_EQ(*back, a);
    // The C library writes ::a.b.c.d for the deprecated IPv4-compatible form; skip that range.
    if (std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t v) { return v == 0; })) continue;
    std::array<char, INET6_ADDRSTRLEN> text{};
    ASSERT_NE(inet_ntop(AF_INET6, b.data(), text.data(), text.size()), nullptr);
    ASSERT_EQ(a.ToString(), text.data());
  }
  int seen4 = 0;
  int seen6 = 0;
  int seen_dotted6 = 0;
  for (int n = 0; n < 200000; ++n) {
    std::string s = Junk(rng);
    std::array<std::uint8_t, 16> want{};
    bool v4 = inet_pton(AF_INET, s.c_str(), want.data()) == 1;
    // Tried only when the IPv4 reading fails, so at most one of the two flags is set and the bytes
    // in want belong to the reading that succeeded. Junk never emits '%' or NUL, so both parsers
    // see the same whole text and no zones come up.
    bool v6 = !v4 && inet_pton(AF_INET6, s.c_str(), want.data()) == 1;
    Result<Addr> got = ParseAddr(s);
    // Checks both directions: nothing the C library refuses may be accepted, and nothing it
    // accepts may be refused.
    ASSERT_EQ(got.has_value(), v4 || v6) << "\"" << s << "\"";
    if (!got) continue;
    ASSERT_EQ(got->Is4(), v4) << s;
    std::span<const std::uint8_t> bytes = got->AsSlice();
    ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), want.begin())) << s;
    seen4 += v4;
    seen6 += v6;
    // && binds tighter than +=, so this adds one only for an accepted IPv6 text with a dotted
    // tail.
    seen_dotted6 += v6 && s.find('.') != std::string::npos;
  }
  // The junk must reach the accepting paths often enough to mean something.
  EXPECT_GT(seen4, 100);
  EXPECT_GT(seen6, 1000);
  EXPECT_GT(seen_dotted6, 50);
}

// The default Addr is a third state beside IPv4 and IPv6. It differs from both all-zero addresses,
// belongs to no class tested here, and passes through WithZone and Unmap unchanged, so callers can
// chain these without checking first.
TEST(Addr, EmptyAddress) {
  Addr none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_FALSE(none.Is4() || none.Is6() || none.Is4In6());
  EXPECT_EQ(none.BitLen(), 0);
  EXPECT_EQ(none.ToString(), "invalid IP");
  EXPECT_TRUE(none.AsSlice().empty());
  EXPECT_EQ(none.WithZone("eth0"), none);
  EXPECT_EQ(none.Unmap(), none);
  EXPECT_NE(none, A("0.0.0.0"));
  EXPECT_NE(none, A("::"));
  EXPECT_FALSE(none.IsUnspecified() || none.IsGlobalUnicast() || none.IsLoopback());
}

TEST(Addr, MappedIsNotIPv4UntilUnmapped) {
  Addr v4 = A("1.2.3.4");
  Addr mapped = A("::ffff:1.2.3.4");
  EXPECT_NE(v4, mapped);
  // std::hash does not promise different values for different keys. This pins that the hash takes
  // in more than the 16 bytes, since As16 is the same for both addresses, as checked below.
  EXPECT_NE(std::hash<Addr>()(v4), std::hash<Addr>()(mapped));
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_TRUE(mapped.Unmap().Is4());
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(A("::ffff:1.2.3.4%eth0").Unmap(), v4) << "unmapping drops the zone";
  EXPECT_EQ(A("::1.2.3.4").Unmap(), A("::1.2.3.4")) << "only the mapped form unmaps";
  EXPECT_EQ(A("64:ff9b::1.2.3.4").Unmap(), A("64:ff9b::1.2.3.4"));

  EXPECT_EQ(v4.As16(), mapped.As16());
  // As16 forgets the family: an IPv4 address sent through As16 and From16 comes back mapped, and
  // needs Unmap to equal the original again.
  EXPECT_EQ(Addr::From16(v4.As16()), mapped);
  EXPECT_EQ(mapped.As4(), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(A("2001:db8::1").As4(), (std::array<std::uint8_t, 4>{}));
  EXPECT_EQ(v4.AsSlice().size(), 4u);
  EXPECT_EQ(mapped.AsSlice().size(), 16u);
}

// The length alone picks the family: 4 bytes give IPv4, 16 give IPv6, and the other lengths tried,
// 5 and 0, give no address. The first four bytes, fe 80 00 00, read as 254.128.0.0.
TEST(Addr, FromBytes) {
  const std::uint8_t b[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(Addr::FromBytes(std::span(b, 4)), A("254.128.0.0"));
  EXPECT_EQ(Addr::FromBytes(b), A("fe80::1"));
  EXPECT_EQ(Addr::FromBytes(std::span(b, 5)), std::nullopt);
  EXPECT_EQ(Addr::FromBytes({}), std::nullopt);
}

TEST(Addr, ZoneTakesPartInEquality) {
  Addr plain = A("fe80::1");
  Addr eth0 = A("fe80::1%eth0");
  EXPECT_NE(plain, eth0);
  EXPECT_NE(eth0, A("fe80::1%eth1"));
  EXPECT_EQ(eth0, plain.WithZone("eth0"));
  // An empty zone removes the one that is there, giving the same value as text parsed without a
  // zone.
  EXPECT_EQ(eth0.WithZone(""), plain);
  EXPECT_EQ(eth0.Zone(), "eth0");
  EXPECT_EQ(plain.Zone(), "");
  EXPECT_EQ(A("1.2.3.4").WithZone("eth0"), A("1.2.3.4")) << "IPv4 has no zone";
  EXPECT_EQ(std::hash<Addr>()(eth0), std::hash<Addr>()(plain.WithZone("eth0")));
}

TEST(Addr, OrderingSortsAndKeysMaps) {
  // The expected order: the invalid address, then IPv4 by value, then IPv6 by value, with the zone
  // as the last tie-break and no zone first. The mapped address sorts among the IPv6 ones, after
  // ::1, not beside 1.2.3.4.
  std::vector<Addr> sorted = {Addr(),         A("0.0.0.0"),   A("1.2.3.4"),   A("1.2.3.5"),
                              A("255.0.0.0"), A("::"),        A("::1"),       A("::ffff:1.2.3.4"),
                              A("fe80::1"),   A("fe80::1%a"), A("fe80::1%b"), A("ff02::1")};
  std::vector<Addr> shuffled = sorted;
  std::mt19937 rng(7);
  // The permutation may differ between standard libraries even with a fixed seed; the check holds
  // for whichever one comes out.
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);

  std::map<Addr, int> ordered;
  std::unordered_set<Addr> hashed;
  for (const Addr& a : sorted) {
    ordered[a]++;
    hashed.insert(a);
  }
  // All twelve entries are distinct, so a smaller map or set would mean that two different
  // addresses were taken for one.
  EXPECT_EQ(ordered.size(), sorted.size());
  EXPECT_EQ(hashed.size(), sorted.size());
  EXPECT_TRUE(hashed.contains(A("fe80::1%a")));
  EXPECT_FALSE(hashed.contains(A("fe80::1%c")));
}

TEST(Addr, Classification) {
  constexpr unsigned kUnspec = 1, kLoop = 2, kMulti = 4, kLLUni = 8, kLLMulti = 16, kIfMulti = 32,
                     kPriv = 64, kGlobal = 128;
  const std::pair<const char*, unsigned> cases[] = {
      {"0.0.0.0", kUnspec},
      {"::", kUnspec},
      {"::ffff:0.0.0.0", 0},  // not unspecified itself, and what it carries is not global
      {"127.0.0.1", kLoop},
      {"127.255.1.2", kLoop},
      {"::1", kLoop},
      {"::ffff:127.0.0.1", kLoop},
      {"::2", kGlobal},
      {"224.0.0.1", kMulti | kLLMulti},
      {"224.0.1.1", kMulti},
      {"239.255.255.255", kMulti},
      {"ff02::1", kMulti | kLLMulti},
      {"ff12::1", kMulti | kLLMulti},
      {"ff01::1", kMulti | kIfMulti},
      {"ff05::2", kMulti},
      {"169.254.1.1", kLLUni},
      {"fe80::1", kLLUni},
      {"fe80::1%eth0", kLLUni},
      {"febf::1", kLLUni},
      {"fec0::1", kGlobal},
      {"10.1.2.3", kPriv | kGlobal},
      {"172.16.0.1", kPriv | kGlobal},
      {"172.31.255.255", kPriv | kGlobal},
      {"172.32.0.1", kGlobal},
      {"192.168.1.1", kPriv | kGlobal},
      {"::ffff:10.0.0.1", kPriv | kGlobal},
      {"fc00::1", kPriv | kGlobal},
      {"fd12::1", kPriv | kGlobal},
      {"8.8.8.8", kGlobal},
      {"2001:4860::1", kGlobal},
      {"255.255.255.255", 0},
      {"240.0.0.1", kGlobal},
  };
  for (const auto& [text, want] : cases) {
    Addr a = A(text);
    unsigned got = (a.IsUnspecified() ? kUnspec : 0) | (a.IsLoopback() ? kLoop : 0) |
                   (a.IsMulticast() ? kMulti : 0) | (a.IsLinkLocalUnicast() ? kLLUni : 0) |
                   (a.IsLinkLocalMulticast() ? kLLMulti : 0) |
                   (a.IsInterfaceLocalMulticast() ? kIfMulti : 0) | (a.IsPrivate() ? kPriv : 0) |
                   (a.IsGlobalUnicast() ? kGlobal : 0);
    EXPECT_EQ(got, want) << text;
  }
}

TEST(ParsePrefix, ValidAndInvalid) {
  const std::pair<const char*, const char*> valid[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8"},  // host bits kept until Masked
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"::/0", "::/0"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"::1/128", "::1/128"},
      {"::ffff:8.8.8.0/120", "::ffff:8.8.8.0/120"},
  };
  for (const auto& [in, out] : valid) {
    Result<Prefix> p = ParsePrefix(in);
    ASSERT_TRUE(p) << in << ": " << p.error().Message();
    EXPECT_EQ(p->ToString(), out);
    EXPECT_EQ(fmt::format("{}", *p), out);
  }
  EXPECT_EQ(P("10.1.2.3/8").Addr(), A("10.1.2.3"));
  EXPECT_EQ(P("10.1.2.3/8").Bits(), 8);
  EXPECT_TRUE(P("::ffff:8.8.8.0/120").Addr().Is6());

  // 4294967304 is 2^32 + 8, so a parser that let a 32-bit length wrap would read it as /8. Leading
  // zeros are refused in the length, though a port may have them, and a zone is refused in prefix
  // text.
  const char* invalid[] = {
      "10.0.0.0",     "10.0.0.0/",      "10.0.0.0/33", "10.0.0.0/08",
      "10.0.0.0/+8",  "10.0.0.0/-1",    "10.0.0.0/8 ", " 10.0.0.0/8",
      "10.0.0.0/8/8", "10.0.0.0/0x8",   "::/129",      "::/00",
      "/8",           "fe80::%eth0/64", "01.0.0.0/8",  "10.0.0.0/4294967304",
      "::/1280",      "10.0.0.0//8",
  };
  for (const char* in : invalid) {
    Result<Prefix> p = ParsePrefix(in);
    ASSERT_FALSE(p) << in << " gave " << p->ToString();
    EXPECT_TRUE(p.error().Message().starts_with("netip: invalid prefix \"")) << p.error().Message();
  }
}

TEST(Prefix, MaskedIsCanonical) {
  // Where the length ends inside a byte or group, only its top bits stay: for /12 the second byte
  // 31 (0x1f) keeps its high four bits and becomes 16; for /33 the third group ffff keeps one bit
  // and becomes 8000.
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"172.31.255.255/12", "172.16.0.0/12"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"1.2.3.255/31", "1.2.3.254/31"},
      {"2001:db8:ffff::1/33", "2001:db8:8000::/33"},
      {"fe80::1234/10", "fe80::/10"},
      {"ffff:ffff::/1", "8000::/1"},
      {"::ffff:8.8.8.8/120", "::ffff:8.8.8.0/120"},
      {"::1/128", "::1/128"},
  };
  for (const auto& [in, out] : cases) {
    Prefix m = P(in).Masked();
    EXPECT_EQ(m.ToString(), out) << in;
    EXPECT_EQ(m.Masked(), m) << in;
    // A mapped prefix has to stay IPv6 when masked. Its /120 leaves 120 - 96 = 24 bits of the
    // embedded address, hence 8.8.8.0.
    EXPECT_EQ(m.Addr().Is4(), P(in).Addr().Is4()) << in;
  }
  // To compare networks and not the texts as given, compare the Masked forms.
  EXPECT_NE(P("10.1.2.3/8"), P("10.0.0.0/8")) << "equality sees the host bits";
  EXPECT_FALSE(Prefix().Masked().IsValid());
}

TEST(Prefix, ContainsOnlyItsOwnFamilyWithoutZone) {
  // The family is settled before the bits, which is why the /0 prefixes still refuse the other
  // family. At 2001:db8::/33 the 33rd bit is the top bit of the third group, so 8000 there falls
  // outside.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", false},  // mapped is not IPv4
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::", false},
      {"0.0.0.0/0", "::ffff:8.8.8.8", false},
      {"::/0", "8.8.8.8", false},
      {"::/0", "::ffff:8.8.8.8", true},
      {"::ffff:0:0/96", "::ffff:10.0.0.1", true},
      {"::ffff:0:0/96", "10.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // an unmasked prefix compares its leading bits
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fe80::1%eth0", false},  // an address with a zone is in no prefix
      {"fe80::/10", "febf:ffff::1", true},
      {"fe80::/10", "fec0::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1/128", "::1", true},
      {"::1/128", "::", false},
  };
  for (const auto& [prefix, addr, want] : cases) {
    EXPECT_EQ(P(prefix).Contains(A(addr)), want) << prefix << " contains " << addr;
  }
  // With /0 there are no address bits to compare, so only a check of the address itself can turn
  // the invalid one away.
  EXPECT_FALSE(P("0.0.0.0/0").Contains(Addr()));
  EXPECT_FALSE(Prefix().Contains(A("1.2.3.4")));
}

TEST(Prefix, Overlaps) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.1.0.0/16", "10.0.0.0/8", true},
      {"10.0.0.0/8", "11.0.0.0/8", false},
      {"0.0.0.0/0", "1.2.3.4/32", true},
      {"0.0.0.0/0", "::/0", false},
      {"::/0", "::ffff:1.2.3.4/128", true},
      {"1.2.3.0/24", "::ffff:1.2.3.0/120", false},
      {"10.1.2.3/8", "10.200.0.0/16", true},
      {"2001:db8::/32", "2001:db9::/32", false},
      {"1.2.3.4/32", "1.2.3.4/32", true},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(P(a).Overlaps(P(b)), want) << a << " " << b;
  EXPECT_FALSE(Prefix().Overlaps(P("0.0.0.0/0")));
}

TEST(Prefix, FromAndSingleIP) {
  // PrefixFrom drops the zone and still succeeds, whereas ParsePrefix refuses a text that has one.
  Prefix p = PrefixFrom(A("fe80::1%eth0"), 64);
  ASSERT_TRUE(p.IsValid());
  EXPECT_EQ(p.Addr().Zone(), "") << "a prefix holds no zone";
  EXPECT_EQ(p.ToString(), "fe80::1/64");
  // A length outside the family's range gives the invalid Prefix and no error, so callers have to
  // test IsValid.
  EXPECT_FALSE(PrefixFrom(A("1.2.3.4"), 33).IsValid());
  EXPECT_FALSE(PrefixFrom(A("1.2.3.4"), -1).IsValid());
  EXPECT_TRUE(PrefixFrom(A("::"), 128).IsValid());
  EXPECT_FALSE(PrefixFrom(Addr(), 0).IsValid());
  EXPECT_EQ(Prefix().ToString(), "invalid Prefix");
  // -1 keeps the invalid prefix apart from a real /0.
  EXPECT_EQ(Prefix().Bits(), -1);

  EXPECT_TRUE(P("1.2.3.4/32").IsSingleIP());
  EXPECT_TRUE(P("::1/128").IsSingleIP());
  // The mapped form is IPv6, so a single address needs /128 there; /32 covers many.
  EXPECT_FALSE(P("::ffff:1.2.3.4/32").IsSingleIP());
  EXPECT_FALSE(P("1.2.3.4/31").IsSingleIP());
  EXPECT_FALSE(Prefix().IsSingleIP());

  std::set<Prefix> ordered = {P("::/0"), P("10.0.0.0/16"), P("10.0.0.0/8"), Prefix(),
                              P("9.0.0.0/16")};
  std::vector<std::string> texts;
  for (const Prefix& q : ordered) texts.push_back(q.ToString());
  EXPECT_EQ(texts, (std::vector<std::string>{"invalid Prefix", "10.0.0.0/8", "9.0.0.0/16",
                                             "10.0.0.0/16", "::/0"}));
  EXPECT_EQ(std::unordered_set<Prefix>(ordered.begin(), ordered.end()).size(), 5u);
}

TEST(ParseAddrPort, Forms) {
  const std::tuple<const char*, const char*, std::uint16_t> valid[] = {
      {"1.2.3.4:80", "1.2.3.4", 80},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"1.2.3.4:65535", "1.2.3.4", 65535},
      {"1.2.3.4:0080", "1.2.3.4", 80},  // a decimal port may carry leading zeros
      {"[::1]:443", "::1", 443},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", 53},
      {"[::ffff:1.2.3.4]:80", "::ffff:1.2.3.4", 80},
      {"[2001:DB8::1]:8080", "2001:db8::1", 8080},
  };
  for (const auto& [in, addr, port] : valid) {
    Result<AddrPort> ap = ParseAddrPort(in);
    ASSERT_TRUE(ap) << in << ": " << ap.error().Message();
    EXPECT_EQ(ap->Addr(), A(addr)) << in;
    EXPECT_EQ(ap->Port(), port) << in;
    Result<AddrPort> again = ParseAddrPort(ap->ToString());
    ASSERT_TRUE(again) << ap->ToString();
    EXPECT_EQ(*again, *ap);
  }
  EXPECT_EQ(ParseAddrPort("[2001:DB8::1]:8080")->ToString(), "[2001:db8::1]:8080");
  EXPECT_EQ(ParseAddrPort("[fe80::1%eth0]:53")->ToString(), "[fe80::1%eth0]:53");
  EXPECT_EQ(ParseAddrPort("1.2.3.4:80")->ToString(), "1.2.3.4:80");
  EXPECT_EQ(AddrPort().ToString(), "invalid AddrPort");
  EXPECT_EQ(fmt::format("{}", AddrPort(A("::1"), 7)), "[::1]:7");

  // Brackets are required around IPv6 and refused around IPv4. Without them "::1:80" would be
  // ambiguous, as it is also a complete IPv6 address. 65536 is the first value too large for a
  // 16-bit port.
  const char* invalid[] = {
      "1.2.3.4",    "1.2.3.4:",    "1.2.3.4:65536", "1.2.3.4:-1",    "1.2.3.4:+80",
      "1.2.3.4:8a", "1.2.3.4: 80", ":80",           "[1.2.3.4]:80",  "::1:80",
      "[::1]",      "[::1]:",      "[::1]80",       "[::1:80",       "::1]:80",
      "[]:80",      "[::1]:99999", "01.2.3.4:80",   "[fe80::1%]:53", "1.2.3.4%eth0:80",
      "[::1]:80]",  "a.b.c.d:80",
  };
  for (const char* in : invalid) {
    Result<AddrPort> ap = ParseAddrPort(in);
    ASSERT_FALSE(ap) << in << " gave " << ap->ToString();
    EXPECT_TRUE(ap.error().Message().starts_with("netip: invalid address and port \""))
        << ap.error().Message();
  }
}

TEST(AddrPort, EqualityAndOrder) {
  AddrPort a(A("1.2.3.4"), 80);
  EXPECT_EQ(a, AddrPort(A("1.2.3.4"), 80));
  EXPECT_NE(a, AddrPort(A("1.2.3.4"), 81));
  EXPECT_NE(a, AddrPort(A("::ffff:1.2.3.4"), 80));
  EXPECT_LT(a, AddrPort(A("1.2.3.4"), 81));
  // The address decides before the port, so 9999 on the lower address still sorts before 1 on the
  // higher.
  EXPECT_LT(AddrPort(A("1.2.3.4"), 9999), AddrPort(A("1.2.3.5"), 1));
  EXPECT_FALSE(AddrPort().IsValid());
  // Validity hangs on the address: the unspecified address with port 0 is valid, the default pair
  // is not.
  EXPECT_TRUE(AddrPort(A("::"), 0).IsValid());
  // The second entry equals a and has to hash alike to be dropped, which leaves two.
  std::unordered_set<AddrPort> set = {a, AddrPort(A("1.2.3.4"), 80), AddrPort(A("::1"), 80)};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace velmar::netip
