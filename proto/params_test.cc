/*
 * Runs the parameter records end to end: JSON text is decoded into a record and normalised, then
 * either encoded again to compare the filled-in defaults, or validated to compare the first
 * reported violation. The bulk of the cases are table rows fed to two parameterised tests, and a
 * row carries a factory, so one test body serves different record types through the Params
 * interface. Load fixes the order of decoding before Normalize, and Validate comes last because
 * the range rules expect zeros to have become defaults by then. Three plain tests cover the DoH
 * URL rewriting, the JSON key matching and an encode and decode round trip.
 */
#include "proto/params.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "proto/param_error.h"

namespace velmar::proto {
namespace {

using MakeFn = std::function<std::unique_ptr<Params>()>;

// Returns a factory rather than a record, because table rows are copied while a unique_ptr cannot
// be. A call builds a fresh record with zero and empty fields, so nothing decoded for one case can
// leak into the next.
template <class R>
MakeFn Make() {
  // The lambda yields a unique_ptr to R, and std::function converts it to a unique_ptr to Params
  // on return. Deleting the record through that base pointer is well defined because Params has a
  // virtual destructor.
  return [] { return std::make_unique<R>(); };
}

// Decodes the parameters strictly, then normalises them, as a task's parameters are.
std::unique_ptr<Params> Load(const MakeFn& make, const std::string& json) {
  // The record starts with its member initialisers, so a key absent from the JSON leaves zero,
  // false or an empty text for Normalize to find.
  std::unique_ptr<Params> p = make();
  // Strict mode refuses unknown keys, so a misspelt key in a table row fails here instead of
  // silently testing the default. The call is virtual and reaches the field table of the concrete
  // record.
  Error err = p->DecodeJSON(json, json::Mode::kStrict);
  // An Error converts to true when something went wrong, hence EXPECT_FALSE for success. This has
  // to be EXPECT and not ASSERT, since the ASSERT macros return without a value and this function
  // returns a pointer. After a decoding failure the test therefore goes on with whatever the
  // record holds, and later mismatches in the same case may just follow from this one.
  EXPECT_FALSE(err) << json << ": " << err.Message();
  // Normalising here means that a caller's Validate sees a ping count of 4 where the JSON gave
  // none. A row cannot observe a raw zero for a field that has a default.
  p->Normalize();
  return p;
}

// The std::string constructor takes the length first and the character second. Swapping them would
// still compile, because char and size_t convert to each other, and would give a text of the wrong
// length. The boundary cases depend on exact byte lengths, so c should be a single-byte character.
std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Builds a JSON array of n headers with distinct names, so that a count limit can be tested
// without any other header rule applying. Headers(2) gives
// [{"name":"X-H0","value":"v"},{"name":"X-H1","value":"v"}], and Headers(0) gives an empty array.
std::string Headers(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    // The comma goes before every element but the first, since JSON does not allow one after the
    // last element.
    if (i > 0) out += ",";
    // The object is cut into two raw strings around the index: the first ends inside the name
    // text, and the second begins with the quote that closes it.
    out += R"({"name":"X-H)" + std::to_string(i) + R"(","value":"v"})";
  }
  return out + "]";
}

// Builds a JSON array of n equal one-byte keywords: Keywords(3) gives ["k","k","k"]. As the case
// with ten of them is valid, it also shows that repeated keywords are accepted.
std::string Keywords(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i > 0 ? ",\"k\"" : "\"k\"");
  return out + "]";
}

// ---- defaults and clean-ups ----

struct NormalizeCase {
  // Becomes the last part of the test's name, so it has to be unique within its table and made of
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // Selects the record type of the row. Holding a factory lets rows of different record types
  // share one table.
  MakeFn make;
  // The JSON object to decode. It has to pass strict decoding, but it need not be valid for the
  // rules, since this test does not call Validate.
  std::string in;
  std::string want;  // the record encoded after Normalize
};

// An empty fixture that only binds the row type. The table further down supplies its rows, and
// each row runs as a test of its own with a separate fixture object.
class NormalizeTest : public testing::TestWithParam<NormalizeCase> {};

