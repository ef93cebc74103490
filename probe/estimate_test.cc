// EstimateBytes: the cost of each kind's record, the allowance of a task without data, and
// what counts nothing.

#include <gtest/gtest.h>

#include <limits>

#include "probe/executor.h"
#include "probe/probe_test_util.h"
#include "proto/results.h"
#include "proto/results_encdns.h"
#include "proto/results_tls.h"

namespace velmar::probe {
namespace {

using testutil::MakeTask;

template <class R>
std::string Enc(const R& r) {
  // A failed encode marks the running test as failed but does not stop it: the row goes on with an
  // empty string, which the estimate takes for a result without data.
  auto e = json::Encode(r);
  EXPECT_TRUE(e);
  return e ? *e : std::string();
}

// The estimate looks at the number of steps, not at what they hold, so n alone sets the cost. A
// plain query costs (n + 1) KiB; a trace costs (n + 8) KiB up to 40 KiB. With n = 0 this is the
// record of a plain query.
proto::DNSResult DNSWithSteps(int n) {
  proto::DNSResult r{.resolver = "system", .transport = "udp", .rcode = "NOERROR"};
  for (int i = 0; i < n; ++i) r.trace.push_back(proto::DNSTraceStep{.server = "198.41.0.4"});
  return r;
}

// Fills both places an answer's size can come from, the HTTP body and the DNS answer. EncDNSBytes
// prefers the body, so the 999 below shows up in a total only after a row resets the http part.
proto::EncDNSResult DoH(std::vector<proto::EncDNSQuery> queries, int64_t body) {
  proto::EncDNSResult r;
  r.queries = std::move(queries);
  r.http = proto::EncDNSHTTP{.status = 200, .body_bytes = body};
  r.tls = proto::EncDNSTLS{.version = "TLS 1.3"};
  r.dns = proto::EncDNSAnswer{.rcode = "NOERROR", .bytes = 999};
  return r;
}

// The arguments steer TLSBytes. With a TLS part it multiplies by the number of version checks and
// ignores the times; without one, each time above 0 adds the cost of the handshake it belongs to,
// and the STARTTLS time counts only if starttls is not empty.
proto::TLSCheckResult TLSCheck(std::string starttls, int versions, bool with_tls, double tls_ms,
                               double starttls_ms) {
  proto::TLSCheckResult r;
  r.starttls = std::move(starttls);
  r.timing.tls_ms = tls_ms;
  r.timing.starttls_ms = starttls_ms;
  if (with_tls) r.tls = proto::TLSInfo{.version = "TLS 1.3"};
  // Only the length of the list matters. Zero versions still count as one check, so a TLS part
  // alone costs 6 KiB.
  for (int i = 0; i < versions; ++i) r.versions.push_back({.version = "TLS 1.2"});
  return r;
}

// Starts from the record without samples and sets just the two counts the ping and tcping
// estimates read.
proto::RTTStats Counts(long sent, long received) {
  proto::RTTStats s = proto::NoSampleStats();
  s.sent = sent;
  s.received = received;
  return s;
}

// One row of the table. The texts are turned into the proto types in the test body, so a row can
// also hold parameters or data that do not parse.
struct Case {
  std::string name;
  proto::Kind kind;
  std::string params;
  std::string status;
  std::string code;
  // Empty means a task without data, which is charged the allowance from its parameters, or
  // nothing for the three refusal codes.
  std::string data;
  // The rows write this as a sum or product with the terms of the estimate, so that a mismatch can
  // be traced to one term.
  int64_t want;
};

std::vector<Case> Cases() {
  // This record is not empty, so the early return for refusals without data does not apply to it;
  // the 0 has to come from the record's own counts.
  const std::string empty_stream = Enc(proto::EmptyStreamResult());
  // A packet counts size_bytes + 64, here 120. Ten probes and ten replies give 2400, the same as
  // the allowance 2 * 10 * 120 without data.
  const std::string ping9 = R"({"host":"9.9.9.9","count":10,"size_bytes":56})";
  // The trace branch runs before the test for missing data, so a trace with no data or unreadable
  // data counts 0 steps and costs 8 KiB, not 3 KiB or 0.
  const std::string dns_trace = R"({"name":"example.com","trace":true})";
  // No count is given here. The row without data expects 2 KiB on top of the 6 KiB handshake, so
  // it also pins the default count of 2.
  const std::string doh = R"({"url":"https://dns.example/dns-query","name":"example.com"})";
  const std::string dot = R"({"host":"dns.example","name":"example.com","count":3})";

  // A timed query and a body are present, yet the row expects 0: without a TLS part EncDNSBytes
  // returns before it looks at the queries.
  proto::EncDNSResult no_tls = DoH({{.ms = 5}}, 100);
  no_tls.tls.reset();
  // The second query rides on the open connection (1 KiB) and has no time, so no answer is added;
  // the third opens a new one (7 KiB). With 6 KiB for the first handshake, 1 KiB for the first
  // query and two answers of 999 the total is 17358.
  proto::EncDNSResult dot_result = DoH({{.ms = 5}, {.ms = -1, .reused = true}, {.ms = 7}}, 0);
  dot_result.http.reset();
  // Copied after the http part is gone, so once dns is reset too no answer size is left, and the
  // timed queries add only their own cost.
  proto::EncDNSResult dot_no_answer = dot_result;
  dot_no_answer.dns.reset();

  // The final URL and the hop are charged by their own schemes: 7168 for https, 1024 for http. The
  // header costs name 6, value 1 and 4 more, so the total is 500 + 11 + 7168 + 1024 = 8703.
  proto::HTTPResult http{.hops = {{.url = "http://example.com/"}},
                         .url = "https://example.com/",
                         .body_bytes = 500,
                         .headers = {{"Server", {"x"}}}};
  // Two values add 2 for the separator: 2 + 1 + 2 = 5. A header with an empty value list still
  // costs its name and the 4.
  proto::HTTPResult http_joined{
      .url = "http://example.com/", .body_bytes = 0, .headers = {{"A", {"xy", "z"}}, {"Bb", {}}}};

  // The -1 is counted like the other entries, because the estimate takes the length of rtts: 3 + 1
  // = 4.
  proto::TraceResult trace{.hops = {{.ttl = 1, .rtts = {1, 2, -1}}, {.ttl = 2, .rtts = {3}}}};
  proto::MTRResult mtr{.hops = {{.ttl = 1, .sent = 10}, {.ttl = 2, .sent = 7}}};

  // Several rows sit on an edge. 31, 32 and 50 trace steps lie below, exactly at and above the 40
  // KiB cap. The parameters "{bad" are never parsed, since invalid_params without data returns
  // first. Counts of -10 and 0 give -1200 before EstimateBytes raises it to 0, and two hops of the
  // largest int64 stay at that maximum through both the sum and the multiplication by 128.
  return {
      // Nothing sent.
      {"a rejected task", "ping", ping9, "rejected", "node_busy",
       Enc(proto::PingResult{.stats = Counts(10, 10)}), 0},
      {"refused unsupported without data", "ping", ping9, "failed", "unsupported", "", 0},
      {"refused invalid_params without data", "ping", "{bad", "failed", "invalid_params", "", 0},
      {"refused blocked_by_policy without data", "http", R"({"url":"https://example.com/"})",
       "failed", "blocked_by_policy", "", 0},
      {"a refused ping_stream carries the empty stream record", "ping_stream",
       R"({"host":"9.9.9.9"})", "failed", "unsupported", empty_stream, 0},
      {"params that no longer pass", "ping", R"({"host":"9.9.9.9","count":99})", "ok", "",
       Enc(proto::PingResult{.stats = Counts(10, 10)}), 0},
      // The iterative DNS trace.
      {"a dns trace of 5 steps", "dns", dns_trace, "ok", "", Enc(DNSWithSteps(5)), 13 * 1024},
      {"a dns trace of 31 steps", "dns", dns_trace, "ok", "", Enc(DNSWithSteps(31)), 39 * 1024},
      {"a dns trace of 32 steps is capped", "dns", dns_trace, "ok", "", Enc(DNSWithSteps(32)),
       40 * 1024},
      {"a dns trace of 50 steps is capped", "dns", dns_trace, "ok", "", Enc(DNSWithSteps(50)),
       40 * 1024},
      {"a failed dns trace without data", "dns", dns_trace, "failed", "dns_failed", "", 8 * 1024},
      {"a dns trace whose data does not decode", "dns", dns_trace, "ok", "", "[1]", 8 * 1024},
      {"a dns trace refused as unsupported", "dns", dns_trace, "failed", "unsupported", "", 0},
      // dns.
      {"a plain dns query with data", "dns", R"({"name":"example.com"})", "ok", "",
       Enc(DNSWithSteps(0)), 1024},
      {"a plain dns query without data", "dns", R"({"name":"example.com"})", "timeout", "timeout",
       "", 3072},
      // Encrypted DNS.
      {"doh: three queries, the second reused", "doh", doh, "ok", "",
       Enc(DoH({{.ms = 5}, {.ms = 3, .reused = true}, {.ms = 9}}, 100)),
       6144 + 1024 + 1024 + 7168 + 3 * 100},
      {"doh: the first query counts its answer even without a time", "doh", doh, "failed",
       "http_failed", Enc(DoH({{.ms = -1}}, 100)), 6144 + 1024 + 100},
      {"doh failed before any TLS handshake", "doh", doh, "failed", "connect_failed", Enc(no_tls),
       0},
      {"dot: the DNS answer's size for each timed query", "dot", dot, "ok", "", Enc(dot_result),
       6144 + 1024 + 1024 + 7168 + 2 * 999},
      {"doq without an answer", "doq", dot, "ok", "", Enc(dot_no_answer),
       6144 + 1024 + 1024 + 7168},
      {"a failed doh with dns_failed and no data", "doh", doh, "failed", "dns_failed", "", 1024},
      {"a failed doh without data", "doh", doh, "failed", "connect_failed", "", 2 * 1024 + 6144},
      {"a failed dot without data", "dot", dot, "timeout", "timeout", "", 3 * 1024 + 6144},
      // tls.
      {"tls: four version checks with STARTTLS", "tls",
       R"({"host":"mx.example","starttls":"smtp"})", "ok", "", Enc(TLSCheck("smtp", 4, true, 5, 5)),
       4 * (6144 + 2048)},
      {"tls: a TLS part without version checks", "tls", R"({"host":"example.com"})", "ok", "",
       Enc(TLSCheck("", 0, true, 5, 0)), 6144},
      {"tls: no TLS part, both times recorded", "tls", R"({"host":"example.com"})", "failed",
       "tls_failed", Enc(TLSCheck("imap", 0, false, 3, 2)), 6144 + 2048},
      {"tls: no TLS part, only STARTTLS done", "tls", R"({"host":"example.com"})", "failed",
       "tls_failed", Enc(TLSCheck("pop3", 0, false, 0, 2)), 2048},
      {"tls: a STARTTLS time without STARTTLS", "tls", R"({"host":"example.com"})", "failed",
       "tls_failed", Enc(TLSCheck("", 0, false, 0, 2)), 0},
      {"tls without data", "tls", R"({"host":"example.com"})", "failed", "connect_failed", "",
       8192},
      // http.
      {"http: body, one header, an https final URL after an http hop", "http",
       R"({"url":"http://example.com/"})", "ok", "", Enc(http), 500 + (6 + 1 + 4) + 7168 + 1024},
      {"http: values joined with a comma and a space", "http", R"({"url":"http://example.com/"})",
       "ok", "", Enc(http_joined), (1 + 5 + 4) + (2 + 0 + 4) + 1024},
      {"https without data", "http", R"({"url":"https://example.com/"})", "failed",
       "connect_failed", "", 7168},
      {"http without data", "http", R"({"url":"http://example.com/"})", "failed", "connect_failed",
       "", 1024},
      // The ping family.
      {"ping: 10 probes of 56 bytes, 10 replies", "ping", ping9, "ok", "",
       Enc(proto::PingResult{.stats = Counts(10, 10)}), 20 * 120},
      {"ping without data", "ping", ping9, "timeout", "timeout", "", 2 * 10 * 120},
      {"ping refused in Run as internal is charged its allowance", "ping", ping9, "failed",
       "internal", "", 2 * 10 * 120},
      {"ping_stream", "ping_stream", R"({"host":"9.9.9.9","size_bytes":100})", "ok", "",
       Enc(proto::StreamResult{.stats = Counts(30, 28)}), 58 * 164},
      {"ping_stream without data", "ping_stream", R"({"host":"9.9.9.9"})", "failed", "internal", "",
       0},
      {"tcping reads only the statistics", "tcping", R"({"host":"9.9.9.9","port":443})", "ok", "",
       R"({"resolved_ip":7,"stats":{"sent":4,"received":1},"tcp_rtt_us":"x"})", 4 * 320},
      {"tcping without data", "tcping", R"({"host":"9.9.9.9","port":443,"count":6})", "failed",
       "connect_failed", "", 6 * 320},
      {"tcping_stream", "tcping_stream", R"({"host":"9.9.9.9","port":443})", "ok", "",
       Enc(proto::StreamResult{.stats = Counts(60, 0)}), 60 * 320},
      // Traces.
      {"trace: 128 per RTT", "trace", R"({"host":"9.9.9.9"})", "ok", "", Enc(trace), 4 * 128},
      {"trace without data", "trace", R"({"host":"9.9.9.9","max_hops":20,"queries":2})", "failed",
       "internal", "", 20 * 2 * 128},
      {"mtr: 128 per probe sent", "mtr", R"({"host":"9.9.9.9"})", "ok", "", Enc(mtr), 17 * 128},
      {"mtr without data", "mtr", R"({"host":"9.9.9.9","max_hops":10,"rounds":5})", "failed",
       "internal", "", 10 * 5 * 128},
      // pollution_probe.
      {"pollution_probe with data", "pollution_probe",
       R"({"probe_ip":"9.9.9.9","name":"example.com"})", "ok", "",
       Enc(proto::PollutionResult{.probe_ip = "9.9.9.9"}), 1024},
      {"pollution_probe without data", "pollution_probe",
       R"({"probe_ip":"9.9.9.9","name":"example.com"})", "failed", "dns_failed", "", 1024},
      // Data that is not the kind's record.
      {"data that is not JSON", "ping", ping9, "ok", "", "{", 0},
      {"data of another shape", "ping", ping9, "ok", "", R"({"stats":"many"})", 0},
      {"ping times that are not numbers", "ping", ping9, "ok", "",
       R"({"stats":{"sent":10,"received":10,"rtts":[1.5,"x"]}})", 0},
      {"ping_stream samples that are not samples", "ping_stream", R"({"host":"9.9.9.9"})", "ok", "",
       R"({"stats":{"sent":10,"received":10},"samples":[{"rtt_ms":true}]})", 0},
      {"ping counts that are not whole numbers", "ping", ping9, "ok", "",
       R"({"stats":{"sent":1.5,"received":10}})", 0},
      {"an http record that is a list", "http", R"({"url":"http://example.com/"})", "ok", "", "[]",
       0},
      {"negative counts credit nothing", "ping", ping9, "ok", "",
       Enc(proto::PingResult{.stats = Counts(-10, 0)}), 0},
      {"huge mtr counts saturate", "mtr", R"({"host":"9.9.9.9"})", "ok", "",
       R"({"hops":[{"sent":9223372036854775807},{"sent":9223372036854775807}]})",
       std::numeric_limits<int64_t>::max()},
  };
}

TEST(EstimateBytes, ByKindAndOutcome) {
  for (const Case& c : Cases()) {
    // Names the row in a failure message; EXPECT_EQ lets the remaining rows run after a mismatch.
    SCOPED_TRACE(c.name);
    // EstimateBytes reads status, code and data from the result but takes the kind from the task,
    // so the two kinds are kept equal here.
    proto::Result r{.kind = c.kind,
                    .status = proto::Status(c.status),
                    .code = proto::ErrorCode(c.code),
                    .data = json::Raw{c.data}};
    EXPECT_EQ(EstimateBytes(MakeTask(c.kind, c.params), r), c.want);
  }
}

}  // namespace
}  // namespace velmar::probe
