/*
 * Pins down how chain documents are parsed and written, and the exact forms of the signed texts,
 * keys and signatures. Small builders splice raw JSON fragments into documents, so a test can put
 * one malformed value in an otherwise good chain. Both tables of parse inputs also go through
 * ParseChain and detail::ParseChainTwoWalks, whose answers are turned into text by Answer and
 * compared. Other tests write a chain with MarshalChain and read it back, or take real keys and
 * signatures from the fixture where the text has to decode.
 */
#include "keys/chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/encoding.h"
#include "keys/chain_fixture.h"

namespace velmar::keys {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A link object with the given seq and old_until members (raw JSON, or left out when empty) and
// extra members.
std::string LinkJSON(std::string seq, std::string old_until = "5", std::string extra = "") {
  // The arguments go in unquoted, so "7" gives a JSON number and "\"7\"" a JSON string. seq and
  // old_until bring their own trailing comma, and sig_old comes after both, so leaving either out
  // still gives valid JSON. A non-empty extra must start with a comma, because it lands directly
  // after sig_new.
  std::string out = "{";
  if (!seq.empty()) out += "\"seq\":" + seq + ",";
  out += R"("from":"f","to":"t","next":"",)";
  if (!old_until.empty()) out += "\"old_until\":" + old_until + ",";
  out += R"("sig_old":"a","sig_new":"b")" + extra + "}";
  return out;
}

// links and revoked are raw JSON values and need not be arrays. extra joins the top-level object
// after revoked, so it must start with a comma when not empty.
std::string Doc(std::string links, std::string revoked = "[]", std::string extra = "") {
  return R"({"schema":1,"links":)" + links + R"(,"revoked":)" + revoked + extra + "}";
}

// The separator goes before each element but the first: Repeat("5", 3) gives "[5,5,5]", and n = 0
// gives "[]".
std::string Repeat(const std::string& element, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + element;
  return out + "]";
}

// A list of Repeat with element added last.
std::string Append(std::string list, const std::string& element) {
  // Inserting at size - 1 lands just before the closing "]", so "[5,5]" with 7 added becomes
  // "[5,5,7]". The list must already hold an element, since "[]" would turn into "[,7]", which is
  // not JSON.
  list.insert(list.size() - 1, "," + element);
  return list;
}

// Trailing spaces are allowed after the JSON value, so padding changes the byte count and nothing
// else. size must not be below the document's own length, or resize cuts the document short.
std::string Padded(std::string doc, std::size_t size) {
  doc.resize(size, ' ');
  return doc;
}

// Well formed, though its texts are neither real keys nor a signature: parsing looks at the shape
// only, so this entry is kept.
const std::string kRev = R"({"key":"k","by":"b","sig":"s"})";

// Members ,"m0":0 ... ,"m<n-1>":0 for a chain object with many names.
std::string ManyMembers(int n) {
  // The leading comma lets the result serve directly as the extra argument of Doc: ManyMembers(2)
  // gives ,"m0":0,"m1":0.
  std::string out;
  for (int i = 0; i < n; ++i) out += ",\"m" + std::to_string(i) + "\":0";
  return out;
}

// A parse's answer as one comparable text: the error, or the chain written out.
std::string Answer(const Result<Chain>& r) {
  // The differing prefixes keep an error from ever equalling a chain. MarshalChain writes schema
  // as 1 whatever the struct holds, so the schema field has to be checked apart from this text.
  if (!r) return "error: " + r.error().Message();
  return "chain: " + MarshalChain(*r).value();
}

// Each row fixes the outcome of one document. seqs and revocations are read only for rows that
// parse; the error value "json" is a marker for errors whose wording is not compared in full.
TEST(ParseChainTest, Documents) {
  struct Case {
    std::string name;
    std::string doc;
    std::string error;            // exact text; empty: the document parses
    std::vector<int64_t> seqs{};  // the links that survive, by seq
    std::size_t revocations = 0;
  };
  // Some rows fix the order of the checks. With 64 good links and a 65th that names "to" twice,
  // the duplicate is reported and not the count, so members are checked past the cap too.
  // Sixty-five entries of plain 5 still fail the cap, so entries count before unusable ones are
  // dropped. Of the eleven seq forms only 999999, 0 and 1 survive: 1000000 is one over the bound,
  // while 7.0, 7e0 and -0 are not canonical. A null revocation counts as an entry, but the number
  // 5 is dropped.
  const Case cases[] = {
      {"exactly the size cap", Padded(Doc("[]"), 65536), ""},
      {"one byte over the size cap", Padded(Doc("[]"), 65537),
       "keys: chain: 65537 bytes, at most 65536"},
      {"schema 2", R"({"schema":2,"links":[],"revoked":[]})", "keys: chain: schema 2, want 1"},
      {"schema as a string", R"({"schema":"1","links":[]})", "keys: chain: schema \"1\", want 1"},
      {"schema as a fraction", R"({"schema":1.0})", "keys: chain: schema 1.0, want 1"},
      {"schema missing", R"({"links":[]})", "keys: chain: schema null, want 1"},
      {"schema null", R"({"schema":null})", "keys: chain: schema null, want 1"},
      {"a document that is just null", "null", "keys: chain: schema null, want 1"},
      {"no lists", R"({"schema":1})", ""},
      {"null lists", R"({"schema":1,"links":null,"revoked":null})", ""},
      {"white space around", " \n" + Doc("[]") + "\r\n\t ", ""},
      {"letter case of a chain member", R"({"schema":1,"Links":[]})",
       "keys: chain: member \"Links\", not \"links\""},
      {"escaped letter case of a chain member", R"({"schema":1,"\u004cinks":[]})",
       "keys: chain: member \"Links\", not \"links\""},
      {"upper case in a revocation", Doc("[]", R"([{"key":"k","by":"b","SIG":"s"}])"),
       "keys: chain: member \"SIG\", not \"sig\""},
      {"Kelvin sign in a revocation", Doc("[]", R"([{"\u212Aey":"k"}])"),
       "keys: chain: member \"\u212Aey\", not \"key\""},
      {"long s in a link", Doc(R"([{"\u017Feq":2}])"),
       "keys: chain: member \"\u017Feq\", not \"seq\""},
      {"long s written raw in a link", Doc("[{\"\xc5\xbfig_old\":\"x\"}]"),
       "keys: chain: member \"\u017Fig_old\", not \"sig_old\""},
      {"letter case of a link member", Doc("[" + LinkJSON("2", "5", R"(,"Old_Until":1)") + "]"),
       "keys: chain: member \"Old_Until\", not \"old_until\""},
      {"case variants of unknown members pass", Doc("[]", "[]", R"(,"Comment":1,"COMMENT":2)"), ""},
      {"a known name in another kind of object passes",
       Doc("[" + LinkJSON("2", "5", R"(,"x":{"Seq":1,"Links":2})") + "]"),
       "",
       {2}},
      {"a revocation member in a link passes",
       Doc("[" + LinkJSON("2", "5", R"(,"KEY":1)") + "]"),
       "",
       {2}},
      {"comment everywhere is ignored",
       Doc("[" + LinkJSON("3", "5", R"(,"comment":"x")") + "]",
           R"([{"key":"k","by":"b","sig":"s","comment":[1]}])", R"(,"comment":{"a":1})"),
       "",
       {3},
       1},
      {"a duplicate inside an ignored member",
       Doc("[]", "[]", R"(,"comment":{"x":[{"a":1,"a":2}]})"),
       "keys: chain: member \"a\" twice in one object"},
      {"a duplicate chain member", R"({"schema":1,"links":[],"links":[]})",
       "keys: chain: member \"links\" twice in one object"},
      {"an escaped duplicate", R"({"schema":1,"links":[],"\u006cinks":[]})",
       "keys: chain: member \"links\" twice in one object"},
      {"a duplicate in a link", Doc("[" + LinkJSON("2", "5", R"(,"to":"u")") + "]"),
       "keys: chain: member \"to\" twice in one object"},
      {"a thousand distinct names", Doc("[]", "[]", ManyMembers(1000)), ""},
      {"a duplicate after a thousand names", Doc("[]", "[]", ManyMembers(1000) + R"(,"m500":1)"),
       "keys: chain: member \"m500\" twice in one object"},
      {"a duplicate of an early name after many", Doc("[]", "[]", ManyMembers(20) + R"(,"m0":1)"),
       "keys: chain: member \"m0\" twice in one object"},
      {"a duplicate of the ninth name", Doc("[]", "[]", ManyMembers(9) + R"(,"m5":1)"),
       "keys: chain: member \"m5\" twice in one object"},
      {"the same name in sibling objects", Doc("[]", "[]", R"(,"x":[{"a":1},{"a":2}])"), ""},
      {"a known name twice after many others", Doc("[]", "[]", ManyMembers(20) + R"(,"links":[])"),
       "keys: chain: member \"links\" twice in one object"},
      {"a case variant after many others", Doc("[]", "[]", ManyMembers(20) + R"(,"Schema":1)"),
       "keys: chain: member \"Schema\", not \"schema\""},
      {"a duplicate in a link past the cap",
       Doc(Append(Repeat(LinkJSON("2"), 64), LinkJSON("2", "5", R"(,"to":"u")"))),
       "keys: chain: member \"to\" twice in one object"},
      {"a case variant in a revocation past the cap",
       Doc("[]", Append(Repeat(kRev, 64), R"({"KEY":"k"})")),
       "keys: chain: member \"KEY\", not \"key\""},
      {"64 links", Doc(Repeat(LinkJSON("2"), 64)), "", std::vector<int64_t>(64, 2)},
      {"65 links", Doc(Repeat(LinkJSON("2"), 65)),
       "keys: chain: 65 links and 0 revocations, at most 64 and 64"},
      {"65 revocations", Doc("[]", Repeat(kRev, 65)),
       "keys: chain: 0 links and 65 revocations, at most 64 and 64"},
      {"65 unusable links still count", Doc(Repeat("5", 65)),
       "keys: chain: 65 links and 0 revocations, at most 64 and 64"},
      {"seq forms",
       Doc("[" + LinkJSON("\"7\"") + "," + LinkJSON("7.0") + "," + LinkJSON("-7") + "," +
           LinkJSON("1000000") + "," + LinkJSON("-0") + "," + LinkJSON("7e0") + "," + LinkJSON("") +
           "," + LinkJSON("null") + "," + LinkJSON("999999") + "," + LinkJSON("0") + "," +
           LinkJSON("1") + "]"),
       "",
       {999999, 0, 1}},
      {"old_until forms",
       Doc("[" + LinkJSON("2", "9999999999") + "," + LinkJSON("3", "10000000000") + "," +
           LinkJSON("4", "") + "," + LinkJSON("5", "0") + "," + LinkJSON("6", "\"5\"") + "," +
           LinkJSON("7", "99999999999999999999") + "]"),
       "",
       {2, 5}},
      {"entries of the wrong shape are dropped",
       Doc(R"([5,"x",[],{"seq":2,"old_until":1,"from":5},)" + LinkJSON("3") + "]",
           R"([5,{"key":1},{"key":"k"},null])"),
       "",
       {3},
       2},
      {"links as an object", R"({"schema":1,"links":{}})", "json"},
      {"revoked as a string", R"({"schema":1,"revoked":"x"})", "json"},
      {"trailing data", Doc("[]") + " x", "json"},
      {"two documents", Doc("[]") + Doc("[]"), "json"},
      {"an array", "[]", "json"},
      {"not JSON", "{", "json"},
      {"empty", "", "json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Chain> got = ParseChain(c.doc);
    // Done before the branches below that skip ahead, so rows expecting an error are compared as
    // well as those that parse.
    EXPECT_EQ(Answer(got), Answer(detail::ParseChainTwoWalks(c.doc)));
    // What follows this prefix describes the JSON fault itself, so only the prefix is held fixed.
    if (c.error == "json") {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), StartsWith("keys: chain: json: "));
      continue;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    // The chain is dereferenced below, which needs a successful result. A failed ASSERT leaves the
    // whole test, so later rows do not run; the trace above names the row that stopped it.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->schema, 1);
    std::vector<int64_t> seqs;
    for (const Link& l : got->links) seqs.push_back(l.seq);
    // Comparing the whole vector checks the order of the surviving links as well as which ones
    // survive.
    EXPECT_EQ(seqs, c.seqs);
    EXPECT_EQ(got->revoked.size(), c.revocations);
  }
}

// Documents where the one walk has to give up for the two walks' error, or must read what the
// lenient records would: the faults meet in one document, in either order.
TEST(ParseChainTest, OneWalkAnswersAsTheTwoWalks) {
  // There are no expected texts here: the two walks are the reference. The pair with "Links" and
  // "revoked":5 holds the same two faults in both orders. One walk meets them in text order, while
  // the two walks read the records before checking member names, so the answers agree only if the
  // single walk does not simply report the first fault it meets.
  const std::string docs[] = {
      R"({"schema":1,"links":{},"links":[]})",
      R"({"schema":1,"links":[],"links":{}})",
      R"({"schema":1,"LINKS":{}})",
      R"({"schema":1,"Links":[],"revoked":5})",
      R"({"schema":1,"revoked":5,"Links":[]})",
      R"({"schema":1,"links":[{"seq":"x","Seq":2}]})",
      R"({"schema":1,"links":[{"from":5,"a":{"b":1,"b":2}}]})",
      R"({"schema":1,"links":[[{"a":1,"a":2}]]})",
      R"({"schema":1,"links":[[{"Seq":1}]]})",
      R"({"schema":1,"revoked":[null,[],{"key":"k","x":{"Key":1,"key":2}}]})",
      R"({"schema":{"a":1,"a":1}})",
      R"({"schema":[{"Links":1}],"links":[]})",
      R"({"\u0073chema":1,"links":[],"\u0072evoked":null})",
      R"({"schema":1,"links":[{"seq":2,"old_until":1,"\u0066rom":"a\u0041"}]})",
      R"({"schema":1,"links":[{"seq":2,"old_until":1,"from":null,"to":"t"}]})",
      R"({"schema":1,"links":[{"seq":2,"old_until":1,"next":{}}],"revoked":[{"sig":[]}]})",
      R"({"schema":1,"x":{"\u212Aey":1},"revoked":[{"\u212Aey":1}]})",
      "[1,2]",
      R"("x")",
      "7",
      "{}",
      Doc("[]", "[]", ManyMembers(100) + R"(,"m99":1)"),
      Doc("[" + LinkJSON("2") + "]", "[]", ManyMembers(3000)),
  };
  for (const std::string& doc : docs) {
    EXPECT_EQ(Answer(ParseChain(doc)), Answer(detail::ParseChainTwoWalks(doc))) << doc;
  }
}

// Texts are kept exactly as they stand once JSON escapes are decoded: the escape in "from" becomes
// "A", giving "aA", and the space ending "to" stays. Trimming either would change the text that
// the signatures cover.
TEST(ParseChainTest, KeepsTextsAsWritten) {
  // "SEQUENCE" is no letter-case variant of a known member, so it is ignored like any unknown
  // name. The null in revoked is kept as a Revocation with three empty texts.
  const std::string doc = R"({"schema":1,"links":[{"seq":12,"from":"a\u0041","to":"t ","next":"n",
      "old_until":9,"sig_old":"so","sig_new":"sn","SEQUENCE":1}],
      "revoked":[{"key":"k","by":"b","sig":"s"},null]})";
  Result<Chain> got = ParseChain(doc);
  ASSERT_TRUE(got) << got.error().Message();
  const Chain want{.schema = 1,
                   .links = {Link{.seq = 12,
                                  .from = "aA",
                                  .to = "t ",
                                  .next = "n",
                                  .old_until = 9,
                                  .sig_old = "so",
                                  .sig_new = "sn"}},
                   .revoked = {{"k", "b", "s"}, {}}};
  EXPECT_EQ(*got, want);
}

