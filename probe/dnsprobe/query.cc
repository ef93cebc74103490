/*
 * Sends DNS queries and turns the replies, or their absence, into result records. Query checks its
 * parameters, picks a server and exchanges the message; when the system resolver was used, it also
 * hides that server's address and has LocalAnswer judge the reply before the answers go out.
 * Pollution asks one given address over UDP and reports silence as a finding, not a failure. A
 * named resolver or probe address must pass the guard's check before anything is sent to it.
 */
#include <fmt/format.h>

#include "base/text/quote.h"
#include "netguard/rules.h"
#include "probe/core/failure.h"
#include "probe/core/message.h"
#include "probe/core/stats.h"
#include "probe/dnsprobe/dnsprobe.h"
#include "probe/dnsprobe/exchange.h"
#include "probe/dnsprobe/resolvconf.h"
#include "probe/rxstamp/rxstamp.h"

namespace velmar::dnsprobe {

using namespace std::chrono_literals;

// Zero or less means unset. Query and Trace share the timeout field but fall back to different
// defaults, 4 s and 2 s.
std::chrono::nanoseconds Env::QueryTimeout() const { return timeout > 0ns ? timeout : 4s; }
std::chrono::nanoseconds Env::TraceTimeout() const { return timeout > 0ns ? timeout : 2s; }
std::chrono::nanoseconds Env::PollutionTimeout() const {
  return pollution_timeout > 0ns ? pollution_timeout : 3s;
}
// Only Pollution reads this here; PickServer takes the port from the resolver's text or uses 53.
std::uint16_t Env::Port() const { return port != 0 ? port : 53; }

namespace {

Error InvalidParams(std::string_view what, std::string_view value) {
  return core::Failf(proto::kStatusFailed, proto::kCodeInvalidParams, "{} {}", what,
                     text::Quote(value));
}

// The name an rdf of a record points at, as LabelText gives it.
std::string NameAt(const ldns_rr* rr, std::size_t i) {
  // A record with too few fields gives an empty string, which LocalAnswer takes as no name to
  // check.
  return i < ldns_rr_rd_count(rr) ? LabelText(ldns_rr_rdf(rr, i)) : std::string();
}

// The name and addresses one record gives the local-answer check.
void NamesOf(const ldns_rr* rr, std::string& name, std::vector<netip::Addr>& addrs) {
  // The index is the place of the host name among the record's fields: in "MX 10 mail." it is
  // field 1, in "SRV 0 0 80 x.lan." field 3. Types not listed, such as TXT, give neither a name
  // nor an address and so never block a reply.
  switch (ldns_rr_get_type(rr)) {
    case LDNS_RR_TYPE_NS:
    case LDNS_RR_TYPE_CNAME:
    case LDNS_RR_TYPE_PTR:
      name = NameAt(rr, 0);
      break;
    case LDNS_RR_TYPE_MX:
      name = NameAt(rr, 1);
      break;
    case LDNS_RR_TYPE_SRV:
      name = NameAt(rr, 3);
      break;
    case LDNS_RR_TYPE_SVCB:
    case LDNS_RR_TYPE_HTTPS:
      name = NameAt(rr, 1);
      addrs = SvcbHints(rr);
      break;
    case LDNS_RR_TYPE_A:
    case LDNS_RR_TYPE_AAAA:
      if (std::optional<netip::Addr> a = RecordAddr(rr)) addrs.push_back(*a);
      break;
    default:
      break;
  }
}

}  // namespace

Result<LocalVerdict> LocalAnswer(const netguard::Checker& guard, const ldns_pkt* reply) {
  LocalVerdict v;
  for (const ldns_rr_list* list : {ldns_pkt_answer(reply), ldns_pkt_additional(reply)}) {
    if (list == nullptr) continue;
    std::size_t n = std::min(ldns_rr_list_rr_count(list), proto::kMaxSectionRecords);
    for (std::size_t i = 0; i < n; ++i) {
      std::string name;
      std::vector<netip::Addr> addrs;
      NamesOf(ldns_rr_list_rr(list, i), name, addrs);
      if (!name.empty() && netguard::LocalName(name)) {
        v.blocked = true;
        return v;
      }
      for (const netip::Addr& a : addrs) {
        // A fake address marks the verdict and skips the guard, so on its own it does not block
        // the reply.
        if (netguard::FakeIP(a)) {
          v.synthetic = true;
          continue;
        }
        Error err = guard.Check(a.Unmap());
        if (!err) continue;
        const netguard::BlockedError* b = errors::As<netguard::BlockedError>(err);
        // Here the guard could not judge at all. That is neither a blocked nor a clear reply, so
        // it becomes an internal failure.
        if (b != nullptr && b->reason == netguard::kReasonLocalNetsUnavailable) {
          return Fail(core::Fail(proto::kStatusFailed, proto::kCodeInternal,
                                 errors::New("local networks unavailable")));
        }
        v.blocked = true;
        return v;
      }
    }
  }
  return v;
}

Result<Picked> PickServer(const Env& env, std::string_view resolver) {
  if (!resolver.empty()) {
    Result<netip::AddrPort> ap = netip::ParseAddrPort(resolver);
    if (!ap) {
      Result<netip::Addr> a = netip::ParseAddr(resolver);
      if (!a) return Fail(InvalidParams("resolver", resolver));
      ap = netip::AddrPort(*a, 53);
    }
    if (Error e = env.guard->Check(ap->Addr())) return Fail(std::move(e));
    return Picked{.server = *ap, .dialer = netguard::Dialer(env.guard)};
  }
  Result<netip::AddrPort> sys = env.system_dns ? env.system_dns() : SystemResolver();
  if (!sys) {
    return Fail(
        core::Fail(proto::kStatusFailed, proto::kCodeDNSFailed, sys.error()).WithoutReason());
  }
  return Picked{.server = *sys, .dialer = netguard::SystemResolverDialer(env.guard, *sys)};
}

// Parameters are checked before a server is picked, so a bad one costs no traffic. A trace leaves
// before PickServer and does not use params.resolver here.
Outcome<proto::DNSResult> Query(const ctx::Context& c, const Env& env,
                                const proto::DNSParams& params) {
  std::optional<ldns_rr_type> type = TypeByName(params.type);
  if (!type) return {.err = InvalidParams("record type", params.type)};
  if (params.transport != "udp" && params.transport != "tcp") {
    return {.err = InvalidParams("transport", params.transport)};
  }
  Result<std::string> qname = QueryName(params.name, params.type);
  if (!qname) {
    return {.err = core::Fail(proto::kStatusFailed, proto::kCodeInvalidParams, qname.error())};
  }
  if (params.trace) return Trace(c, env, params, *qname, *type);

  Result<Picked> picked = PickServer(env, params.resolver);
  if (!picked) return {.err = picked.error()};
  bool system = params.resolver.empty();
  rxstamp::Clock clk;
  Result<Packet> msg = NewQuery(*qname, *type, true);
  // A failure to build the message takes the same path as a failed exchange, so it gets the same
  // redaction and phase. The 2 is the number of UDP attempts.
  Result<Exchanged> r = msg ? Exchange(c, picked->dialer, picked->server, msg->get(),
                                       params.transport, env.QueryTimeout(), 2, &clk)
                            : Result<Exchanged>(Fail(msg.error()));
  if (!r) {
    Error err = r.error();
    if (system) {
      // Both forms are replaced because the error's text may hold the address with its port or
      // without it.
      err = core::Redact{.err = err,
                         .addrs = {picked->server.ToString(), picked->server.Addr().ToString()},
                         .with = "system resolver"}
                .Err();
    }
    return {.err = core::InPhase(core::kPhaseDNS, err)};
  }
  proto::DNSResult out;
  out.resolver = picked->server.ToString();
  out.transport = r->transport;
  out.rcode = Rcode(r->reply.get());
  out.time_ms = core::Ms(r->rtt);
  out.answers = Records(ldns_pkt_answer(r->reply.get()));
  out.rx_clock = clk.Name();
  if (system) {
    // Overwrites the address set above, so the record does not give away the system resolver's
    // address.
    out.resolver = proto::kResolverSystem;
    Result<LocalVerdict> v = LocalAnswer(*env.guard, r->reply.get());
    // An answer that cannot be judged is not given out: the whole record is dropped.
    if (!v) return {.err = v.error()};
    out.synthetic = v->synthetic;
    if (v->blocked) proto::WithholdAnswers(out, proto::kBlockedLocalAnswer);
  }
  return {.record = std::move(out)};
}

Outcome<proto::PollutionResult> Pollution(const ctx::Context& c, const Env& env,
                                          const proto::PollutionParams& params) {
  Result<netip::Addr> ip = netip::ParseAddr(params.probe_ip);
  if (!ip) return {.err = core::Fail(proto::kStatusFailed, proto::kCodeInvalidParams, ip.error())};
  std::optional<ldns_rr_type> type = TypeByName(params.type);
  if (!type) return {.err = InvalidParams("record type", params.type)};
  if (Error e = env.guard->Check(*ip)) return {.err = std::move(e)};
  net::Dialer dialer = netguard::Dialer(env.guard);
  proto::PollutionResult out{.probe_ip = params.probe_ip};
  // Taken before the message is built; it times only the case without an answer. With an answer,
  // time_ms is the exchange's own round trip.
  clock::Time start = clock::SystemClock().Now();
  Result<Packet> msg = NewQuery(Qualified(params.name), *type, true);
  if (!msg) return {.err = msg.error()};
  Result<std::vector<std::uint8_t>> wire = Pack(msg->get());
  if (!wire) return {.err = wire.error()};
  // The deadline sits on a derived context, so c itself stays undone when only the wait runs out.
  // That is how the code below tells a cancelled caller from a silent target.
  auto [qc, cancel] = ctx::WithTimeout(c, env.PollutionTimeout());
  Result<Exchanged> r =
      ExchangeUDP(qc, dialer, netip::AddrPort(*ip, env.Port()), *wire, ldns_pkt_id(msg->get()),
                  /*stamps=*/false);
  cancel();
  if (!r) {
    if (c.Done()) return {.record = std::move(out), .err = c.Err()};
    // A timeout and a refused port both mean no answer came, which is a valid record. Other errors
    // say nothing about the target and are returned as failures.
    if (!IsTimeout(r.error()) && net::ErrnoOf(r.error()) != ECONNREFUSED) return {.err = r.error()};
    out.time_ms = core::Ms(clock::Sub(clock::SystemClock().Now(), start));
    return {.record = std::move(out)};
  }
  out.got_answer = true;
  out.time_ms = core::Ms(r->rtt);
  out.answers = Records(ldns_pkt_answer(r->reply.get()));
  return {.record = std::move(out)};
}

}  // namespace velmar::dnsprobe
