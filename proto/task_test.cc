/*
 * Checks Validate, NewParams and ParamsFor against tables of inputs and expected results. Cases
 * for Validate edit a copy of GoodTask, often breaking several fields at once, so that the
 * reported field shows which rule is reached first. Cases for ParamsFor go through Decode, which
 * folds a record or an error into an Outcome with comparable fields. The tests after that table
 * look at what the folding hides: the cause inside a decoding error, the values in the returned
 * record, and very long input.
 */
#include "proto/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "proto/param_error.h"

namespace velmar::proto {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Passes every rule of Validate, so a case that edits one field can fail only because of that
// edit.
Task GoodTask() {
  return Task{.task_id = "t1",
              .test_id = "s1",
              .kind = "ping",
              .ref = "r",
              .ip_version = 0,
              .params = json::Raw{R"({"host":"example.com"})"},
              .deadline_unix_ms = 1700000000000};
}

TEST(ValidateTaskTest, FirstViolatedRuleInOrder) {
  struct Case {
    std::string name;
    Task task;
    // Compared with ParamError::field, and also the switch between the two halves of the loop
    // below: a case with an empty field expects no error, and its reason is then ignored.
    std::string field;  // empty: valid
    std::string reason;
  };
  // Builds a new GoodTask for each call and returns the edited copy, so an edit in one case cannot
  // leak into the next.
  auto with = [](auto edit) {
    Task t = GoodTask();
    edit(t);
    return t;
  };
  const Case cases[] = {
      {"good", GoodTask(), "", ""},
      {"all wrong", with([](Task& t) {
         // Every rule is broken here, so the expected "task_id" comes out only if that check runs
         // before the other four.
         t.task_id = t.test_id = t.kind.value = "";
         t.ref = std::string(65, 'r');
         t.deadline_unix_ms = 0;
       }),
       "task_id", "must not be empty"},
      {"empty task_id, unknown kind", with([](Task& t) {
         t.task_id = "";
         t.kind = "bogus";
       }),
       "task_id", "must not be empty"},
      {"empty test_id before kind", with([](Task& t) {
         t.test_id = "";
         t.kind = "bogus";
       }),
       "test_id", "must not be empty"},
      {"kind in capitals", with([](Task& t) { t.kind = "DNS"; }), "kind", R"(unknown kind "DNS")"},
      {"empty kind", with([](Task& t) { t.kind = ""; }), "kind", R"(unknown kind "")"},
      {"kind quoted with escapes", with([](Task& t) { t.kind = "a\"\n"; }), "kind",
       R"(unknown kind "a\"\n")"},
      {"kind before ref", with([](Task& t) {
         // Two faults at once fix the order: the kind must be reported although the ref is also
         // one byte over the limit of 64.
         t.kind = "x";
         t.ref = std::string(65, 'r');
       }),
       "kind", R"(unknown kind "x")"},
      {"ref 64 bytes", with([](Task& t) { t.ref = std::string(64, 'r'); }), "", ""},
      {"ref 65 bytes", with([](Task& t) { t.ref = std::string(65, 'r'); }), "ref",
       "longer than 64 bytes"},
      {"ref before deadline", with([](Task& t) {
         t.ref = std::string(65, 'r');
         t.deadline_unix_ms = -1;
       }),
       "ref", "longer than 64 bytes"},
      {"deadline zero", with([](Task& t) { t.deadline_unix_ms = 0; }), "deadline_unix_ms",
       "must be positive"},
      {"deadline negative", with([](Task& t) { t.deadline_unix_ms = -5; }), "deadline_unix_ms",
       "must be positive"},
      {"deadline one", with([](Task& t) { t.deadline_unix_ms = 1; }), "", ""},
      // Neither ip_version nor the parameters belong to this check.
      {"odd ip_version and params", with([](Task& t) {
         // Validate must still succeed with these values; text that is not JSON is refused later,
         // when ParamsFor decodes it.
         t.ip_version = 5;
         t.params = json::Raw{"garbage"};
       }),
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Validate(c.task);
    if (c.field.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    const ParamError* pe = errors::As<ParamError>(err);
    // The assertion must stop the test here, because the next lines dereference pe. It also ends
    // the loop, so later cases do not run after such a failure.
    ASSERT_NE(pe, nullptr) << err.Message();
    EXPECT_EQ(pe->field, c.field);
    EXPECT_EQ(pe->reason, c.reason);
  }
}

// Ties the list from AllKinds to the kind check in Validate. It does not touch the record table
// behind NewParams, so a new kind also needs its own line in RecordPerKind.
TEST(ValidateTaskTest, EveryKnownKindPasses) {
  for (const Kind& k : AllKinds()) {
    Task t = GoodTask();
    t.kind = k;
    EXPECT_FALSE(Validate(t)) << k.value;
  }
}

TEST(NewParamsTest, RecordPerKind) {
  // The second argument only carries the expected type and is never dereferenced, which is why
  // typed null pointers are enough. A failed result stops at the first operand, before its value
  // is read.
  auto is = [](const velmar::Result<std::unique_ptr<Params>>& p, auto* type) {
    using T = std::remove_pointer_t<decltype(type)>;
    return p && dynamic_cast<const T*>(p->get()) != nullptr;
  };
  EXPECT_TRUE(is(NewParams("http"), (HTTPParams*)nullptr));
  EXPECT_TRUE(is(NewParams("ping"), (PingParams*)nullptr));
  EXPECT_TRUE(is(NewParams("tcping"), (TCPingParams*)nullptr));
  EXPECT_TRUE(is(NewParams("dns"), (DNSParams*)nullptr));
  EXPECT_TRUE(is(NewParams("trace"), (TraceParams*)nullptr));
  EXPECT_TRUE(is(NewParams("mtr"), (MTRParams*)nullptr));
  EXPECT_TRUE(is(NewParams("ping_stream"), (PingStreamParams*)nullptr));
  EXPECT_TRUE(is(NewParams("tcping_stream"), (TCPingStreamParams*)nullptr));
  EXPECT_TRUE(is(NewParams("pollution_probe"), (PollutionParams*)nullptr));
  EXPECT_TRUE(is(NewParams("doh"), (DoHParams*)nullptr));
  EXPECT_TRUE(is(NewParams("dot"), (DoTParams*)nullptr));
  EXPECT_TRUE(is(NewParams("doq"), (DoTParams*)nullptr));
  EXPECT_TRUE(is(NewParams("tls"), (TLSParams*)nullptr));

  // Fresh records are all zero: no defaults before Normalize.
  auto ping = NewParams("ping");
  ASSERT_TRUE(ping);
  // The first star opens the result and the second the owning pointer. A reference cast throws on
  // the wrong type, so p is never a null to be checked.
  const auto& p = dynamic_cast<const PingParams&>(**ping);
  EXPECT_EQ(p.count, 0);
  EXPECT_EQ(p.interval_ms, 0);

  // Kinds match byte for byte: capitals, a trailing space and the empty text are all refused.
  for (const char* bad : {"DNS", "", "Ping", "dns ", "icmp"}) {
    SCOPED_TRACE(bad);
    auto r = NewParams(bad);
    ASSERT_FALSE(r);
    // Putting bare quotes around the name works because none of these names needs escaping; a name
    // with a quote or control character would need its escaped form here.
    EXPECT_EQ(r.error().Message(), fmt::format("proto: unknown kind \"{}\"", bad));
    // NewParams reports an unknown kind as a plain error, whereas Validate reports it as a
    // ParamError on "kind".
    EXPECT_EQ(errors::As<ParamError>(r.error()), nullptr);
  }
}

// What ParamsFor gives for one kind and raw text.
struct Outcome {
  // Tells how to read the two strings. For kOther, field holds the whole error message instead of
  // a field name, so a mismatch in the table prints it.
  enum { kOk, kParamError, kDecodeError, kOther } what;
  std::string field;   // kParamError
  std::string reason;  // kParamError
};

// Sorts errors by message prefix first and by type second. The prefix includes "json: ", so a
// decoding error counts as such only when the JSON reader's own message follows the wrapper.
Outcome Decode(std::string_view kind, std::string_view raw) {
  velmar::Result<std::unique_ptr<Params>> p = ParamsFor(Kind(kind), raw);
  if (p) return {Outcome::kOk, "", ""};
  const Error& err = p.error();
  if (err.Message().starts_with(fmt::format("proto: decode {} params: json: ", kind))) {
    return {Outcome::kDecodeError, "", ""};
  }
  // Trailing data arrives here as well as broken parameter rules, because ParamsFor returns both
  // as ParamErrors without the decoding prefix.
  if (const ParamError* pe = errors::As<ParamError>(err)) {
    return {Outcome::kParamError, pe->field, pe->reason};
  }
  return {Outcome::kOther, err.Message(), ""};
}

TEST(ParamsForTest, DecodeTrailingDataAndValidation) {
  struct Case {
    std::string kind;
    // Owns its bytes with a length because one case ends in a NUL: the object
    // {"host":"example.com"} takes 22 bytes, and the explicit length 23 keeps the NUL after it as
    // trailing data.
    std::string raw;
    Outcome want;
  };
  const Outcome ok{Outcome::kOk, "", ""};
  const Outcome decode{Outcome::kDecodeError, "", ""};
  // Expected only once the first value has decoded. In the http case with two backslashes, the
  // pair is one escaped backslash, so the next quote closes the string, the following brackets
  // bring the nesting to zero, and the last brace is left over.
  const Outcome trailing{Outcome::kParamError, "params", "trailing data after JSON object"};
  // Shows that decoding succeeded and the final Validate refused the record, since this error can
  // only come from that last step.
  const Outcome empty_host{Outcome::kParamError, "host", R"(invalid host "")"};
  // Several results depend on where the scan for the first value stops. For "5 6" the reader gets
  // just "5", which is no parameter object, so decoding fails before the "6" is looked at. The
  // scan does not pair bracket types: in {"host":"example.com"]} the "]" ends the value, and the
  // reader then refuses the mismatch. A lone "}" has no first value, so the whole text goes to the
  // reader.
  const Case cases[] = {
      // No parameters: the defaults, which for ping lack a host.
      {"ping", "", empty_host},
      {"ping", "null", empty_host},
      {"ping", "{}", empty_host},
      {"ping", R"({"host":"example.com"})", ok},
      {"ping", R"({"HOST":"example.com"})", ok},
      {"ping", R"({"Host":"example.com"})", ok},
      {"ping", "\n\t {\"host\":\"example.com\"}", ok},
      {"ping", "{\"host\":\"example.com\"} \n\r\t", ok},
      {"ping",
       R"({"host":"example.com","count":21})",
       {Outcome::kParamError, "count", "must be 1..20"}},
      // Unknown keys and bad values fail decoding, not validation.
      {"ping", R"({"hosts":["example.com"]})", decode},
      {"ping", R"({"host":"example.com","extra":1})", decode},
      {"ping", R"({"host_":"example.com"})", decode},
      {"ping", R"({"host":5})", decode},
      {"ping", R"({"host":"example.com","count":1.5})", decode},
      {"ping", R"({"host":"example.com","count":1e400})", decode},
      {"ping", R"({"host":"example.com","count":99999999999999999999999})", decode},
      {"ping", "[]", decode},
      {"ping", "\"example.com\"", decode},
      {"ping", "5", decode},
      {"ping", "5 6", decode},
      {"ping", "true", decode},
      {"ping", "{", decode},
      {"ping", R"({"host":)", decode},
      {"ping", R"({"host":"example.com")", decode},
      {"ping", R"({"host":"example.com)", decode},
      {"ping", "}", decode},
      {"ping", " ", decode},
      {"ping", "nul", decode},
      {"ping", R"({"host":"example.com"]})", decode},
      {"ping", "{\"host\":\"\xff\"}", decode},
      // Whatever follows the first value other than white space.
      {"ping", R"({"host":"example.com"}{"host":"example.com"})", trailing},
      {"ping", R"({"host":"example.com"} {})", trailing},
      {"ping", R"({"host":"example.com"}x)", trailing},
      {"ping", R"({"host":"example.com"}})", trailing},
      {"ping", R"({"host":"example.com"}])", trailing},
      {"ping", R"({"host":"example.com"},)", trailing},
      {"ping", R"({"host":"example.com"} null)", trailing},
      {"ping", "{\"host\":\"example.com\"}\f", trailing},
      {"ping", std::string("{\"host\":\"example.com\"}\0", 23), trailing},
      // A decoding fault in the first value is reported before the trailing data.
      {"ping", R"({"hosts":"example.com"} x)", decode},
      // Braces and escaped quotes inside strings do not end the value.
      {"http", R"({"url":"https://example.com/","headers":[{"name":"X-A","value":"}]\"{["}]} )",
       ok},
      {"http", R"({"url":"https://example.com/","headers":[{"name":"X-A","value":"\\"}]}})",
       trailing},
      // A later duplicate wins.
      {"ping", R"({"host":"","host":"example.com"})", ok},
      {"ping", R"({"host":"example.com","HOST":""})", empty_host},
      // Parameters of one kind are not another's.
      {"dns", R"({"host":"example.com"})", decode},
      {"doq", R"({"name":"example.com","host":"dns.example"})", ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.raw);
    Outcome got = Decode(c.kind, c.raw);
    EXPECT_EQ(got.what, c.want.what) << got.field;
    EXPECT_EQ(got.field, c.want.field);
    EXPECT_EQ(got.reason, c.want.reason);
  }
}

TEST(ParamsForTest, DecodeErrorWrapsTheReaderCause) {
  auto p = ParamsFor("ping", R"({"hosts":"example.com"})");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), StartsWith("proto: decode ping params: json: "));
  EXPECT_THAT(p.error().Message(), HasSubstr("hosts"));
  // The lookup must reach through the "proto: decode" wrapper to the reader's own error, so
  // wrapping that kept only the text would fail here.
  const json::FieldError* fe = errors::As<json::FieldError>(p.error());
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->key, "hosts");
  EXPECT_EQ(errors::As<ParamError>(p.error()), nullptr);