// Compares the whole encoded text rather than single fields. One string thus pins the defaults,
// the tidied texts, the key order and which empty optional keys are left out, so adding or
// reordering a field in a record's table changes the expected text of its rows.
TEST_P(NormalizeTest, FillsDefaultsAndTidies) {
  const NormalizeCase& c = GetParam();
  std::unique_ptr<Params> p = Load(c.make, c.in);
  velmar::Result<std::string> got = p->EncodeJSON();
  // Has to stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NormalizeTest,
    testing::Values(
        NormalizeCase{"http_only_url", Make<HTTPParams>(), R"({"url":"https://example.com/"})",
                      R"({"url":"https://example.com/","method":"GET","http_version":"auto",)"
                      R"("max_redirects":0,"timeout_ms":30000})"},
        NormalizeCase{"http_trims", Make<HTTPParams>(),
                      R"({"url":" https://e.com/ ","method":" head ","headers":)"
                      R"([{"name":"\tX-A\u2003","value":" v "}],"timeout_ms":5,)"
                      R"("http_version":"2","keywords":["a"]})",
                      R"({"url":" https://e.com/ ","method":"HEAD","http_version":"2",)"
                      R"("headers":[{"name":"X-A","value":" v "}],"max_redirects":0,)"
                      R"("timeout_ms":5,"keywords":["a"]})"},
        NormalizeCase{"http_method_ascii_fold_only", Make<HTTPParams>(),
                      R"({"url":"u","method":"g\u0435t"})",
                      "{\"url\":\"u\",\"method\":\"G\u0435T\",\"http_version\":\"auto\","
                      "\"max_redirects\":0,\"timeout_ms\":30000}"},
        NormalizeCase{"ping", Make<PingParams>(), "{}",
                      R"({"host":"","count":4,"interval_ms":1000,"size_bytes":56})"},
        NormalizeCase{"ping_explicit_kept", Make<PingParams>(),
                      R"({"host":"h","count":-3,"interval_ms":7,"size_bytes":9})",
                      R"({"host":"h","count":-3,"interval_ms":7,"size_bytes":9})"},
        NormalizeCase{"tcping", Make<TCPingParams>(), "{}",
                      R"({"host":"","port":0,"count":4,"timeout_ms":3000})"},
        NormalizeCase{"ping_stream", Make<PingStreamParams>(), "{}",
                      R"({"host":"","duration_sec":60,"size_bytes":56})"},
        NormalizeCase{"tcping_stream", Make<TCPingStreamParams>(), "{}",
                      R"({"host":"","port":0,"duration_sec":60,"timeout_ms":1000})"},
        NormalizeCase{"dns", Make<DNSParams>(), R"({"name":"example.com"})",
                      R"({"name":"example.com","type":"A","transport":"udp"})"},
        NormalizeCase{"dns_type_folded_transport_not", Make<DNSParams>(),
                      R"({"type":" aaaa ","transport":"TCP","trace":true})",
                      R"({"name":"","type":"AAAA","transport":"TCP","trace":true})"},
        NormalizeCase{"trace", Make<TraceParams>(), "{}",
                      R"({"host":"","protocol":"icmp","port":0,"max_hops":30,"queries":3})"},
        NormalizeCase{"trace_icmp_drops_port", Make<TraceParams>(),
                      R"({"protocol":"icmp","port":443})",
                      R"({"host":"","protocol":"icmp","port":0,"max_hops":30,"queries":3})"},
        NormalizeCase{"trace_udp_port", Make<TraceParams>(), R"({"protocol":"udp"})",
                      R"({"host":"","protocol":"udp","port":33434,"max_hops":30,"queries":3})"},
        NormalizeCase{"trace_tcp_port", Make<TraceParams>(), R"({"protocol":"tcp"})",
                      R"({"host":"","protocol":"tcp","port":80,"max_hops":30,"queries":3})"},
        NormalizeCase{"trace_tcp_port_kept", Make<TraceParams>(),
                      R"({"protocol":"tcp","port":443})",
                      R"({"host":"","protocol":"tcp","port":443,"max_hops":30,"queries":3})"},
        NormalizeCase{"trace_other_protocol_kept", Make<TraceParams>(),
                      R"({"protocol":"ICMP","port":7})",
                      R"({"host":"","protocol":"ICMP","port":7,"max_hops":30,"queries":3})"},
        NormalizeCase{"mtr", Make<MTRParams>(), "{}",
                      R"({"host":"","protocol":"icmp","port":0,"max_hops":30,"rounds":10})"},
        NormalizeCase{"pollution", Make<PollutionParams>(), R"({"type":" txt"})",
                      R"({"probe_ip":"","name":"","type":"TXT"})"},
        NormalizeCase{"pollution_default_type", Make<PollutionParams>(), "{}",
                      R"({"probe_ip":"","name":"","type":"A"})"},
        NormalizeCase{"doh", Make<DoHParams>(), R"({"url":" https://dns.example{?dns} "})",
                      R"({"url":"https://dns.example/dns-query","method":"post",)"
                      R"("http_version":"auto","name":"","type":"A","count":2,)"
                      R"("timeout_ms":10000})"},
        NormalizeCase{"doh_flags_and_method", Make<DoHParams>(),
                      R"({"url":"https://d.example/q","method":"\u00a0GET\u3000","do":true,)"
                      R"("cd":true,"nsid":true,"padding":true,"type":"https"})",
                      R"({"url":"https://d.example/q","method":"get","http_version":"auto",)"
                      R"("name":"","type":"HTTPS","count":2,"do":true,"cd":true,"nsid":true,)"
                      R"("padding":true,"timeout_ms":10000})"},
        NormalizeCase{"dot", Make<DoTParams>(), R"({"host":"dns.example","tls_name":" n "})",
                      R"({"host":"dns.example","port":853,"tls_name":"n","name":"","type":"A",)"
                      R"("count":2,"timeout_ms":10000})"},
        NormalizeCase{"tls", Make<TLSParams>(), "{}",
                      R"({"host":"","port":443,"timeout_ms":20000})"},
        NormalizeCase{"tls_smtp", Make<TLSParams>(), R"({"starttls":" SMTP "})",
                      R"({"host":"","port":587,"starttls":"smtp","timeout_ms":20000})"},
        NormalizeCase{"tls_imap", Make<TLSParams>(), R"({"starttls":"imap"})",
                      R"({"host":"","port":143,"starttls":"imap","timeout_ms":20000})"},
        NormalizeCase{"tls_pop3", Make<TLSParams>(), R"({"starttls":"Pop3"})",
                      R"({"host":"","port":110,"starttls":"pop3","timeout_ms":20000})"},
        NormalizeCase{"tls_unknown_starttls", Make<TLSParams>(), R"({"starttls":"ftp","port":0})",
                      R"({"host":"","port":443,"starttls":"ftp","timeout_ms":20000})"},
        NormalizeCase{"tls_port_kept", Make<TLSParams>(), R"({"starttls":"smtp","port":25})",
                      R"({"host":"","port":25,"starttls":"smtp","timeout_ms":20000})"}),
    [](const testing::TestParamInfo<NormalizeCase>& info) { return info.param.name; });

// ---- the DoH address clean-up ----

struct DoHURLCase {
  // Assigned to the record's url as it stands, without passing through JSON, so "\t" and "\n" in a
  // row are real control characters.
  std::string in;
  // The url after Normalize. It equals the input where the clean-up has nothing to do or finds no
  // host to work with.
  std::string want;
};

// Drives the record directly instead of through Load, since only the url matters here. Normalize
// also fills the other defaults, which are ignored. Validate is not called, so the table may hold
// addresses that the rules would refuse, such as "https:".
TEST(DoHParamsTest, NormalizesURL) {
  const std::vector<DoHURLCase> cases = {
      {"https://dns.example", "https://dns.example/dns-query"},
      {"https://dns.example/", "https://dns.example/dns-query"},
      {"https://dns.example/{?dns}", "https://dns.example/dns-query"},
      {"\t https://dns.example{?dns}\n", "https://dns.example/dns-query"},
      {"HTTPS://dns.example", "https://dns.example/dns-query"},
      {"https://dns.example:8443?ct=1", "https://dns.example:8443/dns-query?ct=1"},
      {"https://[2001:db8::53]", "https://[2001:db8::53]/dns-query"},
      {"https://dns.example/resolve{?dns}", "https://dns.example/resolve"},
      {"https://dns.example/custom", "https://dns.example/custom"},
      {"https://dns.example/%2F", "https://dns.example/%2F"},
      {"https://dns.example//", "https://dns.example//"},
      {"dns.example", "dns.example"},
      {"https:", "https:"},
      {"https:///", "https:///"},
      {"https://dns.example/{?dns}{?dns}", "https://dns.example/{?dns}"},
  };
  for (const DoHURLCase& c : cases) {
    // A new record for each row, so that no default or url is carried over from the previous one.
    DoHParams p;
    p.url = c.in;
    p.Normalize();
    // The input is added to the message because the rows share one test, and the message would
    // otherwise not show which row failed. EXPECT lets the rows after a mismatch still run.
    EXPECT_EQ(p.url, c.want) << c.in;
  }
}

// ---- rules ----

struct RuleCase {
  // Forms the test's name together with the prefix of its table. Names must be unique within one
  // table, but "valid" or "timeout_999" may recur in others because the prefix differs.
  const char* name;
  MakeFn make;
  // Has to decode without error, because Load reports a decoding failure as a failed test. Input
  // the JSON reader refuses, such as an unknown key, therefore does not belong in these tables.
  std::string in;
  std::string field;   // empty: the parameters are valid
  std::string reason;  // "*": any reason (the URL parser's own text)
};

// Several tables below are instantiated on this one fixture, grouped by kind, so a new rule needs
// a row and no new test code.
class RuleTest : public testing::TestWithParam<RuleCase> {};

