/*
 * Checks the message codec against replies, queries and records written out by hand, with no
 * network involved. Wire bytes are put together by the small builders, go through Unpack and come
 * back as records, addresses or codes, while records given as zone-file text skip the wire and go
 * straight to the function under test. Expected values are spelled out as literals, except where
 * ldns's own printer or a random ID is the reference. The tests share no state, so their order
 * does not matter.
 */
#include "probe/dnsprobe/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velmar::dnsprobe {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A record from its zone-file text; the test owns it.
struct RR {
  // A constructor cannot use ASSERT_EQ, which returns from the function, so a text that does not
  // parse only records a failure here. Callers must therefore check rr for null before using it.
  explicit RR(const std::string& text) {
    EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
  }
  // ldns_rr_free releases the owner name and the data fields along with the record, so pointers
  // taken from rr end with this object.
  ~RR() { ldns_rr_free(rr); }
  // A copy would hold the same pointer, and the two destructors would free one record twice.
  RR(const RR&) = delete;
  RR& operator=(const RR&) = delete;
  ldns_rr* rr = nullptr;
};

// The DNS header, question and the rest of a hand-made reply.
Bytes Header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an,
             std::uint16_t ns, std::uint16_t ar) {
  // Numbers go out high byte first. The four counts have their high byte fixed at 0, so a count
  // above 255 would lose its upper bits; id and flags keep all 16.
  return {static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(flags >> 8),
          static_cast<std::uint8_t>(flags),
          0,
          static_cast<std::uint8_t>(qd),
          0,
          static_cast<std::uint8_t>(an),
          0,
          static_cast<std::uint8_t>(ns),
          0,
          static_cast<std::uint8_t>(ar)};
}

