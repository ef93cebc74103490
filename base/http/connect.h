// Making a new connection for a target (internal to base/http).
#pragma once

#include <memory>

#include "base/http/client.h"
#include "base/http/conn.h"
#include "base/http/target.h"

namespace velmar::http::internal {

// Dials (the options' dial function, or the dialer with DNS and connect events), runs TLS for
// https with the ALPN list of the enabled protocols, and picks HTTP/1.1 or HTTP/2. Errors of the
// dial and of TLS pass through unchanged.
Result<std::unique_ptr<Conn>> Connect(const ctx::Context& c, const Options& o, const Target& t,
                                      const Trace* trace);

}  // namespace velmar::http::internal