// Checks which rule fires first and the exact text it reports. A row that breaks two rules at once
// pins their order: with an empty host and a count of 99, ping has to name "host". Moving a check
// inside a Validate can therefore fail rows even though the same inputs are still refused.
TEST_P(RuleTest, FirstViolatedRule) {
  const RuleCase& c = GetParam();
  std::unique_ptr<Params> p = Load(c.make, c.in);
  // Works on the normalised record, so a rule sees the values after trimming, folding and
  // defaults: " hEaD " arrives as "HEAD" and passes.
  Error err = p->Validate();
  // Valid rows end here, since there is no ParamError to take apart. The message is printed so
  // that an unexpected refusal says which rule caused it.
  if (c.field.empty()) {
    EXPECT_FALSE(err) << err.Message();
    return;
  }
  // Stops the test when the record is unexpectedly valid, as the steps below need an error to look
  // into.
  ASSERT_TRUE(err) << "valid, want " << c.field;
  // Looks for a ParamError in the error and gives a pointer, null when there is none. The null
  // check has to stop the test, because the field and reason are read through this pointer next.
  const ParamError* pe = errors::As<ParamError>(err);
  ASSERT_NE(pe, nullptr) << err.Message();
  EXPECT_EQ(pe->field, c.field) << err.Message();
  // The exact wording is skipped for malformed URLs such as one with a blank in its host, so these
  // rows do not depend on the parser's phrasing. A reason still has to be present.
  if (c.reason == "*") {
    EXPECT_FALSE(pe->reason.empty());
  } else {
    EXPECT_EQ(pe->reason, c.reason);
  }
  // The full message is built from the two parts, for example "proto: invalid port: must be
  // 1..65535". This also runs for the "*" rows, where it is the one check on the message text.
  EXPECT_EQ(err.Message(), "proto: invalid " + pe->field + ": " + pe->reason);
}

std::string URL(std::string url) { return R"({"url":")" + url + R"("})"; }

