#include "probe/encdnsprobe/dot.h"

#include <array>
#include <optional>
#include <utility>

#include "base/tls/stream.h"
#include "netguard/resolve.h"
#include "probe/core/first_write.h"
#include "probe/dnsprobe/message.h"
#include "probe/encdnsprobe/message.h"

namespace velmar::encdnsprobe {
namespace {

using std::chrono::steady_clock;

// Reads exactly buf's length; the stream's end before it is an error wrapping ErrEOF (nothing
// read) or ErrUnexpectedEOF.
Error ReadFull(const ctx::Context& c, tls::Conn& conn, std::span<std::uint8_t> buf,
               std::string_view what) {
  std::size_t got = 0;
  while (got < buf.size()) {
    Result<std::size_t> n = conn.Read(c, buf.subspan(got));
    if (!n) return errors::Errorf("dot: read {}: {}", what, n.error());
    if (*n == 0) {
      return errors::Errorf("dot: read {}: {}", what,
                            got == 0 ? errors::ErrEOF : errors::ErrUnexpectedEOF);
    }
    got += *n;
  }
  return {};
}

}  // namespace

Result<tls::Conn> DialTLS(const ctx::Context& c, Session& s, const Env& env,
                          const netip::AddrPort& at, const tls::Config& cfg) {
  s.Enter(core::kPhaseConnect);
  s.MarkNow(Session::Mark::kConnStart);
  Result<net::Socket> sock = netguard::Dialer(env.guard).Dial(c, "tcp", at);
  s.MarkNow(Session::Mark::kConnDone);
  if (!sock) return Fail(sock.error());
  s.MarkNow(Session::Mark::kTLSStart);
  // The ClientHello leaving ends the connect phase.
  std::unique_ptr<tls::Stream> stream =
      core::OnFirstWrite(std::make_unique<tls::SocketStream>(std::move(*sock)),
                         [&s] { s.Advance(core::kPhaseConnect, core::kPhaseTLS); });
  Result<tls::Conn> conn = tls::Client(c, std::move(stream), cfg);
  s.MarkNow(Session::Mark::kTLSDone);
  if (!conn) return Fail(conn.error());
  s.Enter(core::kPhaseDNS);
  return conn;
}

Result<proto::EncDNSAnswer> ExchangeDoT(const ctx::Context& c, tls::Conn& conn,
                                        const proto::EncQuery& q) {
  Result<Query> query = NewQuery(q, 0);
  if (!query) return Fail(query.error());
  return ExchangeDoT(c, conn, *query);
}

Result<proto::EncDNSAnswer> ExchangeDoT(const ctx::Context& c, tls::Conn& conn, Query& query,
                                        Keep keep, AnswerMemo* memo) {
  Result<std::uint16_t> id = dnsprobe::QueryID();
  if (!id) return Fail(core::Fail(proto::kStatusFailed, proto::kCodeInternal, id.error()));
  if (query.wire.size() < 2) {
    return Fail(core::Fail(proto::kStatusFailed, proto::kCodeInternal,
                           errors::New("dot: query without a header")));
  }
  // The ID is the message's first two bytes, and padding does not depend on it.
  ldns_pkt_set_id(query.msg.get(), *id);
  query.wire[0] = static_cast<std::uint8_t>(*id >> 8);
  query.wire[1] = static_cast<std::uint8_t>(*id);
  const std::size_t n = query.wire.size();
  std::vector<std::uint8_t> frame;
  frame.reserve(2 + n);
  frame.push_back(static_cast<std::uint8_t>(n >> 8));
  frame.push_back(static_cast<std::uint8_t>(n));
  frame.insert(frame.end(), query.wire.begin(), query.wire.end());
  // One write for the prefix and the message: some servers read a frame only when it arrives
  // whole in one segment.
  if (Error err = conn.WriteAll(c, frame)) {
    return Fail(core::InPhase(core::kPhaseDNS, errors::Errorf("dot: write query: {}", err)));
  }
  std::array<std::uint8_t, 2> len{};
  if (Error err = ReadFull(c, conn, len, "answer length")) {
    return Fail(core::InPhase(core::kPhaseDNS, err));
  }
  // At most 65535 bytes: the prefix itself caps the allocation.
  std::vector<std::uint8_t> wire(static_cast<std::size_t>(len[0]) << 8 | len[1]);
  if (Error err = ReadFull(c, conn, wire, "answer")) {
    return Fail(core::InPhase(core::kPhaseDNS, err));
  }
  return memo ? memo->Answer(wire, query, true, keep) : Answer(wire, query, true, keep);
}

Report DoT(const ctx::Context& c, const Env& env, const proto::DoTParams& params) {
  // Refused queries fail before any traffic; the one built is sent each time with its own ID.
  Result<Query> query = NewQuery(params, 0);
  if (!query) return Report{std::nullopt, query.error()};

  const Time start = steady_clock::now();
  Session s(start);
  proto::EncDNSResult r;
  Begun b;
  if (std::optional<Report> failed = Begin(c, env, params, "dot", s, r, b)) {
    return std::move(*failed);
  }
  Result<tls::Conn> conn =
      DialTLS(c, s, env, netip::AddrPort(b.res.ip, static_cast<std::uint16_t>(params.port)), b.tls);
  if (std::optional<Report> failed =
          Connected(c, s, b.res, r, b.dns_done, conn ? Error() : conn.error())) {
    return std::move(*failed);
  }

  // Every wait below ends with c (its deadline included), so an ended task ends a pending read
  // or write at once and nothing has to watch the connection.
  const std::optional<Time> later = LaterDeadline(c, start);
  // The reused queries share one context ending at later: one per query would cost each a
  // timer and a descriptor to wait on, about a tenth of a reused query's work.
  std::optional<std::pair<ctx::Context, ctx::CancelFunc>> reused;
  AnswerMemo memo;
  Error err = RunQueries(s, r, params.count, b.dns_done, later, [&](long i) {
    if (i == 0) return QueryOutcome{.answer = ExchangeDoT(c, *conn, *query), .reused = false};
    if (later && !reused) reused.emplace(ctx::WithDeadline(c, *later));
    return QueryOutcome{
        .answer = ExchangeDoT(reused ? reused->first : c, *conn, *query, Keep::kRcode, &memo),
        .reused = true};
  });
  if (reused) reused->second();
  // The answers are in; a close_notify that does not go out changes nothing.
  errors::Ignore(conn->Close(c));
  return Report{std::move(r), std::move(err)};
}

}  // namespace velmar::encdnsprobe
