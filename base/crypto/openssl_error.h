// OpenSSL's per-thread error queue turned into our error values (internal to this component).
#pragma once

#include <string_view>

#include "base/errors/errors.h"

namespace velmar::crypto::detail {

// "crypto: <what>: <first queued OpenSSL reason>". Empties the thread's queue, because entries
// left there would be read as the cause of a later, unrelated TLS failure on this thread.
Error OpensslError(std::string_view what);

// Empties the thread's queue after a failure that is reported without detail.
void ClearOpensslErrors();

}  // namespace velmar::crypto::detail
