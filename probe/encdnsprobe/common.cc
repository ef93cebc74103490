/*
 * Takes an encrypted DNS probe from the server's name to a finished report. Begin resolves the
 * address and builds a TLS config whose callback reports back to the Session; once the caller has
 * dialled, Connected turns a failed connection into a Report, and RunQueries times the queries and
 * fills in the result. Session gathers marks, phase and TLS outcome under one mutex, and Bootstrap
 * records what the name lookup returned, so that a later failure can be blamed on the right step.
 */
#include "probe/encdnsprobe/common.h"

#include <algorithm>
#include <utility>

#include "base/net/socket.h"
#include "netguard/resolve.h"
#include "netguard/rules.h"
#include "probe/core/stats.h"
#include "probe/tlsx/tlsx.h"

namespace velmar::encdnsprobe {

using std::chrono::steady_clock;

// The first mark wins, so a second connection attempt does not move a time already taken. The
// clock is read before the lock, which keeps waiting for the mutex out of the measurement.
void Session::MarkNow(Mark m) {
  const Time now = steady_clock::now();
  std::lock_guard lock(mu_);
  Time& t = marks_[static_cast<std::size_t>(m)];
  if (t == Time{}) t = now;
}

Time Session::Get(Mark m) const {
  std::lock_guard lock(mu_);
  return marks_[static_cast<std::size_t>(m)];
}

void Session::Enter(core::Phase p) { phase_.Enter(p); }

void Session::Advance(core::Phase from, core::Phase to) { phase_.Advance(from, to); }

core::Phase Session::Stage() const { return phase_.Current(); }

void Session::SetReady() {
  std::lock_guard lock(mu_);
  ready_ = true;
}

bool Session::IsReady() const {
  std::lock_guard lock(mu_);
  return ready_;
}

// Has to be set before the handshake, as OnHandshake reads it to decide whether a connection
// without h2 is refused.
void Session::SetH2Only(bool h2only) {
  std::lock_guard lock(mu_);
  h2only_ = h2only;
}

// False until a handshake has been recorded, and then the verdict of the first one.
bool Session::Verified() const {
  std::lock_guard lock(mu_);
  return tls_ && tls_->verified;
}

std::optional<proto::EncDNSTLS> Session::TLS() const {
  std::lock_guard lock(mu_);
  return tls_;
}

// Custom mode leaves the certificate check to the callback. That callback holds a bare pointer to
// this Session, so the Session must stay alive and in place as long as the config or a connection
// made from it is in use. The SNI and the name to verify are separate because a server given by IP
// address has no SNI but is still checked.
tls::Config Session::TLSConfig(std::string sni, std::vector<std::string> alpn,
                               std::string verify_name, std::optional<tls::Roots> roots) {
  tls::Config cfg;
  cfg.server_name = std::move(sni);
  cfg.alpn = std::move(alpn);
  cfg.verify = tls::VerifyMode::kCustom;
  cfg.verify_callback = [this, name = std::move(verify_name),
                         roots = std::move(roots)](const tls::ConnState& state) {
    return OnHandshake(state, name, roots);
  };
  return cfg;
}

Error Session::OnHandshake(const tls::ConnState& state, std::string_view verify_name,
                           const std::optional<tls::Roots>& roots) {
  Error err = tlsx::Verify(state, verify_name, roots);
  std::lock_guard lock(mu_);
  // The first handshake is recorded even when verification fails, so the report can show the
  // certificate that was refused. Later handshakes are verified too, but leave the record alone.
  if (!tls_) {
    proto::TLSInfo info = tlsx::Info(state);
    info.leaf_spki = tlsx::LeafSPKI(state);
    tls_ = proto::MakeEncDNSTLS(std::move(info), !err, tlsx::VerifyError(err));
    verify_err_ = err;
  }
  // A bad certificate takes precedence over missing h2.
  if (err) return err;
  if (h2only_ && state.alpn != "h2") {
    no_h2_ = true;
    return ErrNoH2;
  }
  return {};
}

// Goes from the most specific cause to the least. A stored verification error outranks err, which
// may be just what the connection made of it; then comes the lack of h2, found either after the
// handshake or through the peer's ALPN alert; what remains is classed by the phase the probe had
// reached.
Error Session::Failure(const Error& err) const {
  std::lock_guard lock(mu_);
  if (verify_err_) {
    return core::Fail(proto::kStatusFailed, proto::kCodeTLSFailed, verify_err_)
        .Because(core::kReasonTLSCertInvalid);
  }
  if (no_h2_ || (h2only_ && tlsx::IsNoApplicationProtocol(err))) {
    return core::Fail(proto::kStatusFailed, proto::kCodeHTTPFailed, ErrNoH2).WithoutReason();
  }
  const core::Phase stage = phase_.Current();
  if (stage == core::kPhaseConnect) return core::InConnect(err);
  return core::InPhase(stage, err);
}

// With start 0, DNS done 20, TCP 20 to 30, TLS 30 to 55 and the first answer at 70 ms, this gives
// dns 20, connect 10, tls 25, first query 15 and cold 50. An unset time makes its spans 0, so a
// failed probe can pass an empty first_done.
void Session::Fill(proto::EncDNSResult& r, Time dns_done, Time first_done, Time end) const {
  std::lock_guard lock(mu_);
  // Reads the array directly, since Get would lock mu_ a second time.
  auto mark = [this](Mark m) { return marks_[static_cast<std::size_t>(m)]; };
  // Without a finished TLS handshake the connection counts as ready when the connect is done.
  const Time ready = mark(Mark::kTLSDone) != Time{} ? mark(Mark::kTLSDone) : mark(Mark::kConnDone);
  r.timing.dns_ms = Span(start_, dns_done);
  r.timing.connect_ms = Span(mark(Mark::kConnStart), mark(Mark::kConnDone));
  r.timing.tls_ms = Span(mark(Mark::kTLSStart), mark(Mark::kTLSDone));
  r.timing.first_query_ms = Span(ready, first_done);
  r.timing.cold_ms = Span(mark(Mark::kConnStart), first_done);
  r.timing.total_ms = Span(start_, end);
  r.tls = tls_;
}

// Stands in for the real resolver and hands its result on unchanged, keeping a copy for Failed and
// Connected. The lock is taken after the lookup, so other threads do not wait on the network. A
// later lookup replaces the earlier one.
Result<std::vector<netip::Addr>> Bootstrap::LookupNetIP(const ctx::Context& c,
                                                        std::string_view network,
                                                        std::string_view host) const {
  Result<std::vector<netip::Addr>> got = r_->LookupNetIP(c, network, host);
  std::lock_guard lock(mu_);
  looked_ = true;
  answers_ = got ? *got : std::vector<netip::Addr>{};
  err_ = got ? Error() : got.error();
  return got;
}

bool Bootstrap::Looked() const {
  std::lock_guard lock(mu_);
  return looked_;
}

// Tries to name the reason why resolving failed and returns true only if it set bootstrap_class. A
// failed lookup is judged by its error, a refused one by the answers the guard rejects. Answers
// with one fake and one private address give "refused_fakeip", as fake goes before private.
bool Bootstrap::Failed(proto::EncDNSResult& r, const Error& err) const {
  std::lock_guard lock(mu_);
  if (!looked_ || !err) return false;
  std::string cls;
  if (err_) {
    cls = LookupClass(err_);
  } else if (netguard::IsBlocked(err)) {
    const auto* own = dynamic_cast<const netguard::OwnNetworker*>(guard_.get());
    bool fake = false, priv = false, local = false, other = false;
    for (const netip::Addr& answer : answers_) {
      const netip::Addr a = answer.Unmap();
      if (!guard_->Check(a)) continue;  // allowed: says nothing about the refusal
      switch (netguard::ClassifyAnswer(a)) {
        case 2:
          fake = true;
          break;
        case 1:
          priv = true;
          break;
        // The conditional picks one of the two flags and sets it. A guard that does not know its
        // own networks counts the address as other.
        default:
          (own != nullptr && own->OwnNetwork(a) ? local : other) = true;
      }
    }
    if (fake) {
      cls = "refused_fakeip";
    } else if (priv) {
      // Local is claimed only if no refused answer falls outside the own networks; a mix stays
      // without a class. This is the one refusal that lists the addresses.
      cls = "refused_private";
    } else if (local && !other) {
      cls = "refused_local";
      r.bootstrap_ips = AnswerIPs(answers_);
    }
  }
  if (cls.empty()) return false;
  r.bootstrap_class = std::move(cls);
  return true;
}

// Judges the looked-up address by what answered there. A verified certificate proves it right,
// even if the connection failed afterwards. Any other failure, a connect timeout included, marks
// it "unexpected_public", apart from the cases below that say nothing about the address.
void Bootstrap::Connected(const ctx::Context& c, proto::EncDNSResult& r, bool verified,
                          const Error& err) const {
  std::lock_guard lock(mu_);
  if (!looked_) return;
  if (verified) {
    r.bootstrap_class = "expected";
    return;
  }
  if (!err) return;
  // Both have to be cancelled: an attempt cancelled while the caller's context is still live
  // counts as a failure.
  const bool cancelled = errors::Is(err, ctx::Canceled) && errors::Is(c.Err(), ctx::Canceled);
  if (cancelled || netguard::IsBlocked(err) || errors::Is(err, ErrNoH2) ||
      tlsx::IsNoApplicationProtocol(err)) {
    return;
  }
  r.bootstrap_class = "unexpected_public";
  r.bootstrap_ips = AnswerIPs(answers_);
}

std::vector<std::string> AnswerIPs(std::span<const netip::Addr> addrs) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < addrs.size() && i < kMaxBootstrapIPs; ++i) {
    out.push_back(addrs[i].Unmap().ToString());
  }
  return out;
}

