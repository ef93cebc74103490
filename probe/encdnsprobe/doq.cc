#include "probe/encdnsprobe/doq.h"

#include <array>
#include <utility>
#include <vector>

#include "probe/core/failure.h"
#include "probe/encdnsprobe/message.h"

namespace velmar::encdnsprobe {
namespace {

using std::chrono::steady_clock;

// Cancels the stream both ways unless the whole answer was read, so that a server does not
// keep working for a query nobody waits for.
class Abandon {
 public:
  explicit Abandon(quic::Stream& s) : s_(s) {}
  ~Abandon() {
    if (!done_) s_.Cancel(kDoQRequestCancelled);
  }
  Abandon(const Abandon&) = delete;
  Abandon& operator=(const Abandon&) = delete;
  void Done() { done_ = true; }

 private:
  quic::Stream& s_;
  bool done_ = false;
};

}  // namespace

quic::Config DoQConfig() {
  quic::Config qc;
  qc.stream_window = 131072;
  qc.connection_window = 262144;
  qc.peer_bidi_streams = 0;
  qc.peer_uni_streams = 0;
  return qc;
}

Error DoQError(Error err) {
  const auto* se = errors::As<quic::StreamError>(err);
  const auto* cc = errors::As<quic::ConnectionClosed>(err);
  if ((se && se->remote) || (cc && cc->remote)) {
    const proto::FailReason reason =
        se && se->remote ? core::kReasonConnReset : core::kReasonConnClosed;
    return core::InPhase(
        core::kPhaseDNS,
        core::Fail(proto::kStatusFailed, proto::kCodeDNSFailed, std::move(err)).Because(reason));
  }
  return core::InPhase(core::kPhaseDNS, std::move(err));
}

Result<DoQConn> DialQUIC(const ctx::Context& c, Session& s, const Env& env,
                         const netip::AddrPort& at, const tls::Config& cfg) {
  s.Enter(core::kPhaseConnect);
  s.MarkNow(Session::Mark::kConnStart);
  Result<std::unique_ptr<quicx::PinnedConn>> pin = quicx::Listen(*env.guard, at);
  if (!pin) {
    s.MarkNow(Session::Mark::kConnDone);
    return Fail(pin.error());
  }
  Result<std::shared_ptr<quic::Conn>> conn = (*pin)->Dial(c, cfg, DoQConfig());
  s.MarkNow(Session::Mark::kConnDone);
  if (!conn) {
    errors::Ignore((*pin)->Close());
    // The transport only saw a send error; the refusal says where it tried to go.
    if (Error refused = (*pin)->Refusal()) return Fail(std::move(refused));
    if ((*pin)->Answered()) s.Advance(core::kPhaseConnect, core::kPhaseTLS);
    return Fail(conn.error());
  }
  s.Enter(core::kPhaseDNS);
  return DoQConn{.pin = std::move(*pin), .conn = std::move(*conn)};
}

Result<proto::EncDNSAnswer> ExchangeDoQ(const ctx::Context& c, quic::Conn& conn,
                                        const proto::EncQuery& q) {
  Result<Query> query = NewQuery(q, 0);
  if (!query) return Fail(query.error());
  // Waiting for credit ends with c, which is the query's own deadline after the first: a
  // server that grants no more streams costs that query only.
  Result<std::unique_ptr<quic::Stream>> stream = conn.OpenStream(c);
  if (!stream) return Fail(DoQError(errors::Errorf("doq: open stream: {}", stream.error())));
  quic::Stream& s = **stream;
  Abandon abandon(s);

  const std::size_t n = query->wire.size();
  std::vector<std::uint8_t> frame;
  frame.reserve(2 + n);
  frame.push_back(static_cast<std::uint8_t>(n >> 8));
  frame.push_back(static_cast<std::uint8_t>(n));
  frame.insert(frame.end(), query->wire.begin(), query->wire.end());
  // The query and its FIN in one packet.
  if (Error err = s.WriteAndClose(c, frame)) {
    return Fail(DoQError(errors::Errorf("doq: write query: {}", err)));
  }
  std::array<std::uint8_t, 2> len{};
  if (Error err = s.ReadFull(c, len)) {
    return Fail(DoQError(errors::Errorf("doq: read answer length: {}", err)));
  }
  // At most 65535 bytes: the prefix itself caps the allocation.
  std::vector<std::uint8_t> wire(static_cast<std::size_t>(len[0]) << 8 | len[1]);
  if (Error err = s.ReadFull(c, wire)) {
    return Fail(DoQError(errors::Errorf("doq: read answer: {}", err)));
  }
  abandon.Done();
  return Answer(wire, *query, true);
}

Report DoQ(const ctx::Context& c, const Env& env, const proto::DoTParams& params) {
  // Refused queries fail before any traffic.
  if (Result<Query> q = NewQuery(params, 0); !q) return Report{std::nullopt, q.error()};

  const Time start = steady_clock::now();
  Session s(start);
  proto::EncDNSResult r;
  Begun b;
  if (std::optional<Report> failed = Begin(c, env, params, "doq", s, r, b)) {
    return std::move(*failed);
  }
  Result<DoQConn> dialed = DialQUIC(
      c, s, env, netip::AddrPort(b.res.ip, static_cast<std::uint16_t>(params.port)), b.tls);
  if (std::optional<Report> failed =
          Connected(c, s, b.res, r, b.dns_done, dialed ? Error() : dialed.error())) {
    return std::move(*failed);
  }

  // Query 0 runs to the task's deadline, a later one only to the later deadline: every wait of
  // a query, the one for stream credit included, ends with its context.
  const std::optional<Time> later = LaterDeadline(c, start);
  quic::Conn& conn = *dialed->conn;
  Error err = RunQueries(s, r, params.count, b.dns_done, later, [&](long i) {
    if (i == 0) return QueryOutcome{.answer = ExchangeDoQ(c, conn, params), .reused = false};
    auto [qc, cancel] = later ? ctx::WithDeadline(c, *later) : ctx::WithCancel(c);
    QueryOutcome o{.answer = ExchangeDoQ(qc, conn, params), .reused = true};
    cancel();
    return o;
  });
  // The answers are in; how the close went changes nothing.
  errors::Ignore(conn.Close(kDoQNoError, ""));
  errors::Ignore(dialed->pin->Close());
  return Report{std::move(r), std::move(err)};
}

}  // namespace velmar::encdnsprobe
