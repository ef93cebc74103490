/*
 * Tests the query builder, both answer decoders, the memo and the text cleaners, mostly by tables
 * of cases. The DNS messages are put together byte by byte from Name, Question, RR and Option, and
 * Wire joins them behind a header, so a mistake in the codec cannot hide by appearing on both
 * sides. A default Msg is a valid reply to the query of AQuery, and a case changes just the fields
 * it is about. Expected failures go through FailureOf, which also checks their status.
 */
#include "probe/encdnsprobe/message.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "probe/core/failure.h"

namespace velmar::encdnsprobe {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Bytes = std::vector<std::uint8_t>;

// ---- DNS messages written byte by byte, apart from the codec under test ----

void Put16(Bytes& b, unsigned v) {
  // Network byte order: 0xbeef is written as 0xbe, 0xef. The casts drop whatever lies above 16
  // bits.
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void Put32(Bytes& b, std::uint32_t v) {
  // The high half goes first, which keeps all four bytes in network order.
  Put16(b, v >> 16);
  Put16(b, v & 0xffff);
}

void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The view carries its length, so zero bytes within a text are kept.
Bytes Of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A fully qualified name in wire form, uncompressed.
Bytes Name(std::string_view name) {
  // Each label follows its length and a zero ends the name: "a.zz." becomes 1 'a' 2 'z' 'z' 0. A
  // final dot makes no difference, and "." gives the lone zero of the root. Label lengths are not
  // checked.
  Bytes b;
  while (!name.empty() && name != ".") {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    b.push_back(static_cast<std::uint8_t>(label.size()));
    Append(b, Of(label));
    // The last label of a name without a final dot has to be handled apart: npos + 1 wraps to 0,
    // nothing would be removed, and the loop would not end.
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  b.push_back(0);
  return b;
}

// Class 1 is IN; the parameter is there for the refusal of an answer in another class.
Bytes Question(std::string_view name, unsigned type, unsigned cls = 1) {
  Bytes b = Name(name);
  Put16(b, type);
  Put16(b, cls);
  return b;
}

Bytes RR(std::string_view name, unsigned type, std::uint32_t ttl, const Bytes& rdata) {
  // A record opens with the same name, type and class fields as a question, so that part is
  // shared. The class is thus IN for every record made here.
  Bytes b = Question(name, type);
  Put32(b, ttl);
  Put16(b, static_cast<unsigned>(rdata.size()));
  Append(b, rdata);
  return b;
}

Bytes Option(unsigned code, const Bytes& payload) {
  // The length is written from the real payload. A case that needs a false one overwrites byte 3,
  // its low half.
  Bytes b;
  Put16(b, code);
  Put16(b, static_cast<unsigned>(payload.size()));
  Append(b, payload);
  return b;
}

Bytes EDEOption(unsigned info, std::string_view extra) {
  // Option 15 holds a 16-bit INFO-CODE and then the text, without a terminator or a length of its
  // own.
  Bytes p;
  Put16(p, info);
  Append(p, Of(extra));
  return Option(15, p);
}

// Bits of the header's second 16-bit word. The low four bits stay free for the RCODE, so a case
// writes kQR | 3 for NXDOMAIN.
constexpr unsigned kQR = 0x8000, kAA = 0x0400, kTC = 0x0200, kRD = 0x0100, kRA = 0x0080,
                   kAD = 0x0020, kCD = 0x0010;

struct Msg {
  // The ID and the question below equal those of AQuery; change one side and nearly every accepted
  // case is refused.
  unsigned id = 0x1234;
  unsigned flags = kQR | kRD | kRA;  // with the header's RCODE in the low 4 bits
  // Questions and answers are ready-made bytes, so a case can send none, two or a wrong one and
  // Wire still counts them correctly.
  std::vector<Bytes> questions{Question("a.zz.", 1)};
  std::vector<Bytes> answers{};
  std::optional<Bytes> opt{Bytes{}};  // the OPT record's data, none for no OPT record
  std::uint32_t opt_ttl = 0;          // extended RCODE, version, DO and Z
  // Must equal kUDPSize, because whole queries are compared with messages made from this struct.
  unsigned opt_size = 1232;
};

Bytes Wire(const Msg& m) {
  Bytes b;
  // The header is six 16-bit words: ID, flags and four counts. The authority count is always 0,
  // and the additional count is 1 exactly when there is an OPT record.
  Put16(b, m.id);
  Put16(b, m.flags);
  Put16(b, static_cast<unsigned>(m.questions.size()));
  Put16(b, static_cast<unsigned>(m.answers.size()));
  Put16(b, 0);
  Put16(b, m.opt ? 1 : 0);
  for (const Bytes& q : m.questions) Append(b, q);
  for (const Bytes& a : m.answers) Append(b, a);
  if (m.opt) {
    // The OPT record reuses the fields of an ordinary one: the owner is the root, a single zero
    // byte; the type is 41; the class holds the payload size; and the TTL holds the extended code
    // and flags.
    b.push_back(0);
    Put16(b, 41);
    Put16(b, m.opt_size);
    Put32(b, m.opt_ttl);
    Put16(b, static_cast<unsigned>(m.opt->size()));
    Append(b, *m.opt);
  }
  return b;
}

proto::EncQuery Q(std::string name, std::string type = "A") {
  proto::EncQuery q;
  q.name = std::move(name);
  q.type = std::move(type);
  return q;
}

Query AQuery() {
  // Type A and ID 0x1234, as a default Msg has them.
  Result<Query> q = NewQuery(Q("a.zz"), 0x1234);
  EXPECT_TRUE(q.has_value()) << q.error().Message();
  return std::move(*q);
}

// The failure err holds, checked to be one of status "failed".
const core::FailureRecord& FailureOf(const Error& err) {
  // Static because a reference to it is returned. It lets a test go on to its other checks after
  // an error that holds no failure record.
  static const core::FailureRecord none{};
  const core::FailureRecord* f = errors::As<core::FailureRecord>(err);
  EXPECT_NE(f, nullptr) << err.Message();
  if (f == nullptr) return none;
  EXPECT_EQ(f->status, proto::kStatusFailed);
  return *f;
}

// ---- the query ----

TEST(NewQuery, WireForm) {
  // Takes the query by value and returns the changed copy, so that a case can set flags within a
  // single expression.
  auto with = [](proto::EncQuery q, auto&& set) {
    set(q);
    return q;
  };
  const std::string label22(22, 'p');  // first encoding 51 bytes
  // The encoded name takes 1 + 63 + 1 + 31 + 1 = 97 bytes. With 12 for the header, 4 for type and
  // class and 11 for an empty OPT record that makes 124, where the padding option's header alone
  // fills the block.
  const std::string name97 = std::string(63, 'p') + "." + std::string(31, 'q');  // 124 bytes
  struct Case {
    std::string name;
    proto::EncQuery q;
    unsigned flags;
    Bytes question;
    std::uint32_t opt_ttl;
    Bytes options;
  };
  const std::vector<Case> cases = {
      {"plain", Q("a.zz"), kRD, Question("a.zz.", 1), 0, {}},
      {"already qualified", Q("a.zz.", "AAAA"), kRD, Question("a.zz.", 28), 0, {}},
      {"do",
       with(Q("a.zz", "MX"), [](auto& q) { q.do_bit = true; }),
       kRD,
       Question("a.zz.", 15),
       0x8000,
       {}},
      {"cd",
       with(Q("a.zz", "HTTPS"), [](auto& q) { q.cd = true; }),
       kRD | kCD,
       Question("a.zz.", 65),
       0,
       {}},
      {"nsid", with(Q("a.zz", "SVCB"), [](auto& q) { q.nsid = true; }), kRD, Question("a.zz.", 64),
       0, Option(3, {})},
      {"ptr v4", Q("192.0.2.1", "PTR"), kRD, Question("1.2.0.192.in-addr.arpa.", 12), 0, {}},
      {"ptr v6",
       Q("2001:db8::1", "PTR"),
       kRD,
       Question("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.", 12),
       0,
       {}},
      {"ptr of a name", Q("host.zz", "PTR"), kRD, Question("host.zz.", 12), 0, {}},
      {"address not reversed for A", Q("192.0.2.1"), kRD, Question("192.0.2.1.", 1), 0, {}},
      {"padded from 51 bytes", with(Q(label22), [](auto& q) { q.padding = true; }), kRD,
       Question(label22 + ".", 1), 0, Option(12, Bytes(73))},
      {"padded from 124 bytes", with(Q(name97), [](auto& q) { q.padding = true; }), kRD,
       Question(name97 + ".", 1), 0, Option(12, {})},
      {"padding after nsid", with(Q(label22), [](auto& q) { q.nsid = q.padding = true; }), kRD,
       Question(label22 + ".", 1), 0,
       [] {
         // The empty NSID option adds 4 bytes to the 51, and the padding's own header 4 more: 59,
         // so 69 zeros reach 128.
         Bytes o = Option(3, {});
         Append(o, Option(12, Bytes(69)));
         return o;
       }()},
      {"every flag", with(Q("a.zz", "TXT"), [](auto& q) { q.do_bit = q.cd = q.nsid = true; }),
       kRD | kCD, Question("a.zz.", 16), 0x8000, Option(3, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ID other than Msg's default, with two different bytes, shows that the argument is used
    // and written in the right order.
    Result<Query> got = NewQuery(c.q, 0xbeef);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    Bytes want = Wire(Msg{.id = 0xbeef,
                          .flags = c.flags,
                          .questions = {c.question},
                          .opt = c.options,
                          .opt_ttl = c.opt_ttl});
    // The whole message is compared, so an extra option, another order of options or a stray flag
    // fails as well.
    EXPECT_EQ(got->wire, want);
    if (c.q.padding) {
      EXPECT_EQ(got->wire.size() % 128, 0u) << got->wire.size();
    }
    // The packet is checked apart from the wire form because Answer takes the expected ID from it.
    EXPECT_EQ(ldns_pkt_id(got->msg.get()), 0xbeef);
  }
}

TEST(NewQuery, PaddingAlwaysReachesABlockOf128) {
  // Covers every legal label length. Before padding these queries take 32 + len bytes, 33 to 95,
  // and with the option's header 37 to 99. One block is therefore enough for all of them.
  for (std::size_t len = 1; len <= 63; ++len) {
    proto::EncQuery q = Q(std::string(len, 'x') + ".zz", "AAAA");
    q.padding = true;
    Result<Query> got = NewQuery(q, 0);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->wire.size() % 128, 0u) << len;
    EXPECT_LE(got->wire.size(), 128u) << len;
  }
}

TEST(NewQuery, Refusals) {
  struct Case {
    proto::EncQuery q;
    proto::ErrorCode code;
    std::string msg;  // empty: not looked at
  };
  // Type names are matched exactly: lower case and the generic TYPE1 form are both refused. The
  // 64-byte label has a valid type and fails later, in building the message, hence the other code.
  const std::vector<Case> cases = {
      {Q("a.zz", "FOO"), proto::kCodeInvalidParams, "record type \"FOO\""},
      {Q("a.zz", "aaaa"), proto::kCodeInvalidParams, "record type \"aaaa\""},
      {Q("a.zz", "TYPE1"), proto::kCodeInvalidParams, "record type \"TYPE1\""},
      {Q("a.zz", ""), proto::kCodeInvalidParams, "record type \"\""},
      {Q(std::string(64, 'x') + ".zz"), proto::kCodeInternal, ""},  // a label too long to encode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q.type + " " + c.q.name);
    Result<Query> got = NewQuery(c.q, 1);
    ASSERT_FALSE(got.has_value());
    const core::FailureRecord& f = FailureOf(got.error());
    EXPECT_EQ(f.code, c.code);
    // A query that cannot be made must not carry the reason kept for bad answers.
    EXPECT_TRUE(f.reason.value.empty()) << f.reason.value;
    if (!c.msg.empty()) {
      EXPECT_EQ(got.error().Message(), c.msg);
    }
  }
}

TEST(QName, ReverseNamesOnlyForPTRAddresses) {
  // With value_or a failure shows up as a mismatch and does not end the test. An address is
  // reversed for PTR alone; with type A the same text is an ordinary name.
  EXPECT_EQ(QName(Q("192.0.2.1", "PTR")).value_or(""), "1.2.0.192.in-addr.arpa.");
  EXPECT_EQ(QName(Q("192.0.2.1", "A")).value_or(""), "192.0.2.1.");
  EXPECT_EQ(QName(Q("ptr.zz.", "PTR")).value_or(""), "ptr.zz.");
  EXPECT_EQ(QName(Q("zz", "NS")).value_or(""), "zz.");
}

// ---- the answer in wire form ----

proto::EncDNSAnswer MustAnswer(const Bytes& wire, bool test_id = true, Keep keep = Keep::kAll) {
  // Builds a new query for each call, so no state passes between cases. A refusal is reported, and
  // the empty answer returned lets the caller's other checks run.
  Query q = AQuery();
  Result<proto::EncDNSAnswer> got = Answer(wire, q, test_id, keep);
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got.value_or(proto::EncDNSAnswer{});
}

Bytes A(std::string_view name, std::uint32_t ttl, std::uint8_t last) {
  // Type 1 with four address bytes; last tells one record of a test from another.
  return RR(name, 1, ttl, {192, 0, 2, last});
}

TEST(Answer, Accepted) {
  struct Case {
    std::string name;
    Msg m;
    bool test_id;
    std::string rcode;
    std::vector<std::string> flags;
    std::vector<proto::DNSRecord> answers;
  };
  // In the extended code case the top byte of opt_ttl is 1 and the header's RCODE 0, so the code
  // is 1 * 16 + 0 = 16, BADSIG. Being an error, it may come without a question, as SERVFAIL does.
  // Type 65280 has no name: its text is empty in the wire form, and its data is shown in the
  // generic form of length and hex digits.
  const std::vector<Case> cases = {
      {"two records",
       Msg{.answers = {A("a.zz.", 60, 1), A("a.zz.", 61, 2)}},
       true,
       "NOERROR",
       {"rd", "ra"},
       {{"a.zz.", "A", 60, "192.0.2.1"}, {"a.zz.", "A", 61, "192.0.2.2"}}},
      {"no flags but QR", Msg{.flags = kQR}, true, "NOERROR", {}, {}},
      {"every flag",
       Msg{.flags = kQR | kAA | kTC | kRD | kRA | kAD | kCD},
       true,
       "NOERROR",
       {"aa", "tc", "rd", "ra", "ad", "cd"},
       {}},
      {"name in other letter case",
       Msg{.questions = {Question("A.Zz.", 1)}},
       true,
       "NOERROR",
       {"rd", "ra"},
       {}},
      {"servfail without question",
       Msg{.flags = kQR | 2, .questions = {}},
       true,
       "SERVFAIL",
       {},
       {}},
      {"extended code without question",
       Msg{.flags = kQR, .questions = {}, .opt_ttl = 1u << 24},
       true,
       "BADSIG",
       {},
       {}},
      {"other ID not tested", Msg{.id = 0x4321}, false, "NOERROR", {"rd", "ra"}, {}},
      {"no OPT record", Msg{.flags = kQR | 3, .opt = std::nullopt}, true, "NXDOMAIN", {}, {}},
      {"unknown type",
       Msg{.answers = {RR("a.zz.", 65280, 5, {1, 2})}},
       true,
       "NOERROR",
       {"rd", "ra"},
       {{"a.zz.", "", 5, "\\# 2 0102"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire = Wire(c.m);
    proto::EncDNSAnswer got = MustAnswer(wire, c.test_id);
    EXPECT_EQ(got.rcode, c.rcode);
    EXPECT_EQ(got.flags, c.flags);
    EXPECT_EQ(got.answers, c.answers);
    // The size is that of the whole message, with header and OPT record.
    EXPECT_EQ(got.bytes, static_cast<long>(wire.size()));
    // An OPT record without options, the default, must leave no trace in the result.
    EXPECT_THAT(got.ede, IsEmpty());
    EXPECT_EQ(got.nsid, "");
    EXPECT_FALSE(got.padded);
    // A reused query's answer: the same rcode, nothing that its entry would not hold.
    proto::EncDNSAnswer rcode_only = MustAnswer(wire, c.test_id, Keep::kRcode);
    EXPECT_EQ(rcode_only.rcode, c.rcode);
    EXPECT_THAT(rcode_only.flags, IsEmpty());
    EXPECT_THAT(rcode_only.answers, IsEmpty());
  }
}

// Both forms of the answer, each refused with its message; the wire form also when only the
// rcode is kept, since a reused query's answer gets the same checks.
TEST(Answer, Refused) {
  // The message ends with the 11 bytes of the OPT record, so cutting 13 also takes two of the four
  // address bytes: the record claims more data than is left.
  Bytes cut = Wire(Msg{.answers = {A("a.zz.", 60, 1)}});
  cut.resize(cut.size() - 13);  // into the answer record
  Bytes overrun = Option(3, Of("ns1"));
  // Byte 3 is the low half of the length, so the option claims 9 bytes where 3 follow.
  overrun[3] = 9;  // the option claims more than the record holds
  // The bad entry comes after 300 good ones, beyond the 256 that are kept. It must fail the answer
  // still, which shows that entries past the cap are read.
  std::string bad_late = R"({"Status":0,"Answer":[)";
  for (int i = 0; i < 300; ++i) bad_late += R"({"type":1},)";
  bad_late += R"({"type":-1}]})";
  struct Case {
    std::string name;
    std::variant<Bytes, std::string> answer;  // the wire form, or the JSON form
    std::string msg;                          // the message, or its start when it ends in "..."
  };
  // A missing question is refused here because the code is NOERROR, while the NXDOMAIN case shows
  // that a question which is present is compared even in an error answer. In the ID case 17185 is
  // 0x4321 and 4660 is 0x1234.
  const std::vector<Case> cases = {
      {"empty", Bytes{}, "unpack answer: ..."},
      {"short header", Bytes{0x12, 0x34, 0x81}, "unpack answer: ..."},
      {"cut record", cut, "unpack answer: ..."},
      {"option past its record", Wire(Msg{.opt = overrun}), "unpack answer: ..."},
      {"option header cut", Wire(Msg{.opt = Bytes{0, 3, 0}}), "unpack answer: ..."},
      {"EDE without INFO-CODE", Wire(Msg{.opt = Option(15, {7})}), "unpack answer: ..."},
      {"QR clear", Wire(Msg{.flags = kRD}), "answer is not a response (QR not set)"},
      {"other ID", Wire(Msg{.id = 0x4321}), "answer ID 17185, query ID 4660"},
      {"no question", Wire(Msg{.questions = {}}), "answer is for another question"},
      {"two questions", Wire(Msg{.questions = {Question("a.zz.", 1), Question("a.zz.", 1)}}),
       "answer is for another question"},
      {"other name", Wire(Msg{.questions = {Question("b.zz.", 1)}}),
       "answer is for another question"},
      {"longer name", Wire(Msg{.questions = {Question("a.zz.zz.", 1)}}),
       "answer is for another question"},
      {"other type", Wire(Msg{.questions = {Question("a.zz.", 28)}}),
       "answer is for another question"},
      {"other class", Wire(Msg{.questions = {Question("a.zz.", 1, 3)}}),
       "answer is for another question"},
      {"nxdomain for another name",
       Wire(Msg{.flags = kQR | 3, .questions = {Question("b.zz.", 1)}}),
       "answer is for another question"},
      {"json: no Status", R"({"Answer":[{"name":"a.zz.","type":1,"TTL":60,"data":"1.2.3.4"}]})",
       "JSON answer without Status"},
      {"json: null Status", R"({"Status":null})", "JSON answer without Status"},
      {"json: empty object", "{}", "JSON answer without Status"},
      {"json: not JSON", "<html></html>", "decode JSON answer: json: ..."},
      {"json: empty", "", "decode JSON answer: json: ..."},
      {"json: data after the value", R"({"Status":0} {})", "decode JSON answer: json: ..."},
      {"json: not an object", "[0]", "decode JSON answer: json: ..."},
      {"json: Status as text", R"({"Status":"0"})", "decode JSON answer: json: ..."},
      {"json: Status a fraction", R"({"Status":0.5})", "decode JSON answer: json: ..."},
      {"json: flag as number", R"({"Status":0,"TC":1})", "decode JSON answer: json: ..."},
      {"json: Answer an object", R"({"Status":0,"Answer":{}})", "decode JSON answer: json: ..."},
      {"json: type too large", R"({"Status":0,"Answer":[{"type":65536}]})",
       "decode JSON answer: json: ..."},
      {"json: negative type", R"({"Status":0,"Answer":[{"type":-1}]})",
       "decode JSON answer: json: ..."},
      {"json: TTL too large", R"({"Status":0,"Answer":[{"TTL":4294967296}]})",
       "decode JSON answer: json: ..."},
      {"json: data a number", R"({"Status":0,"Answer":[{"data":5}]})",
       "decode JSON answer: json: ..."},
      {"json: bad entry past the cap", bad_late, "decode JSON answer: json: ..."},
      {"json: invalid UTF-8", std::string("{\"Status\":0,\"Answer\":[{\"name\":\"\xff\"}]}"),
       "decode JSON answer: json: ..."},
  };
  // One query serves all cases, as Answer only reads it.
  Query q = AQuery();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Result<proto::EncDNSAnswer>> got;
    if (const Bytes* wire = std::get_if<Bytes>(&c.answer)) {
      got.push_back(Answer(*wire, q, true));
      got.push_back(Answer(*wire, q, true, Keep::kRcode));
    } else {
      got.push_back(AnswerJSON(std::get<std::string>(c.answer)));
    }
    for (const Result<proto::EncDNSAnswer>& g : got) {
      ASSERT_FALSE(g.has_value());
      const core::FailureRecord& f = FailureOf(g.error());
      EXPECT_EQ(f.code, proto::kCodeDNSFailed);
      EXPECT_EQ(f.reason, kReasonDNSMalformed);
      // Just the start is compared where the rest comes from the decoder, so its wording may
      // change without breaking the test.
      if (c.msg.ends_with("...")) {
        EXPECT_TRUE(g.error().Message().starts_with(c.msg.substr(0, c.msg.size() - 3)))
            << g.error().Message();
      } else {
        EXPECT_EQ(g.error().Message(), c.msg);
      }
    }
  }
}

TEST(Answer, Options) {
  // Options stand in the record one after another with nothing between them.
  auto opts = [](std::vector<Bytes> list) {
    Bytes b;
    for (const Bytes& o : list) Append(b, o);
    return b;
  };
  std::vector<Bytes> ten_ede;
  std::vector<proto::EDE> first_eight;
  // The codes run from 0 to 9, and the expected list stops at 7: the cap keeps the first eight in
  // order.
  for (unsigned i = 0; i < 10; ++i) {
    ten_ede.push_back(EDEOption(i, fmt::format("e{}", i)));
    if (i < 8) first_eight.push_back({.code = i, .text = fmt::format("e{}", i)});
  }
  const std::string long_text(300, 'x');
  const std::string long_nsid(200, 'n');
  // As hex this would be 200 digits; 64 of the bytes, 128 digits, are to remain.
  Bytes binary_nsid(100, 0xab);
  struct Case {
    std::string name;
    Bytes options;
    std::vector<proto::EDE> ede;
    std::string nsid;
    bool padded;
  };
  // The length given with the text to be cleaned keeps the zero byte inside it and takes in the
  // literal's terminator too; both are dropped. Options 10 and 8 have no branch of their own and
  // must change nothing, yet must not fail the answer either.
  const std::vector<Case> cases = {
      {"none", {}, {}, "", false},
      {"ede", EDEOption(18, "prohibited"), {{18, "prohibited"}}, "", false},
      {"ede without text", EDEOption(65535, ""), {{65535, ""}}, "", false},
      {"ten ede keep the first eight", opts(ten_ede), first_eight, "", false},
      {"long ede text", EDEOption(0, long_text), {{0, std::string(256, 'x')}}, "", false},
      {"ede text cleaned",
       EDEOption(6, std::string("bo\0gus\t\xff\xe2\x80\xa8 sig", 16)),
       {{6, "bogus sig"}},
       "",
       false},
      {"nsid text", Option(3, {0x6e, 0x73, 0x31}), {}, "ns1", false},
      {"nsid with a zero byte", Option(3, {0x6e, 0x00, 0x31}), {}, "6e0031", false},
      {"nsid with DEL", Option(3, {0x41, 0x7f}), {}, "417f", false},
      {"nsid with space and tilde", Option(3, Of(" ~")), {}, " ~", false},
      {"empty nsid", Option(3, {}), {}, "", false},
      {"later nsid wins", opts({Option(3, Of("ns1")), Option(3, Of("ns2"))}), {}, "ns2", false},
      {"long nsid", Option(3, Of(long_nsid)), {}, std::string(128, 'n'), false},
      {"long binary nsid", Option(3, binary_nsid), {}, Repeat("ab", 64), false},
      {"padding", Option(12, Bytes(20)), {}, "", true},
      {"empty padding", Option(12, {}), {}, "", true},
      {"other options ignored",
       opts({Option(10, Bytes(8)), Option(8, {0, 1, 24, 0, 192, 0, 2})}),
       {},
       "",
       false},
      {"all kinds",
       opts({Option(12, Bytes(3)), EDEOption(3, "stale"), Option(3, Of("x"))}),
       {{3, "stale"}},
       "x",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::EncDNSAnswer got = MustAnswer(Wire(Msg{.opt = c.options}));
    EXPECT_EQ(got.ede, c.ede);
    EXPECT_EQ(got.nsid, c.nsid);
    EXPECT_EQ(got.padded, c.padded);
  }
}

// A memo that answers from its last answer must give Answer's own verdict at every step: a
// repeat but for the ID (tested or not), a change of rcode, another query, what to keep, and
// refusals, which are never remembered.
TEST(AnswerMemo, GivesAnswersVerdictAtEveryStep) {
  Query a = AQuery();
  // Has the same ID as the first query, so the memo cannot tell the two apart by ID; only the
  // question differs.
  Result<Query> b = NewQuery(Q("b.zz"), 0x1234);
  ASSERT_TRUE(b.has_value());
  const Bytes good = Wire(Msg{.answers = {A("a.zz.", 60, 1)}});
  // Differs from good in the first two bytes alone, the part the memo leaves out of its
  // comparison.
  const Bytes other_id = Wire(Msg{.id = 0x4321, .answers = {A("a.zz.", 60, 1)}});
  // As long as good but with another RCODE, so a comparison by size alone would give the old
  // answer.
  const Bytes servfail = Wire(Msg{.flags = kQR | kRD | kRA | 2, .answers = {A("a.zz.", 60, 1)}});
  const Bytes not_response = Wire(Msg{.flags = kRD, .answers = {A("a.zz.", 60, 1)}});
  struct Step {
    std::string name;
    const Bytes* wire;
    const Query* query;
    bool test_id;
    Keep keep;
  };
  // The order matters, since each step meets what the earlier ones left behind. The repeat is
  // answered from memory; the tested foreign ID has to be refused although the rest matches, and
  // the untested one accepted. The step that keeps all must not get the bare rcode stored before
  // it. After the three refusals that start with the other query, the last good answer is still
  // the remembered one.
  const std::vector<Step> steps = {
      {"first", &good, &a, true, Keep::kRcode},
      {"repeat", &good, &a, true, Keep::kRcode},
      {"other ID tested", &other_id, &a, true, Keep::kRcode},
      {"other ID untested", &other_id, &a, false, Keep::kRcode},
      {"repeat after the other ID", &good, &a, true, Keep::kRcode},
      {"rcode changes", &servfail, &a, true, Keep::kRcode},
      {"back", &good, &a, true, Keep::kRcode},
      {"all of it kept", &good, &a, true, Keep::kAll},
      {"rcode alone again", &good, &a, true, Keep::kRcode},
      {"another query", &good, &*b, true, Keep::kRcode},
      {"refused", &not_response, &a, true, Keep::kRcode},
      {"refused again", &not_response, &a, true, Keep::kRcode},
      {"after the refusals", &good, &a, true, Keep::kRcode},
  };
  AnswerMemo memo;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    // Answer keeps no state, which makes it the measure for the memo at every step.
    Result<proto::EncDNSAnswer> want = Answer(*st.wire, *st.query, st.test_id, st.keep);
    Result<proto::EncDNSAnswer> got = memo.Answer(*st.wire, *st.query, st.test_id, st.keep);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      // Equal messages show that a refusal through the memo comes from the same check.
      EXPECT_EQ(got.error().Message(), want.error().Message());
      continue;
    }
    EXPECT_EQ(got->rcode, want->rcode);
    EXPECT_EQ(got->flags, want->flags);
    // Tells the two ways of keeping apart: no records with the rcode alone, one with everything.
    EXPECT_EQ(got->answers.size(), want->answers.size());
    EXPECT_EQ(got->bytes, want->bytes);
  }
}

TEST(Answer, KeepsTheFirst256AnswerRecords) {
  Msg m;
  // The TTL numbers the records. The last address byte wraps after 255, which does not matter
  // here.
  for (unsigned i = 0; i < 300; ++i) m.answers.push_back(A("a.zz.", i, static_cast<uint8_t>(i)));
  proto::EncDNSAnswer got = MustAnswer(Wire(m));
  ASSERT_THAT(got.answers, SizeIs(256));
  EXPECT_EQ(got.answers.front().ttl, 0u);
  EXPECT_EQ(got.answers.back().ttl, 255u);

  // An OPT record in the answer section counts toward the cap and is not listed.
  Msg with_opt;
  // Takes the first of the 256 places, so 255 address records are left, with TTLs from 0 to 254.
  with_opt.answers.push_back(RR(".", 41, 0, {}));
  for (unsigned i = 0; i < 300; ++i) with_opt.answers.push_back(A("a.zz.", i, 1));
  got = MustAnswer(Wire(with_opt));
  ASSERT_THAT(got.answers, SizeIs(255));
  EXPECT_EQ(got.answers.front().ttl, 0u);
}

// ---- the JSON form ----

TEST(AnswerJSON, Accepted) {
  std::string many = R"({"Status":0,"Answer":[)";
  // The index decides the comma, so there is none before the first record. The result is used
  // below the table.
  for (int i = 0; i < 300; ++i) {
    many += fmt::format(R"({}{{"name":"a.zz.","type":1,"TTL":{},"data":"192.0.2.1"}})",
                        i == 0 ? "" : ",", i);
  }
  many += "]}";
  struct Case {
    std::string name;
    std::string body;
    std::string rcode;
    std::vector<std::string> flags;
    std::vector<proto::DNSRecord> answers;
  };
  const std::vector<Case> cases = {
      {"one record",
       R"({"Status":0,"Answer":[{"name":"a.zz.","type":1,"TTL":60,"data":"1.2.3.4"}]})",
       "NOERROR",
       {},
       {{"a.zz.", "A", 60, "1.2.3.4"}}},
      {"type without a name",
       R"({"Status":0,"Answer":[{"name":"a.zz.","type":999,"data":""}]})",
       "NOERROR",
       {},
       {{"a.zz.", "TYPE999", 0, ""}}},
      {"tab in data",
       "{\"Status\":0,\"Answer\":[{\"name\":\"a.zz.\",\"type\":16,\"TTL\":1,\"data\":\"a\\tb\"}]}",
       "NOERROR",
       {},
       {{"a.zz.", "TXT", 1, "a\\009b"}}},
      {"name escaped",
       R"({"Status":0,"Answer":[{"name":"a\u0000\u2028.zz.","type":1}]})",
       "NOERROR",
       {},
       {{"a\\000\\226\\128\\168.zz.", "A", 0, ""}}},
      {"backslash and unicode kept",
       R"({"Status":0,"Answer":[{"name":"x","data":"\\# é"}]})",
       "NOERROR",
       {},
       {{"x", "TYPE0", 0, "\\# é"}}},
      {"every flag",
       R"({"Status":3,"TC":true,"RD":true,"RA":true,"AD":true,"CD":true})",
       "NXDOMAIN",
       {"tc", "rd", "ra", "ad", "cd"},
       {}},
      {"some flags",
       R"({"Status":2,"RD":true,"CD":true,"TC":false})",
       "SERVFAIL",
       {"rd", "cd"},
       {}},
      {"any letter case, unknown members",
       R"({"status":4,"rd":true,"Question":[{}],"answer":[
        {"NAME":"a.zz.","Type":28,"ttl":7,"Data":"::1","extra":null}]})",
       "NOTIMP",
       {"rd"},
       {{"a.zz.", "AAAA", 7, "::1"}}},
      {"code without a name", R"({"Status":4000})", "RCODE4000", {}, {}},
      {"negative code", R"({"Status":-1})", "RCODE-1", {}, {}},
      {"null answer", R"({"Status":0,"Answer":null})", "NOERROR", {}, {}},
      {"null entry", R"({"Status":0,"Answer":[null]})", "NOERROR", {}, {{"", "TYPE0", 0, ""}}},
      {"largest numbers",
       R"({"Status":0,"Answer":[{"type":65535,"TTL":4294967295}]})",
       "NOERROR",
       {},
       {{"", "TYPE65535", 4294967295u, ""}}},
      {"white space around", " \n{\"Status\":0}\n", "NOERROR", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<proto::EncDNSAnswer> got = AnswerJSON(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->rcode, c.rcode);
    EXPECT_EQ(got->flags, c.flags);
    EXPECT_EQ(got->answers, c.answers);
    // The size of the body as received, white space included.
    EXPECT_EQ(got->bytes, static_cast<long>(c.body.size()));
    // This form has no place for EDNS options, so these fields stay empty.
    EXPECT_THAT(got->ede, IsEmpty());
    EXPECT_EQ(got->nsid, "");
    EXPECT_FALSE(got->padded);
  }

  Result<proto::EncDNSAnswer> capped = AnswerJSON(many);
  ASSERT_TRUE(capped.has_value()) << capped.error().Message();
  ASSERT_THAT(capped->answers, SizeIs(256));
  // A last TTL of 255 shows that the first 256 records were kept and not the last.
  EXPECT_EQ(capped->answers.back().ttl, 255u);
}

// ---- texts ----

TEST(Printable, KeepsWhatShowsWithinTheLimit) {
  struct Case {
    std::string name;
    std::string in;
    std::size_t limit;
    std::string want;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x7f"
  // followed directly by "e" would be read as one longer escape. The invalid sequences are a stray
  // byte, an overlong form, a surrogate and a character cut short. At the limit of 4, "ab" and a
  // three-byte character would make 5, so the text ends before that character.
  const std::vector<Case> cases = {
      {"ascii", "Blocked by policy!", 256, "Blocked by policy!"},
      {"letters marks numbers", "e\xcc\x81 \xd9\xa3 \xe4\xb8\xad", 256,
       "e\xcc\x81 \xd9\xa3 \xe4\xb8\xad"},
      {"punctuation symbols", "_-()\xc2\xab\xc2\xbb$+^\xc2\xa9\xf0\x9f\x98\x80", 256,
       "_-()\xc2\xab\xc2\xbb$+^\xc2\xa9\xf0\x9f\x98\x80"},
      {"nul", std::string("a\0b", 3), 256, "ab"},
      {"controls",
       "a\tb\nc\rd\x7f"
       "e\xc2\x85"
       "f",
       256, "abcdef"},
      {"separators and other spaces",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c\xc2\xa0"
       "d\xe3\x80\x80"
       "e",
       256, "abcde"},
      {"format characters",
       "a\xc2\xad"
       "b\xe2\x80\x8b"
       "c\xef\xbb\xbf"
       "d",
       256, "abcd"},
      {"private use and unassigned",
       "a\xee\x80\x80"
       "b\xcd\xb8"
       "c\xef\xbf\xbf"
       "d",
       256, "abcd"},
      {"invalid sequences",
       "a\xff"
       "b\xc0\xaf"
       "c\xed\xa0\x80"
       "d\xe2\x82",
       256, "abcd"},
      {"replacement character itself", "\xef\xbf\xbd", 256, "\xef\xbf\xbd"},
      {"cut at the limit", "abcdef", 4, "abcd"},
      {"stops before a character that would pass",
       "ab\xe2\x82\xac"
       "c",
       4, "ab"},
      {"dropped bytes do not count", std::string("\0\0\0abc", 6), 3, "abc"},
      {"limit zero", "abc", 0, ""},
      {"empty", "", 10, ""},
      {"300 bytes to 256", std::string(300, 'y'), 256, std::string(256, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit counts bytes of the result, so dropped input uses up none of it.
    EXPECT_EQ(Printable(c.in, c.limit), c.want);
  }
}

TEST(Escaped, WritesEveryByteThatDoesNotShow) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A character that does not show and a broken sequence look the same in the result: every byte
  // becomes three decimal digits. The cut-off sequence at the end shows that reading stays within
  // the text.
  const std::vector<Case> cases = {
      {"www.a.zz.", "www.a.zz."},
      {"a\tb", "a\\009b"},
      {std::string("\0", 1), "\\000"},
      {"\x7f", "\\127"},
      {"back\\slash", "back\\slash"},  // left as it is, so "\009" may also have been sent as such
      {"sp ace", "sp ace"},
      {"\xe2\x80\xa8", "\\226\\128\\168"},
      {"\xc2\xa0", "\\194\\160"},
      {"\xff\xfe", "\\255\\254"},
      {"\xed\xa0\x80", "\\237\\160\\128"},
      {"\xe2\x82", "\\226\\130"},
      {"bücher 😀", "bücher 😀"},
  };
  for (const Case& c : cases) {
    // Names the case by its expected text, which is printable even where the input is not.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Escaped(c.in), c.want);
  }
}

TEST(NSID, TextOrHexWithinTheCap) {
  // One byte outside the printable ASCII range turns the whole payload into hex, its letters
  // included: 'n' and a zero byte give "6e00". Text of 128 bytes is kept whole, and the 129th byte
  // is cut.
  EXPECT_EQ(NSID(Of("ns1")), "ns1");
  EXPECT_EQ(NSID({}), "");
  EXPECT_EQ(NSID(Bytes{0x6e, 0x00}), "6e00");
  EXPECT_EQ(NSID(Bytes{0x1f}), "1f");
  EXPECT_EQ(NSID(Bytes{0x80, 0xff}), "80ff");
  EXPECT_EQ(NSID(Of(std::string(128, 'n'))), std::string(128, 'n'));
  EXPECT_EQ(NSID(Of(std::string(129, 'n'))), std::string(128, 'n'));
  // 65 bytes would give 130 digits; the cut falls on whole bytes, 64 of them, and so no digit pair
  // is split.
  std::string hex = NSID(Bytes(65, 0x01));
  EXPECT_EQ(hex.size(), 128u);
  EXPECT_EQ(hex, Repeat("01", 64));
}

}  // namespace
}  // namespace velmar::encdnsprobe
