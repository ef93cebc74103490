// The dispatch table: one entry per parameter record type ("dot" and "doq" share DoTParams and
// are told apart by the kind). Each kind adds its entry here together with its settings record;
// a kind without an entry is refused by Check.

#include "probe/internal.h"

namespace velmar::probe {

std::vector<EntrySpec> BuiltinEntries() { return {}; }

}  // namespace velmar::probe
