// The HTTP/3 exchange of the http kind: base/http3 over a QUIC connection on a socket pinned to
// the hop's guarded destination. Builds with HTTP/3 register it once at start-up.
#pragma once

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/quic/quic.h"
#include "probe/httpprobe/httpprobe.h"

namespace velmar::httpprobe {

// One request over its own connection. The pinned socket's guard refusal of the destination is
// returned as it is; a send the pin refused is returned in place of the transport's error; a
// failure after the destination answered moves the phase from connect to TLS. The response's
// body, once closed, closes the connection and then the socket.
// qc: the connection's QUIC settings (the defaults at start-up; tests shorten the handshake or
// follow a preferred address).
H3Func HTTP3Exchange(quic::Config qc = {});

// SetHTTP3(HTTP3Exchange()).
void RegisterHTTP3();

}  // namespace velmar::httpprobe
