// The dispatch table: one entry per parameter record type ("dot" and "doq" share DoTParams and
// are told apart by the kind). Each kind adds its entry here together with its settings record;
// a kind without an entry is refused by Check.

#include <typeindex>

#include "probe/internal.h"
#include "probe/tlsprobe/tlsprobe.h"

namespace velmar::probe {

namespace {

Outcome RunTLS(const ctx::Context& c, const Call& call) {
  tlsprobe::Env env{.guard = call.guard,
                    .resolver = call.resolver,
                    .family = call.family,
                    .root_cas = call.options.root_cas};
  tlsprobe::Report report =
      tlsprobe::Run(c, env, static_cast<const proto::TLSParams&>(call.params));
  return Encode(report.record, std::move(report.err));
}

}  // namespace

std::vector<DispatchEntry> BuiltinEntries() {
  // The handshakes' TLS contexts are built with the table, so that no task's first handshake
  // pays for them.
  tlsprobe::Warm();
  return {
      {EntryKey{std::type_index(typeid(proto::TLSParams)), {}}, RunTLS},
  };
}

}  // namespace velmar::probe
