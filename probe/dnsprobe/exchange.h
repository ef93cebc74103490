// One DNS exchange with one server over our own sockets: the attempt loop with its retry of
// timed-out UDP queries and its fall-back to TCP after a truncated reply, a UDP exchange timed by
// kernel receive stamps where the host offers them, and a TCP exchange with its length prefix.
//
// Cancellation: every wait polls the socket together with the context, so a cancelled context
// ends it at once; sockets are closed only by the exchange's own thread, never from a context
// callback, so no other thread can be handed a reused descriptor number.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/net/dial.h"
#include "base/netip/netip.h"
#include "probe/dnsprobe/message.h"
#include "probe/rxstamp/rxstamp.h"

namespace velmar::dnsprobe {

// A reply and how it was timed.
struct Exchanged {
  Packet reply;
  // From just before the query was written to the reply's receipt (its kernel stamp when
  // kernel is set, else just after it was read and decoded).
  std::chrono::nanoseconds rtt{0};
  std::string transport;  // "udp" or "tcp"
  bool kernel = false;
};

// A UDP reply cut at the receive buffer's size; the error names it.
inline const Error& ErrReplyTooLarge =
    errors::Sentinel("dnsprobe: reply larger than the 1232-byte receive buffer");
// A TCP reply whose ID is not the query's.
inline const Error& ErrIDMismatch = errors::Sentinel("dnsprobe: reply ID does not match the query");

// The attempt loop: up to attempts exchanges of msg (one for "tcp"), each bounded by timeout (and
// c). Only timeouts are retried, with the same message. A truncated UDP reply is asked again once
// over TCP, whose outcome is returned as it is. A reply adds one sample to clk (when given).
// When c itself was cancelled the error is c's.
Result<Exchanged> Exchange(const ctx::Context& c, const net::Dialer& dialer,
                           const netip::AddrPort& server, const ldns_pkt* msg,
                           std::string_view transport, std::chrono::nanoseconds timeout,
                           int attempts, rxstamp::Clock* clk);

// One UDP exchange of wire (the query with id) under c: replies with another ID are skipped.
// With stamps, the reply's receive time is its kernel stamp where the host gives a plausible
// one; without, the time just after it was read and decoded.
Result<Exchanged> ExchangeUDP(const ctx::Context& c, const net::Dialer& dialer,
                              const netip::AddrPort& server, std::span<const std::uint8_t> wire,
                              std::uint16_t id, bool stamps = true);

// One TCP exchange of wire under c; a reply with another ID fails with ErrIDMismatch.
Result<Exchanged> ExchangeTCP(const ctx::Context& c, const net::Dialer& dialer,
                              const netip::AddrPort& server, std::span<const std::uint8_t> wire,
                              std::uint16_t id);

// True when err is or holds a socket deadline, the kernel's ETIMEDOUT or the context's deadline.
bool IsTimeout(const Error& err);

}  // namespace velmar::dnsprobe
