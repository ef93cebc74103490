// DNS over HTTPS over HTTP/3: base/http3 over QUIC connections on sockets pinned to the task's
// guarded server address. Builds with HTTP/3 register it once at start-up.
#pragma once

#include <functional>
#include <memory>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/quic/quic.h"
#include "base/tls/tls.h"
#include "probe/encdnsprobe/doh.h"
#include "probe/quicx/pinned.h"

namespace velmar::encdnsprobe {

// The QUIC handshake over one pinned socket.
using H3Handshake = std::function<Result<std::shared_ptr<quic::Conn>>(
    const ctx::Context& c, quicx::PinnedConn& sock, const tls::Config& tls,
    const quic::Config& qc)>;

struct H3Options {
  // The connection's QUIC settings; the receive windows are the transport's own (131072 per
  // stream, 262144 per connection). Tests shorten the handshake or follow a preferred address.
  quic::Config quic{};
  // None: PinnedConn::Dial. Tests replace it to make the pin see a stray send.
  H3Handshake handshake{};
};

// The HTTP/3 sender of a doh task. Every dial opens a fresh pinned socket (kept until Close); a
// failed request reports the first refused send of any of them in place of its error, else
// moves the phase from connect to TLS when the last socket heard from the server. No TLS start
// or end is marked: the handshake is the connection's, and connDone ends it.
H3Func DoHOverHTTP3(H3Options o = {});

// SetHTTP3(DoHOverHTTP3()).
void RegisterHTTP3();

}  // namespace velmar::encdnsprobe
