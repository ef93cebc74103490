/*
 * Checks the fixed address and host rules, and the refusal error, against tables of literal cases.
 * Each test loops over its table, turns address texts into values with A, calls the functions
 * under test and names the row in the failure message. An empty text in a table stands for the
 * negative outcome: allowed, nothing carried, not numeric, or no address. The tests share no
 * mutable state and can run in any order. Only the address-text test adds generated input, and its
 * generator has a fixed seed.
 */
#include "netguard/rules.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "netguard/test_addrs.h"

namespace velmar::netguard {
namespace {

using testaddrs::A;

// Both fields are views of string literals, so the whole table can be constexpr and owns nothing.
struct StaticCase {
  std::string_view addr;
  std::string_view want;  // empty: allowed
};

// Every range at its first and last address and just outside it.
constexpr StaticCase kStaticCases[] = {
    // 0.0.0.0/8
    {"0.0.0.0", "unspecified"},
    {"0.1.2.3", "unspecified"},
    {"0.255.255.255", "unspecified"},
    {"1.0.0.0", ""},
    // 10.0.0.0/8
    {"9.255.255.255", ""},
    {"10.0.0.0", "private"},
    {"10.255.255.255", "private"},
    {"11.0.0.0", ""},
    // 172.16.0.0/12
    {"172.15.255.255", ""},
    {"172.16.0.0", "private"},
    {"172.31.255.255", "private"},
    {"172.32.0.0", ""},
    // 192.168.0.0/16
    {"192.167.255.255", ""},
    {"192.168.0.0", "private"},
    {"192.168.255.255", "private"},
    {"192.169.0.0", ""},
    // 100.64.0.0/10
    {"100.63.255.255", ""},
    {"100.64.0.0", "cgnat"},
    {"100.127.255.255", "cgnat"},
    {"100.128.0.0", ""},
    // 127.0.0.0/8
    {"126.255.255.255", ""},
    {"127.0.0.0", "loopback"},
    {"127.255.255.255", "loopback"},
    {"128.0.0.0", ""},
    // 169.254.0.0/16
    {"169.253.255.255", ""},
    {"169.254.0.0", "link_local"},
    {"169.254.1.1", "link_local"},
    {"169.254.255.255", "link_local"},
    {"169.255.0.0", ""},
    // 224.0.0.0/4
    {"223.255.255.255", ""},
    {"224.0.0.0", "multicast"},
    {"239.255.255.255", "multicast"},
    // 192.0.0.0/24
    {"191.255.255.255", ""},
    {"192.0.0.0", "reserved"},
    {"192.0.0.255", "reserved"},
    {"192.0.1.0", ""},
    // 192.0.2.0/24
    {"192.0.1.255", ""},
    {"192.0.2.0", "reserved"},
    {"192.0.2.255", "reserved"},
    {"192.0.3.0", ""},
    // 198.51.100.0/24
    {"198.51.99.255", ""},
    {"198.51.100.0", "reserved"},
    {"198.51.100.255", "reserved"},
    {"198.51.101.0", ""},
    // 203.0.113.0/24
    {"203.0.112.255", ""},
    {"203.0.113.0", "reserved"},
    {"203.0.113.255", "reserved"},
    {"203.0.114.0", ""},
    // 192.88.99.0/24
    {"192.88.98.255", ""},
    {"192.88.99.0", "reserved"},
    {"192.88.99.255", "reserved"},
    {"192.88.100.0", ""},
    // 198.18.0.0/15
    {"198.17.255.255", ""},
    {"198.18.0.0", "reserved"},
    {"198.18.0.1", "reserved"},
    {"198.19.255.255", "reserved"},
    {"198.20.0.0", ""},
    // 240.0.0.0/4
    {"240.0.0.0", "reserved"},
    {"255.255.255.255", "reserved"},
    // Ordinary public addresses.
    {"8.8.8.8", ""},
    {"93.184.216.34", ""},

    // The nine metadata addresses win over the range they lie in; their neighbours do not.
    {"169.254.169.254", "metadata"},
    {"169.254.169.253", "metadata"},
    {"169.254.170.2", "metadata"},
    {"169.254.0.23", "metadata"},
    {"100.100.100.200", "metadata"},
    {"168.63.129.16", "metadata"},
    {"192.0.0.192", "metadata"},
    {"fd00:ec2::254", "metadata"},
    {"fd20:ce::254", "metadata"},
    {"169.254.169.255", "link_local"},
    {"169.254.169.252", "link_local"},
    {"169.254.170.3", "link_local"},
    {"169.254.0.22", "link_local"},
    {"100.100.100.201", "cgnat"},
    {"168.63.129.15", ""},
    {"168.63.129.17", ""},
    {"192.0.0.193", "reserved"},
    {"fd00:ec2::253", "ula"},
    {"fd20:ce::255", "ula"},

    // IPv4-mapped addresses are refused whatever they carry, metadata included.
    {"::ffff:8.8.8.8", "ipv4_mapped"},
    {"::ffff:0.0.0.0", "ipv4_mapped"},
    {"::ffff:255.255.255.255", "ipv4_mapped"},
    {"::ffff:169.254.169.254", "ipv4_mapped"},
    // Just outside ::ffff:0:0/96: nothing names these, so they are reserved.
    {"::fffe:ffff:ffff", "reserved"},
    {"::1:0:0:0", "reserved"},

    {"::", "unspecified"},
    {"::1", "loopback"},
    {"::2", "reserved"},
    {"fe80::1%eth0", "zone"},
    {"2001:4860::1%eth0", "zone"},
    {"64:ff9b::808:808%eth0", "zone"},

    // NAT64 64:ff9b::/96 follows its IPv4 address.
    {"64:ff9b::a00:1", "nat64_embedded"},
    {"64:ff9b::", "nat64_embedded"},
    {"64:ff9b::ffff:ffff", "nat64_embedded"},
    {"64:ff9b::a9fe:a9fe", "nat64_embedded"},  // 169.254.169.254
    {"64:ff9b::6464:64c8", "nat64_embedded"},  // 100.100.100.200
    {"64:ff9b::a83f:8110", "nat64_embedded"},  // 168.63.129.16: metadata in a public range
    {"64:ff9b::808:808", ""},
    {"64:ff9b::5db8:d822", ""},
    {"64:ff9b::1:808:808", "reserved"},  // outside the /96 and outside 2000::/3
    {"64:ff9a:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"},
    {"64:ff9b:1::1", "reserved"},

    // 6to4 2002::/16 follows its IPv4 address.
    {"2002:a00:1::1", "6to4_embedded"},
    {"2002::", "6to4_embedded"},
    {"2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "6to4_embedded"},
    {"2002:c000:0201::", "6to4_embedded"},  // 192.0.2.1
    {"2002:a83f:8110::1", "6to4_embedded"},
    {"2002:808:808::1", ""},
    {"2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ""},
    {"2003::", ""},

    // 2000::/3 and its reserved parts.
    {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"},
    {"2000::", ""},
    {"2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ""},
    {"2001::", "reserved"},
    {"2001:0:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"},
    {"2001:1::", ""},
    {"2001:1:ffff:ffff:ffff:ffff:ffff:ffff", ""},
    {"2001:2::", "reserved"},
    {"2001:2:0:ffff:ffff:ffff:ffff:ffff", "reserved"},
    {"2001:2:1::", ""},
    {"2001:f:ffff:ffff:ffff:ffff:ffff:ffff", ""},
    {"2001:10::", "reserved"},
    {"2001:1f:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"},
    {"2001:20::", "reserved"},
    {"2001:2f:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"},
    {"2001:30::", ""},
    {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", ""},
    {"2001:db8::", "reserved"},
    {"2001:db8::1", "reserved"},
    {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"},
    {"2001:db9::", ""},
    {"2001:4860::1", ""},
    {"3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ""},
    {"3fff::", "reserved"},
    {"3fff::1", "reserved"},
    {"3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"},
    {"3fff:1000::", ""},
    {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ""},
    {"4000::", "reserved"},
    {"4000::1", "reserved"},

    // Outside 2000::/3.
    {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"},
    {"fc00::", "ula"},
    {"fd12::1", "ula"},
    {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ula"},
    {"fe00::", "reserved"},
    {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"},
    {"fe80::", "link_local"},
    {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "link_local"},
    {"fec0::", "reserved"},
    {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"},
    {"ff00::", "multicast"},
    {"ff02::1", "multicast"},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "multicast"},
};

TEST(StaticTest, Table) {
  for (const StaticCase& c : kStaticCases) {
    // A mistyped address cannot pass unnoticed: A records a failure and returns the empty address,
    // which Static calls "invalid", a word that no row expects.
    EXPECT_EQ(Static(A(c.addr)), c.want) << c.addr;
  }
}

TEST(StaticTest, EmptyAddressIsInvalid) { EXPECT_EQ(Static(netip::Addr()), "invalid"); }

TEST(Embedded4Test, Extraction) {
  struct Case {
    std::string_view addr;
    std::string_view v4;  // empty: nothing carried
    std::string_view reason;
  };
  const Case cases[] = {
      {"64:ff9b::808:808", "8.8.8.8", "nat64_embedded"},
      {"64:ff9b::a00:1", "10.0.0.1", "nat64_embedded"},
      {"2002:c000:0201:ffff::1", "192.0.2.1", "6to4_embedded"},
      {"2002:808:808::1", "8.8.8.8", "6to4_embedded"},
      {"64:ff9b:1::808:808", "", ""},  // the fake-IP range, not the well-known prefix
      {"64:ff9b::808:808%eth0", "", ""},
      {"2002:808:808::1%eth0", "", ""},
      {"::ffff:8.8.8.8", "", ""},
      {"8.8.8.8", "", ""},
      {"2001:4860::1", "", ""},
  };
  for (const Case& c : cases) {
    auto e = Embedded4(A(c.addr));
    // The continue keeps rows that carry nothing away from the dereferences below.
    if (c.v4.empty()) {
      EXPECT_FALSE(e) << c.addr;
      continue;
    }
    // An assertion rather than an expectation, because the next lines dereference e; a failure
    // here ends the test and leaves the later rows unchecked.
    ASSERT_TRUE(e) << c.addr;
    EXPECT_EQ(e->v4, A(c.v4)) << c.addr;
    // Static refuses an IPv4-mapped address whatever it carries, so the extracted value has to be
    // IPv4 proper to be judged by its own range.
    EXPECT_TRUE(e->v4.Is4()) << c.addr;
    EXPECT_EQ(e->reason, c.reason) << c.addr;
  }
  // Kept outside the table because an empty addr text would go through A and count as a failure.
  EXPECT_FALSE(Embedded4(netip::Addr()));
}

TEST(ParseNumericIPv4Test, Forms) {
  struct Case {
    std::string_view text;
    std::string_view want;  // empty: not numeric
  };
  const Case cases[] = {
      {"127.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"0X7F000001", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"1.2.3.4", "1.2.3.4"},
      {"1.2.3.4.", "1.2.3.4"},
      {"1.2.65535", "1.2.255.255"},
      {"1.16777215", "1.255.255.255"},
      {"4294967295", "255.255.255.255"},
      {"0xFF.0XfF.0377.1", "255.255.255.1"},
      {"0x", "0.0.0.0"},
      {"0X", "0.0.0.0"},
      {"0", "0.0.0.0"},
      {"00", "0.0.0.0"},
      {"0x00000000000000000001", "0.0.0.1"},  // leading zeros do not count against the limit
      {"1.2.65536", ""},
      {"1.16777216", ""},
      {"4294967296", ""},
      {"0x100000000", ""},
      {"040000000000", ""},  // 2^32 in octal
      {"256.1.1.1", ""},
      {"1.2.3.256", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.4..", ""},
      {"1..2", ""},
      {".1.2.3", ""},
      {"08", ""},
      {"09.1", ""},
      {"0x1g", ""},
      {"0xx1", ""},
      {"1e3", ""},
      {"-1", ""},
      {"+1", ""},
      {" 1", ""},
      {"1 ", ""},
      {"1_000", ""},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"example.com", ""},
      {"::1", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseNumericIPv4(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << '"' << c.text << "\" read as " << (got ? got->ToString() : "");
    } else {
      // Stops the test before *got would be read from an empty optional.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, A(c.want)) << c.text;
    }
  }
}

// Each row pins both functions, because they differ on single labels: "printer" is local without
// having a local suffix. In this table a name with a local suffix is also local, so a row with
// suffix true and local false would be a contradiction.
TEST(LocalNameTest, Names) {
  struct Case {
    std::string_view name;
    bool local;
    bool suffix;  // HasLocalSuffix
  };
  // Suffixes match whole labels only. "xlan" is local just because it has one label, and "a.xlan"
  // is neither, although its text ends in "lan". The suffix may itself have two labels:
  // "x.home.arpa" matches but "x.arpa" does not, and "fritz.box" matches but "my.box" does not. A
  // suffix word at the front, as in "corp.example.com", means nothing. "." becomes empty once its
  // trailing dot is dropped, so it is treated like "".
  const Case cases[] = {
      {"printer", true, false},
      {"printer.", true, false},
      {"nas.LAN", true, true},
      {"nas.lan.", true, true},
      {"lan", true, true},
      {"x.lan", true, true},
      {"xlan", true, false},
      {"a.xlan", false, false},
      {"router.fritz.box", true, true},
      {"FRITZ.BOX", true, true},
      {"fritz.box.example", false, false},
      {"my.box", false, false},
      {"localhost", true, true},
      {"a.b.localhost", true, true},
      {"x.invalid", true, true},
      {"x.local", true, true},
      {"x.home.arpa", true, true},
      {"home.arpa", true, true},
      {"x.arpa", false, false},
      {"x.internal", true, true},
      {"x.home", true, true},
      {"x.corp", true, true},
      {"x.mail", true, true},
      {"x.localdomain", true, true},
      {"x.intranet", true, true},
      {"x.private", true, true},
      {"example.com", false, false},
      {"corp.example.com", false, false},
      {"mail.example.com", false, false},
      {"x.Internal", true, true},
      {"x.\xc4\xb0nternal", true, true},  // U+0130 lowers to i
      {"x.lan\xc3\xa9", false, false},
      {"", false, false},
      {".", false, false},
      {".lan", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalName(c.name), c.local) << '"' << c.name << '"';
    // Checked on the raw name as well, since HasLocalSuffix does its own lowering and dot removal:
    // "nas.LAN" and "nas.lan." must match without preparation by the caller.
    EXPECT_EQ(HasLocalSuffix(c.name), c.suffix) << '"' << c.name << '"';
  }
}

TEST(FakeIPTest, RangesAndClassification) {
  struct Case {
    std::string_view addr;
    bool fake;
    int klass;
  };
  const Case cases[] = {
      {"198.17.255.255", false, 0},
      {"198.18.0.0", true, 2},
      {"198.18.0.1", true, 2},
      {"198.19.255.255", true, 2},
      {"198.20.0.0", false, 0},
      {"::ffff:198.18.0.1", true, 2},
      {"64:ff9b:0:ffff:ffff:ffff:ffff:ffff", false, 1},
      {"64:ff9b:1::", true, 2},
      {"64:ff9b:1::1", true, 2},
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", true, 2},
      {"64:ff9b:2::", false, 1},
      {"10.0.0.1", false, 1},
      {"::ffff:10.0.0.1", false, 1},
      {"::ffff:8.8.8.8", false, 0},  // judged as the IPv4 address it carries
      {"8.8.8.8", false, 0},
      {"2001:4860::1", false, 0},
      {"fe80::1%eth0", false, 1},
      {"64:ff9b::a00:1", false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FakeIP(A(c.addr)), c.fake) << c.addr;
    EXPECT_EQ(ClassifyAnswer(A(c.addr)), c.klass) << c.addr;
  }
  // No address is not a fake one, but the fixed rules refuse it as "invalid", so it falls in class
  // 1.
  EXPECT_FALSE(FakeIP(netip::Addr()));
  EXPECT_EQ(ClassifyAnswer(netip::Addr()), 1);
}

// Each row checks two things: the message, and the fields that come back out of the error.
TEST(BlockedErrorTest, Text) {
  struct Case {
    std::string host;
    std::string_view ip;  // empty: no address
    Reason reason;
    std::string_view want;
  };
  // The host is dropped only when it equals the address text exactly, so "[::1]" is still shown
  // beside ::1. Quotes, backslashes, line breaks and control bytes in a host are escaped, which
  // keeps the message on one line. Valid UTF-8 passes unchanged, while a stray byte such as ff is
  // written as an escape.
  const Case cases[] = {
      {"", "10.1.2.3", kReasonPrivate, "netguard: blocked 10.1.2.3: private"},
      {"10.1.2.3", "10.1.2.3", kReasonPrivate, "netguard: blocked 10.1.2.3: private"},
      {"nas.example", "10.1.2.3", kReasonPrivate,
       "netguard: blocked 10.1.2.3 (\"nas.example\"): private"},
      {"NAS.Example", "10.1.2.3", kReasonPrivate,
       "netguard: blocked 10.1.2.3 (\"NAS.Example\"): private"},
      {"printer", "", kReasonLocalName, "netguard: blocked (\"printer\"): local_name"},
      {"[::1]", "::1", kReasonLoopback, "netguard: blocked ::1 (\"[::1]\"): loopback"},
      {"", "2001:db8:0:0:0:0:0:1", kReasonReserved, "netguard: blocked 2001:db8::1: reserved"},
      {"", "fe80::1%eth0", kReasonZone, "netguard: blocked fe80::1%eth0: zone"},
      {"a\"b\\c\n\x01", "", kReasonInvalid, "netguard: blocked (\"a\\\"b\\\\c\\n\\x01\"): invalid"},
      {"h\xc3\xa9", "", kReasonLocalName, "netguard: blocked (\"h\xc3\xa9\"): local_name"},
      {"\xff", "", kReasonInvalid, "netguard: blocked (\"\\xff\"): invalid"},
  };
  for (const Case& c : cases) {
    // A counts a text it cannot parse as a failure, so rows without an address build the empty
    // value directly.
    netip::Addr ip = c.ip.empty() ? netip::Addr() : A(c.ip);
    // Blocked takes the host by value and c is const, so c.host is still intact for the comparison
    // below.
    Error err = Blocked(c.host, ip, c.reason);
    EXPECT_EQ(err.Message(), c.want);
    const BlockedError* b = errors::As<BlockedError>(err);
    ASSERT_NE(b, nullptr);
    // The fields keep what the message leaves out: in the second row the host equals the address
    // and is missing from the text, but b->host still holds it.
    EXPECT_EQ(b->host, c.host);
    EXPECT_EQ(b->ip, ip);
    EXPECT_EQ(b->reason, c.reason);
  }
}

// The hand-picked list holds the shapes that matter when zero groups are shortened:
// 1:0:0:2:0:0:0:3 has its longer run second, 1:0:0:2:0:0:3:4 has two equal runs, and
// 1:0:2:3:4:5:6:7 has a lone zero group.
TEST(BlockedErrorTest, AddressTextIsTheStandardForm) {
  // The refusal writes the address itself; it must read exactly as the address's own text.
  std::vector<netip::Addr> addrs = {A("0.0.0.0"),
                                    A("255.255.255.255"),
                                    A("10.1.2.3"),
                                    A("::"),
                                    A("::1"),
                                    A("1::"),
                                    A("::ffff:1.2.3.4"),
                                    A("::ffff:0.0.0.0"),
                                    A("fe80::1%eth0"),
                                    A("1:0:0:2:0:0:0:3"),
                                    A("1:0:0:2:0:0:3:4"),
                                    A("1:0:2:3:4:5:6:7"),
                                    A("abcd:ef01:2345:6789:abcd:ef01:2345:6789")};
  // The standard fixes the sequence of mt19937 for a given seed, so each run tests the same
  // addresses and a failure can be repeated.
  std::mt19937 rng(7);
  // Each round adds one IPv6 and one IPv4 address, 6000 in all on top of the list.
  for (int i = 0; i < 3000; ++i) {
    // Must be zeroed in each round, because the groups skipped below are never written.
    std::array<std::uint8_t, 16> b{};
    for (int g = 0; g < 8; ++g) {
      if (rng() % 2 == 0) continue;  // runs of zero groups of every length and place
      std::uint32_t v = rng() >> (rng() % 4 * 4);
      // High byte first, as an address is laid out: if the low 16 bits of v are 0x1234, the group
      // becomes 12 34. The casts discard the bits above.
      b[2 * g] = static_cast<std::uint8_t>(v >> 8);
      b[2 * g + 1] = static_cast<std::uint8_t>(v);
    }
    addrs.push_back(netip::Addr::From16(b));
    // Reuses the first two groups as an IPv4 address, so zero bytes turn up there as well.
    addrs.push_back(netip::Addr::From4({b[0], b[1], b[2], b[3]}));
  }
  for (const netip::Addr& a : addrs) {
    // Blocked writes the reason it is given and does not judge the address, so one fixed word
    // serves for all of them. An assertion stops at the first mismatch instead of reporting
    // thousands.
    ASSERT_EQ(Blocked("", a, kReasonReserved).Message(),
              "netguard: blocked " + a.ToString() + ": reserved");
  }
}

// Callers add context to an error on its way up; the refusal must stay reachable by type through
// that wrapping, and its text must appear in the outer message.
TEST(BlockedErrorTest, FoundThroughWrapping) {
  Error inner = Blocked("", A("10.0.0.1"), kReasonPrivate);
  Error outer = errors::Errorf("upgrade: download: {}", inner);
  const BlockedError* b = errors::As<BlockedError>(outer);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->reason, "private");
  EXPECT_EQ(outer.Message(), "upgrade: download: netguard: blocked 10.0.0.1: private");
  // The lookup goes by type and not by text: this message starts with the same "netguard: " but
  // carries no refusal.
  EXPECT_EQ(errors::As<BlockedError>(errors::New("netguard: other")), nullptr);
}

}  // namespace
}  // namespace velmar::netguard
