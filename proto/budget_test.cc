/*
 * Checks the capability lists and time budgets against tables of kinds and raw JSON records, then
 * against records built by hand. Table rows pass through Rec, which decodes them as the engine
 * would, so they also depend on the defaults that decoding fills in. Hand-built records skip that
 * step and can therefore hold values that validation refuses, such as zoned addresses or extreme
 * numbers.
 */
#include "proto/budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "proto/task.h"

namespace velmar::proto {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Flattens the capabilities to plain strings and keeps their order, so a comparison with a literal
// list checks the sorting as well.
std::vector<std::string> Caps(std::string_view kind, long ip_version, const Params* p) {
  std::vector<std::string> out;
  for (const Capability& c : RequiredCapabilities(Kind(kind), ip_version, p)) {
    out.push_back(c.value);
  }
  return out;
}

// The record as the probe engine sees it: decoded, normalised and valid.
std::unique_ptr<Params> Rec(std::string_view kind, std::string_view raw) {
  auto p = ParamsFor(Kind(kind), raw);
  // The message is evaluated only when the expectation fails, so error() is not called on a good
  // result. A failure is recorded without ending the test, and the caller gets null.
  EXPECT_TRUE(p) << kind << " " << raw << ": " << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

// Runs each row through RequiredCapabilities and compares the whole list, so a surplus entry fails
// just as a lacking one does. The rows cover an ip_version that overrides the target, values such
// as 5 and -1 that leave the decision to the target, names that leave the family open, and kinds
// asked for without a record.
TEST(RequiredCapabilitiesTest, ByKindFamilyAndRecord) {
  using V = std::vector<std::string>;
  struct Case {
    std::string kind;
    long ip_version;
    std::string raw;  // "-": no record
    V want;
  };
  // Each want list must be written in ascending order, because the comparison is by position:
  // trace to an IPv6 address is icmp6, ipv6, raw_socket, although raw_socket is added first.
  const Case cases[] = {
      {"ping", 0, R"({"host":"192.0.2.7"})", V{"icmp4", "ipv4"}},
      {"ping", 0, R"({"host":"example.com"})", V{}},
      {"ping", 6, R"({"host":"example.com"})", V{"icmp6", "ipv6"}},
      {"ping", 4, R"({"host":"2001:db8::1"})", V{"icmp4", "ipv4"}},  // ip_version decides
      {"ping_stream", 0, R"({"host":"2001:db8::1"})", V{"icmp6", "ipv6"}},
      {"trace", 5, R"({"host":"example.com"})", V{"raw_socket"}},
      {"trace", -1, R"({"host":"2001:db8::1"})", V{"icmp6", "ipv6", "raw_socket"}},
      {"trace", 5, R"({"host":"2001:db8::1"})", V{"icmp6", "ipv6", "raw_socket"}},
      {"mtr", 0, R"({"host":"192.0.2.1","protocol":"tcp"})", V{"icmp4", "ipv4", "raw_socket"}},
      {"http", 0, R"({"url":"https://[2001:db8::1]/","http_version":"3"})", V{"http3", "ipv6"}},
      {"http", 0,
       R"({"url":"https://[2001:db8::1]:8443/","http_version":"3",)"
       R"("resolve_ip":"192.0.2.1"})",
       V{"http3", "ipv4"}},
      {"http", 0, R"({"url":"https://192.0.2.1:8443/x"})", V{"ipv4"}},
      {"http", 0, R"({"url":"https://example.com/","http_version":"2"})", V{}},
      {"doh", 0,
       R"({"url":"https://[2001:db8::53]/dns-query","http_version":"3",)"
       R"("name":"example.com"})",
       V{"doh", "http3", "ipv6"}},
      {"doh", 0, R"({"url":"https://dns.example/","name":"example.com"})", V{"doh"}},
      {"dns", 0, R"({"name":"example.com","transport":"tcp","resolver":"[2001:db8::53]:53"})",
       V{"dns_tcp", "ipv6"}},
      {"dns", 0, R"({"name":"example.com","resolver":"9.9.9.9:5353"})", V{"ipv4"}},
      {"dns", 0, R"({"name":"example.com","resolver":"2620:fe::fe"})", V{"ipv6"}},
      {"dns", 0, R"({"name":"example.com"})", V{}},
      {"dns", 6, R"({"name":"example.com","resolver":"9.9.9.9"})", V{"ipv6"}},
      {"pollution_probe", 0, R"({"probe_ip":"198.51.100.9","name":"example.com"})", V{"ipv4"}},
      {"tcping", 0, R"({"host":"198.51.100.1","port":443})", V{"ipv4"}},
      {"tcping_stream", 0, R"({"host":"2001:db8::1","port":443})", V{"ipv6"}},
      {"doq", 0, R"({"host":"192.0.2.53","name":"example.com"})", V{"doq", "ipv4"}},
      {"dot", 0, R"({"host":"dns.example","name":"example.com"})", V{"dot"}},
      {"tls", 0, R"({"host":"2001:db8::443"})", V{"ipv6", "tls"}},
      // No record: the hello asks per kind.
      {"doq", 0, "-", V{"doq"}},
      {"tls", 0, "-", V{"tls"}},
      {"trace", 0, "-", V{"raw_socket"}},
      {"mtr", 6, "-", V{"icmp6", "ipv6", "raw_socket"}},
      {"ping", 0, "-", V{}},
      {"http", 4, "-", V{"ipv4"}},
      {"nonsense", 0, "-", V{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.raw);
    std::unique_ptr<Params> p = c.raw == "-" ? nullptr : Rec(c.kind, c.raw);
    // Rec has already reported the failure; going on with null would test the case without a
    // record instead.
    if (c.raw != "-" && !p) continue;
    EXPECT_EQ(Caps(c.kind, c.ip_version, p.get()), c.want);
  }
}

TEST(RequiredCapabilitiesTest, LiteralFamilyIncludesMappedAndZonedForms) {
  // Validation refuses these texts, but a record built in code may carry them: the family they
  // show still counts.
  PingParams zoned;
  // The zone after the percent sign does not hide the family, so this link-local text counts as
  // IPv6.
  zoned.host = "fe80::1%eth0";
  EXPECT_EQ(Caps("ping", 0, &zoned), (std::vector<std::string>{"icmp6", "ipv6"}));
  PingParams mapped;
  // A mapped address counts as IPv6, not as the IPv4 address it embeds, so ping asks for icmp6.
  mapped.host = "::ffff:192.0.2.1";
  EXPECT_EQ(Caps("ping", 0, &mapped), (std::vector<std::string>{"icmp6", "ipv6"}));
  HTTPParams bad_url;
  // URLHost returns an empty string for text that does not parse, which leaves the family unknown
  // and the list empty.
  bad_url.url = "::not a url";
  EXPECT_EQ(Caps("http", 0, &bad_url), std::vector<std::string>{});
}

TEST(TaskTimeoutTest, BudgetByRecord) {
  struct Case {
    std::string kind;
    std::string raw;
    milliseconds want;
  };
  // Rows that omit a field show the default that decoding supplies: ping gives 9 s from a count of
  // 4, tcping_stream 65 s from a duration of 60, and mtr 40 s from 10 rounds. The plain http row
  // expects 30 s, the same as the fallback for unknown types, so the row with a timeout_ms of 1 is
  // the one that shows the field is read.
  const Case cases[] = {
      {"ping", R"({"host":"example.com"})", seconds(9)},
      {"ping", R"({"host":"example.com","count":20,"interval_ms":200})", seconds(25)},
      {"tcping", R"({"host":"example.com","port":80,"count":1})", seconds(6)},
      {"ping_stream", R"({"host":"example.com","duration_sec":1800})", seconds(1805)},
      {"tcping_stream", R"({"host":"example.com","port":80})", seconds(65)},
      {"mtr", R"({"host":"example.com"})", seconds(40)},
      {"mtr", R"({"host":"example.com","rounds":60})", seconds(90)},
      {"trace", R"({"host":"example.com","max_hops":30,"queries":3})", seconds(60)},
      {"http", R"({"url":"https://example.com/"})", seconds(30)},
      {"http", R"({"url":"https://example.com/","timeout_ms":1})", milliseconds(1)},
      {"doh", R"({"url":"https://dns.example/","name":"example.com"})", seconds(10)},
      {"dot", R"({"host":"dns.example","name":"example.com","timeout_ms":15000,"count":5})",
       seconds(15)},
      {"doq", R"({"host":"dns.example","name":"example.com","timeout_ms":1500})",
       milliseconds(1500)},
      {"tls", R"({"host":"example.com"})", seconds(20)},
      {"dns", R"({"name":"example.com","trace":true})", seconds(10)},
      {"pollution_probe", R"({"probe_ip":"198.51.100.9","name":"example.com"})", seconds(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.raw);
    std::unique_ptr<Params> p = Rec(c.kind, c.raw);
    if (!p) continue;
    EXPECT_EQ(TaskTimeout(p.get()), c.want);
  }
  // Null has no row in the table because each row there is decoded from JSON.
  EXPECT_EQ(TaskTimeout(nullptr), seconds(30));
}

TEST(TaskTimeoutTest, UnvalidatedExtremesStayBounded) {
  // Records that skipped validation must not overflow (UBSan checks the arithmetic).
  PingParams big;
  // Adding 5 directly to LONG_MAX would overflow a signed integer; clamping the count first avoids
  // that, and the result lands on the upper bound.
  big.count = LONG_MAX;
  EXPECT_EQ(TaskTimeout(&big), kMaxTaskTimeout);
  PingParams small;
  // The lower end of the clamp leaves a negative sum, which becomes a budget of zero.
  small.count = LONG_MIN;
  EXPECT_EQ(TaskTimeout(&small), milliseconds(0));
  PingStreamParams stream;
  stream.duration_sec = LONG_MAX - 1;
  EXPECT_EQ(TaskTimeout(&stream), kMaxTaskTimeout);
  MTRParams mtr;
  // The larger extra of 30 s takes the same path: 86400 + 30 s is cut back to 24 hours.
  mtr.rounds = LONG_MAX;
  EXPECT_EQ(TaskTimeout(&mtr), kMaxTaskTimeout);
  HTTPParams http;
  // timeout_ms goes to Bounded without any addition, so this checks the clamp alone at both ends.
  http.timeout_ms = -1;
  EXPECT_EQ(TaskTimeout(&http), milliseconds(0));
  http.timeout_ms = LONG_MAX;
  EXPECT_EQ(TaskTimeout(&http), kMaxTaskTimeout);
}

}  // namespace
}  // namespace velmar::proto