  // The object never closes, so no first value is found and the reader gets the whole text, which
  // yields a syntax error rather than a field error.
  auto s = ParamsFor("ping", R"({"host":)");
  ASSERT_FALSE(s);
  EXPECT_NE(errors::As<json::SyntaxError>(s.error()), nullptr);
}

TEST(ParamsForTest, UnknownKindBeforeParameters) {
  // Both arguments are bad; the kind is looked up first, so the text is never decoded and the
  // message has no decoding prefix.
  auto p = ParamsFor("DNS", "garbage");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), R"(proto: unknown kind "DNS")");
}

TEST(ParamsForTest, ReturnsTheNormalisedRecord) {
  auto p = ParamsFor("ping", R"({"host":"example.com","size_bytes":1400})");
  ASSERT_TRUE(p) << p.error().Message();
  const auto* ping = dynamic_cast<const PingParams*>(p->get());
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->host, "example.com");
  // Count and interval are absent from the input, so they start at 0 and Normalize fills in 4 and
  // 1000, while the given size of 1400 is kept.
  EXPECT_EQ(ping->count, 4);
  EXPECT_EQ(ping->interval_ms, 1000);
  EXPECT_EQ(ping->size_bytes, 1400);

  auto q = ParamsFor("doq", R"({"host":"dns.example","name":"example.com"})");
  ASSERT_TRUE(q) << q.error().Message();
  const auto* dot = dynamic_cast<const DoTParams*>(q->get());
  ASSERT_NE(dot, nullptr);
  // The kind is not passed on to the record, so "doq" gets the same default port as "dot".
  EXPECT_EQ(dot->port, 853);
}

TEST(ParamsForTest, HostileInputGivesAnErrorNotACrash) {
  // Nesting far beyond the reader's limit, unterminated or balanced.
  const std::string open(200000, '[');
  const std::string balanced = open + std::string(200000, ']');
  // The inputs take different paths through the scan. The balanced text has a complete first value
  // of 400000 bytes, the unclosed ones have none, and the run of quotes ends its first value after
  // two bytes.
  for (const std::string& raw : {open, balanced, "{\"a\":" + open, std::string(100000, '"'),
                                 std::string(100000, '\\'), "\"" + std::string(100000, '\\')}) {
    auto p = ParamsFor("http", raw);
    EXPECT_FALSE(p);
  }
}

}  // namespace
}  // namespace velmar::proto
