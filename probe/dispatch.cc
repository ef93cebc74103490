// The dispatch table: one entry per parameter record type ("dot" and "doq" share DoTParams and
// are told apart by the kind). Each kind adds its entry here together with its settings record;
// a kind without an entry is refused by Check.

#include <typeindex>

#include "probe/internal.h"
#include "probe/traceprobe/trace.h"

namespace velmar::probe {
namespace {

traceprobe::Env TraceEnv(const Call& call) {
  return traceprobe::Env{.Guard = call.guard,
                         .Resolver = call.resolver,
                         .Family = call.family,
                         .RoundInterval = call.options.round_interval};
}

Outcome RunTrace(const ctx::Context& c, const Call& call) {
  const auto& p = static_cast<const proto::TraceParams&>(call.params);
  auto [res, err] = traceprobe::Trace(
      c, TraceEnv(call), p, [&](long ttl, const std::string& ip, const std::vector<double>& rtts) {
        call.progress(proto::TraceHop{.ttl = ttl, .ip = ip, .rtts = rtts});
      });
  return Encode(res, std::move(err));
}

Outcome RunMTR(const ctx::Context& c, const Call& call) {
  const auto& p = static_cast<const proto::MTRParams&>(call.params);
  auto [res, err] = traceprobe::MTR(c, TraceEnv(call), p,
                                    [&](long round, const std::vector<proto::MTRHop>& hops) {
                                      call.progress(proto::MTRRound{.round = round, .hops = hops});
                                    });
  return Encode(res, std::move(err));
}

}  // namespace

std::vector<DispatchEntry> BuiltinEntries() {
  return {
      {.key = {.params = typeid(proto::TraceParams)}, .entry = RunTrace},
      {.key = {.params = typeid(proto::MTRParams)}, .entry = RunMTR},
  };
}

}  // namespace velmar::probe
