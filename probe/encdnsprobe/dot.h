// DNS over TLS: the connection and the exchange of one query, the pieces of DoT.
#pragma once

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/netip/netip.h"
#include "base/tls/tls.h"
#include "probe/encdnsprobe/common.h"
#include "probe/encdnsprobe/message.h"
#include "proto/params.h"
#include "proto/results_encdns.h"

namespace velmar::encdnsprobe {

// Connects to at through the guard's dial hook and runs the TLS handshake with cfg, marking the
// connection's and the handshake's start and end in s and moving its phase from connect to TLS
// (when the ClientHello leaves) and to DNS (after the handshake). Errors come back unchanged.
Result<tls::Conn> DialTLS(const ctx::Context& c, Session& s, const Env& env,
                          const netip::AddrPort& at, const tls::Config& cfg);

// One query with a fresh random ID over conn, framed with its two-byte length, and its checked
// answer. Write and read errors are in the DNS phase.
Result<proto::EncDNSAnswer> ExchangeDoT(const ctx::Context& c, tls::Conn& conn,
                                        const proto::EncQuery& q);

// The same with query as NewQuery built it, which gets the fresh ID: a task asks one question
// each time, so it is built once. keep says what of the answer is decoded (Answer); memo, when
// given, checks it instead of Answer (the answers of one connection).
Result<proto::EncDNSAnswer> ExchangeDoT(const ctx::Context& c, tls::Conn& conn, Query& query,
                                        Keep keep = Keep::kAll, AnswerMemo* memo = nullptr);

}  // namespace velmar::encdnsprobe