// Timeouts are tested first, since they may come without a DNSError or as a flag on one. An empty
// string means no class, and Failed then leaves the result as it is.
std::string LookupClass(const Error& err) {
  const auto* dns = errors::As<net::DNSError>(err);
  const auto* op = errors::As<net::OpError>(err);
  if (errors::Is(err, ctx::DeadlineExceeded) || (op != nullptr && op->Timeout()) ||
      (dns != nullptr && dns->is_timeout)) {
    return "timeout";
  }
  if (dns == nullptr) return "";
  if (dns->is_not_found) return "nxdomain";
  if (dns->err == "server misbehaving") return "servfail";
  return "";
}

// Of the three ways to an address, only a real name goes through Bootstrap, so a set boot means
// that a lookup was tried. An explicit resolve_ip is checked by the guard but not against
// env.family. res.ip may be set beside an error, so callers test err first.
Resolution Resolve(const ctx::Context& c, const Env& env, std::string_view host,
                   std::string_view resolve_ip) {
  Resolution res;
  if (!resolve_ip.empty()) {
    Result<netip::Addr> ip = netip::ParseAddr(resolve_ip);
    if (!ip) {
      res.err = core::Fail(proto::kStatusFailed, proto::kCodeInvalidParams,
                           errors::New("resolve_ip is not an IP address"));
      return res;
    }
    res.ip = *ip;
    res.err = env.guard->Check(*ip);
    return res;
  }
  if (IsIP(host)) {
    Result<netip::Addr> ip = netguard::Resolve(c, *env.guard, *env.resolver, host, env.family);
    if (ip) {
      res.ip = *ip;
    } else {
      res.err = core::InPhase(core::kPhaseDNS, ip.error());
    }
    return res;
  }
  auto boot = std::make_shared<const Bootstrap>(env.resolver, env.guard);
  res.boot = boot;
  Result<netip::Addr> ip = netguard::Resolve(c, *env.guard, *boot, host, env.family);
  if (ip) {
    res.ip = *ip;
  } else {
    res.err = core::InPhase(core::kPhaseDNS, ip.error());
  }
  return res;
}

