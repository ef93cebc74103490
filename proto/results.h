// The result and progress records of the ping, trace and DNS kinds, and what every result record
// shares: the -1 markers, the rounding of statistics and the receive-clock words.
//
// Records follow the wire conventions of proto's messages: fields in wire order, keys marked
// kOmitEmpty left out when empty. A list that a record always writes is written as [] when empty
// (the gateway reads "no hops" and "no samples" as lists, never as null). Units: "_ms" keys are
// milliseconds with microsecond resolution, "_us" keys whole microseconds.
//
// The encrypted-DNS records are in results_encdns.h, the TLS and HTTP records in results_tls.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/json.h"
#include "proto/vocab.h"

namespace velmar::proto {

// A statistic without data.
inline constexpr double kNoData = -1;
// The RTT of a lost probe.
inline constexpr double kLost = -1;

// Where receive times came from ("rx_clock"); left empty when no sample was taken.
inline constexpr char kRxClockKernel[] = "kernel";  // all from kernel receive stamps
inline constexpr char kRxClockUser[] = "user";      // all taken in the program
inline constexpr char kRxClockMixed[] = "mixed";

// Protocols of the trace and MTR kinds.
inline constexpr char kTraceICMP[] = "icmp";
inline constexpr char kTraceUDP[] = "udp";
inline constexpr char kTraceTCP[] = "tcp";

// v rounded to three decimals, halves away from zero: the rounding of averages, deviations,
// jitter and loss percentages. A value too large to carry a fraction at that resolution, and a
// value that is not finite, is returned as it is; a result that rounds to zero is +0, never -0.
double Round3(double v);

// The reason a probe engine chose for a failure, read leniently from one JSON value: a string is
// taken unchanged; any other value, and input that is not JSON at all, gives the empty reason.
FailReason ReadFailReason(std::string_view json);

// ---- ping family ----

struct RTTStats {
  long sent = 0;
  long received = 0;
  double loss_pct = 0;  // percent, 0..100
  double min_ms = 0;
  double avg_ms = 0;
  double max_ms = 0;
  double jitter_ms = 0;
  std::vector<double> rtts{};  // one per probe in order, kLost for a lost one

  bool operator==(const RTTStats&) const = default;
};

inline auto JSONFields(const RTTStats*) {
  using json::Field;
  return std::tuple{
      Field("sent", &RTTStats::sent),           Field("received", &RTTStats::received),
      Field("loss_pct", &RTTStats::loss_pct),   Field("min_ms", &RTTStats::min_ms),
      Field("avg_ms", &RTTStats::avg_ms),       Field("max_ms", &RTTStats::max_ms),
      Field("jitter_ms", &RTTStats::jitter_ms), Field("rtts", &RTTStats::rtts, json::kOmitEmpty)};
}

// The statistics of no samples: nothing sent or received, loss 0, every time kNoData, no rtts.
RTTStats NoSampleStats();

// One probe of a stream, sent as a progress value.
struct Sample {
  long seq = 0;
  double offset_ms = 0;  // time of the probe since the stream began
  double rtt_ms = 0;     // kLost when lost

  bool operator==(const Sample&) const = default;
};

inline auto JSONFields(const Sample*) {
  return std::tuple{json::Field("seq", &Sample::seq), json::Field("offset_ms", &Sample::offset_ms),
                    json::Field("rtt_ms", &Sample::rtt_ms)};
}

struct PingResult {
  std::string resolved_ip{};
  RTTStats stats{};
  std::string rx_clock{};

  bool operator==(const PingResult&) const = default;
};

inline auto JSONFields(const PingResult*) {
  using json::Field;
  return std::tuple{Field("resolved_ip", &PingResult::resolved_ip),
                    Field("stats", &PingResult::stats),
                    Field("rx_clock", &PingResult::rx_clock, json::kOmitEmpty)};
}

struct TCPingResult {
  std::string resolved_ip{};
  RTTStats stats{};
  std::string rx_clock{};
  std::vector<int64_t> tcp_rtt_us{};  // the kernel's estimate, per connection that had one

  bool operator==(const TCPingResult&) const = default;
};

inline auto JSONFields(const TCPingResult*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("resolved_ip", &TCPingResult::resolved_ip),
                    Field("stats", &TCPingResult::stats),
                    Field("rx_clock", &TCPingResult::rx_clock, kOmitEmpty),
                    Field("tcp_rtt_us", &TCPingResult::tcp_rtt_us, kOmitEmpty)};
}

