// DNS over QUIC: the connection over a guard-pinned socket, the exchange of one query on a
// stream of its own, and the mapping of the transport's errors, the pieces of DoQ.
#pragma once

#include <cstdint>
#include <memory>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/netip/netip.h"
#include "base/quic/quic.h"
#include "base/tls/tls.h"
#include "probe/encdnsprobe/common.h"
#include "probe/quicx/pinned.h"
#include "proto/params.h"
#include "proto/results_encdns.h"

namespace velmar::encdnsprobe {

// The DoQ error codes this side sends: closing the connection, abandoning a stream.
inline constexpr std::uint64_t kDoQNoError = 0x0;
inline constexpr std::uint64_t kDoQRequestCancelled = 0x3;

// The transport settings of every DoQ connection: fixed windows, and no stream the server may
// open (DoQ has none).
quic::Config DoQConfig();

// A DoQ connection and the pinned socket it runs over; the connection is released first.
struct DoQConn {
  std::unique_ptr<quicx::PinnedConn> pin;
  std::shared_ptr<quic::Conn> conn;
};

// Opens a socket pinned to at after the guard's check and runs the QUIC handshake over it with
// cfg, marking the connection's start and end in s (there is no separate TLS mark). On
// failure the socket is closed and a send the pin refused is returned in place of the
// handshake's error; a destination that answered moves the phase from connect to TLS. On
// success the phase is DNS.
Result<DoQConn> DialQUIC(const ctx::Context& c, Session& s, const Env& env,
                         const netip::AddrPort& at, const tls::Config& cfg);

// One query with ID 0 on a new stream of conn, framed with its two-byte length and a FIN, and
// its checked answer. Everything, waiting for the server's stream credit included, ends with c.
// A stream left before its whole answer was read is cancelled with kDoQRequestCancelled.
Result<proto::EncDNSAnswer> ExchangeDoQ(const ctx::Context& c, quic::Conn& conn,
                                        const proto::EncQuery& q);

// A stream reset by the server is "dns_failed" with "conn_reset", a connection the server
// closed "dns_failed" with "conn_closed"; everything else stays err. All in the DNS phase.
Error DoQError(Error err);

}  // namespace velmar::encdnsprobe
