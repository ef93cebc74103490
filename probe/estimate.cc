// The traffic estimate of a finished task. Sockets are not metered: the bytes a task cost are
// estimated from its kind, its parameters and its result record. Anything unreadable counts 0,
// so that a faulty record never charges the owner.

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>

#include "probe/executor.h"
#include "proto/results.h"
#include "proto/results_encdns.h"
#include "proto/results_tls.h"
#include "proto/task.h"

namespace velmar::probe {

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Saturating arithmetic: result records are read back from the data, and a count in them that
// is absurdly large must not overflow.
int64_t Add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<int64_t>::min() : kMax;
  return out;
}

int64_t Mul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? 0 : kMax;
  return out;
}

template <class P>
const P* As(const proto::Params* p) {
  return dynamic_cast<const P*>(p);
}

template <class R>
bool Read(std::string_view data, R& out) {
  return !json::Decode(data, out, json::Mode::kLenient);
}

// The HTTP response costs of a URL fetched: a TLS handshake's worth more for https.
int64_t URLCost(std::string_view url) { return url.starts_with("https://") ? 7 * kKiB : kKiB; }

int64_t MaxBytes(const proto::Params* p, const proto::ErrorCode& code) {
  if (As<proto::DNSParams>(p)) return 3 * kKiB;
  if (As<proto::PollutionParams>(p)) return kKiB;
  if (code == proto::kCodeDNSFailed) return kKiB;
  if (const auto* d = As<proto::DoHParams>(p)) return Add(Mul(d->count, kKiB), 6 * kKiB);
  if (const auto* d = As<proto::DoTParams>(p)) return Add(Mul(d->count, kKiB), 6 * kKiB);
  if (const auto* x = As<proto::PingParams>(p)) return Mul(2 * x->count, x->size_bytes + 64);
  if (As<proto::TLSParams>(p)) return 8 * kKiB;
  if (const auto* x = As<proto::HTTPParams>(p)) return URLCost(x->url);
  if (const auto* x = As<proto::TCPingParams>(p)) return Mul(x->count, 320);
  if (const auto* x = As<proto::MTRParams>(p)) return Mul(Mul(x->max_hops, x->rounds), 128);
  if (const auto* x = As<proto::TraceParams>(p)) return Mul(Mul(x->max_hops, x->queries), 128);
  return 0;
}

int64_t EncDNSBytes(const proto::EncDNSResult& r) {
  if (!r.tls) return 0;
  int64_t answer = 0;
  if (r.http) {
    answer = r.http->body_bytes;
  } else if (r.dns) {
    answer = r.dns->bytes;
  }
  int64_t total = 6 * kKiB;
  for (std::size_t i = 0; i < r.queries.size(); ++i) {
    const proto::EncDNSQuery& q = r.queries[i];
    total = Add(total, i == 0 || q.reused ? kKiB : 7 * kKiB);
    if (q.ms >= 0 || (i == 0 && r.http)) total = Add(total, answer);
  }
  return total;
}

int64_t TLSBytes(const proto::TLSCheckResult& r) {
  const bool starttls = !r.starttls.empty();
  if (r.tls) {
    const int64_t checks = std::max<int64_t>(1, static_cast<int64_t>(r.versions.size()));
    return Mul(checks, 6 * kKiB + (starttls ? 2 * kKiB : 0));
  }
  int64_t total = r.timing.tls_ms > 0 ? 6 * kKiB : 0;
  if (starttls && r.timing.starttls_ms > 0) total += 2 * kKiB;
  return total;
}

int64_t HTTPBytes(const proto::HTTPResult& r) {
  int64_t total = r.body_bytes;
  for (const auto& [name, values] : r.headers) {
    int64_t joined = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      joined = Add(joined, static_cast<int64_t>(values[i].size()) + (i > 0 ? 2 : 0));
    }
    total = Add(total, Add(static_cast<int64_t>(name.size()), Add(joined, 4)));
  }
  total = Add(total, URLCost(r.url));
  for (const proto::HTTPHop& h : r.hops) total = Add(total, URLCost(h.url));
  return total;
}

// Only the statistics of the tcping records are read.
struct StatsOnly {
  proto::RTTStats stats{};
};

inline auto JSONFields(const StatsOnly*) {
  return std::tuple{json::Field("stats", &StatsOnly::stats)};
}

}  // namespace

// A number the estimate does not use: its type is checked, its text not converted (turning the
// times of every probe into doubles would be most of the estimate's work).
struct UnusedNumber {};

}  // namespace velmar::probe

namespace velmar::json {

template <>
struct Codec<probe::UnusedNumber> {
  static bool IsEmpty(const probe::UnusedNumber&) { return false; }
  static Error Write(Writer&, const probe::UnusedNumber&) {
    return errors::New("probe: an unused number is not written");
  }
  static Error Read(ValueRef v, probe::UnusedNumber&) {
    if (v.type() == Type::kNumber) return {};
    return errors::New("probe: not a number");
  }
};

}  // namespace velmar::json