// Supplies a valid url so that the member under test is the one that decides. The extra text is
// one or more complete JSON members and must not be empty, because the comma before it is written
// unconditionally.
std::string HTTP(std::string extra) { return R"({"url":"https://example.com/",)" + extra + "}"; }

const std::string kURL2048 = "https://example.com/" + Repeat('a', 2048 - 20);

// The percent-escaped host is decoded before the host rule sees it, so the message shows the
// letter itself, while the punycode form passes. Port 99999 is accepted here, unlike in a DoH
// address. Headers are judged in order and the name before the value: "Host" with a line feed in
// its value is reported for its name. A tab is allowed in a value, but line feed, carriage return
// and NUL are not. The long keyword comes second in its list to show that checking goes beyond the
// first. The huge timeout exceeds 30000 whether long has 32 or 64 bits.
INSTANTIATE_TEST_SUITE_P(
    HTTP, RuleTest,
    testing::Values(
        RuleCase{"only_url", Make<HTTPParams>(), URL("https://example.com/"), "", ""},
        RuleCase{"url_2048", Make<HTTPParams>(), URL(kURL2048), "", ""},
        RuleCase{"url_2049", Make<HTTPParams>(), URL(kURL2048 + "a"), "url",
                 "longer than 2048 bytes"},
        RuleCase{"url_empty", Make<HTTPParams>(), "{}", "url", "scheme must be http or https"},
        RuleCase{"url_blank", Make<HTTPParams>(), URL("https://exa mple.com/"), "url", "*"},
        RuleCase{"url_not_trimmed", Make<HTTPParams>(), URL(" https://example.com/"), "url", "*"},
        RuleCase{"url_idn_unicode", Make<HTTPParams>(), URL("https://b\u00fccher.example/"), "url",
                 "*"},
        RuleCase{"url_idn_escaped", Make<HTTPParams>(), URL("https://b%C3%BCcher.example/"), "url",
                 "invalid host \"b\u00fccher.example\""},
        RuleCase{"url_idn_punycode", Make<HTTPParams>(), URL("https://xn--bcher-kva.example/"), "",
                 ""},
        RuleCase{"url_scheme_capitals", Make<HTTPParams>(), URL("HTTPS://EXAMPLE.COM/"), "", ""},
        RuleCase{"url_http", Make<HTTPParams>(), URL("http://example.com"), "", ""},
        RuleCase{"url_ftp", Make<HTTPParams>(), URL("ftp://example.com/"), "url",
                 "scheme must be http or https"},
        RuleCase{"url_no_scheme", Make<HTTPParams>(), URL("example.com/x"), "url",
                 "scheme must be http or https"},
        RuleCase{"url_network_path", Make<HTTPParams>(), URL("//example.com/x"), "url",
                 "scheme must be http or https"},
        RuleCase{"url_userinfo", Make<HTTPParams>(), URL("https://u:p@example.com/"), "url",
                 "credentials in URL are not allowed"},
        RuleCase{"url_empty_userinfo", Make<HTTPParams>(), URL("https://@example.com/"), "url",
                 "credentials in URL are not allowed"},
        RuleCase{"url_trailing_dot", Make<HTTPParams>(), URL("https://example.com./"), "", ""},
        RuleCase{"url_ipv6", Make<HTTPParams>(), URL("https://[2001:db8::1]:8443/x"), "", ""},
        RuleCase{"url_ipv6_zone", Make<HTTPParams>(), URL("https://[fe80::1%25eth0]/"), "url", "*"},
        RuleCase{"url_ipv6_mapped", Make<HTTPParams>(), URL("https://[::ffff:192.0.2.1]/"), "url",
                 "invalid host \"::ffff:192.0.2.1\""},
        RuleCase{"url_ipvfuture", Make<HTTPParams>(), URL("https://[v1.fe]/"), "url",
                 "invalid host \"v1.fe\""},
        RuleCase{"url_numeric_tld", Make<HTTPParams>(), URL("https://example.123/"), "url",
                 "invalid host \"example.123\""},
        RuleCase{"url_leading_zero_ip", Make<HTTPParams>(), URL("http://01.2.3.4/"), "url",
                 "invalid host \"01.2.3.4\""},
        RuleCase{"url_no_host", Make<HTTPParams>(), URL("https:///path"), "url",
                 "invalid host \"\""},
        RuleCase{"url_no_authority", Make<HTTPParams>(), URL("http:example.com"), "url",
                 "invalid host \"\""},
        RuleCase{"url_port_unchecked", Make<HTTPParams>(), URL("http://example.com:99999/"), "",
                 ""},
        RuleCase{"url_first", Make<HTTPParams>(), R"({"url":"ftp://x","method":"POST"})", "url",
                 "scheme must be http or https"},
        RuleCase{"method_head", Make<HTTPParams>(), HTTP(R"("method":" hEaD ")"), "", ""},
        RuleCase{"method_post", Make<HTTPParams>(), HTTP(R"("method":"POST")"), "method",
                 "must be GET or HEAD"},
        RuleCase{"version_3", Make<HTTPParams>(), HTTP(R"("http_version":"3")"), "", ""},
        RuleCase{"version_1_1", Make<HTTPParams>(), HTTP(R"("http_version":"1.1")"), "", ""},
        RuleCase{"version_1_0", Make<HTTPParams>(), HTTP(R"("http_version":"1.0")"), "http_version",
                 "must be auto, 1.1, 2 or 3"},
        RuleCase{"version_capitals", Make<HTTPParams>(), HTTP(R"("http_version":"AUTO")"),
                 "http_version", "must be auto, 1.1, 2 or 3"},
        RuleCase{"resolve_ip_v4", Make<HTTPParams>(), HTTP(R"("resolve_ip":"192.0.2.1")"), "", ""},
        RuleCase{"resolve_ip_v6", Make<HTTPParams>(), HTTP(R"("resolve_ip":"2001:db8::1")"), "",
                 ""},
        RuleCase{"resolve_ip_mapped", Make<HTTPParams>(),
                 HTTP(R"("resolve_ip":"::ffff:192.0.2.1")"), "resolve_ip",
                 "not an IP address (IPv4-mapped IPv6 literals are not accepted)"},
        RuleCase{"resolve_ip_zone", Make<HTTPParams>(), HTTP(R"("resolve_ip":"fe80::1%eth0")"),
                 "resolve_ip", "not an IP address (IPv4-mapped IPv6 literals are not accepted)"},
        RuleCase{"resolve_ip_name", Make<HTTPParams>(), HTTP(R"("resolve_ip":"example.com")"),
                 "resolve_ip", "not an IP address (IPv4-mapped IPv6 literals are not accepted)"},
        RuleCase{"headers_20", Make<HTTPParams>(), HTTP(R"("headers":)" + Headers(20)), "", ""},
        RuleCase{"headers_21", Make<HTTPParams>(), HTTP(R"("headers":)" + Headers(21)), "headers",
                 "at most 20 headers"},
        RuleCase{"header_token", Make<HTTPParams>(),
                 HTTP(R"("headers":[{"name":" X-Trace_Id!~ ","value":"a\tb"}])"), "", ""},
        RuleCase{"header_colon", Make<HTTPParams>(),
                 HTTP(R"("headers":[{"name":"X-A:","value":"v"}])"), "headers",
                 "invalid header name \"X-A:\""},
        RuleCase{"header_blank_inside", Make<HTTPParams>(),
                 HTTP(R"("headers":[{"name":"X A","value":"v"}])"), "headers",
                 "invalid header name \"X A\""},
        RuleCase{"header_empty_name", Make<HTTPParams>(),
                 HTTP(R"("headers":[{"name":" ","value":"v"}])"), "headers",
                 "invalid header name \"\""},
        RuleCase{"header_non_ascii", Make<HTTPParams>(),
                 HTTP(R"("headers":[{"name":"X-\u00e9","value":"v"}])"), "headers",
                 "invalid header name \"X-\u00e9\""},
        RuleCase{"header_host_any_case", Make<HTTPParams>(),
                 HTTP(R"("headers":[{"name":"hOsT","value":"v"}])"), "headers",
                 "header \"hOsT\" cannot be set"},
        RuleCase{"header_proxy_connection", Make<HTTPParams>(),
                 HTTP(R"("headers":[{"name":"Proxy-Connection","value":"v"}])"), "headers",
                 "header \"Proxy-Connection\" cannot be set"},
        RuleCase{"header_value_1024", Make<HTTPParams>(),
                 HTTP(R"("headers":[{"name":"X-A","value":")" + Repeat('v', 1024) + R"("}])"), "",
                 ""},
        RuleCase{"header_value_1025", Make<HTTPParams>(),
                 HTTP(R"("headers":[{"name":"X-A","value":")" + Repeat('v', 1025) + R"("}])"),
                 "headers", "value of \"X-A\" longer than 1024 bytes"},
        RuleCase{"header_value_lf", Make<HTTPParams>(),
                 HTTP(R"("headers":[{"name":"X-A","value":"a\nb"}])"), "headers",
                 "value of \"X-A\" contains control characters"},
        RuleCase{"header_value_cr", Make<HTTPParams>(),
                 HTTP(R"("headers":[{"name":"X-A","value":"a\rb"}])"), "headers",
                 "value of \"X-A\" contains control characters"},
        RuleCase{"header_value_nul", Make<HTTPParams>(),
                 HTTP(R"("headers":[{"name":"X-A","value":"a\u0000b"}])"), "headers",
                 "value of \"X-A\" contains control characters"},
        RuleCase{"header_first_fault_decides", Make<HTTPParams>(),
                 HTTP(R"("headers":[{"name":"X-A","value":"a\nb"},{"name":"Host","value":""}])"),
                 "headers", "value of \"X-A\" contains control characters"},
        RuleCase{"header_name_before_value", Make<HTTPParams>(),
                 HTTP(R"("headers":[{"name":"Host","value":"a\nb"}])"), "headers",
                 "header \"Host\" cannot be set"},
        RuleCase{"redirects_5", Make<HTTPParams>(), HTTP(R"("max_redirects":5)"), "", ""},
        RuleCase{"redirects_6", Make<HTTPParams>(), HTTP(R"("max_redirects":6)"), "max_redirects",
                 "must be 0..5"},
        RuleCase{"redirects_negative", Make<HTTPParams>(), HTTP(R"("max_redirects":-1)"),
                 "max_redirects", "must be 0..5"},
        RuleCase{"timeout_30000", Make<HTTPParams>(), HTTP(R"("timeout_ms":30000)"), "", ""},
        RuleCase{"timeout_1", Make<HTTPParams>(), HTTP(R"("timeout_ms":1)"), "", ""},
        RuleCase{"timeout_30001", Make<HTTPParams>(), HTTP(R"("timeout_ms":30001)"), "timeout_ms",
                 "must be 1..30000"},
        RuleCase{"timeout_negative", Make<HTTPParams>(), HTTP(R"("timeout_ms":-1)"), "timeout_ms",
                 "must be 1..30000"},
        // The largest value the platform word holds: past it decoding refuses the number.
        RuleCase{"timeout_huge", Make<HTTPParams>(),
                 HTTP(R"("timeout_ms":)" + std::to_string(std::numeric_limits<long>::max())),
                 "timeout_ms", "must be 1..30000"},
        RuleCase{"keywords_10", Make<HTTPParams>(), HTTP(R"("keywords":)" + Keywords(10)), "", ""},
        RuleCase{"keywords_11", Make<HTTPParams>(), HTTP(R"("keywords":)" + Keywords(11)),
                 "keywords", "at most 10 keywords"},
        RuleCase{"keyword_100", Make<HTTPParams>(),
                 HTTP(R"("keywords":[")" + Repeat('k', 100) + R"("])"), "", ""},
        RuleCase{"keyword_101", Make<HTTPParams>(),
                 HTTP(R"("keywords":["k",")" + Repeat('k', 101) + R"("])"), "keywords",
                 "each keyword must be 1..100 bytes"},
        RuleCase{"keyword_empty", Make<HTTPParams>(), HTTP(R"("keywords":[""])"), "keywords",
                 "each keyword must be 1..100 bytes"}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// The pairs around a limit, such as a count of 20 and 21 or an interval of 199 and 200, show that
// ranges include both ends. The host rule takes a single label like "router" and a trailing dot.
// It refuses "127.1" and "a.0X7f", whose last labels are numbers although the whole is no plain
// IPv4 address. It also refuses an address with a zone, an IPv4-mapped one and a host with a port
// attached. With an empty object the count, interval and size get defaults within range, so the
// missing host is what remains to report.
INSTANTIATE_TEST_SUITE_P(
    Ping, RuleTest,
    testing::Values(
        RuleCase{"defaults_need_host", Make<PingParams>(), "{}", "host", "invalid host \"\""},
        RuleCase{"name", Make<PingParams>(), R"({"host":"example.com"})", "", ""},
        RuleCase{"trailing_dot", Make<PingParams>(), R"({"host":"example.com."})", "", ""},
        RuleCase{"single_label", Make<PingParams>(), R"({"host":"router"})", "", ""},
        RuleCase{"ipv6", Make<PingParams>(), R"({"host":"2001:db8::1"})", "", ""},
        RuleCase{"zone", Make<PingParams>(), R"({"host":"fe80::1%eth0"})", "host",
                 "invalid host \"fe80::1%eth0\""},
        RuleCase{"mapped", Make<PingParams>(), R"({"host":"::ffff:192.0.2.1"})", "host",
                 "invalid host \"::ffff:192.0.2.1\""},
        RuleCase{"bare_number", Make<PingParams>(), R"({"host":"127.1"})", "host",
                 "invalid host \"127.1\""},
        RuleCase{"hex_label", Make<PingParams>(), R"({"host":"a.0X7f"})", "host",
                 "invalid host \"a.0X7f\""},
        RuleCase{"with_port", Make<PingParams>(), R"({"host":"example.com:80"})", "host",
                 "invalid host \"example.com:80\""},
        RuleCase{"count_20", Make<PingParams>(), R"({"host":"h.example","count":20})", "", ""},
        RuleCase{"count_21", Make<PingParams>(), R"({"host":"h.example","count":21})", "count",
                 "must be 1..20"},
        RuleCase{"count_negative", Make<PingParams>(), R"({"host":"h.example","count":-1})",
                 "count", "must be 1..20"},
        RuleCase{"interval_199", Make<PingParams>(), R"({"host":"h.example","interval_ms":199})",
                 "interval_ms", "must be 200..1000"},
        RuleCase{"interval_200", Make<PingParams>(), R"({"host":"h.example","interval_ms":200})",
                 "", ""},
        RuleCase{"interval_1001", Make<PingParams>(), R"({"host":"h.example","interval_ms":1001})",
                 "interval_ms", "must be 200..1000"},
        RuleCase{"size_1400", Make<PingParams>(), R"({"host":"h.example","size_bytes":1400})", "",
                 ""},
        RuleCase{"size_1401", Make<PingParams>(), R"({"host":"h.example","size_bytes":1401})",
                 "size_bytes", "must be 1..1400"},
        RuleCase{"host_first", Make<PingParams>(), R"({"host":"","count":99})", "host",
                 "invalid host \"\""}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// Covers three record types: tcping, its stream form and the ping stream. A missing port stays 0,
// since it has no default, and so fails the range 1..65535. The timeout limit depends on the kind:
// 10000 ms passes for a single tcping, but a stream stops at 1000, and its message says so. A
// stream's default duration of 60 is also the lower limit, so leaving the key out is valid while
// 59 is refused.
INSTANTIATE_TEST_SUITE_P(
    TCPing, RuleTest,
    testing::Values(
        RuleCase{"no_port", Make<TCPingParams>(), R"({"host":"h.example"})", "port",
                 "must be 1..65535"},
        RuleCase{"port_65535", Make<TCPingParams>(), R"({"host":"h.example","port":65535})", "",
                 ""},
        RuleCase{"port_65536", Make<TCPingParams>(), R"({"host":"h.example","port":65536})", "port",
                 "must be 1..65535"},
        RuleCase{"count_21", Make<TCPingParams>(), R"({"host":"h.example","port":1,"count":21})",
                 "count", "must be 1..20"},
        RuleCase{"timeout_99", Make<TCPingParams>(),
                 R"({"host":"h.example","port":1,"timeout_ms":99})", "timeout_ms",
                 "must be 100..10000"},
        RuleCase{"timeout_100", Make<TCPingParams>(),
                 R"({"host":"h.example","port":1,"timeout_ms":100})", "", ""},
        RuleCase{"timeout_10000", Make<TCPingParams>(),
                 R"({"host":"h.example","port":1,"timeout_ms":10000})", "", ""},
        RuleCase{"timeout_10001", Make<TCPingParams>(),
                 R"({"host":"h.example","port":1,"timeout_ms":10001})", "timeout_ms",
                 "must be 100..10000"},
        RuleCase{"stream_no_port", Make<TCPingStreamParams>(), R"({"host":"h.example"})", "port",
                 "must be 1..65535"},
        RuleCase{"stream_duration_59", Make<TCPingStreamParams>(),
                 R"({"host":"h.example","port":443,"duration_sec":59})", "duration_sec",
                 "must be 60..1800"},
        RuleCase{"stream_timeout_1000", Make<TCPingStreamParams>(),
                 R"({"host":"h.example","port":443,"timeout_ms":1000})", "", ""},
        RuleCase{"stream_timeout_1001", Make<TCPingStreamParams>(),
                 R"({"host":"h.example","port":443,"timeout_ms":1001})", "timeout_ms",
                 "must be 100..1000 for streams"},
        RuleCase{"stream_timeout_99", Make<TCPingStreamParams>(),
                 R"({"host":"h.example","port":443,"timeout_ms":99})", "timeout_ms",
                 "must be 100..1000 for streams"},
        RuleCase{"ping_stream_defaults", Make<PingStreamParams>(), R"({"host":"h.example"})", "",
                 ""},
        RuleCase{"ping_stream_1800", Make<PingStreamParams>(),
                 R"({"host":"h.example","duration_sec":1800})", "", ""},
        RuleCase{"ping_stream_1801", Make<PingStreamParams>(),
                 R"({"host":"h.example","duration_sec":1801})", "duration_sec", "must be 60..1800"},
        RuleCase{"ping_stream_59", Make<PingStreamParams>(),
                 R"({"host":"h.example","duration_sec":59})", "duration_sec", "must be 60..1800"},
        RuleCase{"ping_stream_size", Make<PingStreamParams>(),
                 R"({"host":"h.example","size_bytes":1401})", "size_bytes", "must be 1..1400"}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// Shared by the rows for a host name and for an IPv4-mapped address, which pins that both get the
// same answer when the type is PTR.
const char kPlainIPReason[] =
    "PTR needs a plain IP address, not a name or an IPv4-mapped IPv6 literal";
// The same reason is expected for each refused resolver in the DNS table, whether the address, the
// brackets or the port is at issue. Changing the wording in the rule means changing it here once.
const char kResolverReason[] =
    "must be ip or ip:port (IPv4-mapped IPv6 addresses and port 0 are not accepted)";

// Gives a valid name first so that the extra members decide the outcome. As the comma is
// unconditional, extra must hold at least one member. Rows that test the name itself write out the
// whole object instead.
std::string DNS(std::string extra) { return R"({"name":"example.com",)" + extra + "}"; }

INSTANTIATE_TEST_SUITE_P(
    DNS, RuleTest,
    testing::Values(
        RuleCase{"name_only", Make<DNSParams>(), R"({"name":"example.com"})", "", ""},
        RuleCase{"underscore_label", Make<DNSParams>(), R"({"name":"_dmarc.example.com."})", "",
                 ""},
        RuleCase{"type_lower", Make<DNSParams>(), DNS(R"("type":"caa")"), "", ""},
        RuleCase{"type_https", Make<DNSParams>(), DNS(R"("type":"HTTPS")"), "type",
                 "unsupported record type \"HTTPS\""},
        RuleCase{"type_before_name", Make<DNSParams>(), R"({"name":"","type":"AXFR"})", "type",
                 "unsupported record type \"AXFR\""},
        RuleCase{"name_single_label", Make<DNSParams>(), R"({"name":"localhost"})", "name",
                 "single-label name \"localhost\" is not allowed"},
        RuleCase{"name_local", Make<DNSParams>(), R"({"name":"PRINTER.LAN."})", "name",
                 "local name \"PRINTER.LAN.\" is not allowed"},
        RuleCase{"name_invalid", Make<DNSParams>(), R"({"name":"-a.example"})", "name",
                 "invalid domain \"-a.example\""},
        RuleCase{"ptr_public", Make<DNSParams>(), R"({"name":"8.8.8.8","type":"ptr"})", "", ""},
        RuleCase{"ptr_private", Make<DNSParams>(), R"({"name":"10.0.0.1","type":"PTR"})", "name",
                 "PTR address \"10.0.0.1\" is not a public IP"},
        RuleCase{"ptr_name", Make<DNSParams>(), R"({"name":"example.com","type":"PTR"})", "name",
                 kPlainIPReason},
        RuleCase{"ptr_mapped", Make<DNSParams>(), R"({"name":"::ffff:8.8.8.8","type":"PTR"})",
                 "name", kPlainIPReason},
        RuleCase{"resolver_ip", Make<DNSParams>(), DNS(R"("resolver":"9.9.9.9")"), "", ""},
        RuleCase{"resolver_v6_port", Make<DNSParams>(), DNS(R"("resolver":"[2620:fe::fe]:53")"), "",
                 ""},
        RuleCase{"resolver_v6_bare", Make<DNSParams>(), DNS(R"("resolver":"2620:fe::fe")"), "", ""},
        RuleCase{"resolver_port", Make<DNSParams>(), DNS(R"("resolver":"9.9.9.9:5353")"), "", ""},
        RuleCase{"resolver_port_0", Make<DNSParams>(), DNS(R"("resolver":"9.9.9.9:0")"), "resolver",
                 kResolverReason},
        RuleCase{"resolver_port_65536", Make<DNSParams>(), DNS(R"("resolver":"9.9.9.9:65536")"),
                 "resolver", kResolverReason},
        RuleCase{"resolver_zone", Make<DNSParams>(), DNS(R"("resolver":"[fe80::1%eth0]:53")"),
                 "resolver", kResolverReason},
        RuleCase{"resolver_bare_zone", Make<DNSParams>(), DNS(R"("resolver":"fe80::1%eth0")"),
                 "resolver", kResolverReason},
        RuleCase{"resolver_mapped", Make<DNSParams>(), DNS(R"("resolver":"[::ffff:9.9.9.9]:53")"),
                 "resolver", kResolverReason},
        RuleCase{"resolver_v4_brackets", Make<DNSParams>(), DNS(R"("resolver":"[9.9.9.9]:53")"),
                 "resolver", kResolverReason},
        RuleCase{"resolver_name", Make<DNSParams>(), DNS(R"("resolver":"dns.example:53")"),
                 "resolver", kResolverReason},
        RuleCase{"transport_tcp", Make<DNSParams>(), DNS(R"("transport":"tcp")"), "", ""},
        RuleCase{"transport_capitals", Make<DNSParams>(), DNS(R"("transport":"TCP")"), "transport",
                 "must be udp or tcp"},
        RuleCase{"trace", Make<DNSParams>(), DNS(R"("trace":true)"), "", ""},
        RuleCase{"trace_with_resolver", Make<DNSParams>(),
                 DNS(R"("trace":true,"resolver":"9.9.9.9")"), "trace",
                 "trace starts at the root servers and cannot use a resolver"}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// A port of 70000 is valid with "icmp", because Normalize sets it to 0 and that zero is accepted
// for this protocol. With "udp" and "tcp" only a zero is replaced, so 65536 and -1 reach the range
// rule and fail. "ICMP" in capitals is not folded and is reported as an unknown protocol. The host
// comes before the protocol: with no host and protocol "x" the report names "host". The mtr row
// for "tcp" passes without a port, since Normalize has put in 80.
INSTANTIATE_TEST_SUITE_P(
    Route, RuleTest,
    testing::Values(
        RuleCase{"trace_defaults", Make<TraceParams>(), R"({"host":"h.example"})", "", ""},
        RuleCase{"trace_icmp_port_dropped", Make<TraceParams>(),
                 R"({"host":"h.example","protocol":"icmp","port":70000})", "", ""},
        RuleCase{"trace_icmp_capitals", Make<TraceParams>(),
                 R"({"host":"h.example","protocol":"ICMP"})", "protocol",
                 "must be icmp, udp or tcp"},
        RuleCase{"trace_udp_65536", Make<TraceParams>(),
                 R"({"host":"h.example","protocol":"udp","port":65536})", "port",
                 "must be 1..65535"},
        RuleCase{"trace_tcp_negative", Make<TraceParams>(),
                 R"({"host":"h.example","protocol":"tcp","port":-1})", "port", "must be 1..65535"},
        RuleCase{"trace_hops_30", Make<TraceParams>(), R"({"host":"h.example","max_hops":30})", "",
                 ""},
        RuleCase{"trace_hops_31", Make<TraceParams>(), R"({"host":"h.example","max_hops":31})",
                 "max_hops", "must be 1..30"},
        RuleCase{"trace_queries_3", Make<TraceParams>(), R"({"host":"h.example","queries":3})", "",
                 ""},
        RuleCase{"trace_queries_4", Make<TraceParams>(), R"({"host":"h.example","queries":4})",
                 "queries", "must be 1..3"},
        RuleCase{"trace_host_first", Make<TraceParams>(), R"({"protocol":"x"})", "host",
                 "invalid host \"\""},
        RuleCase{"mtr_defaults", Make<MTRParams>(), R"({"host":"h.example","protocol":"tcp"})", "",
                 ""},
        RuleCase{"mtr_rounds_60", Make<MTRParams>(), R"({"host":"h.example","rounds":60})", "", ""},
        RuleCase{"mtr_rounds_61", Make<MTRParams>(), R"({"host":"h.example","rounds":61})",
                 "rounds", "must be 1..60"},
        RuleCase{"mtr_hops_negative", Make<MTRParams>(), R"({"host":"h.example","max_hops":-1})",
                 "max_hops", "must be 1..30"}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// Used by both the pollution and the DoH tables, so it has to stay above them. It covers an empty
// text as well as an IPv4-mapped address.
const char kNotIPReason[] = "not an IP address (IPv4-mapped IPv6 literals are not accepted)";

INSTANTIATE_TEST_SUITE_P(
    Pollution, RuleTest,
    testing::Values(RuleCase{"valid", Make<PollutionParams>(),
                             R"({"probe_ip":"8.8.8.8","name":"a.example"})", "", ""},
                    RuleCase{"aaaa", Make<PollutionParams>(),
                             R"({"probe_ip":"2001:4860::8888","name":"a.example","type":"aaaa"})",
                             "", ""},
                    RuleCase{"defaults", Make<PollutionParams>(), "{}", "probe_ip", kNotIPReason},
                    RuleCase{"mapped", Make<PollutionParams>(),
                             R"({"probe_ip":"::ffff:8.8.8.8","name":"a.example"})", "probe_ip",
                             kNotIPReason},
                    RuleCase{"private", Make<PollutionParams>(),
                             R"({"probe_ip":"192.168.1.1","name":"a.example"})", "probe_ip",
                             "\"192.168.1.1\" is not a public IP"},
                    RuleCase{"shared", Make<PollutionParams>(),
                             R"({"probe_ip":"100.64.0.1","name":"a.example"})", "probe_ip",
                             "\"100.64.0.1\" is not a public IP"},
                    RuleCase{"name_local", Make<PollutionParams>(),
                             R"({"probe_ip":"8.8.8.8","name":"printer.lan"})", "name",
                             "local name \"printer.lan\" is not allowed"},
                    RuleCase{"type_txt", Make<PollutionParams>(),
                             R"({"probe_ip":"8.8.8.8","name":"a.example","type":"txt"})", "type",
                             "must be A or AAAA"}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// Builds a complete, valid DoH object and adds further members to it. Unlike the HTTP helper, it
// accepts an empty text and then gives the object unchanged.
std::string DoH(std::string extra) {
  // The comma is added only together with an extra member. The parentheses around the conditional
  // are required, because + binds more tightly than ?: and would otherwise join the texts before
  // the choice is made.
  return R"({"url":"https://dns.example/dns-query","name":"example.com")" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// Includes a query name because the DoH record needs one: without it, rows whose address is
// expected to be valid would be refused for the name.
std::string DoHURL(std::string url) { return R"({"url":")" + url + R"(","name":"example.com"})"; }

// The length limit applies to the address after Normalize. One row starts at 8 + 60 + 1 + 1971 =
// 2040 bytes, and "/dns-query" adds 10, so 2050 exceeds 2048. A fragment is refused even when
// nothing follows the "#", and before the missing host is noticed. The port is checked as text: a
// port of 23 digits is reported as out of range and quoted in full, and a colon with no digits
// counts as an invalid port. HTTPS and DNSKEY are accepted record types, but AXFR is not. Count
// runs from 1 to 5 and the timeout from 1000 to 15000.
INSTANTIATE_TEST_SUITE_P(
    DoH, RuleTest,
    testing::Values(
        RuleCase{"valid", Make<DoHParams>(), DoH(""), "", ""},
        RuleCase{"template_no_path", Make<DoHParams>(), DoHURL("https://dns.example{?dns}"), "",
                 ""},
        RuleCase{"url_2049", Make<DoHParams>(),
                 DoHURL("https://dns.example/" + Repeat('a', 2049 - 20)), "url",
                 "longer than 2048 bytes"},
        RuleCase{"url_grows_past_limit", Make<DoHParams>(),
                 DoHURL("https://" + Repeat('a', 60) + "." + Repeat('b', 2040 - 69)), "url",
                 "longer than 2048 bytes"},
        RuleCase{"http_scheme", Make<DoHParams>(), DoHURL("http://dns.example/dns-query"), "url",
                 "scheme must be https"},
        RuleCase{"scheme_capitals", Make<DoHParams>(), DoHURL("HTTPS://dns.example/q"), "", ""},
        RuleCase{"userinfo", Make<DoHParams>(), DoHURL("https://u@dns.example/q"), "url",
                 "credentials in URL are not allowed"},
        RuleCase{"fragment", Make<DoHParams>(), DoHURL("https://dns.example/q#x"), "url",
                 "a fragment is not allowed"},
        RuleCase{"empty_fragment", Make<DoHParams>(), DoHURL("https://dns.example/q#"), "url",
                 "a fragment is not allowed"},
        RuleCase{"fragment_before_host", Make<DoHParams>(), DoHURL("https:///q#x"), "url",
                 "a fragment is not allowed"},
        RuleCase{"host_invalid", Make<DoHParams>(), DoHURL("https://dns.0x1/q"), "url",
                 "invalid host \"dns.0x1\""},
        RuleCase{"ipv6_port", Make<DoHParams>(), DoHURL("https://[2001:db8::53]:443/q"), "", ""},
        RuleCase{"port_0", Make<DoHParams>(), DoHURL("https://dns.example:0/q"), "url",
                 "port \"0\" is outside 1-65535"},
        RuleCase{"port_65535", Make<DoHParams>(), DoHURL("https://dns.example:65535/q"), "", ""},
        RuleCase{"port_65536", Make<DoHParams>(), DoHURL("https://dns.example:65536/q"), "url",
                 "port \"65536\" is outside 1-65535"},
        RuleCase{"port_long", Make<DoHParams>(),
                 DoHURL("https://dns.example:99999999999999999999999/q"), "url",
                 "port \"99999999999999999999999\" is outside 1-65535"},
        RuleCase{"port_empty", Make<DoHParams>(), DoHURL("https://dns.example:/q"), "url",
                 "port \"\" is outside 1-65535"},
        RuleCase{"method_get", Make<DoHParams>(), DoH(R"("method":"GET")"), "", ""},
        RuleCase{"method_json", Make<DoHParams>(), DoH(R"("method":"Json")"), "", ""},
        RuleCase{"method_put", Make<DoHParams>(), DoH(R"("method":"put")"), "method",
                 "must be post, get or json"},
        RuleCase{"version_2", Make<DoHParams>(), DoH(R"("http_version":"2")"), "", ""},
        RuleCase{"version_bad", Make<DoHParams>(), DoH(R"("http_version":"h3")"), "http_version",
                 "must be auto, 1.1, 2 or 3"},
        RuleCase{"resolve_ip_mapped", Make<DoHParams>(), DoH(R"("resolve_ip":"::ffff:1.1.1.1")"),
                 "resolve_ip", kNotIPReason},
        RuleCase{"type_https", Make<DoHParams>(), DoH(R"("type":"https")"), "", ""},
        RuleCase{"type_dnskey", Make<DoHParams>(), DoH(R"("type":"DNSKEY")"), "", ""},
        RuleCase{"type_axfr", Make<DoHParams>(), DoH(R"("type":"AXFR")"), "type",
                 "unsupported record type \"AXFR\""},
        RuleCase{"name_missing", Make<DoHParams>(), R"({"url":"https://dns.example/q"})", "name",
                 "invalid domain \"\""},
        RuleCase{"ptr", Make<DoHParams>(),
                 R"({"url":"https://dns.example/q","name":"2001:4860::8888","type":"PTR"})", "",
                 ""},
        RuleCase{"ptr_private", Make<DoHParams>(),
                 R"({"url":"https://dns.example/q","name":"fd00::1","type":"PTR"})", "name",
                 "PTR address \"fd00::1\" is not a public IP"},
        RuleCase{"count_5", Make<DoHParams>(), DoH(R"("count":5)"), "", ""},
        RuleCase{"count_6", Make<DoHParams>(), DoH(R"("count":6)"), "count", "must be 1..5"},
        RuleCase{"timeout_999", Make<DoHParams>(), DoH(R"("timeout_ms":999)"), "timeout_ms",
                 "must be 1000..15000"},
        RuleCase{"timeout_1000", Make<DoHParams>(), DoH(R"("timeout_ms":1000)"), "", ""},
        RuleCase{"timeout_15000", Make<DoHParams>(), DoH(R"("timeout_ms":15000)"), "", ""},
        RuleCase{"timeout_15001", Make<DoHParams>(), DoH(R"("timeout_ms":15001)"), "timeout_ms",
                 "must be 1000..15000"}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// Works like the DoH helper: a valid object, with a comma added only when there is something to
// append.
std::string DoT(std::string extra) {
  return R"({"host":"dns.example","name":"example.com")" + (extra.empty() ? "" : "," + extra) + "}";
}

// The host may be an IP address, but the TLS name may not, nor may it be a single label or a local
// name. Blanks around it are trimmed before the check, and a trailing dot is allowed. The row with
// "x.local" also lacks a query name, yet reports "tls_name", which pins that the shared query
// rules run after the record's own. The count and timeout rows show that those shared rules do run
// here.
INSTANTIATE_TEST_SUITE_P(
    DoT, RuleTest,
    testing::Values(
        RuleCase{"valid", Make<DoTParams>(), DoT(""), "", ""},
        RuleCase{"ip_host", Make<DoTParams>(), R"({"host":"192.0.2.53","name":"a.example"})", "",
                 ""},
        RuleCase{"no_host", Make<DoTParams>(), R"({"name":"a.example"})", "host",
                 "invalid host \"\""},
        RuleCase{"port_65536", Make<DoTParams>(), DoT(R"("port":65536)"), "port",
                 "must be 1..65535"},
        RuleCase{"tls_name", Make<DoTParams>(), DoT(R"("tls_name":" dns.example. ")"), "", ""},
        RuleCase{"tls_name_single", Make<DoTParams>(), DoT(R"("tls_name":"localhost")"), "tls_name",
                 "must be a public domain name"},
        RuleCase{"tls_name_ip", Make<DoTParams>(), DoT(R"("tls_name":"192.0.2.1")"), "tls_name",
                 "must be a public domain name"},
        RuleCase{"tls_name_before_query", Make<DoTParams>(),
                 R"({"host":"dns.example","tls_name":"x.local"})", "tls_name",
                 "must be a public domain name"},
        RuleCase{"count_6", Make<DoTParams>(), DoT(R"("count":6)"), "count", "must be 1..5"},
        RuleCase{"timeout_999", Make<DoTParams>(), DoT(R"("timeout_ms":999)"), "timeout_ms",
                 "must be 1000..15000"}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// "SMTP" is folded to lower case and gives port 587, so the record is valid without a port. An
// unknown value such as "ftp" falls back to port 443, so the port rule passes and the report names
// "starttls". The timeout may reach 30000 here, twice the limit of the encrypted-DNS queries.
INSTANTIATE_TEST_SUITE_P(
    TLS, RuleTest,
    testing::Values(
        RuleCase{"valid", Make<TLSParams>(), R"({"host":"mail.example","starttls":"SMTP"})", "",
                 ""},
        RuleCase{"no_host", Make<TLSParams>(), "{}", "host", "invalid host \"\""},
        RuleCase{"port_70000", Make<TLSParams>(), R"({"host":"h.example","port":70000})", "port",
                 "must be 1..65535"},
        RuleCase{"tls_name_local", Make<TLSParams>(),
                 R"({"host":"h.example","tls_name":"printer.lan"})", "tls_name",
                 "must be a public domain name"},
        RuleCase{"starttls_ftp", Make<TLSParams>(), R"({"host":"h.example","starttls":"ftp"})",
                 "starttls", "must be smtp, imap, pop3 or empty"},
        RuleCase{"timeout_999", Make<TLSParams>(), R"({"host":"h.example","timeout_ms":999})",
                 "timeout_ms", "must be 1000..30000"},
        RuleCase{"timeout_30000", Make<TLSParams>(), R"({"host":"h.example","timeout_ms":30000})",
                 "", ""},
        RuleCase{"timeout_30001", Make<TLSParams>(), R"({"host":"h.example","timeout_ms":30001})",
                 "timeout_ms", "must be 1000..30000"}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// ---- JSON field tables ----

TEST(ParamsJSONTest, StrictKeysAtRecordLevel) {
  // This record is chosen because it draws its keys from two places, its own fields and those
  // inherited from EncQuery.
  DoTParams dot;
  // Even strict reading matches keys without regard to case, as "HOST" and "Do" show, and accepts
  // them in an order other than that of the field table. ASSERT is used because the checks below
  // would mean nothing after a failed read.
  ASSERT_FALSE(dot.DecodeJSON(R"({"HOST":"d.example","Do":true,"count":3,"name":"a.example"})",
                              json::Mode::kStrict));
  EXPECT_EQ(dot.host, "d.example");
  // The JSON key is "do", while the member is named do_bit because do is a C++ keyword. It starts
  // as false, so true here proves that the key was matched.
  EXPECT_TRUE(dot.do_bit);
  // Together with the name below, this shows that inherited query fields are filled from the same
  // level as the host.
  EXPECT_EQ(dot.count, 3);
  EXPECT_EQ(dot.name, "a.example");

  // From here on an error is the expected outcome, so EXPECT_TRUE on the returned Error means that
  // the input was refused.
  PingParams ping;
  // One letter too many makes an unknown key. Strict mode refuses it rather than ignoring it,
  // which would leave the host empty.
  EXPECT_TRUE(ping.DecodeJSON(R"({"hosts":"a.example"})", json::Mode::kStrict));
  DoHParams doh;
  // A nested "query" object is refused because the query has no key of its own: its fields are
  // listed directly in the DoH record's table.
  EXPECT_TRUE(doh.DecodeJSON(R"({"query":{"name":"a.example"}})", json::Mode::kStrict));
  // Out of the platform word's range or not an integer: refused while reading.
  EXPECT_TRUE(ping.DecodeJSON(R"({"count":99999999999999999999})", json::Mode::kStrict));
}

// Checks that a normalised record survives being written and read back, so that the reader need
// not normalise it again.
TEST(ParamsJSONTest, RoundTripsThroughInterface) {
  TLSParams in;
  in.host = "mail.example";
  in.starttls = "imap";
  // Runs before encoding so that the text carries the filled-in values: the port becomes 143 from
  // "imap", and the timeout becomes 20000.
  in.Normalize();
  velmar::Result<std::string> text = in.EncodeJSON();
  // The text is dereferenced below, so a failed encoding has to end the test here.
  ASSERT_TRUE(text.has_value());
  TLSParams out;
  // The remaining calls go through the base reference to show that virtual dispatch reaches the
  // TLS record's own field table and rules, while out still allows its fields to be read.
  Params& p = out;
  ASSERT_FALSE(p.DecodeJSON(*text, json::Mode::kStrict));
  // Normalize is not called on this record, and its port started at 0, so 143 can only have come
  // from the text.
  EXPECT_EQ(out.port, 143);
  // Passing without a Normalize of its own shows that the encoded text leaves out nothing the
  // rules need. With the port or timeout missing, a zero would remain and be refused.
  EXPECT_FALSE(p.Validate());
}

}  // namespace
}  // namespace velmar::proto
