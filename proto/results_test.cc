/*
 * Pins the JSON form of the result records and the behaviour of the helpers that fill them. The
 * golden cases pair a record with its exact text; each is encoded and compared, and the expected
 * text is then decoded and compared with the record. Shared samples and their JSON strings are
 * reused inside larger records, so a change to one record's keys shows up in each record that
 * contains it. The remaining tests cover lenient reading, rounding, withheld answers and size
 * limits, mostly at the last accepted and first rejected value.
 */
#include "proto/results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto/encoding.h"
#include "proto/messages.h"
#include "proto/results_encdns.h"
#include "proto/results_tls.h"

namespace velmar::proto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// One record's exact wire form. The golden text must also read back into the same record: this
// catches a key that reads under another name than it writes, an omitempty that loses a value
// and a list that does not come back as written.
struct GoldenCase {
  // Shown when a case fails and turned into the test's name by CaseName, so names within one suite
  // must still differ after their punctuation and spaces have become underscores.
  std::string name;
  // Both functions hide the record's type, which lets cases for unrelated records share one vector
  // and one test body.
  std::function<velmar::Result<std::string>()> encode;
  // Empty when want decodes into the original record; otherwise what went wrong.
  std::function<std::string(const std::string&)> decode;
  // The exact text, compared byte for byte: key order, number format and escapes all count.
  std::string want;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// its messages instead of a dump of the object's bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// T needs a default constructor, copying, operator== and a JSON field list. Each closure keeps its
// own copy of value, so a case stays valid after the arguments of this call are gone.
template <class T>
GoldenCase Golden(std::string name, T value, std::string want) {
  return GoldenCase{
      .name = std::move(name),
      .encode = [value] { return json::Encode(value); },
      .decode = [value](const std::string& in) -> std::string {
        // Decoding starts from a default record, so a key left out of the text keeps its default.
        // If the original held something else in that field, the comparison below fails, which is
        // how an omitted value that mattered is noticed.
        T got{};
        // An Error converts to true when something went wrong, so this branch is the failure path
        // and its message becomes the text shown by the test.
        if (Error err = json::Decode(in, got)) return err.Message();
        if (!(got == value)) return "decoded record differs from the original";
        return {};
      },
      .want = std::move(want),
  };
}

// Matches NoSampleStats: the counts and the loss are 0, the four times are -1, and "rtts" is
// missing because the list is empty.
const std::string kNoSampleStatsJSON =
    R"({"sent":0,"received":0,"loss_pct":0,"min_ms":-1,"avg_ms":-1,"max_ms":-1,"jitter_ms":-1})";

// The figures agree with the list: one of four probes is lost, giving 25 percent, and the other
// three average (10.125 + 12.5 + 10.5) / 3 = 11.0417, rounded to 11.042. The lost probe keeps its
// place in rtts but does not count as a minimum of -1.
RTTStats SampleStats() {
  return RTTStats{.sent = 4,
                  .received = 3,
                  .loss_pct = 25,
                  .min_ms = 10.125,
                  .avg_ms = 11.042,
                  .max_ms = 12.5,
                  .jitter_ms = 1.188,
                  .rtts = {10.125, 12.5, kLost, 10.5}};
}
// The lost probe appears as -1 in third place, so the position in the list still tells which probe
// it was.
const std::string kSampleStatsJSON =
    R"({"sent":4,"received":3,"loss_pct":25,"min_ms":10.125,"avg_ms":11.042,"max_ms":12.5,)"
    R"("jitter_ms":1.188,"rtts":[10.125,12.5,-1,10.5]})";

// The ttl is the largest uint32_t value, so a conversion through a signed 32-bit integer anywhere
// in writing or reading would change it.
DNSRecord SampleRecord() {
  return DNSRecord{
      .name = "example.com.", .type = "AAAA", .ttl = 4294967295u, .data = "2001:db8::1"};
}
const std::string kSampleRecordJSON =
    R"({"name":"example.com.","type":"AAAA","ttl":4294967295,"data":"2001:db8::1"})";

// The names include a wildcard and an IP address, which are all plain strings in this list.
CertInfo SampleCert() {
  return CertInfo{.subject = "CN=example.com",
                  .issuer = "CN=Test CA,O=Test",
                  .not_before = 1700000000,
                  .not_after = 1800000000,
                  .sans = {"example.com", "*.example.com", "192.0.2.1"}};
}
const std::string kSampleCertJSON =
    R"({"subject":"CN=example.com","issuer":"CN=Test CA,O=Test","not_before":1700000000,)"
    R"("not_after":1800000000,"sans":["example.com","*.example.com","192.0.2.1"]})";

const std::string kSPKI(43, 'A');

// The last probe was lost, so last_ms is -1 while the other times describe the three replies.
// Replies of 10, 11 and 12 would give this average, best and worst, and a deviation of sqrt(2/3) =
// 0.8165, rounded to 0.816.
MTRHop SampleMTRHop() {
  return MTRHop{.ttl = 2,
                .ip = "198.51.100.1",
                .sent = 4,
                .lost = 1,
                .loss_pct = 25,
                .last_ms = kLost,
                .avg_ms = 11,
                .best_ms = 10,
                .worst_ms = 12,
                .stdev_ms = 0.816,
                .jitter_ms = 1.5};
}
const std::string kSampleMTRHopJSON =
    R"({"ttl":2,"ip":"198.51.100.1","sent":4,"lost":1,"loss_pct":25,"last_ms":-1,"avg_ms":11,)"
    R"("best_ms":10,"worst_ms":12,"stdev_ms":0.816,"jitter_ms":1.5})";

// Most record types appear once nearly empty and once filled. The first form shows which keys are
// always written and which disappear, the second shows the order of the keys and the form of their
// values.
std::vector<GoldenCase> PingTraceDNSCases() {
  std::vector<GoldenCase> c;
  c.push_back(Golden("stats of no samples", NoSampleStats(), kNoSampleStatsJSON));
  c.push_back(Golden("stats with rtts", SampleStats(), kSampleStatsJSON));
  // Differs from the case without samples: probes were sent, so the loss is 100 and each has an
  // entry in rtts, although the times are the same -1 markers.
  c.push_back(Golden("stats every probe lost",
                     RTTStats{.sent = 3,
                              .received = 0,
                              .loss_pct = 100,
                              .min_ms = kNoData,
                              .avg_ms = kNoData,
                              .max_ms = kNoData,
                              .jitter_ms = kNoData,
                              .rtts = {kLost, kLost, kLost}},
                     R"({"sent":3,"received":0,"loss_pct":100,"min_ms":-1,"avg_ms":-1,)"
                     R"("max_ms":-1,"jitter_ms":-1,"rtts":[-1,-1,-1]})"));
  c.push_back(Golden("sample lost", Sample{.seq = 7, .offset_ms = 6000.25, .rtt_ms = kLost},
                     R"({"seq":7,"offset_ms":6000.25,"rtt_ms":-1})"));
  // A default PingResult carries times of 0, not -1. Code that has no samples must ask for
  // NoSampleStats to get the markers.
  c.push_back(Golden("ping empty", PingResult{},
                     R"({"resolved_ip":"","stats":{"sent":0,"received":0,"loss_pct":0,)"
                     R"("min_ms":0,"avg_ms":0,"max_ms":0,"jitter_ms":0}})"));
  c.push_back(Golden(
      "ping",
      PingResult{.resolved_ip = "2001:db8::1", .stats = SampleStats(), .rx_clock = kRxClockKernel},
      R"({"resolved_ip":"2001:db8::1","stats":)" + kSampleStatsJSON + R"(,"rx_clock":"kernel"})"));
  // Neither "rx_clock" nor "tcp_rtt_us" is written here, since an empty string and an empty list
  // both count as empty under kOmitEmpty.
  c.push_back(Golden("tcping without kernel rtt",
                     TCPingResult{.resolved_ip = "192.0.2.1", .stats = NoSampleStats()},
                     R"({"resolved_ip":"192.0.2.1","stats":)" + kNoSampleStatsJSON + "}"));
  // The second kernel value is the largest int64_t. A reader or writer that passed integers
  // through double, which is exact only up to 2^53, would change it.
  c.push_back(Golden("tcping",
                     TCPingResult{.resolved_ip = "192.0.2.1",
                                  .stats = SampleStats(),
                                  .rx_clock = kRxClockUser,
                                  .tcp_rtt_us = {10125, 9223372036854775807}},
                     R"({"resolved_ip":"192.0.2.1","stats":)" + kSampleStatsJSON +
                         R"(,"rx_clock":"user","tcp_rtt_us":[10125,9223372036854775807]})"));
  // Two kinds of empty list meet in one record: "samples" is written as [], while "rtts" inside
  // the stats is left out.
  c.push_back(Golden("stream that ended without a record", EmptyStreamResult(),
                     R"({"resolved_ip":"","stats":)" + kNoSampleStatsJSON + R"(,"samples":[]})"));
  // A lost sample is still listed with its own seq and offset_ms; only its rtt_ms becomes -1.
  c.push_back(Golden("stream",
                     StreamResult{.resolved_ip = "192.0.2.1",
                                  .stats = SampleStats(),
                                  .samples = {{.seq = 1, .offset_ms = 0, .rtt_ms = 10.125},
                                              {.seq = 2, .offset_ms = 1000.5, .rtt_ms = kLost}},
                                  .rx_clock = kRxClockMixed},
                     R"({"resolved_ip":"192.0.2.1","stats":)" + kSampleStatsJSON +
                         R"(,"samples":[{"seq":1,"offset_ms":0,"rtt_ms":10.125},)"
                         R"({"seq":2,"offset_ms":1000.5,"rtt_ms":-1}],"rx_clock":"mixed"})"));
  // The address is left out instead of being written as "", and it must read back as the empty
  // string.
  c.push_back(Golden("trace hop without reply", TraceHop{.ttl = 3, .rtts = {kLost, kLost, kLost}},
                     R"({"ttl":3,"rtts":[-1,-1,-1]})"));
  // A hop writes its "rtts" even when empty, unlike RTTStats, where a list under the same key is
  // dropped.
  c.push_back(Golden("trace hop without queries", TraceHop{.ttl = 1}, R"({"ttl":1,"rtts":[]})"));
  c.push_back(Golden("trace hop", TraceHop{.ttl = 2, .ip = "198.51.100.1", .rtts = {1.5, kLost}},
                     R"({"ttl":2,"ip":"198.51.100.1","rtts":[1.5,-1]})"));
  // "protocol" and "reached" are written even with their default values; of the five fields only
  // "rx_clock" disappears.
  c.push_back(Golden("trace empty", TraceResult{},
                     R"({"resolved_ip":"","protocol":"","reached":false,"hops":[]})"));
  c.push_back(Golden("trace",
                     TraceResult{.resolved_ip = "192.0.2.1",
                                 .protocol = kTraceUDP,
                                 .reached = true,
                                 .hops = {{.ttl = 1, .rtts = {kLost}},
                                          {.ttl = 2, .ip = "192.0.2.1", .rtts = {3.25}}},
                                 .rx_clock = kRxClockKernel},
                     R"({"resolved_ip":"192.0.2.1","protocol":"udp","reached":true,"hops":[)"
                     R"({"ttl":1,"rtts":[-1]},{"ttl":2,"ip":"192.0.2.1","rtts":[3.25]}],)"
                     R"("rx_clock":"kernel"})"));
  // The time fields default to 0 here. A hop that wants the -1 marker has to be given it
  // explicitly, as SampleMTRHop does for last_ms.
  c.push_back(Golden("mtr hop without ip", MTRHop{.ttl = 5, .sent = 2, .lost = 2, .loss_pct = 100},
                     R"({"ttl":5,"sent":2,"lost":2,"loss_pct":100,"last_ms":0,"avg_ms":0,)"
                     R"("best_ms":0,"worst_ms":0,"stdev_ms":0,"jitter_ms":0})"));
  c.push_back(Golden("mtr hop", SampleMTRHop(), kSampleMTRHopJSON));
  // A round without hops still writes its list, so a reader of progress values finds an array each
  // time.
  c.push_back(Golden("mtr round empty", MTRRound{.round = 1}, R"({"round":1,"hops":[]})"));
  c.push_back(Golden("mtr round", MTRRound{.round = 3, .hops = {SampleMTRHop()}},
                     R"({"round":3,"hops":[)" + kSampleMTRHopJSON + "]}"));
  c.push_back(
      Golden("mtr empty", MTRResult{}, R"({"resolved_ip":"","protocol":"","rounds":0,"hops":[]})"));
  c.push_back(Golden("mtr",
                     MTRResult{.resolved_ip = "192.0.2.1",
                               .protocol = kTraceTCP,
                               .rounds = 10,
                               .hops = {SampleMTRHop()},
                               .rx_clock = kRxClockUser},
                     R"({"resolved_ip":"192.0.2.1","protocol":"tcp","rounds":10,"hops":[)" +
                         kSampleMTRHopJSON + R"(],"rx_clock":"user"})"));
  c.push_back(Golden("dns record", SampleRecord(), kSampleRecordJSON));
  c.push_back(Golden("dns record with text data",
                     DNSRecord{.name = "a.", .type = "TXT", .ttl = 60, .data = R"("<b>&")"},
                     R"({"name":"a.","type":"TXT","ttl":60,"data":"\"\u003cb\u003e\u0026\""})"));
  // "answers" is dropped when empty in a trace step, which is the opposite of EncDNSAnswer, where
  // it is written as [].
  c.push_back(
      Golden("trace step without answers",
             DNSTraceStep{.server = "198.41.0.4", .zone = ".", .time_ms = 20.5, .rcode = "NOERROR"},
             R"({"server":"198.41.0.4","zone":".","time_ms":20.5,"rcode":"NOERROR"})"));
  c.push_back(Golden("trace step",
                     DNSTraceStep{.server = "192.0.2.53",
                                  .zone = "example.com.",
                                  .time_ms = 1.25,
                                  .rcode = "NOERROR",
                                  .answers = {SampleRecord()}},
                     R"({"server":"192.0.2.53","zone":"example.com.","time_ms":1.25,)"
                     R"("rcode":"NOERROR","answers":[)" +
                         kSampleRecordJSON + "]}"));
  // "transport" and "time_ms" are written although unset, while the lists, the flags and the
  // remaining strings vanish.
  c.push_back(Golden("dns minimal", DNSResult{.resolver = kResolverSystem, .rcode = "RCODE12"},
                     R"({"resolver":"system","transport":"","rcode":"RCODE12","time_ms":0})"));
  // The nested trace step follows its own rules: its empty zone and zero time are written, its
  // empty answers are not. The outer record leaves out the two blocking keys because one is false
  // and the other empty.
  c.push_back(Golden("dns full",
                     DNSResult{.resolver = "192.0.2.53:53",
                               .transport = "tcp",
                               .rcode = "NOERROR",
                               .time_ms = 3.375,
                               .answers = {SampleRecord()},
                               .trace = {DNSTraceStep{.server = "192.0.2.53", .rcode = "NOERROR"}},
                               .rx_clock = kRxClockUser,
                               .synthetic = true},
                     R"({"resolver":"192.0.2.53:53","transport":"tcp","rcode":"NOERROR",)"
                     R"("time_ms":3.375,"answers":[)" +
                         kSampleRecordJSON +
                         R"(],"trace":[{"server":"192.0.2.53","zone":"","time_ms":0,)"
                         R"("rcode":"NOERROR"}],"rx_clock":"user","synthetic":true})"));
  // A false got_answer is written, so a reader can tell "no answer came" without treating a
  // missing key as a value.
  c.push_back(Golden("pollution empty", PollutionResult{},
                     R"({"probe_ip":"","got_answer":false,"time_ms":0})"));
  c.push_back(Golden("pollution",
                     PollutionResult{.probe_ip = "203.0.113.9",
                                     .got_answer = true,
                                     .answers = {SampleRecord()},
                                     .time_ms = 40.001},
                     R"({"probe_ip":"203.0.113.9","got_answer":true,"answers":[)" +
                         kSampleRecordJSON + R"(],"time_ms":40.001})"));
  return c;
}

// The verified field is optional and is set here; leaving it out of the initializer would remove
// the key from the JSON.
TLSInfo SampleTLSInfo() {
  return TLSInfo{.version = "TLS 1.3",
                 .cipher = "TLS_AES_128_GCM_SHA256",
                 .alpn = "h2",
                 .certs = {SampleCert()},
                 .verified = true,
                 .leaf_spki = kSPKI};
}
// Strings at namespace scope in one source file are initialized from top to bottom.
// kSampleCertJSON and kSPKI must stay above this line, or the concatenation would read strings
// that are not constructed yet.
const std::string kSampleTLSInfoJSON =
    R"({"version":"TLS 1.3","cipher":"TLS_AES_128_GCM_SHA256","alpn":"h2","certs":[)" +
    kSampleCertJSON + R"(],"verified":true,"leaf_spki":")" + kSPKI + R"("})";

// The phases add up to the total: 1.5 + 10.25 + 20.125 + 40.5 + 2 = 74.375. These fractions are
// exact in binary, so their decimal text is short and exact too.
HTTPTiming SampleTiming() {
  return HTTPTiming{.dns_ms = 1.5,
                    .connect_ms = 10.25,
                    .tls_ms = 20.125,
                    .ttfb_ms = 40.5,
                    .download_ms = 2,
                    .total_ms = 74.375,
                    .tcp_rtt_us = 10000};
}
const std::string kSampleTimingJSON =
    R"({"dns_ms":1.5,"connect_ms":10.25,"tls_ms":20.125,"ttfb_ms":40.5,"download_ms":2,)"
    R"("total_ms":74.375,"tcp_rtt_us":10000})";
// The timing of a default record: "tcp_rtt_us" is absent because 0 there means no value, whereas a
// phase of 0 ms is still written.
const std::string kZeroTimingJSON =
    R"({"dns_ms":0,"connect_ms":0,"tls_ms":0,"ttfb_ms":0,"download_ms":0,"total_ms":0})";

// Covers the records from results_tls.h in the same near-empty and filled pairs.
std::vector<GoldenCase> TLSHTTPCases() {
  std::vector<GoldenCase> c;
  c.push_back(Golden("cert without sans", CertInfo{.subject = "CN=a", .issuer = "CN=a"},
                     R"({"subject":"CN=a","issuer":"CN=a","not_before":0,"not_after":0})"));
  c.push_back(Golden("cert", SampleCert(), kSampleCertJSON));
  // Verification was never decided, so the optional is unset and no "verified" key is written. The
  // certificate list is written as [] all the same.
  c.push_back(Golden("tls info without verification or certs",
                     TLSInfo{.version = "TLS 1.2", .cipher = "TLS_RSA_WITH_AES_128_CBC_SHA"},
                     R"({"version":"TLS 1.2","cipher":"TLS_RSA_WITH_AES_128_CBC_SHA",)"
                     R"("certs":[]})"));
  // Here the optional holds false, and the key is written. Dropping it as an empty value would
  // make "not verified" look the same as "not checked".
  c.push_back(Golden("tls info not verified",
                     TLSInfo{.version = "TLS 1.0", .cipher = "x", .verified = false},
                     R"({"version":"TLS 1.0","cipher":"x","certs":[],"verified":false})"));
  c.push_back(Golden("tls info", SampleTLSInfo(), kSampleTLSInfoJSON));
  c.push_back(Golden("http timing without kernel rtt", HTTPTiming{}, kZeroTimingJSON));
  c.push_back(Golden("http timing", SampleTiming(), kSampleTimingJSON));
  c.push_back(Golden("http hop",
                     HTTPHop{.url = "http://example.com/",
                             .status = 301,
                             .remote_ip = "192.0.2.1",
                             .timing = SampleTiming()},
                     R"({"url":"http://example.com/","status":301,"remote_ip":"192.0.2.1",)"
                     R"("timing":)" +
                         kSampleTimingJSON + "}"));
  // Without a body or redirects, "hops", "headers", "tls" and the text fields disappear, but the
  // size, the truncation flag and the speed remain as zero or false.
  c.push_back(Golden("http head request",
                     HTTPResult{.url = "https://example.com/",
                                .status = 200,
                                .proto = "HTTP/1.1",
                                .remote_ip = "192.0.2.1"},
                     R"({"url":"https://example.com/","status":200,"proto":"HTTP/1.1",)"
                     R"("remote_ip":"192.0.2.1","timing":)" +
                         kZeroTimingJSON + R"(,"body_bytes":0,"truncated":false,"speed_bps":0})"));
  // The headers are given with Server first and come out sorted by name, while the two Set-Cookie
  // values keep their order. The title shows that page text is escaped like any other string. The
  // single hop has no address, yet its "remote_ip" is written as "".
  c.push_back(Golden(
      "http full",
      HTTPResult{.hops = {HTTPHop{.url = "http://example.com/", .status = 301}},
                 .url = "https://example.com/",
                 .status = 200,
                 .proto = "HTTP/2.0",
                 .remote_ip = "2001:db8::1",
                 .timing = SampleTiming(),
                 .body_bytes = 2097152,
                 .truncated = true,
                 .speed_bps = 1048576000,
                 .headers = {{"Server", {"test"}},
                             {"Content-Type", {"text/html"}},
                             {"Set-Cookie", {"a=1", "b=2"}}},
                 .tls = SampleTLSInfo(),
                 .body_sha256 = std::string(64, 'f'),
                 .title = "Tom & Jerry <3",
                 .matched_keywords = {"jerry"}},
      R"({"hops":[{"url":"http://example.com/","status":301,"remote_ip":"","timing":)" +
          kZeroTimingJSON +
          R"(}],"url":"https://example.com/","status":200,"proto":"HTTP/2.0",)"
          R"("remote_ip":"2001:db8::1","timing":)" +
          kSampleTimingJSON +
          R"(,"body_bytes":2097152,"truncated":true,"speed_bps":1048576000,)"
          R"("headers":{"Content-Type":["text/html"],"Server":["test"],"Set-Cookie":["a=1","b=2"]},)"
          R"("tls":)" +
          kSampleTLSInfoJSON + R"(,"body_sha256":")" + std::string(64, 'f') +
          R"(","title":"Tom \u0026 Jerry \u003c3","matched_keywords":["jerry"]})"));
  c.push_back(Golden("tls check server", TLSCheckServer{.host = "192.0.2.1", .port = 443},
                     R"({"host":"192.0.2.1","port":443})"));
  c.push_back(Golden(
      "tls check server full",
      TLSCheckServer{.host = "mail.example", .ip = "192.0.2.25", .port = 587, .sni = "mx.example"},
      R"({"host":"mail.example","ip":"192.0.2.25","port":587,"sni":"mx.example"})"));
  // The total is again the sum of the phases: 1 + 2.5 + 3.25 + 4.125 = 10.875.
  c.push_back(Golden(
      "tls check timing",
      TLSCheckTiming{
          .dns_ms = 1, .connect_ms = 2.5, .starttls_ms = 3.25, .tls_ms = 4.125, .total_ms = 10.875},
      R"({"dns_ms":1,"connect_ms":2.5,"starttls_ms":3.25,"tls_ms":4.125,)"
      R"("total_ms":10.875})"));
  // In these three cases the cipher goes with "yes" and the reason with "no"; "unknown" carries
  // neither, so both keys have to be omitted independently.
  c.push_back(Golden("version supported",
                     TLSVersionCheck{.version = "TLS 1.2",
                                     .support = kSupportYes,
                                     .cipher = "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
                     R"({"version":"TLS 1.2","support":"yes",)"
                     R"("cipher":"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"})"));
  c.push_back(
      Golden("version refused",
             TLSVersionCheck{.version = "TLS 1.0", .support = kSupportNo, .reason = "tls_alert"},
             R"({"version":"TLS 1.0","support":"no","reason":"tls_alert"})"));
  c.push_back(Golden("version unknown",
                     TLSVersionCheck{.version = "TLS 1.1", .support = kSupportUnknown},
                     R"({"version":"TLS 1.1","support":"unknown"})"));
  // With no handshake there is no TLS summary, and the unset optional drops the whole "tls"
  // object. "versions" stays as an empty list, and the timing object stays with zeros.
  c.push_back(Golden("tls check failed handshake",
                     TLSCheckResult{.server = {.host = "example.com", .port = 443}},
                     R"({"server":{"host":"example.com","port":443},"timing":{"dns_ms":0,)"
                     R"("connect_ms":0,"starttls_ms":0,"tls_ms":0,"total_ms":0},"versions":[]})"));
  // The chain, the OCSP response and the SCTs are already Base64 text in the record. The JSON
  // writer treats them as ordinary strings and leaves the = padding unescaped.
  c.push_back(Golden(
      "tls check full",
      TLSCheckResult{.server = {.host = "example.com", .port = 25},
                     .starttls = "smtp",
                     .timing = {.total_ms = 99.5},
                     .tls = SampleTLSInfo(),
                     .verify_error = kVerifyExpired,
                     .group = "X25519MLKEM768",
                     .versions = {{.version = "TLS 1.3", .support = kSupportYes, .cipher = "c"}},
                     .chain = {"AQID"},
                     .ocsp = "BAU=",
                     .scts = {"Bg==", "Bwg="}},
      R"({"server":{"host":"example.com","port":25},"starttls":"smtp","timing":{"dns_ms":0,)"
      R"("connect_ms":0,"starttls_ms":0,"tls_ms":0,"total_ms":99.5},"tls":)" +
          kSampleTLSInfoJSON +
          R"(,"verify_error":"expired","group":"X25519MLKEM768","versions":[{"version":"TLS 1.3",)"
          R"("support":"yes","cipher":"c"}],"chain":["AQID"],"ocsp":"BAU=",)"
          R"("scts":["Bg==","Bwg="]})"));
  return c;
}

// Covers the encrypted-DNS records, whose nested optional objects must appear or vanish as a
// whole.
std::vector<GoldenCase> EncDNSCases() {
  std::vector<GoldenCase> c;
  const std::string zero_timing =
      R"({"dns_ms":0,"connect_ms":0,"tls_ms":0,"first_query_ms":0,"cold_ms":0,"total_ms":0})";
  c.push_back(Golden("encdns server", EncDNSServer{.host = "dns.example", .port = 853},
                     R"({"host":"dns.example","port":853})"));
  c.push_back(Golden(
      "encdns server full",
      EncDNSServer{.host = "dns.example", .ip = "192.0.2.53", .port = 443, .sni = "dns.example"},
      R"({"host":"dns.example","ip":"192.0.2.53","port":443,"sni":"dns.example"})"));
  // The cold time equals the steps up to the first answer, 1 + 2 + 3 + 4.5 = 10.5, and the total
  // is larger.
  c.push_back(Golden("encdns timing",
                     EncDNSTiming{.dns_ms = 1,
                                  .connect_ms = 2,
                                  .tls_ms = 3,
                                  .first_query_ms = 4.5,
                                  .cold_ms = 10.5,
                                  .total_ms = 20.25},
                     R"({"dns_ms":1,"connect_ms":2,"tls_ms":3,"first_query_ms":4.5,)"
                     R"("cold_ms":10.5,"total_ms":20.25})"));
  // "reused" is written when false, so a new connection is stated explicitly; only the empty rcode
  // is left out.
  c.push_back(
      Golden("encdns query cold", EncDNSQuery{.ms = 12.5}, R"({"ms":12.5,"reused":false})"));
  c.push_back(Golden("encdns query reused",
                     EncDNSQuery{.ms = 1.125, .reused = true, .rcode = "NOERROR"},
                     R"({"ms":1.125,"reused":true,"rcode":"NOERROR"})"));
  // "alt_svc_h3" is dropped when false, but a body of 0 bytes is written as a number.
  c.push_back(Golden("encdns http", EncDNSHTTP{.status = 200, .proto = "HTTP/2.0"},
                     R"({"status":200,"proto":"HTTP/2.0","body_bytes":0})"));
  c.push_back(Golden("encdns http full",
                     EncDNSHTTP{.status = 200,
                                .proto = "HTTP/3.0",
                                .content_type = "application/dns-message",
                                .alt_svc_h3 = true,
                                .body_bytes = 128},
                     R"({"status":200,"proto":"HTTP/3.0","content_type":"application/dns-message",)"
                     R"("alt_svc_h3":true,"body_bytes":128})"));
  // A default EncDNSTLS writes "verified":false, where a default TLSInfo would write no such key.
  // This record has a plain bool for that reason.
  c.push_back(Golden("encdns tls not verified", EncDNSTLS{.version = "TLS 1.3", .cipher = "c"},
                     R"({"version":"TLS 1.3","cipher":"c","certs":[],"verified":false})"));
  c.push_back(Golden("encdns tls",
                     EncDNSTLS{.version = "TLS 1.3",
                               .cipher = "TLS_AES_128_GCM_SHA256",
                               .alpn = "dot",
                               .certs = {SampleCert()},
                               .leaf_spki = kSPKI,
                               .verified = false,
                               .verify_error = kVerifyNameMismatch},
                     R"({"version":"TLS 1.3","cipher":"TLS_AES_128_GCM_SHA256","alpn":"dot",)"
                     R"("certs":[)" +
                         kSampleCertJSON + R"(],"leaf_spki":")" + kSPKI +
                         R"(","verified":false,"verify_error":"name_mismatch"})"));
  c.push_back(Golden("ede", EDE{.code = 18}, R"({"code":18})"));
  c.push_back(Golden("ede with text", EDE{.code = 6, .text = "DNSSEC Bogus"},
                     R"({"code":6,"text":"DNSSEC Bogus"})"));
  // Flags and answers are written as [] when empty, while "ede", "nsid" and "padded" are left out.
  c.push_back(Golden("encdns answer empty", EncDNSAnswer{.rcode = "SERVFAIL", .bytes = 12},
                     R"({"rcode":"SERVFAIL","flags":[],"answers":[],"bytes":12})"));
  c.push_back(Golden("encdns answer full",
                     EncDNSAnswer{.rcode = "NOERROR",
                                  .flags = {"rd", "ra", "ad"},
                                  .answers = {SampleRecord()},
                                  .ede = {{.code = 3, .text = "stale"}},
                                  .nsid = "ns1",
                                  .padded = true,
                                  .bytes = 468},
                     R"({"rcode":"NOERROR","flags":["rd","ra","ad"],"answers":[)" +
                         kSampleRecordJSON +
                         R"(],"ede":[{"code":3,"text":"stale"}],"nsid":"ns1","padded":true,)"
                         R"("bytes":468})"));
  // None of the three optional objects is set, so "http", "tls" and "dns" are missing instead of
  // being written as null.
  c.push_back(
      Golden("encdns result minimal", EncDNSResult{.server = {.host = "h", .port = 853}},
             R"({"server":{"host":"h","port":853},"timing":)" + zero_timing + R"(,"queries":[]})"));
  // Inside the optional objects the usual rules still hold: "certs", "flags" and "answers" are []
  // here, and the first query writes its false "reused".
  c.push_back(
      Golden("encdns result full",
             EncDNSResult{.server = {.host = "h", .port = 443},
                          .queries = {{.ms = 5}, {.ms = 1, .reused = true}},
                          .http = EncDNSHTTP{.status = 200, .proto = "HTTP/1.1"},
                          .tls = EncDNSTLS{.version = "TLS 1.2", .cipher = "c", .verified = true},
                          .dns = EncDNSAnswer{.rcode = "NXDOMAIN", .bytes = 30},
                          .bootstrap_class = "public",
                          .bootstrap_ips = {"192.0.2.53", "2001:db8::53"}},
             R"({"server":{"host":"h","port":443},"timing":)" + zero_timing +
                 R"(,"queries":[{"ms":5,"reused":false},{"ms":1,"reused":true}],)"
                 R"("http":{"status":200,"proto":"HTTP/1.1","body_bytes":0},)"
                 R"("tls":{"version":"TLS 1.2","cipher":"c","certs":[],"verified":true},)"
                 R"("dns":{"rcode":"NXDOMAIN","flags":[],"answers":[],"bytes":30},)"
                 R"("bootstrap_class":"public","bootstrap_ips":["192.0.2.53","2001:db8::53"]})"));
  return c;
}

class ResultGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

// Runs once for each case of the three lists instantiated below.
TEST_P(ResultGoldenTest, WritesExactlyAndReadsBack) {
  const GoldenCase& tc = GetParam();
  velmar::Result<std::string> got = tc.encode();
  // Reading *got needs a successful result, so a failed encoding has to stop the test here instead
  // of merely being noted.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, tc.want);
  // Decodes the expected text, not the text just produced. Reading is therefore checked against
  // the fixed form even when writing has gone wrong, and a matching pair of mistakes in both
  // directions cannot cancel out.
  EXPECT_EQ(tc.decode(tc.want), "");
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique. "http head request" becomes "http_head_request". The cast matters because isalnum is
// undefined for negative char values.
std::string CaseName(const ::testing::TestParamInfo<GoldenCase>& info) {
  std::string n;
  for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(PingTraceDNS, ResultGoldenTest, ::testing::ValuesIn(PingTraceDNSCases()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(TLSHTTP, ResultGoldenTest, ::testing::ValuesIn(TLSHTTPCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(EncDNS, ResultGoldenTest, ::testing::ValuesIn(EncDNSCases()), CaseName);

// Decode returns an Error, which is true on failure, so ASSERT_FALSE means that the text was
// accepted. Encode returns a Result, which is true on success, so the same macro has the opposite
// meaning there.
TEST(ResultReadTest, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  TraceResult got;
  ASSERT_FALSE(json::Decode(R"({"Resolved_IP":"192.0.2.1","PROTOCOL":"icmp","extra":[1,{}],)"
                            R"("Hops":[{"TTL":1,"Rtts":[2.5],"note":"x"}],"reached":true})",
                            got));
  // Unknown keys are skipped at both levels, including one whose value is itself an array with an
  // object in it. The mixed-case keys inside the hop match as well.
  EXPECT_EQ(got, (TraceResult{.resolved_ip = "192.0.2.1",
                              .protocol = kTraceICMP,
                              .reached = true,
                              .hops = {{.ttl = 1, .rtts = {2.5}}}}));
}

// A null for the nested stats object leaves its fields at their defaults, which is why zeros and
// not -1 markers appear when the record is written again.
TEST(ResultReadTest, NullListsReadAsEmpty) {
  StreamResult got;
  ASSERT_FALSE(json::Decode(R"({"resolved_ip":"","stats":null,"samples":null})", got));
  EXPECT_THAT(got.samples, IsEmpty());
  // Written again, the list the record always carries is [] rather than null.
  EXPECT_EQ(json::Encode(got).value(),
            R"({"resolved_ip":"","stats":{"sent":0,"received":0,"loss_pct":0,"min_ms":0,)"
            R"("avg_ms":0,"max_ms":0,"jitter_ms":0},"samples":[]})");
}

TEST(ResultReadTest, MistypedValueFailsButReasonIsLenient) {
  // "reason" of any type reads as empty; a mistyped "support" still fails the record.
  TLSVersionCheck got;
  EXPECT_FALSE(json::Decode(R"({"version":"TLS 1.0","support":"no","reason":5})", got));
  EXPECT_EQ(got, (TLSVersionCheck{.version = "TLS 1.0", .support = kSupportNo}));

  // Decoding reports the wrong type but goes on: the reason stands after the faulty key and is
  // still stored. A failed Decode can therefore leave a record partly filled, and callers must
  // check the error before using it.
  TLSVersionCheck bad;
  EXPECT_TRUE(json::Decode(R"({"version":"TLS 1.0","support":5,"reason":"tls_alert"})", bad));
  EXPECT_EQ(bad.reason, FailReason("tls_alert"));
}

// Each kind of JSON value is placed where a result has its reason. Only strings give a reason; the
// others must neither fail the record nor disturb its neighbours.
TEST(FailReasonTest, LenientInsideRecords) {
  struct Case {
    std::string reason_json;
    std::string want;
  };
  const Case cases[] = {
      {R"("dns_nxdomain")", "dns_nxdomain"},
      {R"("")", ""},
      {R"("a\u003cb\n")", "a<b\n"},
      {"5", ""},
      {"-1.5e3", ""},
      {"true", ""},
      {"null", ""},
      {"[\"dns_nxdomain\"]", ""},
      {R"({"reason":"x"})", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.reason_json);
    // This is the proto record named Result, which hides the velmar::Result template in this
    // namespace; the template has to be written with its namespace, as in GoldenCase. A new record
    // for each case keeps an earlier reason from showing through.
    Result got;
    EXPECT_FALSE(json::Decode(
        R"({"task_id":"t1","reason":)" + tc.reason_json + R"(,"status":"failed","load1":0.5})",
        got));
    EXPECT_EQ(got.reason, FailReason(tc.want));
    // The fields around the reason are still read.
    EXPECT_EQ(got.task_id, "t1");
    EXPECT_EQ(got.status, kStatusFailed);
    EXPECT_EQ(got.load1, 0.5);
  }
}

// The function has no way to report an error, so each bad input must come back as the empty
// reason.
TEST(FailReasonTest, ReadFailReasonNeverFails) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Spaces around the string are accepted and escapes are decoded to UTF-8. The last five inputs
  // are not valid JSON: nothing at all, a missing quote, a second value after the first, an
  // unknown escape and a byte that is not UTF-8. For the second value, the "a" already read must
  // not be returned.
  const Case cases[] = {
      {R"("tls_handshake")", "tls_handshake"},
      {R"(  "connect_timeout"  )", "connect_timeout"},
      {R"("\u00e9t\u00e9")", "\xc3\xa9t\xc3\xa9"},
      {"5", ""},
      {"null", ""},
      {"{}", ""},
      {"", ""},
      {R"("unterminated)", ""},
      {R"("a" "b")", ""},
      {R"("bad \q escape")", ""},
      {"\"\xff\"", ""},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ReadFailReason(tc.json), FailReason(tc.want)) << tc.json;
  }
}

// Two examples of the path through the function: 0.0025 is scaled to 2.5, rounds away from zero to
// 3 and gives 0.003; 0.0004999 is scaled to 0.4999 and gives 0.
TEST(Round3Test, RoundsToThreeDecimalsHalvesAwayFromZero) {
  struct Case {
    double in;
    double want;
  };
  // The -1 marker survives rounding unchanged, so statistics without data may pass through it. The
  // last two values lie beyond kRoundLimit, about 9.007e12 in magnitude, and are returned before
  // any scaling.
  const Case cases[] = {
      {12.3456, 12.346},
      {33.3333333, 33.333},
      {66.6666666, 66.667},
      {0.8164965809, 0.816},
      {0.0025, 0.003},
      {-0.0025, -0.003},
      {0.0005, 0.001},
      {1.0005, 1.001},
      {0.0004999, 0},
      {kNoData, kNoData},
      {100, 100},
      {25, 25},
      {1e13 + 0.25, 1e13 + 0.25},
      {-1e300, -1e300},
  };
  for (const Case& tc : cases) {
    // Exact comparison is possible because a whole number divided by 1000 is rounded to the
    // nearest double, which is the same double the compiler chooses for the decimal literal.
    EXPECT_EQ(Round3(tc.in), tc.want) << tc.in;
  }
  // A tiny negative value becomes a plain zero, which writes as 0 rather than -0.
  EXPECT_FALSE(std::signbit(Round3(-0.0001)));
  // The scaled value -0.1 rounds to -0, and the check for zero replaces it with +0. Since -0 == 0
  // holds, an equality test could not show the difference; the sign bit and the written text can.
  EXPECT_EQ(json::Encode(Round3(-0.0001)).value(), "0");
  // A comparison with NaN is false, so the negated condition in Round3 sends NaN back at once. NaN
  // also differs from itself, hence isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(Round3(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(Round3(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
}

// The answers must disappear from the encoded text, not just be marked, while the resolver,
// transport and rcode stay readable.
TEST(DNSResultTest, WithheldAnswersLeaveNoAnswers) {
  DNSResult r{.resolver = kResolverSystem,
              .transport = "udp",
              .rcode = "NOERROR",
              .answers = {SampleRecord()}};
  WithholdAnswers(r, kBlockedLocalAnswer);
  EXPECT_EQ(json::Encode(r).value(),
            R"({"resolver":"system","transport":"udp","rcode":"NOERROR","time_ms":0,)"
            R"("answers_blocked":true,"blocked_reason":"local_answer"})");
}

// The name of each record is its index, so a test can tell from the names which records were kept
// and whether their order changed.
std::vector<DNSRecord> Records(size_t n, const std::string& type = "A") {
  std::vector<DNSRecord> out;
  for (size_t i = 0; i < n; ++i) out.push_back({.name = std::to_string(i), .type = type});
  return out;
}

// With 257 records the cut removes index 256, and the last one left is "255".
TEST(CapTest, Section) {
  EXPECT_THAT(CapSection(Records(256)), SizeIs(256));
  std::vector<DNSRecord> over = CapSection(Records(257));
  ASSERT_THAT(over, SizeIs(256));
  EXPECT_EQ(over.back().name, "255");

  // An OPT record is never listed but takes one of the 256 places.
  std::vector<DNSRecord> with_opt = Records(257);
  // The order of the two steps shows here. Cutting first leaves indexes 0 to 255, and removing
  // index 10 then leaves 255 records ending in "255". Removing OPT records first would have let
  // "256" move up and given 256 records.
  with_opt[10].type = "OPT";
  std::vector<DNSRecord> got = CapSection(with_opt);
  ASSERT_THAT(got, SizeIs(255));
  EXPECT_EQ(got[9].name, "9");
  EXPECT_EQ(got[10].name, "11");
  EXPECT_EQ(got.back().name, "255");

  // A section of nothing but OPT records ends up empty.
  EXPECT_THAT(CapSection(Records(3, "OPT")), IsEmpty());
}

// Numbered strings; the prefix tells names and addresses apart once they are in one list.
std::vector<std::string> Texts(size_t n, const std::string& prefix) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// The two lists share a limit of 200 entries, and names are served first. From 150 names and 100
// addresses come all the names and the first 50 addresses, ip0 to ip49.
TEST(CapTest, SANsListNamesThenAddresses) {
  std::vector<std::string> got = CapSANs(Texts(150, "n"), Texts(100, "ip"));
  ASSERT_THAT(got, SizeIs(200));
  EXPECT_EQ(got[149], "n149");
  EXPECT_EQ(got[150], "ip0");
  EXPECT_EQ(got[199], "ip49");

  EXPECT_THAT(CapSANs(Texts(2, "n"), Texts(1, "ip")), ElementsAre("n0", "n1", "ip0"));
  EXPECT_THAT(CapSANs(Texts(199, "n"), Texts(1, "ip")), SizeIs(200));
  // When the names alone reach the limit, no address is listed, not even a single one.
  got = CapSANs(Texts(200, "n"), Texts(1, "ip"));
  ASSERT_THAT(got, SizeIs(200));
  EXPECT_EQ(got.back(), "n199");
  EXPECT_THAT(CapSANs(Texts(201, "n"), {}), SizeIs(200));
  EXPECT_THAT(CapSANs({}, Texts(201, "ip")), SizeIs(200));
  EXPECT_THAT(CapSANs({}, {}), IsEmpty());
}

// Both limits keep the front of the list. For certificates that preserves the leaf, which is
// placed first here.
TEST(CapTest, CertsAndEDE) {
  EXPECT_THAT(CapCerts(std::vector<CertInfo>(10)), SizeIs(10));
  std::vector<CertInfo> certs(11);
  certs[0].subject = "leaf";
  std::vector<CertInfo> got = CapCerts(certs);
  ASSERT_THAT(got, SizeIs(10));
  EXPECT_EQ(got[0].subject, "leaf");

  EXPECT_THAT(CapEDE(std::vector<EDE>(8)), SizeIs(8));
  std::vector<EDE> ede;
  // The codes run from 0 to 8, so the eighth and last one kept is 7.
  for (long i = 0; i < 9; ++i) ede.push_back({.code = i});
  std::vector<EDE> capped = CapEDE(ede);
  ASSERT_THAT(capped, SizeIs(8));
  EXPECT_EQ(capped.back().code, 7);
}

// Makes n equal bytes, not a parseable structure; the tests that use it depend only on lengths and
// on the Base64 text.
crypto::Bytes DER(size_t n, uint8_t fill = 0x30) { return crypto::Bytes(n, fill); }

// The chain has two limits, ten certificates and 32768 bytes together. The bytes are counted
// before Base64, which makes the text about a third longer.
TEST(CapTest, ChainByCountAndBytes) {
  EXPECT_THAT(CapChain(std::vector<crypto::Bytes>{{1, 2, 3}}), ElementsAre("AQID"));

  // Exactly 32768 bytes together are listed; one byte more drops the certificate that crosses.
  std::vector<crypto::Bytes> exact = {DER(16384), DER(16384)};
  EXPECT_THAT(CapChain(exact), SizeIs(2));
  // 16384 + 16385 = 32769 is one byte too many, so the second certificate is dropped. The third
  // would still fit after the first, but it is left out too.
  std::vector<crypto::Bytes> over = {DER(16384), DER(16385), DER(1)};
  std::vector<std::string> got = CapChain(over);
  ASSERT_THAT(got, SizeIs(1));
  EXPECT_EQ(got[0], crypto::Base64Encode(DER(16384)));
  // The chain is cut at the crossing certificate, not thinned: a small one after it stays out.
  EXPECT_THAT(CapChain(std::vector<crypto::Bytes>{DER(32769), DER(1)}), IsEmpty());

  // One-byte certificates stay far below the byte limit, so only the count decides here.
  EXPECT_THAT(CapChain(std::vector<crypto::Bytes>(10, DER(1))), SizeIs(10));
  EXPECT_THAT(CapChain(std::vector<crypto::Bytes>(11, DER(1))), SizeIs(10));
  EXPECT_THAT(CapChain({}), IsEmpty());
}

// An OCSP response is listed whole or not at all: 16384 bytes are accepted, and one byte more
// gives the empty string, because part of a response would be useless to a reader.
TEST(CapTest, OCSP) {
  EXPECT_EQ(CapOCSP({}), "");
  EXPECT_EQ(CapOCSP(DER(1, 0x04)), "BA==");
  const crypto::Bytes max = DER(16384, 0xab);
  // Decoding the text again shows that the largest accepted response is complete and not
  // shortened.
  EXPECT_EQ(crypto::Base64Decode(CapOCSP(max)).value(), max);
  EXPECT_EQ(CapOCSP(DER(16385)), "");
}

// A valid size is 1 to 1024 bytes. Of the first four, the empty one and the one of 1025 bytes are
// skipped, and the two others keep their order.
TEST(CapTest, SCTsSkipBadSizesAndKeepSixteen) {
  std::vector<crypto::Bytes> scts = {DER(0), DER(1025), DER(1024, 0x01), DER(1, 0x06)};
  std::vector<std::string> got = CapSCTs(scts);
  ASSERT_THAT(got, SizeIs(2));
  EXPECT_EQ(got[0], crypto::Base64Encode(DER(1024, 0x01)));
  EXPECT_EQ(got[1], "Bg==");

  // Skipped ones do not use up places; the seventeenth valid one is left out.
  std::vector<crypto::Bytes> many = {DER(0), DER(2000)};
  // Each valid entry holds its own index as its byte. Sixteen places therefore end with byte 15,
  // which could not happen if the two skipped entries had used up places.
  for (uint8_t i = 0; i < 17; ++i) many.push_back(DER(1, i));
  got = CapSCTs(many);
  ASSERT_THAT(got, SizeIs(16));
  EXPECT_EQ(got.front(), crypto::Base64Encode(DER(1, 0)));
  EXPECT_EQ(got.back(), crypto::Base64Encode(DER(1, 15)));
}

TEST(EncDNSTest, FlagNamesInFixedOrder) {
  EXPECT_THAT(FlagNames({}), IsEmpty());
  EXPECT_THAT(FlagNames({.aa = true, .tc = true, .rd = true, .ra = true, .ad = true, .cd = true}),
              ElementsAre("aa", "tc", "rd", "ra", "ad", "cd"));
  // Flags that are not set leave no gap or placeholder, and the order does not depend on which are
  // set.
  EXPECT_THAT(FlagNames({.rd = true, .cd = true}), ElementsAre("rd", "cd"));
}

TEST(EncDNSTest, TLSSummaryCarriesOneVerifiedKey) {
  // The summary says verified; the check that counts says it was not.
  EncDNSTLS t = MakeEncDNSTLS(SampleTLSInfo(), false, kVerifyUnknownAuthority);
  std::string got = json::Encode(t).value();
  EXPECT_EQ(got, R"({"version":"TLS 1.3","cipher":"TLS_AES_128_GCM_SHA256","alpn":"h2",)"
                 R"("certs":[)" +
                     kSampleCertJSON + R"(],"leaf_spki":")" + kSPKI +
                     R"(","verified":false,"verify_error":"unknown_authority"})");
  // Counts the key directly, so the rule of a single "verified" does not rest on the long expected
  // text alone. The quotes are part of the search, and each search starts one character after the
  // last match so that the loop advances.
  size_t count = 0;
  for (size_t at = got.find("\"verified\""); at != std::string::npos;
       at = got.find("\"verified\"", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
}

TEST(TLSCheckTest, VersionsNewestFirst) {
  EXPECT_THAT(TLSVersions(), ElementsAre("TLS 1.3", "TLS 1.2", "TLS 1.1", "TLS 1.0"));
}

TEST(ResultEncodeTest, NonFiniteTimeFailsTheEncoding) {
  // A broken measurement must not produce a record the gateway cannot parse.
  EXPECT_FALSE(json::Encode(Sample{.rtt_ms = std::numeric_limits<double>::infinity()}));
  // A NaN inside a list must fail the encoding as well, not only a bad value in a field of its
  // own, since JSON has no form for either.
  EXPECT_FALSE(json::Encode(RTTStats{.rtts = {std::numeric_limits<double>::quiet_NaN()}}));
}

}  // namespace
}  // namespace velmar::proto