TEST(ParseChainTest, TheMemberCheckStopsTheWholeDocument) {
  // A good link beside a bad member: nothing of the document is kept.
  fixture::Signer a = fixture::NewSigner(), b = fixture::NewSigner();
  Chain c{.schema = 1, .links = {fixture::MakeLink(a, b, 2)}, .revoked = {}};
  std::string doc = MarshalChain(c).value();
  // The unchanged document has to parse first; otherwise the refusal below could come from
  // something other than the added member.
  ASSERT_TRUE(ParseChain(doc));
  // The last "}" closes the top-level object, as only a newline follows it, so the new member
  // becomes a sibling of "revoked" and not part of a link.
  doc.insert(doc.rfind('}'), ",\"Revoked\":[]");
  Result<Chain> got = ParseChain(doc);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "keys: chain: member \"Revoked\", not \"revoked\"");
}

TEST(MarshalChainTest, EmptyChainBytes) {
  const std::string want = "{\n  \"schema\": 1,\n  \"links\": [],\n  \"revoked\": []\n}\n";
  EXPECT_EQ(MarshalChain(Chain{}).value(), want);
  // The struct's schema of 7 does not reach the document: the bytes are the same as for a default
  // chain.
  EXPECT_EQ(MarshalChain(Chain{.schema = 7, .links = {}, .revoked = {}}).value(), want);
  Result<Chain> back = ParseChain(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Chain{});
}