// The record of "ping_stream" and "tcping_stream".
struct StreamResult {
  std::string resolved_ip{};
  RTTStats stats{};
  std::vector<Sample> samples{};
  std::string rx_clock{};

  bool operator==(const StreamResult&) const = default;
};

inline auto JSONFields(const StreamResult*) {
  using json::Field;
  return std::tuple{Field("resolved_ip", &StreamResult::resolved_ip),
                    Field("stats", &StreamResult::stats),
                    Field("samples", &StreamResult::samples, json::kEmptyAsArray),
                    Field("rx_clock", &StreamResult::rx_clock, json::kOmitEmpty)};
}

// The record of a stream task that ended without one of its own: no address, NoSampleStats and
// no samples.
StreamResult EmptyStreamResult();

// ---- trace family ----

// One finished hop of a trace, also sent as a progress value.
struct TraceHop {
  long ttl = 0;
  std::string ip{};            // empty when no reply came or the address was withheld
  std::vector<double> rtts{};  // one per query, kLost for no reply

  bool operator==(const TraceHop&) const = default;
};

inline auto JSONFields(const TraceHop*) {
  using json::Field;
  return std::tuple{Field("ttl", &TraceHop::ttl), Field("ip", &TraceHop::ip, json::kOmitEmpty),
                    Field("rtts", &TraceHop::rtts, json::kEmptyAsArray)};
}

struct TraceResult {
  std::string resolved_ip{};
  std::string protocol{};  // kTraceICMP, kTraceUDP or kTraceTCP
  bool reached = false;
  std::vector<TraceHop> hops{};
  std::string rx_clock{};

  bool operator==(const TraceResult&) const = default;
};

inline auto JSONFields(const TraceResult*) {
  using json::Field;
  return std::tuple{Field("resolved_ip", &TraceResult::resolved_ip),
                    Field("protocol", &TraceResult::protocol),
                    Field("reached", &TraceResult::reached),
                    Field("hops", &TraceResult::hops, json::kEmptyAsArray),
                    Field("rx_clock", &TraceResult::rx_clock, json::kOmitEmpty)};
}

struct MTRHop {
  long ttl = 0;
  std::string ip{};
  long sent = 0;
  long lost = 0;
  double loss_pct = 0;
  double last_ms = 0;
  double avg_ms = 0;
  double best_ms = 0;
  double worst_ms = 0;
  double stdev_ms = 0;
  double jitter_ms = 0;

  bool operator==(const MTRHop&) const = default;
};

inline auto JSONFields(const MTRHop*) {
  using json::Field;
  return std::tuple{Field("ttl", &MTRHop::ttl),
                    Field("ip", &MTRHop::ip, json::kOmitEmpty),
                    Field("sent", &MTRHop::sent),
                    Field("lost", &MTRHop::lost),
                    Field("loss_pct", &MTRHop::loss_pct),
                    Field("last_ms", &MTRHop::last_ms),
                    Field("avg_ms", &MTRHop::avg_ms),
                    Field("best_ms", &MTRHop::best_ms),
                    Field("worst_ms", &MTRHop::worst_ms),
                    Field("stdev_ms", &MTRHop::stdev_ms),
                    Field("jitter_ms", &MTRHop::jitter_ms)};
}

// The hops after one MTR round, sent as a progress value.
struct MTRRound {
  long round = 0;
  std::vector<MTRHop> hops{};

  bool operator==(const MTRRound&) const = default;
};

inline auto JSONFields(const MTRRound*) {
  return std::tuple{json::Field("round", &MTRRound::round),
                    json::Field("hops", &MTRRound::hops, json::kEmptyAsArray)};
}

struct MTRResult {
  std::string resolved_ip{};
  std::string protocol{};
  long rounds = 0;  // rounds run
  std::vector<MTRHop> hops{};
  std::string rx_clock{};

  bool operator==(const MTRResult&) const = default;
};

