// The dispatch table: one entry per parameter record type ("dot" and "doq" share DoTParams and
// are told apart by the kind). Each kind adds its entry here together with its settings record;
// a kind without an entry is refused by Check.

#include <typeindex>

#include "probe/dnsprobe/dnsprobe.h"
#include "probe/internal.h"

namespace velmar::probe {
namespace {

dnsprobe::Env DNSEnv(const Call& call) {
  return dnsprobe::Env{.guard = call.guard,
                       .family = call.family,
                       .system_dns = call.options.system_dns,
                       .port = call.options.dns_port_for_test};
}

Outcome DNS(const ctx::Context& c, const Call& call) {
  const auto& params = static_cast<const proto::DNSParams&>(call.params);
  dnsprobe::Outcome<proto::DNSResult> o = dnsprobe::Query(c, DNSEnv(call), params);
  return Encode(o.record, std::move(o.err));
}

Outcome Pollution(const ctx::Context& c, const Call& call) {
  const auto& params = static_cast<const proto::PollutionParams&>(call.params);
  dnsprobe::Outcome<proto::PollutionResult> o = dnsprobe::Pollution(c, DNSEnv(call), params);
  return Encode(o.record, std::move(o.err));
}

}  // namespace

std::vector<DispatchEntry> BuiltinEntries() {
  return {
      {.key = {.params = typeid(proto::DNSParams)}, .entry = DNS},
      {.key = {.params = typeid(proto::PollutionParams)}, .entry = Pollution},
  };
}

}  // namespace velmar::probe
