// The dispatch table: one entry per parameter record type ("dot" and "doq" share DoTParams and
// are told apart by the kind). Each kind adds its entry here together with its settings record;
// a kind without an entry is refused by Check.

#include <typeindex>

#include "probe/dnsprobe/dnsprobe.h"
#include "probe/encdnsprobe/encdnsprobe.h"
#include "probe/httpprobe/httpprobe.h"
#include "probe/internal.h"
#include "probe/pingprobe/pingprobe.h"
#include "probe/tlsprobe/tlsprobe.h"
#include "probe/traceprobe/trace.h"
#if VELMAR_QUIC_BUILT_IN
#include "probe/encdnsprobe/doh_h3.h"
#include "probe/httpprobe/h3.h"
#endif

namespace velmar::probe {
namespace {

// Serves all four ping entries of the table, so a setting added here reaches the single runs and
// the streams alike.
pingprobe::Env PingEnv(const Call& call) {
  return pingprobe::Env{.guard = call.guard,
                        .resolver = call.resolver,
                        .family = call.family,
                        .interval = call.options.stream_interval};
}

// Each sample goes out as the task's next progress step.
pingprobe::OnSample OnSample(const Call& call) {
  // The callback holds a reference to call and must not outlive it; the stream runners use it up
  // within the call that receives it.
  return [&call](const proto::Sample& s) { call.progress(s); };
}

// The cast is unchecked. It holds because an entry's key names the same record type as its runner,
// so the two must be changed together; a runner paired with another key would read the wrong type.
template <class P>
const P& ParamsOf(const Call& call) {
  return static_cast<const P&>(call.params);
}

// The kind stays empty because the record type alone identifies these entries. Records shared by
// two kinds need a full EntryKey instead, as the DoTParams entries have.
template <class P>
EntryKey Key() {
  return EntryKey{.params = std::type_index(typeid(P)), .kind = {}};
}

// The runners share one pattern: build the component's settings from the call, run it with the
// typed parameters, and hand record and error together to Encode. None of them tests the error
// first, so a record that comes with an error is not dropped here.
Outcome RunTLS(const ctx::Context& c, const Call& call) {
  tlsprobe::Env env{.guard = call.guard,
                    .resolver = call.resolver,
                    .family = call.family,
                    .root_cas = call.options.root_cas};
  tlsprobe::Report report = tlsprobe::Run(c, env, ParamsOf<proto::TLSParams>(call));
  return Encode(report.record, std::move(report.err));
}

// The user agent comes from the call's configuration, while the root certificates come from its
// options.
Outcome RunHTTP(const ctx::Context& c, const Call& call) {
  httpprobe::Env env{.guard = call.guard,
                     .resolver = call.resolver,
                     .family = call.family,
                     .user_agent = call.cfg.user_agent,
                     .root_cas = call.options.root_cas};
  httpprobe::Report report = httpprobe::Run(c, env, ParamsOf<proto::HTTPParams>(call));
  return Encode(report.record, std::move(report.err));
}

// Roots, timeouts and the random source are not set, so dnsprobe's defaults apply to them. A
// dns_port_for_test of 0 likewise ends up as port 53.
dnsprobe::Env DNSEnv(const Call& call) {
  return dnsprobe::Env{.guard = call.guard,
                       .family = call.family,
                       .system_dns = call.options.system_dns,
                       .port = call.options.dns_port_for_test};
}

// The record is an optional: empty after a failed plain query, but possibly filled next to an
// error when the trace was asked for. Passing both on keeps the hops of a trace that broke off.
Outcome DNS(const ctx::Context& c, const Call& call) {
  const auto& params = static_cast<const proto::DNSParams&>(call.params);
  dnsprobe::Outcome<proto::DNSResult> o = dnsprobe::Query(c, DNSEnv(call), params);
  return Encode(o.record, std::move(o.err));
}

// A target that stays silent gives a record without an error, so it is encoded as a success and
// not as a failed task.
Outcome Pollution(const ctx::Context& c, const Call& call) {
  const auto& params = static_cast<const proto::PollutionParams&>(call.params);
  dnsprobe::Outcome<proto::PollutionResult> o = dnsprobe::Pollution(c, DNSEnv(call), params);
  return Encode(o.record, std::move(o.err));
}

// Shared by the trace and MTR runners.
traceprobe::Env TraceEnv(const Call& call) {
  return traceprobe::Env{.guard = call.guard,
                         .resolver = call.resolver,
                         .family = call.family,
                         .round_interval = call.options.round_interval};
}

// Progress goes out hop by hop while the trace runs; the full result follows through Encode at the
// end.
Outcome RunTrace(const ctx::Context& c, const Call& call) {
  const auto& p = static_cast<const proto::TraceParams&>(call.params);
  auto [res, err] = traceprobe::Trace(
      c, TraceEnv(call), p, [&](long ttl, const std::string& ip, const std::vector<double>& rtts) {
        call.progress(proto::TraceHop{.ttl = ttl, .ip = ip, .rtts = rtts});
      });
  return Encode(res, std::move(err));
}

// Unlike the trace, each progress step carries a round number and the hop list as a whole, so a
// receiver can replace its earlier list instead of adding to it.
Outcome RunMTR(const ctx::Context& c, const Call& call) {
  const auto& p = static_cast<const proto::MTRParams&>(call.params);
  auto [res, err] = traceprobe::MTR(c, TraceEnv(call), p,
                                    [&](long round, const std::vector<proto::MTRHop>& hops) {
                                      call.progress(proto::MTRRound{.round = round, .hops = hops});
                                    });
  return Encode(res, std::move(err));
}

// One set of settings for the encrypted DNS runners, so they share guard, resolver and root
// certificates.
encdnsprobe::Env EncDNSEnv(const Call& call) {
  return encdnsprobe::Env{.guard = call.guard,
                          .resolver = call.resolver,
                          .family = call.family,
                          .user_agent = call.cfg.user_agent,
                          .root_cas = call.options.root_cas};
}

Outcome RunDoT(const ctx::Context& c, const Call& call) {
  encdnsprobe::Report report =
      encdnsprobe::DoT(c, EncDNSEnv(call), ParamsOf<proto::DoTParams>(call));
  return Encode(report.record, std::move(report.err));
}

#ifdef VELMAR_DOQ
// Takes the same record type as RunDoT, so the kind in the table key is what separates them. The
// build condition must match the one around its table entry, or the entry would name a function
// that does not exist.
Outcome RunDoQ(const ctx::Context& c, const Call& call) {
  encdnsprobe::Report report =
      encdnsprobe::DoQ(c, EncDNSEnv(call), ParamsOf<proto::DoTParams>(call));
  return Encode(report.record, std::move(report.err));
}
#endif
Outcome RunDoH(const ctx::Context& c, const Call& call) {
  encdnsprobe::Report report =
      encdnsprobe::DoH(c, EncDNSEnv(call), ParamsOf<proto::DoHParams>(call));
  return Encode(report.record, std::move(report.err));
}

}  // namespace

// Every call repeats the warm-up and the registrations before it builds a new table. Both come
// before the return, so whoever holds the table can run a task at once.
std::vector<DispatchEntry> BuiltinEntries() {
  // The handshakes' TLS contexts are built with the table, so that no task's first handshake
  // pays for them.
  tlsprobe::Warm();
#if VELMAR_QUIC_BUILT_IN
  // The http kind's HTTP/3 exchange comes with this build (its "3" is unsupported without).
  httpprobe::RegisterHTTP3();
  // And so does the doh kind's.
  encdnsprobe::RegisterHTTP3();
#endif
  return {
      {Key<proto::PingParams>(),
       [](const ctx::Context& c, const Call& call) {
         auto [record, err] = pingprobe::Ping(c, PingEnv(call), ParamsOf<proto::PingParams>(call));
         return Encode(record, std::move(err));
       }},
      {Key<proto::TCPingParams>(),
       [](const ctx::Context& c, const Call& call) {
         auto [record, err] =
             pingprobe::TCPing(c, PingEnv(call), ParamsOf<proto::TCPingParams>(call));
         return Encode(record, std::move(err));
       }},
      {Key<proto::PingStreamParams>(),
       [](const ctx::Context& c, const Call& call) {
         auto [record, err] = pingprobe::PingStream(
             c, PingEnv(call), ParamsOf<proto::PingStreamParams>(call), OnSample(call));
         // The address of a local record is never null, so Encode receives a record from a stream
         // even when err is set; the single runs pass on what they got instead.
         return Encode(&record, std::move(err));
       }},
      {Key<proto::TCPingStreamParams>(),
       [](const ctx::Context& c, const Call& call) {
         // Same shape as the ping stream: samples leave through OnSample during the run, and the
         // closing record is encoded afterwards.
         auto [record, err] = pingprobe::TCPingStream(
             c, PingEnv(call), ParamsOf<proto::TCPingStreamParams>(call), OnSample(call));
         return Encode(&record, std::move(err));
       }},
      {Key<proto::TLSParams>(), RunTLS},
      {Key<proto::HTTPParams>(), RunHTTP},
      {Key<proto::DNSParams>(), DNS},
      {Key<proto::PollutionParams>(), Pollution},
      {Key<proto::TraceParams>(), RunTrace},
      {Key<proto::MTRParams>(), RunMTR},
      {EntryKey{.params = std::type_index(typeid(proto::DoTParams)), .kind = proto::kKindDoT},
       RunDoT},
#ifdef VELMAR_DOQ
      {EntryKey{.params = std::type_index(typeid(proto::DoTParams)), .kind = proto::kKindDoQ},
       RunDoQ},
#endif
      {Key<proto::DoHParams>(), RunDoH},
  };
}

}  // namespace velmar::probe