inline auto JSONFields(const MTRResult*) {
  using json::Field;
  return std::tuple{Field("resolved_ip", &MTRResult::resolved_ip),
                    Field("protocol", &MTRResult::protocol), Field("rounds", &MTRResult::rounds),
                    Field("hops", &MTRResult::hops, json::kEmptyAsArray),
                    Field("rx_clock", &MTRResult::rx_clock, json::kOmitEmpty)};
}

// ---- DNS family ----

// One resource record in result form.
struct DNSRecord {
  std::string name{};  // owner name
  std::string type{};  // the type's mnemonic ("AAAA")
  uint32_t ttl = 0;    // seconds
  std::string data{};  // the record data in presentation (zone-file) form

  bool operator==(const DNSRecord&) const = default;
};

inline auto JSONFields(const DNSRecord*) {
  using json::Field;
  return std::tuple{Field("name", &DNSRecord::name), Field("type", &DNSRecord::type),
                    Field("ttl", &DNSRecord::ttl), Field("data", &DNSRecord::data)};
}

// How many records of one message section are looked at.
inline constexpr size_t kMaxSectionRecords = 256;

// The records of one section as a result lists them: of the first kMaxSectionRecords records,
// those that are not OPT pseudo-records, in order. OPT records count toward the limit, so that
// the work per section is bounded by what arrived, not by what is kept.
std::vector<DNSRecord> CapSection(std::vector<DNSRecord> section);

// One query of an iterative trace.
struct DNSTraceStep {
  std::string server{};  // the server asked
  std::string zone{};    // the zone it was asked about
  double time_ms = 0;
  std::string rcode{};
  std::vector<DNSRecord> answers{};

  bool operator==(const DNSTraceStep&) const = default;
};

inline auto JSONFields(const DNSTraceStep*) {
  using json::Field;
  return std::tuple{Field("server", &DNSTraceStep::server), Field("zone", &DNSTraceStep::zone),
                    Field("time_ms", &DNSTraceStep::time_ms), Field("rcode", &DNSTraceStep::rcode),
                    Field("answers", &DNSTraceStep::answers, json::kOmitEmpty)};
}

// The resolver name of a query answered by the system's resolver.
inline constexpr char kResolverSystem[] = "system";
// Why the system resolver's answers were withheld.
inline constexpr char kBlockedLocalAnswer[] = "local_answer";

struct DNSResult {
  std::string resolver{};   // kResolverSystem, or the server asked
  std::string transport{};  // "udp" or "tcp"
  std::string rcode{};      // "NOERROR", "NXDOMAIN", ...; "RCODE%d" for a code without a name
  double time_ms = 0;
  std::vector<DNSRecord> answers{};
  std::vector<DNSTraceStep> trace{};
  bool answers_blocked = false;
  std::string blocked_reason{};
  std::string rx_clock{};
  bool synthetic = false;

  bool operator==(const DNSResult&) const = default;
};

inline auto JSONFields(const DNSResult*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("resolver", &DNSResult::resolver),
                    Field("transport", &DNSResult::transport),
                    Field("rcode", &DNSResult::rcode),
                    Field("time_ms", &DNSResult::time_ms),
                    Field("answers", &DNSResult::answers, kOmitEmpty),
                    Field("trace", &DNSResult::trace, kOmitEmpty),
                    Field("answers_blocked", &DNSResult::answers_blocked, kOmitEmpty),
                    Field("blocked_reason", &DNSResult::blocked_reason, kOmitEmpty),
                    Field("rx_clock", &DNSResult::rx_clock, kOmitEmpty),
                    Field("synthetic", &DNSResult::synthetic, kOmitEmpty)};
}

// Marks r's answers as withheld for reason (kBlockedLocalAnswer) and drops them, so that a
// withheld answer never leaves the node.
void WithholdAnswers(DNSResult& r, std::string reason);

struct PollutionResult {
  std::string probe_ip{};
  bool got_answer = false;
  std::vector<DNSRecord> answers{};
  double time_ms = 0;

  bool operator==(const PollutionResult&) const = default;
};

inline auto JSONFields(const PollutionResult*) {
  using json::Field;
  return std::tuple{Field("probe_ip", &PollutionResult::probe_ip),
                    Field("got_answer", &PollutionResult::got_answer),
                    Field("answers", &PollutionResult::answers, json::kOmitEmpty),
                    Field("time_ms", &PollutionResult::time_ms)};
}

}  // namespace velmar::proto
