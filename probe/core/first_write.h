// A stream that tells the moment its first bytes leave: the end of the connect phase in the
// HTTP and encrypted-DNS timings.
#pragma once

#include <functional>
#include <memory>

#include "base/tls/stream.h"

namespace velmar::core {

// s behind a stream whose writes run written once, on the thread of the first write that put
// at least one byte out (also when that write then failed), before that write returns. A
// write that put nothing out does not count. Reads pass through unchanged.
std::unique_ptr<tls::Stream> OnFirstWrite(std::unique_ptr<tls::Stream> s,
                                          std::function<void()> written);

}  // namespace velmar::core