// The texts hold characters a JSON writer must or may escape: quotes, a backslash, a newline,
// U+2028, angle brackets, an ampersand and a two-byte UTF-8 letter. The first old_until and the
// second seq are the largest values parsing accepts, so a bound one lower would drop a link and
// break the final equality.
TEST(MarshalChainTest, RoundTrip) {
  const Chain c{.schema = 1,
                .links = {Link{.seq = 2,
                               .from = "<a>&",
                               .to = "b\"\\\n\u2028",
                               .next = "",
                               .old_until = 9999999999,
                               .sig_old = "\xc3\xa9",
                               .sig_new = ""},
                          Link{.seq = 999999,
                               .from = "x",
                               .to = "y",
                               .next = std::string(64, 'f'),
                               .old_until = 0,
                               .sig_old = "s",
                               .sig_new = "t"}},
                .revoked = {{"<k>", "&b", "s"}}};
  Result<std::string> doc = MarshalChain(c);
  ASSERT_TRUE(doc);
  // This is a raw string, so the backslashes are literal: the document must hold the six-character
  // escapes and not the characters "<", ">" and "&".
  EXPECT_THAT(*doc, HasSubstr(R"("from": "\u003ca\u003e\u0026")"));
  EXPECT_THAT(*doc, HasSubstr(R"("next": "",)")) << "next is written when empty";
  EXPECT_THAT(*doc, HasSubstr(R"("seq": 999999,)"));
  Result<Chain> back = ParseChain(*doc);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);
}