proto::EncDNSResult NewResult(std::string host, long port) {
  proto::EncDNSResult r;
  r.server.host = std::move(host);
  r.server.port = port;
  return r;
}

// Returns nothing on success. A failure with a known class yields a Report with a record, any
// other one an error alone.
std::optional<Report> ResolveServer(const ctx::Context& c, const Env& env, std::string_view host,
                                    std::string_view resolve_ip, Time start, proto::EncDNSResult& r,
                                    Resolution& res, Time& dns_done) {
  res = Resolve(c, env, host, resolve_ip);
  if (res.err) {
    if (res.boot && res.boot->Failed(r, res.err)) {
      BootstrapFailed(r, start);
      return Report{std::move(r), res.err};
    }
    return Report{std::nullopt, res.err};
  }
  // Without a lookup the DNS step takes no time, so dns_ms becomes 0.
  dns_done = res.boot ? steady_clock::now() : start;
  r.server.ip = res.ip.ToString();
  return std::nullopt;
}

// An explicit tls_name wins. For an IP host without one the result is empty, because SNI cannot
// carry an address.
std::string ServerName(const proto::DoTParams& params) {
  if (!params.tls_name.empty() || IsIP(params.host)) return params.tls_name;
  return params.host;
}

// The first step of a probe; a returned Report ends it. On success b holds the address and a TLS
// config tied to s.
std::optional<Report> Begin(const ctx::Context& c, const Env& env, const proto::DoTParams& params,
                            std::string alpn, Session& s, proto::EncDNSResult& r, Begun& b) {
  r = NewResult(params.host, params.port);
  if (std::optional<Report> failed =
          ResolveServer(c, env, params.host, "", s.Start(), r, b.res, b.dns_done)) {
    return failed;
  }
  std::string sni = ServerName(params);
  r.server.sni = sni;
  // Worked out before sni is moved away below. Without SNI the certificate is checked against the
  // address, with "[2001:db8::1]" reduced to 2001:db8::1.
  std::string verify_name = !sni.empty() ? sni : std::string(Unbracketed(params.host));
  b.tls = s.TLSConfig(std::move(sni), {std::move(alpn)}, std::move(verify_name), env.root_cas);
  return std::nullopt;
}