void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Compares whole messages byte for byte, so an extra flag, option or record fails as surely as a
// wrong one. Recursion desired is bit 0x0100 of the flags, hence 0x01 in the high byte.
TEST(NewQuery, WireForm) {
  struct Case {
    bool rd;
    std::uint8_t flags_hi;
  };
  for (Case c : {Case{true, 0x01}, Case{false, 0x00}}) {
    Result<Packet> q = NewQuery("a.zz.", LDNS_RR_TYPE_AAAA, c.rd);
    ASSERT_TRUE(q.has_value());
    Result<Bytes> wire = Pack(q->get());
    ASSERT_TRUE(wire.has_value());
    // The ID is random, so it is read back from the packet; the rest of the header is fixed: one
    // question, and one additional record for the OPT.
    Bytes want = Header(ldns_pkt_id(q->get()), c.flags_hi << 8, 1, 0, 0, 1);
    Append(want, {1, 'a', 2, 'z', 'z', 0, 0, 28, 0, 1});
    // OPT: root owner, type 41, class 1232, TTL 0 (extended code, version, DO clear), no data.
    Append(want, {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(*wire, want) << "rd " << c.rd;
  }
}

TEST(NewQuery, FreshIDs) {
  // 16 bits each: eight queries with one ID happen once in about 10^28.
  std::set<std::uint16_t> ids;
  // The temporary Result owns the packet until the end of the full expression, so the ID is read
  // before the packet is freed.
  for (int i = 0; i < 8; ++i) ids.insert(ldns_pkt_id(NewQuery("zz.", LDNS_RR_TYPE_A, true)->get()));
  // Asks only for two different values, since random IDs may repeat now and then.
  EXPECT_GT(ids.size(), 1u);
}

TEST(TypeByName, ExactMnemonics) {
  struct Case {
    std::string name;
    int want;  // -1: none
  };
  // ldns would accept "aaaa" and "TYPE28", but TypeByName turns the type back into its mnemonic
  // and compares: 28 gives "AAAA", which differs from both.
  const std::vector<Case> cases = {
      {"A", 1},        {"AAAA", 28}, {"PTR", 12},  {"HTTPS", 65}, {"SVCB", 64},
      {"TXT", 16},     {"CAA", 257}, {"aaaa", -1}, {"Mx", -1},    {"TYPE28", -1},
      {"TYPE999", -1}, {"", -1},     {"A ", -1},   {"BOGUS", -1}, {"DLV", 32769},
  };
  for (const Case& c : cases) {
    std::optional<ldns_rr_type> t = TypeByName(c.name);
    EXPECT_EQ(t ? static_cast<int>(*t) : -1, c.want) << c.name;
  }
  // Types 999 and 32769 lie above kNamedTypes (512) and are asked of ldns at each call, while 28
  // comes from the stored table, so both paths are covered.
  EXPECT_EQ(TypeName(999), "");
  EXPECT_EQ(TypeName(28), "AAAA");
  EXPECT_EQ(TypeName(32769), "DLV");
}

TEST(RcodeName, Table) {
  // Codes 12 and 15 fall on empty table slots and 24 is the first index past the table's end; both
  // kinds take the numbered form. 4095 is the largest code that 8 high and 4 low bits can make.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "NOERROR"},   {1, "FORMERR"},    {2, "SERVFAIL"}, {3, "NXDOMAIN"}, {4, "NOTIMP"},
      {5, "REFUSED"},   {6, "YXDOMAIN"},   {7, "YXRRSET"},  {8, "NXRRSET"},  {9, "NOTAUTH"},
      {10, "NOTZONE"},  {11, "DSOTYPENI"}, {12, "RCODE12"}, {15, "RCODE15"}, {16, "BADSIG"},
      {17, "BADKEY"},   {18, "BADTIME"},   {19, "BADMODE"}, {20, "BADNAME"}, {21, "BADALG"},
      {22, "BADTRUNC"}, {23, "BADCOOKIE"}, {24, "RCODE24"}, {30, "RCODE30"}, {4095, "RCODE4095"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(RcodeName(code), want) << code;
}

// The full code joins the OPT record's 8 high bits to the header's 4.
TEST(Rcode, ExtendedBits) {
  struct Case {
    std::uint8_t header;
    std::uint8_t ext;
    bool opt;
    std::string want;
  };
  // With ext 1 and header 7 the code is 1 << 4 | 7 = 23, BADCOOKIE; with header 14 it is 30, which
  // has no name.
  const std::vector<Case> cases = {
      {0, 0, false, "NOERROR"},  {3, 0, true, "NXDOMAIN"}, {0, 1, true, "BADSIG"},
      {7, 1, true, "BADCOOKIE"}, {14, 1, true, "RCODE30"}, {11, 0, false, "DSOTYPENI"},
  };
  for (const Case& c : cases) {
    // 0x8000 marks the message as a response, and the header's part of the code sits in the lowest
    // 4 bits of the same field.
    Bytes b = Header(0x1234, 0x8000 | c.header, 1, 0, 0, c.opt ? 1 : 0);
    Append(b, {2, 'z', 'z', 0, 0, 1, 0, 1});
    // The extended bits are the first byte of what is the TTL in other records.
    if (c.opt) Append(b, {0, 0, 41, 0x04, 0xd0, c.ext, 0, 0, 0, 0, 0});
    Result<Packet> p = Unpack(b);
    ASSERT_TRUE(p.has_value()) << c.want << ": " << p.error().Message();
    EXPECT_EQ(Rcode(p->get()), c.want);
  }
}

TEST(Unpack, BadInput) {
  Bytes ok = Header(1, 0x8000, 1, 1, 0, 0);
  // The answer's owner is 0xc0 12, a compression pointer to offset 12, where the question's name
  // starts right after the 12-byte header.
  Append(ok, {2, 'z', 'z', 0, 0, 1, 0, 1, 0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
  // The unbroken reply must unpack first; otherwise the cases cut from it could fail for a reason
  // other than the damage they test.
  ASSERT_TRUE(Unpack(ok).has_value());
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"short header", Bytes(ok.begin(), ok.begin() + 11)},
      {"cut record", Bytes(ok.begin(), ok.end() - 2)},
      {"more records than bytes",
       [&] {
         // Byte 7 is the low byte of the answer count: it now promises two records where the bytes
         // hold one.
         Bytes b = ok;
         b[7] = 2;
         return b;
       }()},
      {"pointer loop",
       [] {
         // The name at offset 12 is a pointer to offset 12, so following it never reaches a label.
         Bytes b = Header(1, 0x8000, 1, 0, 0, 0);
         Append(b, {0xc0, 12, 0, 1, 0, 1});
         return b;
       }()},
  };
  for (const auto& [name, wire] : cases) {
    Result<Packet> p = Unpack(wire);
    ASSERT_FALSE(p.has_value()) << name;
    // Only the start is compared, because the reply's size and ldns's own error text follow it.
    EXPECT_THAT(p.error().Message(), ::testing::StartsWith("dnsprobe: malformed reply")) << name;
  }
}

TEST(ReverseName, Addresses) {
  // The IPv4-mapped address is unmapped first, so it gives the same in-addr.arpa name as the plain
  // one. The IPv6 name lists all 32 hex digits from the last to the first, with the zeros that
  // "::" hides written out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.1", "1.2.0.192.in-addr.arpa."},
      {"::ffff:192.0.2.1", "1.2.0.192.in-addr.arpa."},
      {"2001:db8::53", "3.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa."},
  };
  for (const auto& [addr, want] : cases) {
    Result<std::string> got = ReverseName(*netip::ParseAddr(addr));
    ASSERT_TRUE(got.has_value()) << addr;
    EXPECT_EQ(*got, want) << addr;
  }
}

TEST(RecordOf, TextForms) {
  struct Case {
    std::string rr;
    proto::DNSRecord want;
  };
  // The A and AAAA rows take the path without ldns's printer, the CH one too, as that path does
  // not look at the class. The others are split out of ldns's printed line. TYPE999 has no
  // mnemonic, so its type is empty while its data is still printed.
  const std::vector<Case> cases = {
      {"a.zz. 300 IN A 192.0.2.1", {"a.zz.", "A", 300, "192.0.2.1"}},
      {"a.zz. 60 IN AAAA 2001:db8::1", {"a.zz.", "AAAA", 60, "2001:db8::1"}},
      {"a.zz. 60 IN MX 10 mail.zz.", {"a.zz.", "MX", 60, "10 mail.zz."}},
      {"a.zz. 60 IN TXT \"one\" \"two\"", {"a.zz.", "TXT", 60, "\"one\" \"two\""}},
      {"a.zz. 60 IN CNAME b.zz.", {"a.zz.", "CNAME", 60, "b.zz."}},
      {"A.Zz. 4294967295 IN NS ns.zz.", {"A.Zz.", "NS", 4294967295u, "ns.zz."}},
      {"a.zz. 60 IN TYPE999 \\# 2 abcd", {"a.zz.", "", 60, "\\# 2 abcd"}},
      {"a.zz. 60 CH A 192.0.2.1", {"a.zz.", "A", 60, "192.0.2.1"}},
  };
  for (const Case& c : cases) {
    RR rr(c.rr);
    ASSERT_NE(rr.rr, nullptr);
    EXPECT_EQ(RecordOf(rr.rr), c.want) << c.rr;
  }
}

TEST(RecordOf, AddressRecordsReadAsLdnsPrintsThem) {
  // Addresses are written without ldns's printer; owners and data must still be its text,
  // whatever the owner holds (escaped dots and bytes, case, the root).
  const std::vector<std::string> owners = {
      "a.zz.",   "A-b_9.Zz.",  "a\\.b.zz.", "a\\000b.zz.", "a\\(b.zz.", "a\\;b.zz.",
      "a\\\\b.", "\\032x.zz.", "*.zz.",     "\\255.zz.",   ".",
  };
  const std::vector<std::string> data = {
      "A 192.0.2.1",
      "A 0.0.0.0",
      "AAAA 2001:db8::1",
      "AAAA ::",
      "AAAA ::ffff:1.2.3.4",
      "AAAA 1:0:0:1:0:0:0:1",
      "AAAA 2001:db8:0:1:1:1:1:1",
  };
  for (const std::string& owner : owners) {
    for (const std::string& d : data) {
      std::string text = owner + " 77 IN " + d;
      RR rr(text);
      ASSERT_NE(rr.rr, nullptr) << text;
      char* line = ldns_rr2str(rr.rr);
      ASSERT_NE(line, nullptr) << text;
      std::vector<std::string> fields;
      std::string_view rest(line);
      // Cuts the line at its tabs; what is left after the last one is the data, which ends at the
      // newline.
      for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos;) {
        fields.emplace_back(rest.substr(0, tab));
        rest.remove_prefix(tab + 1);
      }
      fields.emplace_back(rest.substr(0, rest.find('\n')));
      // The fields are copies, so the line can go here, but rest still points into it and must not
      // be read afterwards.
      std::free(line);
      ASSERT_EQ(fields.size(), 5u) << text;
      // Field 2, the class, has no place in the result form and is dropped.
      proto::DNSRecord want{fields[0], fields[3], 77, fields[4]};
      EXPECT_EQ(RecordOf(rr.rr), want) << text;
    }
  }
}

// The answer section of a reply to a.zz.: header then the given records.
Bytes WithAnswers(std::uint16_t count, const Bytes& rr) {
  // The question asks for type 65 whatever records follow. count must stay within 255, as Header
  // writes only its low byte.
  Bytes b = Header(1, 0x8000, 1, count, 0, 0);
  Append(b, {1, 'a', 2, 'z', 'z', 0, 0, 65, 0, 1});
  for (int i = 0; i < count; ++i) Append(b, rr);
  return b;
}

// An HTTPS record (owner: the question's name) with the given parameter bytes, target ".".
Bytes HTTPS(const Bytes& params) {
  Bytes rr = {0xc0, 12, 0, 65, 0, 1, 0, 0, 0, 60};
  // The 3 bytes before the parameters are the two-byte priority, 1, and the single zero byte of
  // the root target.
  std::size_t rdlen = 3 + params.size();
  Append(rr, {static_cast<std::uint8_t>(rdlen >> 8), static_cast<std::uint8_t>(rdlen), 0, 1, 0});
  Append(rr, params);
  return rr;
}

TEST(RecordOf, UnprintableFallsBackToUnknownForm) {
  // An ipv4hint of three bytes unpacks but does not print.
  Bytes bad = {0, 4, 0, 3, 192, 0, 2};
  Result<Packet> p = Unpack(WithAnswers(1, HTTPS(bad)));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  std::vector<proto::DNSRecord> got = Records(ldns_pkt_answer(p->get()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "HTTPS");
  // The length 10 is 2 bytes of priority, 1 of target and 7 of parameters, run together in hex in
  // that order.
  EXPECT_EQ(got[0].data, "\\# 10 00010000040003c00002");
}

TEST(RecordOf, WKSIsWrittenInNumbers) {
  // The host's protocol and service tables never name what the record holds.
  struct Case {
    std::string name;
    Bytes rdata;
    std::string want;
  };
  // The port bitmap starts at byte 5, with the highest bit of each byte first. In the first case
  // 0x40 is bit 1 of bitmap byte 3, so 3 * 8 + 1 = 25, and 0x80 is bit 0 of byte 10, so port 80.
  const std::vector<Case> cases = {
      {"tcp with smtp and http", {192, 0, 2, 1, 6, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0x80},
       "192.0.2.1 6 25 80"},
      {"port 0 and udp", {198, 51, 100, 7, 17, 0x80}, "198.51.100.7 17 0"},
      {"no ports", {192, 0, 2, 9, 6}, "192.0.2.9 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes rr = {0xc0, 12, 0, 11, 0, 1, 0, 0, 0, 60, 0, static_cast<std::uint8_t>(c.rdata.size())};
    Append(rr, c.rdata);
    Result<Packet> p = Unpack(WithAnswers(1, rr));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    std::vector<proto::DNSRecord> got = Records(ldns_pkt_answer(p->get()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (proto::DNSRecord{"a.zz.", "WKS", 60, c.want}));
  }
}

TEST(SvcbHints, Walk) {
  struct Case {
    std::string name;
    Bytes params;
    std::vector<std::string> want;
  };
  // An 8-byte ipv4hint yields two addresses. The alpn parameter (key 1) is stepped over by its
  // length, and 3 bytes are no multiple of 4, so that hint yields none.
  const std::vector<Case> cases = {
      {"both families in order",
       {0,    4, 0,   8,    192, 0, 2, 1, 198, 51, 100, 1, 0, 6, 0, 16,
        0x20, 1, 0xd, 0xb8, 0,   0, 0, 0, 0,   0,  0,   0, 0, 0, 0, 1},
       {"192.0.2.1", "198.51.100.1", "2001:db8::1"}},
      {"alpn before the hint", {0, 1, 0, 3, 2, 'h', '2', 0, 4, 0, 4, 10, 0, 0, 1}, {"10.0.0.1"}},
      {"ipv4hint of three bytes", {0, 4, 0, 3, 192, 0, 2}, {}},
      {"no parameters", {}, {}},
  };
  for (const Case& c : cases) {
    Result<Packet> p = Unpack(WithAnswers(1, HTTPS(c.params)));
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().Message();
    // The record belongs to the packet, so p must outlive its use.
    const ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_answer(p->get()), 0);
    std::vector<std::string> got;
    for (const netip::Addr& a : SvcbHints(rr)) got.push_back(a.ToString());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Records, FirstRecordsOnly) {
  Bytes a = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
  Result<Packet> p = Unpack(WithAnswers(255, a));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Records(ldns_pkt_answer(p->get())).size(), 255u);
  // 300 records do not fit a count byte in WithAnswers; build the list directly.
  ldns_rr_list* list = ldns_rr_list_new();
  // The number in each owner name shows which records were kept; i % 250 keeps the last octet
  // within a byte.
  for (int i = 0; i < 300; ++i) {
    ldns_rr* rr = nullptr;
    std::string text = fmt::format("r{}.zz. 60 IN A 192.0.2.{}", i, i % 250);
    ASSERT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK);
    // The list takes the record over, and the deep free at the end releases both.
    ldns_rr_list_push_rr(list, rr);
  }
  std::vector<proto::DNSRecord> got = Records(list);
  // The cut keeps the front of the list: 256 of 300 records, r0 to r255.
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front().name, "r0.zz.");
  EXPECT_EQ(got.back().name, "r255.zz.");
  ldns_rr_list_deep_free(list);
}

TEST(LabelText, ByLabels) {
  struct Case {
    Bytes wire;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{0}, ""},
      {{3, 'N', 'a', 's', 0}, "nas"},
      {{1, 'a', 2, 'z', 'z', 0}, "a.zz"},
      {{3, 'a', '.', 'b', 0}, "a\\b"},
      {{3, 'a', 'b', 0}, ""},  // the label runs past the end
      {{1, 'a'}, ""},          // no root label
  };
  for (const Case& c : cases) {
    // Building the rdf from raw bytes skips ldns's name parsing, so malformed names reach
    // LabelText as written.
    ldns_rdf* rdf = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, c.wire.size(), c.wire.data());
    ASSERT_NE(rdf, nullptr);
    EXPECT_EQ(LabelText(rdf), c.want);
    ldns_rdf_deep_free(rdf);
  }
}

}  // namespace
}  // namespace velmar::dnsprobe