TEST(SignedTextsTest, LinkAndRevocation) {
  Link l{.seq = 7,
         .from = "F=",
         .to = "T=",
         .next = "",
         .old_until = 1700000000,
         .sig_old = "ignored",
         .sig_new = "ignored"};
  // The empty next still takes up a line, hence the two newlines in a row, which keeps old_until
  // on the sixth line. The signatures leave no trace in the text, as they are made over it.
  EXPECT_EQ(LinkMessage(l), "vlm-key-link-v1\n7\nF=\nT=\n\n1700000000");
  l.next = "ab";
  l.seq = 0;
  l.old_until = 0;
  // Zero is written as "0" and not as an empty line, for both numbers.
  EXPECT_EQ(LinkMessage(l), "vlm-key-link-v1\n0\nF=\nT=\nab\n0");
  // The key text goes in untouched, with its trailing space and newline, so two spellings of a key
  // give different signed texts.
  EXPECT_EQ(RevokeMessage("K \n"), "vlm-key-revoke-v1\nK \n");
}

TEST(TextFormsTest, KeysSignaturesAndFingerprints) {
  const crypto::PublicKey zero{};
  EXPECT_EQ(EncodeKey(zero), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_EQ(Fingerprint(zero), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");

  fixture::Signer s = fixture::NewSigner();
  // 32 bytes are 256 bits; 43 characters carry 258, which leaves two unused bits, and one "="
  // fills the last group of four.
  ASSERT_EQ(s.text.size(), 44u);
  EXPECT_EQ(DecodeKey(s.text), s.pub);
  // The last character before "=" carries two unused bits, zero in the canonical text: set one.
  std::string leftover = s.text;
  const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Index 42 is the character before "=". Its position in the alphabet is its six-bit value, whose
  // low two bits are zero here, so the XOR sets the lowest: "E" (4) becomes "F" (5). The 32 key
  // bytes stay the same, so only the demand for a canonical text can reject it.
  leftover[42] = kAlphabet[std::string_view(kAlphabet).find(s.text[42]) ^ 1];
  // The 33-byte and 31-byte texts are also 44 characters long, the first with no "=" and the
  // second with two, so checking the text length is not enough. Bytes of 0xfb encode to "-" and
  // "_" in the URL alphabet, which makes that row differ from standard base64 in its characters
  // and not just in its padding.
  const std::pair<const char*, std::string> not_keys[] = {
      {"a line break inside", s.text.substr(0, 20) + "\n" + s.text.substr(20)},
      {"a line feed after", s.text + "\n"},
      {"no padding", s.text.substr(0, 43)},
      {"33 bytes", crypto::Base64Encode(crypto::Bytes(33, 7))},
      {"31 bytes", crypto::Base64Encode(crypto::Bytes(31, 7))},
      {"leftover bits", leftover},
      {"URL alphabet", crypto::Base64RawURLEncode(crypto::Bytes(32, 0xfb)) + "="},
      {"empty", ""},
  };
  for (const auto& [name, text] : not_keys) EXPECT_FALSE(DecodeKey(text)) << name;

  const std::string sig = fixture::Sign(s, "m");
  // 64 bytes are 512 bits, which take 86 characters plus "==".
  ASSERT_EQ(sig.size(), 88u);
  EXPECT_TRUE(DecodeSig(sig));
  EXPECT_FALSE(DecodeSig(s.text)) << "a key is not a signature";
  EXPECT_FALSE(DecodeSig(sig.substr(0, 86))) << "no padding";
  // 65 bytes also encode to 88 characters, 87 and one "=", so the decoded size has to be checked
  // and not the length of the text.
  EXPECT_FALSE(DecodeSig(crypto::Base64Encode(crypto::Bytes(65, 1))));
}

TEST(CanonicalIntTest, OnlyPlainDecimalsWithinTheBound) {
  struct Case {
    std::string raw;
    int64_t max;
    std::optional<int64_t> want;
  };
  // The bound is inclusive: with max 10, "10" passes and "11" does not. The row one above
  // INT64_MAX must give none instead of wrapping to a negative number. The input is raw JSON text,
  // so a JSON string arrives with its quotes and fails on them.
  const Case cases[] = {
      {"0", 10, 0},
      {"10", 10, 10},
      {"11", 10, std::nullopt},
      {"999999", kMaxSeq, 999999},
      {"1000000", kMaxSeq, std::nullopt},
      {"9999999999", kMaxOldUntil, 9999999999},
      {"10000000000", kMaxOldUntil, std::nullopt},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", INT64_MAX, std::nullopt},
      {"", 10, std::nullopt},
      {"00", 10, std::nullopt},
      {"07", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {"1.0", 10, std::nullopt},
      {"1e0", 10, std::nullopt},
      {"\"1\"", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"null", 10, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::CanonicalInt(c.raw, c.max), c.want) << c.raw;
}

}  // namespace
}  // namespace velmar::keys
