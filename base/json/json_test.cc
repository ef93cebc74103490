/*
 * Checks the velmar::json encoder, decoder and validator through GoogleTest cases that fix the
 * exact output, the error text and what a failed read leaves behind. Records describe themselves
 * with a JSONFields overload returning a tuple of Field entries, while types with special needs
 * specialise Codec<T>; both kinds go through the same Encode and Decode calls. The last tests
 * compare Valid with simdjson's own parser over fixed and randomly edited documents. Two kinds of
 * state outlive a call: the per-thread read scratch, and simdjson's process-wide active kernel,
 * which one test swaps and puts back.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "base/json/reference.h"

namespace velmar::json {
namespace {

// ---- records used by the tests ----

struct Inner {
  int32_t x = 0;
  std::string s;
  bool operator==(const Inner&) const = default;
};
// The parameter is unnamed because only its type matters: it picks the overload for the record. An
// empty s disappears on writing, so a default Inner becomes {"x":0}.
inline auto JSONFields(const Inner*) {
  return std::tuple{Field("x", &Inner::x), Field("s", &Inner::s, kOmitEmpty)};
}

// Holds one member of each kind the tests need: scalars, a nested record, an optional, a list, a
// map and a raw value. The defaulted comparison lets a test check a whole decoded record at once,
// so a new member is compared without further work.
struct Outer {
  std::string name;
  uint64_t seq = 0;
  Inner inner;
  std::optional<Inner> opt;
  std::vector<Inner> list;
  std::map<std::string, int64_t> counts;
  Raw d;
  double ratio = 0;
  std::optional<bool> flag;
  bool operator==(const Outer&) const = default;
};
// Output follows the order of this table, so moving an entry changes the text that the write tests
// expect. Only seq and d are left out when empty; the others appear even at their defaults.
inline auto JSONFields(const Outer*) {
  return std::tuple{Field("name", &Outer::name),       Field("seq", &Outer::seq, kOmitEmpty),
                    Field("inner", &Outer::inner),     Field("opt", &Outer::opt),
                    Field("list", &Outer::list),       Field("counts", &Outer::counts),
                    Field("d", &Outer::d, kOmitEmpty), Field("ratio", &Outer::ratio),
                    Field("flag", &Outer::flag)};
}

template <class T>
struct Box {
  T v{};
};
template <class T>
auto JSONFields(const Box<T>*) {
  return std::tuple{Field("v", &Box<T>::v)};
}

// Differs from Box only in the kOmitEmpty flag, so a change in output between the two comes from
// the flag and not from the type.
template <class T>
struct OmitBox {
  T v{};
};
template <class T>
auto JSONFields(const OmitBox<T>*) {
  return std::tuple{Field("v", &OmitBox<T>::v, kOmitEmpty)};
}

// A failure is recorded without stopping the test, and the empty string returned then makes the
// caller's comparison fail too. The message is streamed only when the check fails, so error() is
// not called on a result that holds a value.
template <class T>
std::string EncodeOk(const T& v) {
  auto r = Encode(v);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("");
}

// Gives null when err carries no FieldError, which is how tests tell a mistyped field from a
// syntax error. Callers keep the Error alive while they use the pointer.
const FieldError* FieldErr(const Error& err) { return errors::As<FieldError>(err); }

// ---- writing ----

TEST(JSONWrite, StringEscapes) {
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;  // without the quotes
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"<a href=\"x\">&</a>", R"(\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e)"},
      {"line\u2028para\u2029", R"(line\u2028para\u2029)"},
      {"a\\b\"c", R"(a\\b\"c)"},
      {"\n\r\t\b\f", R"(\n\r\t\u0008\u000c)"},
      {std::string("\0\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\x7f/", "\x7f/"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xff", kFffd},
      {"\x80", kFffd},
      {"a\xC3", "a" + kFffd},                               // truncated at the end
      {"\xE2\x82z", kFffd + kFffd + "z"},                   // truncated 3-byte sequence
      {"\xF0\x9F\x98", kFffd + kFffd + kFffd},              // truncated 4-byte sequence
      {"\xC0\xAF", kFffd + kFffd},                          // overlong "/"
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},              // overlong 3-byte
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // encoded surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", kFffd + kFffd + kFffd + kFffd + kFffd},
      {"\xE2\x80\xA8x\xE2\x80\xA7", "\\u2028x\xE2\x80\xA7"},  // U+2027 is not escaped
  };
  for (const auto& c : cases) {
    Writer w;
    w.String(c.in);
    EXPECT_EQ(w.Take(), "\"" + c.want + "\"") << c.in;
  }
}

// The escaper takes plain runs several bytes at a time; a special byte anywhere in a run must
// still be seen.
TEST(JSONWrite, EscapesAtEveryPositionOfLongRuns) {
  const std::pair<std::string, std::string> specials[] = {
      {"<", "\\u003c"},         {">", "\\u003e"},         {"&", "\\u0026"},
      {"\"", "\\\""},           {"\\", "\\\\"},           {"\x01", "\\u0001"},
      {"\xff", "\xEF\xBF\xBD"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x80\xA9", "\\u2029"}};
  for (const auto& [raw, escaped] : specials) {
    // The filler is 19 bytes in total however it is split, so the special text starts at each
    // offset from 0 to 19. At 7 and 8, or 15 and 16, it falls on either side of an 8-byte or
    // 16-byte step.
    for (size_t at = 0; at < 20; ++at) {
      std::string before(at, 'a'), after(19 - at, 'b');
      Writer w;
      w.String(before + raw + after);
      EXPECT_EQ(w.Take(), "\"" + before + escaped + after + "\"") << escaped << " at " << at;
    }
  }
}

TEST(JSONWrite, KeysAreEscapedToo) {
  std::map<std::string, int> m{{"<k>", 1}};
  EXPECT_EQ(EncodeOk(m), R"({"\u003ck\u003e":1})");
}

TEST(JSONWrite, Doubles) {
  struct Case {
    double v;
    const char* want;
  };
  // The expected texts are short forms that still read back to the same double, as with 1.0 / 3.
  // Whole numbers carry no ".0", and a small exponent keeps two digits, as in 1e-07.
  const Case cases[] = {
      {0.1, "0.1"},       {-0.0, "-0"},
      {1.0, "1"},         {123456789.0, "123456789"},
      {1e21, "1e+21"},    {1e-7, "1e-07"},
      {5e-324, "5e-324"}, {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-2.5, "-2.5"},     {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : cases) {
    std::string got = EncodeOk(c.v);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(Valid(got)) << got;
    // Starts at 7, which no case uses, so a Decode that reported success without storing anything
    // would be caught below. The bits are compared because -0.0 == 0.0 holds and would hide a lost
    // sign.
    double back = 7;
    ASSERT_FALSE(Decode(got, back)) << got;
    EXPECT_EQ(std::memcmp(&back, &c.v, sizeof back), 0) << got;  // bit for bit, -0 included
  }
}

TEST(JSONWrite, NonFiniteDoublesFail) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}};
  // JSON has no spelling for these values, so the whole encoding fails instead of writing a
  // substitute. The value is tried as a record field and as a list element, since the error must
  // come out through both.
  for (const auto& c : cases) {
    Outer o;
    o.ratio = c.v;
    auto r = Encode(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_FALSE(Encode(std::vector<double>{1, c.v}).has_value());
  }
}

TEST(JSONWrite, Integers) {
  EXPECT_EQ(EncodeOk(std::vector<int64_t>{std::numeric_limits<int64_t>::min(), -1, 0,
                                          std::numeric_limits<int64_t>::max()}),
            "[-9223372036854775808,-1,0,9223372036854775807]");
  EXPECT_EQ(EncodeOk(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // The 8-bit integers are character types in C++, so they need care to come out as numbers: -128
  // must be written as digits and not as one raw byte.
  EXPECT_EQ(EncodeOk(Box<int8_t>{-128}), R"({"v":-128})");
  EXPECT_EQ(EncodeOk(Box<uint8_t>{255}), R"({"v":255})");
}

// Checks both sides of kOmitEmpty: the zero value must remove the key entirely, and the set value
// must bring it back with exactly set_json after the colon. Callers name T themselves, because
// arguments such as {} and std::nullopt do not let it be deduced.
template <class T>
void ExpectOmitted(const T& zero, const T& set, const std::string& set_json) {
  EXPECT_EQ(EncodeOk(OmitBox<T>{zero}), "{}") << set_json;
  EXPECT_EQ(EncodeOk(OmitBox<T>{set}), R"({"v":)" + set_json + "}");
}

TEST(JSONWrite, OmitEmptyPerType) {
  ExpectOmitted<bool>(false, true, "true");
  ExpectOmitted<int>(0, -3, "-3");
  ExpectOmitted<uint64_t>(0, 7, "7");
  ExpectOmitted<double>(0.0, 0.5, "0.5");
  // Negative zero counts as empty just as 0.0 does, so a field with this flag does not carry the
  // sign of a zero.
  ExpectOmitted<double>(-0.0, 0.5, "0.5");
  ExpectOmitted<std::string>("", "x", R"("x")");
  ExpectOmitted<Raw>(Raw{}, Raw{R"({"a":1})"}, R"({"a":1})");
  ExpectOmitted<std::vector<int>>({}, {0}, "[0]");
  ExpectOmitted<std::map<std::string, int>>({}, {{"k", 0}}, R"({"k":0})");
  // A present optional is written even when what it holds is zero.
  ExpectOmitted<std::optional<int>>(std::nullopt, 0, "0");
  ExpectOmitted<std::optional<bool>>(std::nullopt, false, "false");
  // A nested record is never empty.
  EXPECT_EQ(EncodeOk(OmitBox<Inner>{}), R"({"v":{"x":0}})");
}

// Several members come in pairs of the same type, one with kEmptyAsArray and one without, so their
// outputs differ by the flag alone.
struct Empties {
  std::vector<int> list;
  std::vector<int> list_arr;
  std::map<std::string, int> map;
  std::map<std::string, int> map_obj;
  std::optional<int> opt;
  std::optional<std::vector<int>> opt_list;
  Raw raw;
  std::vector<std::vector<int>> nested;
};
// On a map the flag gives {} and not [], despite its name. An absent optional stays null even with
// the flag.
inline auto JSONFields(const Empties*) {
  return std::tuple{
      Field("list", &Empties::list), Field("list_arr", &Empties::list_arr, kEmptyAsArray),
      Field("map", &Empties::map),   Field("map_obj", &Empties::map_obj, kEmptyAsArray),
      Field("opt", &Empties::opt),   Field("opt_list", &Empties::opt_list, kEmptyAsArray),
      Field("raw", &Empties::raw),   Field("nested", &Empties::nested, kEmptyAsArray)};
}

TEST(JSONWrite, EmptyListsAreNullUnlessAsked) {
  Empties e;
  EXPECT_EQ(EncodeOk(e),
            R"({"list":null,"list_arr":[],"map":null,"map_obj":{},"opt":null,"opt_list":null,)"
            R"("raw":null,"nested":[]})");
  // The flag reaches only the field itself and not values held inside it. An optional holding an
  // empty list is therefore still written as null, and {{}, {1}} becomes [null,[1]], where the
  // outer list alone is covered.
  e.opt_list.emplace();
  e.nested = {{}, {1}};
  EXPECT_EQ(EncodeOk(e),
            R"({"list":null,"list_arr":[],"map":null,"map_obj":{},"opt":null,"opt_list":null,)"
            R"("raw":null,"nested":[null,[1]]})");
}

TEST(JSONWrite, MapKeysInByteOrder) {
  // std::string compares its bytes as unsigned, so "\xC3\xA9" sorts after "~" and 0x7F. The order
  // comes from the raw key and not from the written one: 0xFF sorts last, although its replacement
  // U+FFFD begins with 0xEF.
  std::map<std::string, int> m{
      {"b", 1},    {"a", 2},  {"B", 3}, {"\xC3\xA9", 4}, {"~", 5},
      {"\x7f", 6}, {"aa", 7}, {"", 8},  {"\xFF", 9},     {"\xE2\x82\xAC", 10}};
  EXPECT_EQ(EncodeOk(m),
            "{\"\":8,\"B\":3,\"a\":2,\"aa\":7,\"b\":1,\"~\":5,\"\x7f\":6,\"\xC3\xA9\":4,"
            "\"\xE2\x82\xAC\":10,\"\xEF\xBF\xBD\":9}");
}

// Mixes plain values with ones that are easily confused with absent: opt holds an all-zero Inner
// and flag holds false, and both must stay distinct from an empty optional. Several tests compare
// against exact text made from this record, so changing a value here changes their expectations.
Outer SampleOuter() {
  Outer o;
  o.name = "n<1>";
  o.seq = 42;
  o.inner = {7, "in"};
  o.opt = Inner{0, ""};
  o.list = {{1, "a"}, {2, ""}};
  o.counts = {{"z", -1}, {"a", 1}};
  o.d = Raw{R"({"k": [1, 2.5, "x"]})"};
  o.ratio = 0.25;
  o.flag = false;
  return o;
}

// The spaces inside d survive because raw bytes are copied as they stand, while counts comes out
// sorted by key. In the default record, seq and d are missing and the other empty members appear
// as null, zero or empty text.
TEST(JSONWrite, NestedRecordsInTableOrder) {
  EXPECT_EQ(EncodeOk(SampleOuter()),
            R"({"name":"n\u003c1\u003e","seq":42,"inner":{"x":7,"s":"in"},"opt":{"x":0},)"
            R"("list":[{"x":1,"s":"a"},{"x":2}],"counts":{"a":1,"z":-1},)"
            R"("d":{"k": [1, 2.5, "x"]},"ratio":0.25,"flag":false})");
  EXPECT_EQ(EncodeOk(Outer{}),
            R"({"name":"","inner":{"x":0},"opt":null,"list":null,"counts":null,"ratio":0,)"
            R"("flag":null})");
}

TEST(JSONWrite, Indented) {
  Outer o = SampleOuter();
  o.list.clear();
  o.counts.clear();
  o.opt.reset();
  // Unlike Encode, EncodeIndented lays out raw content anew: the outer spaces go, "[ ]" becomes
  // [], and nested values get their own lines. The comma and space inside "x, y" must stay, so the
  // layout step has to tell string contents from structure.
  o.d = Raw{R"( {"k" : [1,{},[ ], {"a":"x, y"}], "e": {}} )"};
  auto r = EncodeIndented(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, R"({
  "name": "n\u003c1\u003e",
  "seq": 42,
  "inner": {
    "x": 7,
    "s": "in"
  },
  "opt": null,
  "list": null,
  "counts": null,
  "d": {
    "k": [
      1,
      {},
      [],
      {
        "a": "x, y"
      }
    ],
    "e": {}
  },
  "ratio": 0.25,
  "flag": false
}
)");
  Empties e;
  auto r2 = EncodeIndented(e);
  ASSERT_TRUE(r2.has_value());
  // Empty containers stay on one line even when indented, with no line break between the brackets.
  EXPECT_NE(r2->find("\"list_arr\": [],\n"), std::string::npos) << *r2;
  EXPECT_NE(r2->find("\"map_obj\": {},\n"), std::string::npos) << *r2;
  EXPECT_EQ(*EncodeIndented(std::vector<int>{}), "null\n");
}

TEST(JSONWrite, RawInsertedAsItStands) {
  Outer o;
  // Whitespace around the raw value is dropped, but whitespace within it is kept, so the odd
  // spacing in [1, 2 ,3] must come out unchanged.
  o.d = Raw{"  [1, 2 ,3]\n"};
  std::string got = EncodeOk(o);
  EXPECT_NE(got.find(R"("d":[1, 2 ,3],)"), std::string::npos) << got;

  // Raw text is checked on writing, so one bad value fails the whole record and cannot break the
  // surrounding document. A Raw of only spaces is refused, unlike a Raw with no bytes, which
  // counts as empty.
  for (const char* bad : {"{", "[1,]", "nul", "1 2", "\"\xff\"", "   "}) {
    o.d = Raw{bad};
    auto r = Encode(o);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("json: invalid raw value: "))
        << r.error().Message();
    // The SyntaxError stays reachable beneath the "invalid raw value" message, so a caller can
    // still tell what kind of failure it was.
    EXPECT_NE(errors::As<SyntaxError>(r.error()), nullptr);
  }
}

// ---- reading ----

struct Ack {
  std::string task_id;
  bool accepted = false;
  std::string code;
  int32_t n = 0;
};
inline auto JSONFields(const Ack*) {
  return std::tuple{Field("task_id", &Ack::task_id), Field("accepted", &Ack::accepted),
                    Field("code", &Ack::code, kOmitEmpty), Field("n", &Ack::n)};
}

TEST(JSONRead, KeysMatchWithoutLetterCase) {
  Ack a;
  ASSERT_FALSE(Decode(R"({"TASK_ID":"t1","Accepted":true,"cOdE":"c","N":3})", a));
  EXPECT_EQ(a.task_id, "t1");
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.code, "c");
  EXPECT_EQ(a.n, 3);

  // "_" and "-" count, and the whole key is compared.
  Ack b;
  // None of the four keys matches task_id, and lenient mode skips unknown keys, so the call
  // succeeds and leaves the field empty.
  ASSERT_FALSE(Decode(R"({"task-id":"x","taskid":"y","task_id_":"z","task_i":"w"})", b));
  EXPECT_EQ(b.task_id, "");

  // Escapes in keys are undone before matching.
  Ack c;
  ASSERT_FALSE(Decode(R"({"task\u005fid":"e","\u0041ccepted":true})", c));
  EXPECT_EQ(c.task_id, "e");
  EXPECT_TRUE(c.accepted);
}

struct TwoCases {
  int lower = 0;
  int upper = 0;
};
// The names differ only in letter case, so the order of the entries matters for a key that matches
// neither exactly.
inline auto JSONFields(const TwoCases*) {
  return std::tuple{Field("ab", &TwoCases::lower), Field("AB", &TwoCases::upper)};
}

TEST(JSONRead, ExactKeyMatchPreferred) {
  TwoCases t;
  // "AB" sets upper to 1 and "ab" sets lower to 2, both by exact match. "Ab" has no exact match
  // and falls to the first entry, so it overwrites the 2 in lower with 3.
  ASSERT_FALSE(Decode(R"({"AB":1,"ab":2,"Ab":3})", t));
  EXPECT_EQ(t.upper, 1);
  EXPECT_EQ(t.lower, 3);  // "Ab" matches the first field without regard to case
}

TEST(JSONRead, LaterDuplicateWins) {
  Ack a;
  // "N" matches the same field as "n", so keys that differ only in case count as duplicates too: n
  // goes 1, 2, 3.
  ASSERT_FALSE(Decode(R"({"n":1,"task_id":"a","N":2,"task_id":"b","n":3})", a));
  EXPECT_EQ(a.n, 3);
  EXPECT_EQ(a.task_id, "b");

  Outer o;
  // A repeated list replaces the earlier one instead of adding to it, so only {"x":3} remains.
  // Duplicate handling must not merge the raw values either.
  ASSERT_FALSE(Decode(R"({"list":[{"x":1},{"x":2}],"list":[{"x":3}],"d":[1],"d":{"a":2}})", o));
  EXPECT_EQ(o.list, (std::vector<Inner>{{3, ""}}));
  EXPECT_EQ(o.d.bytes, R"({"a":2})");
}

TEST(JSONRead, NullLeavesFieldsAsTheyAre) {
  Outer o = SampleOuter();
  // The copy is taken before decoding so that one comparison covers each member. Null does not
  // reset an optional or clear a list; a caller who wants a clean record must start from a fresh
  // one.
  const Outer before = o;
  ASSERT_FALSE(Decode(R"({"name":null,"seq":null,"inner":null,"opt":null,"list":null,)"
                      R"("counts":null,"d":null,"ratio":null,"flag":null})",
                      o));
  EXPECT_EQ(o, before);

  Outer z;
  // Within a list, null still takes up a place: the result has two elements, both at their
  // defaults. Dropping it would shift the index of the elements that follow.
  ASSERT_FALSE(Decode(R"({"inner":{"x":null,"s":null},"list":[null,{"x":null}]})", z));
  EXPECT_EQ(z.inner, Inner{});
  EXPECT_EQ(z.list, (std::vector<Inner>{{}, {}}));
  ASSERT_FALSE(Decode("null", z));
}

// A value of the wrong type does not end the reading: the decoder remembers the first such error,
// goes on with the remaining keys and returns that error at the end. A caller can therefore meet
// an error and a mostly filled record together.
TEST(JSONRead, MistypedFieldKeepsTheOthers) {
  struct Case {
    std::string json;
    std::string key;
    std::string problem;
  };
  const Case cases[] = {
      {R"({"task_id":"t","n":"5","accepted":true,"code":"c"})", "n",
       "cannot read string into int32"},
      {R"({"task_id":"t","n":1.5,"accepted":true,"code":"c"})", "n",
       "cannot read number 1.5 into int32"},
      {R"({"task_id":"t","n":3000000000,"accepted":true,"code":"c"})", "n",
       "number 3000000000 out of range for int32"},
      {R"({"task_id":"t","accepted":"yes","code":"c","n":1})", "accepted",
       "cannot read string into bool"},
      {R"({"task_id":5,"accepted":true,"code":"c","n":1})", "task_id",
       "cannot read number into string"},
      // The first error is returned.
      {R"({"task_id":"t","accepted":1,"code":"c","n":"x"})", "accepted",
       "cannot read number into bool"},
  };
  for (const auto& c : cases) {
    Ack a;
    Error err = Decode(c.json, a);
    ASSERT_TRUE(err) << c.json;
    const FieldError* fe = FieldErr(err);
    ASSERT_NE(fe, nullptr) << err.Message();
    EXPECT_EQ(fe->key, c.key);
    EXPECT_EQ(fe->problem, c.problem);
    EXPECT_EQ(err.Message(), "json: field \"" + c.key + "\": " + c.problem);
    // In each case code comes after the first bad value, so finding "c" here proves that reading
    // went on past the error. The two conditions below leave out the field that was itself
    // mistyped.
    EXPECT_EQ(a.code, "c") << c.json;
    if (c.key != "task_id") {
      EXPECT_EQ(a.task_id, "t") << c.json;
    }
    if (c.key != "accepted") {
      EXPECT_TRUE(a.accepted) << c.json;
    }
  }
}

TEST(JSONRead, NestedErrorsNameTheInnermostKey) {
  Outer o;
  // Four values are mistyped here, but only the first, inner.x, is reported. The key is the
  // innermost one, without a path such as inner.x.
  Error err = Decode(R"({"inner":{"x":"bad","s":"kept"},"list":[{"x":1},{"x":true},{"x":3}],)"
                     R"("name":"n","counts":{"a":1,"b":"two","c":3},"opt":[]})",
                     o);
  ASSERT_TRUE(err);
  ASSERT_NE(FieldErr(err), nullptr);
  EXPECT_EQ(FieldErr(err)->key, "x");
  EXPECT_EQ(err.Message(), R"(json: field "x": cannot read string into int32)");
  EXPECT_EQ(o.inner.s, "kept");
  EXPECT_EQ(o.name, "n");
  // The element whose x was mistyped keeps its place with x at 0, and the map keeps key "b" with a
  // 0. A failed read therefore still leaves entries behind, and a caller cannot tell them from
  // real zeros by looking at the containers.
  EXPECT_EQ(o.list, (std::vector<Inner>{{1, ""}, {0, ""}, {3, ""}}));
  EXPECT_EQ(o.counts, (std::map<std::string, int64_t>{{"a", 1}, {"b", 0}, {"c", 3}}));

  Outer p;
  // The bad element has no key of its own, so the error names the list around it. The wrong type
  // for counts comes second and is not reported.
  err = Decode(R"({"list":[1],"counts":[],"name":"n"})", p);
  ASSERT_NE(FieldErr(err), nullptr);
  EXPECT_EQ(err.Message(), R"(json: field "list": cannot read number into object)");
  EXPECT_EQ(p.name, "n");
  // The optional does not appear in the message: a present value is read as the type inside, so
  // the problem names object.
  err = Decode(R"({"opt":"x"})", p);
  EXPECT_EQ(err.Message(), R"(json: field "opt": cannot read string into object)");
}

// Syntax is settled for the whole input before any field is written, so a fault near the end must
// leave the record untouched. This is stricter than for mistyped fields, where the good fields are
// kept.
TEST(JSONRead, MalformedInputFillsNothing) {
  const std::string cases[] = {
      R"({"task_id":"t","n":1)",
      R"({"task_id":"t","n":1,})",
      R"({"task_id":"t","n":1} x)",
      R"({"task_id":"t","n":1}})",
      R"({"task_id":"t","n":01})",
      R"({"task_id":"t","n":-})",
      R"({"task_id":"t","n":1.})",
      R"({"task_id":"t","n":.5})",
      R"({"task_id":"t","n":1e})",
      R"({"task_id":"t","n":+1})",
      R"({"task_id":"t","n":0x10})",
      R"({"task_id":"t","n":NaN})",
      R"({"task_id":"t","n":tru})",
      R"({"task_id":"t","n":nulll})",
      R"({"task_id":"t","code":"\x"})",
      R"({"task_id":"t","code":"\u12"})",
      R"({"task_id":"t","code":"\u12G4"})",
      "{\"task_id\":\"t\",\"code\":\"a\x01\"}",
      "{\"task_id\":\"t\",\"code\":\"a\nb\"}",
      "{\"task_id\":\"t\",\"code\":\"\xff\"}",
      "{\"task_id\":\"t\",\"code\":\"\xC0\xAF\"}",
      "{\"task_id\":\"t\",\"code\":\"\xED\xA0\x80\"}",
      R"({"task_id":"t","code":"abc)",
      R"({"task_id":"t" "n":1})",
      R"({"task_id":"t","n" 1})",
      R"({"task_id":"t",1:2})",
      R"({"task_id":"t",'n':2})",
      R"({"task_id":"t","n":[1,]})",
      R"({"task_id":"t","n":[1 2]})",
      R"({"task_id":"t","n":{"a"}})",
      R"({"task_id":"t","n":[}})",
      "{\"task_id\":\"t\",\"n\":\x01}",
      std::string("{\"task_id\":\"t\"}\0", 16),
      "{\"task_id\":\"t\",\"n\":1}\xC3\xA9",
      "",
      "   ",
      "]",
      "{\"task_id\":\"t\" \\ }",
  };
  for (const auto& c : cases) {
    Ack a;
    // The 99 shows whether n was touched. Many cases hold a good task_id ahead of the fault, so a
    // decoder that stored values while still checking would leave "t" behind and fail the checks
    // below.
    a.n = 99;
    Error err = Decode(c, a);
    ASSERT_TRUE(err) << c;
    EXPECT_TRUE(err.Message().starts_with("json: ")) << err.Message();
    EXPECT_NE(errors::As<SyntaxError>(err), nullptr) << err.Message();
    EXPECT_EQ(FieldErr(err), nullptr) << err.Message();
    EXPECT_EQ(a.task_id, "") << c;
    EXPECT_EQ(a.n, 99) << c;
    EXPECT_FALSE(Valid(c)) << c;
    EXPECT_TRUE(Decode(c, a, Mode::kStrict)) << c;
  }
}

TEST(JSONRead, SyntaxErrorsSayWhere) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Offsets count bytes from zero. A bad number or an unterminated string is reported where it
  // starts, while a bad escape or control character is reported at its own byte: in ["a\q"] the
  // backslash is byte 3. Missing input is reported at the length of the text, as with [1,2 at 4.
  const Case cases[] = {
      {R"({"a":1,})", "json: invalid character '}' where a key was expected at offset 7"},
      {R"({"a":1} x)", "json: invalid character 'x' after the top-level value at offset 8"},
      {R"([1,2)", "json: unexpected end of input at offset 4"},
      {R"({"a":01})", "json: invalid number at offset 5"},
      {R"(["a\q"])", "json: invalid escape in string at offset 3"},
      {"[\"\xff\"]", "json: invalid UTF-8 at offset 2"},
      {"[\"ab\x02\"]", "json: control character in string at offset 4"},
      {R"([1, "abc)", "json: unterminated string at offset 4"},
      {"", "json: unexpected end of input at offset 0"},
  };
  for (const auto& c : cases) {
    Error err = Validate(c.json);
    EXPECT_EQ(err.Message(), c.want) << c.json;
  }
}

// Whitespace may follow the top-level value, but nothing else may, and strictness makes no
// difference to this. The last two checks show that the first number in "1 2" is not stored
// either.
TEST(JSONRead, TrailingDataFailsInEveryMode) {
  for (Mode mode : {Mode::kLenient, Mode::kStrict}) {
    for (const char* bad : {"{} x", "{}{}", "{} 1", "{},", R"({}"")"}) {
      Ack a;
      EXPECT_TRUE(Decode(bad, a, mode)) << bad;
    }
    for (const char* ok : {"{}  ", " \t\r\n{}\n", "{}"}) {
      Ack a;
      EXPECT_FALSE(Decode(ok, a, mode)) << ok;
    }
  }
  int n = 0;
  EXPECT_TRUE(Decode("1 2", n));
  EXPECT_EQ(n, 0);
}

// The field starts at 42, which no caller expects as a result, so it shows both that a good number
// was stored and that a refused one left the field alone. Passing std::nullopt as want means the
// number must be refused with a FieldError.
template <class T>
void ExpectInt(const std::string& num, std::optional<T> want) {
  Box<T> b;
  b.v = 42;
  Error err = Decode(R"({"v":)" + num + "}", b);
  if (want) {
    EXPECT_FALSE(err) << num << ": " << err.Message();
    EXPECT_EQ(b.v, *want) << num;
  } else {
    ASSERT_TRUE(err) << num;
    ASSERT_NE(FieldErr(err), nullptr) << num << ": " << err.Message();
    EXPECT_EQ(FieldErr(err)->key, "v");
    EXPECT_EQ(b.v, 42) << num;
  }
}

TEST(JSONRead, IntegerRangePerWidth) {
  ExpectInt<int32_t>("2147483647", 2147483647);
  ExpectInt<int32_t>("-2147483648", std::numeric_limits<int32_t>::min());
  // One past the limit must fail instead of wrapping: kept in 32 bits, 2147483648 would turn into
  // the smallest negative value.
  ExpectInt<int32_t>("2147483648", std::nullopt);
  ExpectInt<int32_t>("-2147483649", std::nullopt);
  ExpectInt<uint32_t>("4294967295", 4294967295u);
  ExpectInt<uint32_t>("4294967296", std::nullopt);
  ExpectInt<uint32_t>("-1", std::nullopt);
  // "-0" is accepted for unsigned types because its value is zero, whereas "-1" is refused. A
  // check that merely looked for a minus sign would break this.
  ExpectInt<uint32_t>("-0", 0u);
  ExpectInt<int64_t>("9223372036854775807", std::numeric_limits<int64_t>::max());
  ExpectInt<int64_t>("-9223372036854775808", std::numeric_limits<int64_t>::min());
  ExpectInt<int64_t>("9223372036854775808", std::nullopt);
  ExpectInt<int64_t>("-9223372036854775809", std::nullopt);
  ExpectInt<uint64_t>("18446744073709551615", std::numeric_limits<uint64_t>::max());
  ExpectInt<uint64_t>("18446744073709551616", std::nullopt);
  // Far more digits than the 20 of the largest uint64_t, so the refusal must not rest on a 64-bit
  // sum that has already overflowed.
  ExpectInt<uint64_t>("100000000000000000000000000000", std::nullopt);
  ExpectInt<uint64_t>("-1", std::nullopt);
  ExpectInt<int8_t>("127", int8_t{127});
  ExpectInt<int8_t>("128", std::nullopt);
  ExpectInt<int8_t>("-128", int8_t{-128});
  ExpectInt<uint8_t>("255", uint8_t{255});
  ExpectInt<uint8_t>("256", std::nullopt);
  ExpectInt<uint16_t>("65536", std::nullopt);
  ExpectInt<long>("-0", 0L);
  ExpectInt<int>("0", 0);

  Box<uint32_t> b;
  Error err = Decode(R"({"v":4294967296})", b);
  EXPECT_EQ(err.Message(), R"(json: field "v": number 4294967296 out of range for uint32)");
}

// The spelling decides and not the value: 1.0 and 1e2 are whole numbers, but a decimal point or an
// exponent rules them out for an integer field. The error then says the number cannot be read, not
// that it is out of range.
TEST(JSONRead, FractionsRefusedForIntegers) {
  for (const char* num : {"1.5", "1.0", "1e2", "1E0", "-0.0", "0e0", "2.0e1"}) {
    ExpectInt<int32_t>(num, std::nullopt);
    ExpectInt<uint64_t>(num, std::nullopt);
  }
  Box<int64_t> b;
  EXPECT_EQ(Decode(R"({"v":1e2})", b).Message(),
            R"(json: field "v": cannot read number 1e2 into int64)");
}

TEST(JSONRead, Doubles) {
  // The value is 1e-401, smaller than the smallest positive double, so it must become zero.
  // Spelling it with 400 zeros and no exponent also tests a very long number.
  const std::string kTiny = "0." + std::string(400, '0') + "1";
  struct Case {
    const char* json;
    double want;
  };
  // Too small a number is rounded to zero and keeps its sign, so "-1e-400" gives -0.0. Too large a
  // number, such as 1e400 below, is an error instead of infinity, which the encoder could not
  // write back.
  const Case cases[] = {
      {"0.1", 0.1},      {"-0", -0.0},         {"1e2", 100},
      {"5", 5},          {"1E-2", 0.01},       {"1e-400", 0.0},
      {"-1e-400", -0.0}, {kTiny.c_str(), 0.0}, {"18446744073709551616", 18446744073709551616.0}};
  for (const auto& c : cases) {
    double v = 7;
    ASSERT_FALSE(Decode(c.json, v)) << c.json;
    EXPECT_EQ(std::memcmp(&v, &c.want, sizeof v), 0) << c.json << " gave " << v;
  }
  Box<double> b;
  Error err = Decode(R"({"v":1e400})", b);
  EXPECT_EQ(err.Message(), R"(json: field "v": number 1e400 out of range for double)");
  err = Decode(R"({"v":-123456789e999})", b);
  EXPECT_NE(FieldErr(err), nullptr);
  err = Decode(R"({"v":"1"})", b);
  EXPECT_EQ(err.Message(), R"(json: field "v": cannot read string into double)");
}

TEST(JSONRead, StringEscapes) {
  struct Case {
    const char* json;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"\xE2\x80\xA8\"", "\xE2\x80\xA8"},
  };
  for (const auto& c : cases) {
    std::string s = "old";
    ASSERT_FALSE(Decode(c.json, s)) << c.json;
    EXPECT_EQ(s, c.want) << c.json;
  }
}

// The reader looks for backslashes several bytes at a time; an escape anywhere in a run, and
// escapes close together or far apart, must all be undone.
TEST(JSONRead, UnescapesAtEveryPosition) {
  const std::pair<std::string, std::string> escapes[] = {
      {R"(\")", "\""}, {R"(\\)", "\\"}, {R"(\u00e9)", "\xC3\xA9"}, {R"(\n)", "\n"}};
  for (const auto& [escaped, plain] : escapes) {
    // Filler and escapes keep a fixed total length while the first escape moves. After the opening
    // quote it starts at byte at + 1, so at 62 a two-byte escape starts at byte 63 and crosses a
    // 64-byte edge. The gap to the second escape shrinks from 69 bytes to none.
    for (size_t at = 0; at < 70; ++at) {
      std::string before(at, 'a'), after(69 - at, 'b');
      std::string got;
      ASSERT_FALSE(Decode("\"" + before + escaped + after + escaped + "\"", got));
      EXPECT_EQ(got, before + plain + after + plain) << escaped << " at " << at;
    }
  }
}

// Keys and strings skip the backslash search when the document has no backslash at all: one
// backslash anywhere, even in a skipped value, must bring the unescaping back for all of them,
// and the next document on the thread starts afresh.
TEST(JSONRead, OneBackslashAnywhereUnescapesEverything) {
  struct Case {
    std::string json;
    Ack want;
  };
  const Case cases[] = {
      {R"({"task_id":"t","code":"c"})", {"t", false, "c", 0}},
      {R"({"task\u005fid":"t","code":"c"})", {"t", false, "c", 0}},
      {R"({"task_id":"t","code":"c\u0041"})", {"t", false, "cA", 0}},
      {R"({"task_id":"t\\","skipped":"\n","code":"c"})", {"t\\", false, "c", 0}},
      {R"({"skipped":"\"","task_id":"t","\u0063ode":"c","n":1})", {"t", false, "c", 1}},
      {R"({"task_id":"plain","code":"c"})", {"plain", false, "c", 0}},
  };
  // The second round repeats the documents on the same thread after others have run, so a
  // backslash flag left over from an earlier document would meet both kinds of input. The accepted
  // member is not compared, since no case sets it.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      Ack got;
      ASSERT_FALSE(Decode(c.json, got)) << c.json;
      EXPECT_EQ(got.task_id, c.want.task_id) << c.json;
      EXPECT_EQ(got.code, c.want.code) << c.json;
      EXPECT_EQ(got.n, c.want.n) << c.json;
    }
  }
}

TEST(JSONRead, StrictRefusesUnknownKeys) {
  Ack a;
  // An unknown key is handled like a mistyped value: the first is kept as the error, "more" goes
  // unreported, and accepted is still read although it follows the bad key.
  Error err = Decode(R"({"task_id":"t","extra":1,"accepted":true,"more":2})", a, Mode::kStrict);
  ASSERT_NE(FieldErr(err), nullptr);
  EXPECT_EQ(FieldErr(err)->key, "extra");
  EXPECT_EQ(FieldErr(err)->problem, "unknown field");
  EXPECT_EQ(err.Message(), R"(json: unknown field "extra")");
  EXPECT_EQ(a.task_id, "t");
  EXPECT_TRUE(a.accepted);

  // Letter case still does not matter; map keys are data, not fields.
  Outer o;
  EXPECT_FALSE(Decode(R"({"NAME":"x","counts":{"anything":1}})", o, Mode::kStrict));
  // The FieldError holds the key with its escape undone, while the message escapes the quote again
  // so that the quoted name stays readable.
  err = Decode(R"({"inner":{"x":1,"y\"":2}})", o, Mode::kStrict);
  ASSERT_NE(FieldErr(err), nullptr);
  EXPECT_EQ(FieldErr(err)->key, "y\"");
  EXPECT_EQ(err.Message(), R"(json: unknown field "y\"")");
  EXPECT_FALSE(Decode(R"({"extra":1})", a));
}

struct NoFields {};
inline auto JSONFields(const NoFields*) { return std::tuple{}; }

TEST(JSONRead, RecordWithoutFields) {
  NoFields n;
  EXPECT_EQ(EncodeOk(n), "{}");
  EXPECT_FALSE(Decode(R"({"a":1})", n));
  EXPECT_EQ(FieldErr(Decode(R"({"a":1})", n, Mode::kStrict))->key, "a");
  // Even a record with nothing to fill insists on an object, so an array is refused although no
  // field would have been read from it.
  EXPECT_TRUE(Decode("[]", n));
}

// One parse feeds every reader in turn; the first error stops the rest.
TEST(JSONRead, DecodeEachReadsOneDocumentIntoSeveral) {
  Ack a;
  std::map<std::string, Raw> all;
  // The map collects each member as raw bytes, including those that Ack has already taken, so one
  // call gives both the typed view and the keys Ack does not know.
  ASSERT_FALSE(DecodeEach(R"({"task_id":"t","accepted":true,"x":[1]})", Mode::kLenient, a, all));
  EXPECT_EQ(a.task_id, "t");
  EXPECT_TRUE(a.accepted);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all["x"].bytes, "[1]");

  Ack b;
  std::map<std::string, Raw> none;
  Error err = DecodeEach("[1]", Mode::kLenient, b, none);
  EXPECT_EQ(err.Message(), "json: cannot read array into object");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(DecodeEach("{", Mode::kLenient, b, none));
}

TEST(JSONRead, TopLevelTypes) {
  Ack a;
  Error err = Decode("[]", a);
  // At the top level there is no key to name, so key is empty and the message leaves out its field
  // part.
  ASSERT_NE(FieldErr(err), nullptr);
  EXPECT_EQ(FieldErr(err)->key, "");
  EXPECT_EQ(err.Message(), "json: cannot read array into object");
  EXPECT_EQ(Decode(R"("s")", a).Message(), "json: cannot read string into object");

  // Lists and maps treat old content differently: the three nines are replaced by 1 and 2, while
  // the map below keeps "keep", overwrites "b" and adds "c".
  std::vector<int> v{9, 9, 9};
  ASSERT_FALSE(Decode("[1, 2]", v));
  EXPECT_EQ(v, (std::vector<int>{1, 2}));
  ASSERT_FALSE(Decode("[]", v));
  EXPECT_TRUE(v.empty());

  std::map<std::string, int> m{{"keep", 1}, {"b", 5}};
  ASSERT_FALSE(Decode(R"({"b":2,"c":3})", m));
  EXPECT_EQ(m, (std::map<std::string, int>{{"keep", 1}, {"b", 2}, {"c", 3}}));

  bool flag = false;
  ASSERT_FALSE(Decode(" true ", flag));
  EXPECT_TRUE(flag);
  std::optional<Inner> opt;
  ASSERT_FALSE(Decode(R"({"x":5})", opt));
  EXPECT_EQ(opt, (Inner{5, ""}));
}

TEST(JSONRead, DeepNesting) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself is allowed. One level more fails at offset 512, because the brackets start at
  // byte 0 and the 513th is the first beyond the limit.
  EXPECT_TRUE(Valid(nested(kMaxDepth)));
  Error err = Validate(nested(kMaxDepth + 1));
  EXPECT_EQ(err.Message(), "json: nesting deeper than 512 levels at offset 512");
  // A million open brackets must be refused at the depth limit; code that recursed once per
  // bracket without that limit could exhaust the stack.
  EXPECT_FALSE(Valid(std::string(1000000, '[')));
  EXPECT_FALSE(Valid(nested(1000000)));
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_FALSE(Valid(objects + "1" + std::string(100000, '}')));

  // Deep input inside a raw field is kept whole.
  Outer o;
  // The object adds one level around the 500, which stays within the 512 allowed.
  ASSERT_FALSE(Decode(R"({"d":)" + nested(500) + "}", o));
  EXPECT_EQ(o.d.bytes, nested(500));
}

struct Tree {
  std::vector<Tree> kids;
};
inline auto JSONFields(const Tree*) { return std::tuple{Field("kids", &Tree::kids)}; }

TEST(JSONRead, RecursiveRecordAtMaximumDepth) {
  // With a limit of 512 this gives 256 levels, which uses the depth up exactly, so both the
  // recursive read and the recursive write run at their deepest.
  constexpr size_t kLevels = kMaxDepth / 2;  // each level nests an object and an array
  std::string open, close;
  for (size_t i = 0; i < kLevels; ++i) open += R"({"kids":[)", close += "]}";
  std::string json = open + close;
  Tree t;
  ASSERT_FALSE(Decode(json, t));
  size_t depth = 1;
  // The count starts at 1 for t itself and grows by one for each child, so 256 nested objects give
  // 256. The innermost node has an empty list, which ends the walk.
  for (const Tree* p = &t; !p->kids.empty(); p = &p->kids[0]) ++depth;
  EXPECT_EQ(depth, kLevels);
  // The innermost empty list is written as null.
  std::string want = open.substr(0, open.size() - 1) + "null" + close.substr(1);
  EXPECT_EQ(Encode(t).value_or(""), want);
}

TEST(JSONRead, RawKeepsExactBytes) {
  const char* cases[] = {
      R"({"a" : [1, 2], "b":{ }})",
      R"([ "x" , {"y":null} ])",
      R"("a\"b\u00e9\\")",
      R"(-1.5e+10)",
      R"(0)",
      R"(true)",
      R"(false)",
      R"([])",
      R"({})",
      "\"\xC3\xA9\xE2\x80\xA8\"",
  };
  for (const char* raw : cases) {
    // Whitespace next to the value belongs to the document and not to the raw bytes, so it must be
    // cut on both sides. Reading seq afterwards shows that the decoder goes on at the right place.
    for (const char* ws : {"", " ", "\n\t \r"}) {
      Outer o;
      std::string json = std::string(R"({"name":"n","d":)") + ws + raw + ws + R"(,"seq":1})";
      ASSERT_FALSE(Decode(json, o)) << json;
      EXPECT_EQ(o.d.bytes, raw);
      EXPECT_EQ(o.seq, 1u);
      Raw top;
      ASSERT_FALSE(Decode(std::string(ws) + raw + ws, top));
      EXPECT_EQ(top.bytes, raw);
    }
  }
  Outer o;
  // The text need not be valid JSON here, because Raw is checked when it is written and this
  // record is only read into. Null leaves it alone, which is also why the scan tests expect an
  // empty Raw for null.
  o.d = Raw{"keep"};
  ASSERT_FALSE(Decode(R"({"d":null})", o));
  EXPECT_EQ(o.d.bytes, "keep");
}

TEST(JSONRead, RoundTrip) {
  Outer o = SampleOuter();
  o.name = "tab\t, quote \", <html> & \xE2\x80\xA8 \xF0\x9F\x98\x80";
  // A seventh has no exact binary or short decimal form, so the written digits must be enough to
  // restore the same double.
  o.ratio = -1.0 / 7;
  std::string json = EncodeOk(o);
  Outer back;
  ASSERT_FALSE(Decode(json, back, Mode::kStrict)) << json;
  EXPECT_EQ(back, o);
  auto indented = EncodeIndented(o);
  ASSERT_TRUE(indented.has_value());
  Outer back2;
  ASSERT_FALSE(Decode(*indented, back2));
  back2.d = o.d;  // re-indented, so not byte for byte
  EXPECT_EQ(back2, o);
}

// A string type read leniently: any other JSON value gives the empty text and no error.
struct Reason {
  std::string text;
  bool operator==(const Reason&) const = default;
};

}  // namespace

// The unnamed namespace is closed first because a specialisation of Codec has to stand in a
// namespace that encloses the template. It must also come before the first Encode or Decode that
// uses Reason.
template <>
struct Codec<Reason> {
  // Lets kOmitEmpty work for this type: a WithReason whose reason has no text is written without
  // that key.
  static bool IsEmpty(const Reason& r) { return r.text.empty(); }
  static Error Write(Writer& w, const Reason& r) {
    w.String(r.text);
    return {};
  }
  static Error Read(ValueRef v, Reason& out) {
    // Clearing first is what drops an old value when the input is a number, list or object.
    // Without it, a record that is read into again would keep the earlier reason.
    out.text.clear();
    if (v.type() == Type::kString) return v.GetStringInto(out.text);
    return {};
  }
};

// A value carried as a JSON string holding JSON, decoded while the outer decoding runs.
struct Embedded {
  Ack ack;
};

template <>
struct Codec<Embedded> {
  // Being a record in disguise, a single value is never left out. The embedded field can still
  // vanish, since its flag asks the list whether it is empty.
  static bool IsEmpty(const Embedded&) { return false; }
  static Error Write(Writer& w, const Embedded& e) {
    // The inner record is encoded completely first, and its text is then written as a string, so
    // its quotes are escaped a second time.
    auto inner = Encode(e.ack);
    if (!inner) return inner.error();
    w.String(*inner);
    return {};
  }
  static Error Read(ValueRef v, Embedded& out) {
    auto s = v.GetString();
    if (!s) return s.error();
    // Starts a second decoding while the outer one is still under way on the same thread, so the
    // two must not disturb each other's buffers. Wrapping the message as a new field problem makes
    // the outer decoder name its own key, "embedded", instead of the inner "n".
    if (Error err = Decode(*s, out.ack)) return FieldProblem(err.Message());
    return {};
  }
};

// The Size of a value and of every value inside it, in document order.
struct Sizes {
  std::vector<std::size_t> sizes;
};

template <>
struct Codec<Sizes> {
  // Records a value's size before visiting its children, which gives document order: [[]] yields
  // 1, then 0. Scalars have size 0. There is no Write or IsEmpty because this type is only read.
  static Error Read(ValueRef v, Sizes& out) {
    out.sizes.push_back(v.Size());
    if (v.type() == Type::kArray) {
      return v.EachElement([&](ValueRef e) { return Read(e, out); });
    }
    if (v.type() == Type::kObject) {
      return v.EachMember([&](std::string_view, ValueRef e) { return Read(e, out); });
    }
    return {};
  }
};

namespace {

struct WithReason {
  std::string status;
  Reason reason;
  int n = 0;
  std::vector<Embedded> embedded;
};
inline auto JSONFields(const WithReason*) {
  return std::tuple{Field("status", &WithReason::status),
                    Field("reason", &WithReason::reason, kOmitEmpty), Field("n", &WithReason::n),
                    Field("embedded", &WithReason::embedded, kOmitEmpty)};
}

TEST(JSONCodec, CustomLenientString) {
  struct Case {
    const char* json;
    std::string reason;
  };
  const Case cases[] = {{R"({"status":"failed","reason":"dns_failed","n":1})", "dns_failed"},
                        {R"({"status":"failed","reason":5,"n":1})", ""},
                        {R"({"status":"failed","reason":{"a":[1]},"n":1})", ""},
                        {R"({"status":"failed","reason":["x"],"n":1})", ""}};
  for (const auto& c : cases) {
    WithReason w;
    w.reason.text = "old";
    ASSERT_FALSE(Decode(c.json, w)) << c.json;
    EXPECT_EQ(w.reason.text, c.reason) << c.json;
    EXPECT_EQ(w.status, "failed");
    EXPECT_EQ(w.n, 1);
  }
  WithReason w;
  // The number in reason passes without error, but the mistyped n beside it must still be
  // reported: the leniency belongs to the one type and not to the record.
  EXPECT_TRUE(Decode(R"({"reason":5,"n":"x"})", w));
  EXPECT_EQ(EncodeOk(WithReason{"ok", {}, 0, {}}), R"({"status":"ok","n":0})");
  EXPECT_EQ(EncodeOk(WithReason{"failed", {"<tls>"}, 2, {}}),
            R"({"status":"failed","reason":"\u003ctls\u003e","n":2})");
}

TEST(JSONCodec, SizeCountsElementsAndMembers) {
  struct Case {
    std::string json;
    std::vector<std::size_t> want;
  };
  // Size counts members as written, so {"a":1,"a":{...}} has size 2 although the key repeats.
  // Whitespace and escaped quotes in keys must not upset the count. In [1,"x",true,[2,3],...] the
  // outer 6 is followed by three zeros, then 2 for the inner list and two zeros for its numbers.
  const Case cases[] = {
      {"[]", {0}},
      {"{}", {0}},
      {" [ ] ", {0}},
      {"[null]", {1, 0}},
      {R"([1,"x",true,[2,3],{"a":[]},[[]]])", {6, 0, 0, 0, 2, 0, 0, 1, 0, 1, 0}},
      {R"({"a":1,"a":{"b":[1,2,3],"c":{}}})", {2, 0, 2, 3, 0, 0, 0, 0}},
      {R"({"\u0061":{"b":1,"c\"":2}, "d" : [ {} , [ ] ] })", {2, 2, 0, 0, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    Sizes got;
    ASSERT_FALSE(Decode(c.json, got)) << c.json;
    EXPECT_EQ(got.sizes, c.want) << c.json;
  }
}

TEST(JSONCodec, DecodeInsideDecode) {
  WithReason w;
  w.embedded = {{Ack{"a", true, "", 1}}, {Ack{"b", false, "c", 2}}};
  std::string json = EncodeOk(w);
  WithReason back;
  ASSERT_FALSE(Decode(json, back)) << json;
  ASSERT_EQ(back.embedded.size(), 2u);
  EXPECT_EQ(back.embedded[1].ack.task_id, "b");
  EXPECT_EQ(back.embedded[1].ack.code, "c");
  EXPECT_EQ(back.n, 0);

  // The first string is valid JSON whose n has the wrong type. The failure is held back while the
  // second string and the outer n are still read, as the checks below show.
  Error err = Decode(R"({"embedded":["{\"n\":\"x\"}","{\"task_id\":\"z\"}"],"n":4})", back);
  ASSERT_NE(FieldErr(err), nullptr);
  EXPECT_EQ(FieldErr(err)->key, "embedded");
  EXPECT_EQ(back.embedded[1].ack.task_id, "z");
  EXPECT_EQ(back.n, 4);
}

TEST(JSONRead, ConcurrentDecoding) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Captures t by value because the loop goes on changing it while the thread runs; failures is
    // shared by reference and is atomic, so the threads can count into it together.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; ++i) {
        Outer o = SampleOuter();
        o.seq = static_cast<uint64_t>(t * 100000 + i);
        // The raw list changes size from round to round, from [] up to a number of 299 digits, so
        // reused buffers meet both growing and shrinking input. A number that long is fine here
        // because Raw keeps its text without converting it.
        o.d = Raw{"[" + std::string(static_cast<size_t>(i % 300), '1') + "]"};
        auto json = Encode(o);
        Outer back;
        if (!json || Decode(*json, back) || !(back == o)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Threads keep their read buffers for the next read, but a rare large frame must not leave
// megabytes behind on each of them (a 1 MiB read used to leave about 7.5 MiB).
TEST(JSONRead, LargeReadLeavesLittleScratch) {
  // Runs in a new thread because the scratch belongs to a thread: starting from nothing, the
  // readings are not affected by tests that ran earlier.
  std::thread([] {
    std::string small = "[" + std::string(1000, '1') + "]";
    ASSERT_TRUE(Valid(small));
    const size_t kept = detail::ScratchBytes();
    EXPECT_GT(kept, 0u);

    // Nearly every byte here is a number or a comma, so the scan has about as many positions to
    // record as there are bytes, which makes its buffers large compared with the input.
    std::string large = "[1";
    while (large.size() < (1u << 20)) large += ",1";
    large += "]";
    Raw r;
    ASSERT_FALSE(Decode(large, r));
    EXPECT_EQ(r.bytes.size(), large.size());
    EXPECT_LT(detail::ScratchBytes(), size_t{1} << 20);

    // The scan's buffers are gone now: the next read makes them anew, even for no input.
    EXPECT_FALSE(Valid(""));
    ASSERT_TRUE(Valid(small));
    EXPECT_LT(detail::ScratchBytes(), size_t{1} << 20);
  }).join();
}

// ---- the structural scan: every SIMD kernel simdjson has for this CPU must give our walk the
// same view, and our verdicts must agree with simdjson's own full parser ----

std::vector<std::string> TrickyInputs() {
  std::vector<std::string> v = {
      "{}",
      "[]",
      "0",
      "-0",
      "1.5e-3",
      "\"\"",
      "true",
      "null",
      " [ 1 , 2 ] ",
      R"({"a":[1,{"b":null}],"c":"\u00e9\"\\"})",
      "[\"\xF0\x9F\x98\x80\"]",
      "[1,]",
      "{\"a\"}",
      "[\"a\" \"b\"]",
      "[1 2]",
      "{\"a\":1,}",
      "[-]",
      "[01]",
      "[1.]",
      "[\"\\x\"]",
      "\"\xff\"",
      "\"a\x01\"",
      "[nul]",
      "[truefalse]",
      "\"abc",
      "{\"a\":1}}",
      "[[]",
      "\x7f",
      "[\"\x7f\"]",
      "{\"\\u00e9\":1}",
      "[1e5,-2E-3,0.0]",
      // Numbers simdjson cannot hold, next to malformed ones it refuses with the same error.
      "[1e400]",
      "[-1.5E+400,2]",
      "[18446744073709551616,-9223372036854775809]",
      "[18446744073709551615,-9223372036854775808]",
      "[1e+]",
      "[1E-]",
      "[1e]",
      "[-01]",
      "[1e400,1e+]",
      "[1e400,01]",
      // Lone surrogates, next to malformed escapes.
      "[\"\\ud800\"]",
      "[\"\\udc00\\ud800x\"]",
      "[\"\\ud83d\\ude00\\uD800\\u0041\"]",
      "[\"\\ud800\",\"\\x\"]",
      "[\"\\ud800\\u12\"]",
      "[\"\\u12\"]",
  };
  std::string big = "[";
  // String lengths run from 0 to 69 and the numbers grow, so quotes, escapes and brackets fall at
  // many different offsets within the blocks that a SIMD kernel reads.
  for (int i = 0; i < 300; ++i) {
    big += (i ? "," : "") + std::string(R"({"k":")") +
           std::string(static_cast<size_t>(i % 70), 'x') + R"(\n","n":)" +
           std::to_string(i * 7919) + "}";
  }
  big += "]";
  v.push_back(big);
  // Turns the closing bracket into a comma, so the same long document is now malformed only at its
  // very end.
  big.back() = ',';
  v.push_back(big);
  return v;
}

// Strips the four characters JSON treats as whitespace, to match the bytes Raw keeps. Text of
// nothing but whitespace becomes empty: the first erase removes it all, and the second then starts
// at npos + 1, which is 0.
std::string Trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  return s;
}

// Compares only acceptance, so both sides may refuse for different reasons and still agree. The
// parser is new for each call and carries nothing over.
bool DomAgrees(const std::string& s, bool ours) {
  simdjson::dom::parser p;
  return (reference::Verdict(s, p) == simdjson::SUCCESS) == ours;
}

TEST(JSONScan, EveryKernelAgrees) {
  const auto inputs = TrickyInputs();
  auto& active = simdjson::get_active_implementation();
  // The active kernel is one setting for the whole process, so the old one is kept and restored
  // after the loop. The checks inside are EXPECT ones, so a failure does not return before that
  // happens.
  const simdjson::implementation* saved = active;
  int kernels = 0;
  for (const simdjson::implementation* impl : simdjson::get_available_implementations()) {
    // simdjson lists the kernels it was built with, and some may need instructions this CPU does
    // not have; running one of those could crash the test.
    if (!impl->supported_by_runtime_system()) continue;
    ++kernels;
    active = impl;
    // A fresh thread starts with fresh per-thread scratch, built on the chosen kernel.
    std::thread([&] {
      for (const auto& s : inputs) {
        EXPECT_TRUE(DomAgrees(s, Valid(s))) << impl->name() << ": " << s.substr(0, 80);
        Outer o;
        if (Valid(s)) {
          EXPECT_FALSE(Decode(R"({"d":)" + s + "}", o));
          EXPECT_EQ(o.d.bytes, Trimmed(s) == "null" ? "" : Trimmed(s));
        }
      }
    }).join();
  }
  active = saved;
  EXPECT_GE(kernels, 1);
}

// Random edits of valid documents: our verdict must match simdjson's full parser, and whatever
// we accept must map without faults.
TEST(JSONScan, MutationsAgreeWithFullParser) {
  const auto seeds = TrickyInputs();
  // Made up of structural characters, digits, number signs, letters from true, false and null,
  // control bytes and pieces of UTF-8, so that edits often land close to valid JSON. The picks
  // below use sizeof minus 1 to leave out the terminating NUL.
  const char kAlphabet[] = "{}[]:,\"\\ \n0123456789-+.eEtrufalsndD\x01\x7f\xc3\xa9\xff";
  // The seed is fixed and the standard defines this generator's output, so a failing round comes
  // up again on the next run.
  std::mt19937 rng(20240601);
  int checked = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which lets an insertion append at the end. Erasing and
      // replacing need an existing byte, so they check the bound and otherwise do nothing.
      size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      char c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
      switch (rng() % 3) {
        case 0:
          s.insert(at, 1, c);
          break;
        case 1:
          if (at < s.size()) s.erase(at, 1);
          break;
        default:
          if (at < s.size()) s[at] = c;
      }
    }
    bool ours = Valid(s);
    ASSERT_TRUE(DomAgrees(s, ours)) << (ours ? "accepted: " : "refused: ") << s.substr(0, 200);
    if (ours) {
      Raw r;
      ASSERT_FALSE(Decode(s, r));
      ASSERT_EQ(r.bytes, Trimmed(s) == "null" ? "" : Trimmed(s));
      // Many accepted documents are not objects and give an error here, so the result is ignored;
      // the point is that walking the members raises no fault.
      std::map<std::string, Raw> m;
      (void)Decode(s, m);
      ++checked;
    }
  }
  // Only accepted documents are counted, so this guards against a run in which nearly all edits
  // broke the input and the mapping checks hardly ran.
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace velmar::json