namespace velmar::probe {
namespace {

// The ping family's records as the estimate reads them: the shape of proto's records, the
// counts as numbers, the times only checked.
struct CountedStats {
  long sent = 0;
  long received = 0;
  UnusedNumber loss_pct, min_ms, avg_ms, max_ms, jitter_ms;
  std::vector<UnusedNumber> rtts{};
};

inline auto JSONFields(const CountedStats*) {
  using json::Field;
  return std::tuple{
      Field("sent", &CountedStats::sent),           Field("received", &CountedStats::received),
      Field("loss_pct", &CountedStats::loss_pct),   Field("min_ms", &CountedStats::min_ms),
      Field("avg_ms", &CountedStats::avg_ms),       Field("max_ms", &CountedStats::max_ms),
      Field("jitter_ms", &CountedStats::jitter_ms), Field("rtts", &CountedStats::rtts)};
}

struct CountedSample {
  long seq = 0;
  UnusedNumber offset_ms, rtt_ms;
};

inline auto JSONFields(const CountedSample*) {
  using json::Field;
  return std::tuple{Field("seq", &CountedSample::seq),
                    Field("offset_ms", &CountedSample::offset_ms),
                    Field("rtt_ms", &CountedSample::rtt_ms)};
}

struct CountedPing {
  std::string resolved_ip{};
  CountedStats stats{};
  std::vector<CountedSample> samples{};  // ping_stream only
  std::string rx_clock{};
};

inline auto JSONFields(const CountedPing*) {
  using json::Field;
  return std::tuple{Field("resolved_ip", &CountedPing::resolved_ip),
                    Field("stats", &CountedPing::stats), Field("samples", &CountedPing::samples),
                    Field("rx_clock", &CountedPing::rx_clock)};
}

template <class R, class F>
int64_t Decoded(std::string_view data, F cost) {
  R r;
  if (!Read(data, r)) return 0;
  return cost(r);
}

// The estimate from the result record of a task that carries one.
int64_t RecordBytes(const proto::Kind& kind, const proto::Params* p, std::string_view data) {
  if (kind == proto::kKindDNS) {
    return Decoded<proto::DNSResult>(data, [](const proto::DNSResult& r) {
      return Mul(kKiB, Add(static_cast<int64_t>(r.trace.size()), 1));
    });
  }
  if (kind == proto::kKindDoH || kind == proto::kKindDoT || kind == proto::kKindDoQ) {
    return Decoded<proto::EncDNSResult>(data, EncDNSBytes);
  }
  if (kind == proto::kKindTLS) return Decoded<proto::TLSCheckResult>(data, TLSBytes);
  if (kind == proto::kKindHTTP) return Decoded<proto::HTTPResult>(data, HTTPBytes);
  if (kind == proto::kKindPing || kind == proto::kKindPingStream) {
    long size = 0;
    if (const auto* x = As<proto::PingParams>(p)) size = x->size_bytes;
    if (const auto* x = As<proto::PingStreamParams>(p)) size = x->size_bytes;
    return Decoded<CountedPing>(data, [size](const CountedPing& r) {
      return Mul(Add(r.stats.sent, r.stats.received), static_cast<int64_t>(size) + 64);
    });
  }
  if (kind == proto::kKindTcping || kind == proto::kKindTcpingStream) {
    return Decoded<StatsOnly>(data, [](const StatsOnly& r) { return Mul(r.stats.sent, 320); });
  }
  if (kind == proto::kKindTrace) {
    return Decoded<proto::TraceResult>(data, [](const proto::TraceResult& r) {
      int64_t n = 0;
      for (const proto::TraceHop& h : r.hops) n = Add(n, static_cast<int64_t>(h.rtts.size()));
      return Mul(n, 128);
    });
  }
  if (kind == proto::kKindMtr) {
    return Decoded<proto::MTRResult>(data, [](const proto::MTRResult& r) {
      int64_t n = 0;
      for (const proto::MTRHop& h : r.hops) n = Add(n, h.sent);
      return Mul(n, 128);
    });
  }
  if (kind == proto::kKindPollutionProbe)
    return Decoded<proto::PollutionResult>(data, [](auto&) { return kKiB; });
  return 0;
}

int64_t Estimate(const proto::Task& task, const proto::Result& result) {
  if (result.status == proto::kStatusRejected) return 0;
  const bool no_data = result.data.empty();
  if (no_data &&
      (result.code == proto::kCodeUnsupported || result.code == proto::kCodeInvalidParams ||
       result.code == proto::kCodeBlockedByPolicy)) {
    return 0;
  }
  velmar::Result<std::unique_ptr<proto::Params>> params =
      proto::ParamsFor(task.kind, task.params.bytes);
  if (!params) return 0;
  const proto::Params* p = params->get();
  if (const auto* d = As<proto::DNSParams>(p); d && d->trace) {
    proto::DNSResult r;
    const int64_t steps =
        !no_data && Read(result.data.bytes, r) ? static_cast<int64_t>(r.trace.size()) : 0;
    return std::min(Mul(Add(steps, 8), kKiB), 40 * kKiB);
  }
  if (no_data) return MaxBytes(p, result.code);
  return RecordBytes(task.kind, p, result.data.bytes);
}

}  // namespace

int64_t EstimateBytes(const proto::Task& task, const proto::Result& result) {
  // Counts read back from a record could be negative; an estimate never credits the counters.
  return std::max<int64_t>(0, Estimate(task, result));
}

}  // namespace velmar::probe
