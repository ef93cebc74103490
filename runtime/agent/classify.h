// What the agent reads from an error: how long a gateway asks it to wait, whether a failure says
// something about the network path, whether a session counts as a success, and the status note
// of a refused release download.
#pragma once

#include <string>

#include "base/errors/errors.h"
#include "runtime/agent/agent.h"
#include "runtime/session/session.h"

namespace velmar::agent::detail {

// The wait that a gateway's error frame asks for (long_wait or disabled_wait of t); 0 for
// other errors.
Duration RemoteWait(const Timings& t, const Error& err);

// Whether a failed attempt says something about the network path to the candidate.
bool NetworkFailure(const Error& err);

// A session that was welcomed and lasted a minute counts as a success that resets the backoff.
bool ResetsBackoff(const session::Outcome& out);

// The status note for an offer whose download the target guard refused; empty for other errors.
std::string BlockedDownloadMessage(const Error& err);

}  // namespace velmar::agent::detail