std::optional<Report> Connected(const ctx::Context& c, const Session& s, const Resolution& res,
                                proto::EncDNSResult& r, Time dns_done, const Error& err) {
  // Runs on success too, as that is where "expected" is set.
  if (res.boot) res.boot->Connected(c, r, s.Verified(), err);
  if (!err) return std::nullopt;
  if (netguard::IsBlocked(err)) r.server.ip.clear();
  s.Fill(r, dns_done, Time{}, steady_clock::now());
  return Report{std::move(r), s.Failure(err)};
}

// Takes back what later steps would have filled, so that the record shows a probe that ended in
// DNS, with the total equal to the lookup time.
void BootstrapFailed(proto::EncDNSResult& r, Time start) {
  const double took = Span(start, steady_clock::now());
  r.server.ip.clear();
  r.server.sni.clear();
  r.timing = proto::EncDNSTiming{.dns_ms = took, .total_ms = took};
  r.queries.clear();
}

// Treats a missing end or a reversed pair as no time spent instead of giving a negative number.
double Span(Time a, Time b) {
  if (a == Time{} || b == Time{} || b < a) return 0;
  return core::Ms(b - a);
}

// Sets aside a tenth of the time, at most 250 ms, to finish the report. With 1 s to go, later
// queries may start until 900 ms; with 5 s, until 4750 ms. No deadline means no limit.
std::optional<Time> LaterDeadline(const ctx::Context& c, Time start) {
  const std::optional<Time> d = c.Deadline();
  if (!d) return std::nullopt;
  constexpr std::chrono::nanoseconds kMaxReserve = std::chrono::milliseconds(250);
  return *d - std::min<std::chrono::nanoseconds>((*d - start) / 10, kMaxReserve);
}

std::string_view Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool IsIP(std::string_view host) { return netip::ParseAddr(Unbracketed(host)).has_value(); }

// A failure of query 0 fails the probe. A later one ends the loop but still returns success, with
// the answers so far kept and, if o.entry is set, a last entry of -1 ms.
Error RunQueries(Session& s, proto::EncDNSResult& r, long count, Time dns_done,
                 std::optional<Time> later, const std::function<QueryOutcome(long i)>& run) {
  Time first_done{};
  for (long i = 0; i < count; ++i) {
    // Query 0 is exempt, so a slow setup still gets its one attempt.
    if (i > 0 && later && steady_clock::now() >= *later) break;
    // Query 0 includes setting up the connection: its time is the cold one.
    Time begin = i == 0 ? Time{} : steady_clock::now();
    QueryOutcome o = run(i);
    const Time end = steady_clock::now();
    // Read after the query: doh opens its connection inside query 0.
    if (i == 0) begin = s.Get(Session::Mark::kConnStart);
    if (o.answer) {
      r.queries.push_back({.ms = Span(begin, end), .reused = o.reused, .rcode = o.answer->rcode});
      if (i == 0) {
        first_done = end;
        // Moves the answer away, so its rcode has to be read above.
        r.dns = std::move(*o.answer);
      }
      continue;
    }
    if (o.entry) r.queries.push_back({.ms = -1, .reused = o.reused, .rcode = {}});
    if (i > 0) break;
    if (netguard::IsBlocked(o.answer.error())) r.server.ip.clear();
    s.Fill(r, dns_done, Time{}, end);
    return o.answer.error();
  }
  s.Fill(r, dns_done, first_done, steady_clock::now());
  return {};
}

}  // namespace velmar::encdnsprobe
