// Pieces of the executor shared by its source files and its tests.
#pragma once

#include <string>
#include <vector>

#include "probe/executor.h"
#include "proto/vocab.h"

namespace velmar::probe {

// The dispatch table of the kinds built into this agent.
std::vector<EntrySpec> BuiltinEntries();

// The data of a result without a record of its own: the empty stream record for the stream
// kinds, nothing for the others.
std::string StreamData(const proto::Kind& kind);

// The code a kind's failure gets when nothing more specific fits.
proto::ErrorCode FallbackCode(const proto::Kind& kind);

}  // namespace velmar::probe
