// What the encrypted-DNS kinds share besides their transports: the state of one probe run
// (failure phase, timing marks, the TLS summary), the server's address with the record of how
// its name resolved, the verification hook, the query run and the mapping of connection errors
// to failures. The kinds are the only users; tests reach the pieces here.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/net/resolver.h"
#include "base/netip/netip.h"
#include "base/tls/tls.h"
#include "netguard/guard.h"
#include "probe/core/failure.h"
#include "probe/core/phase.h"
#include "probe/encdnsprobe/encdnsprobe.h"
#include "proto/results_encdns.h"

namespace velmar::encdnsprobe {

using Time = std::chrono::steady_clock::time_point;

// At most this many looked-up addresses go into bootstrap_ips.
inline constexpr std::size_t kMaxBootstrapIPs = 8;

// A handshake refused because the server did not choose "h2" when only HTTP/2 would do.
inline const Error& ErrNoH2 = errors::Sentinel("server does not support HTTP/2");

// The state of one probe run. Every member is read and written under one lock (the phase under
// its tracker's own), since the HTTP and QUIC clients report from threads of their own while
// the probe's thread reads; each time mark and the TLS summary keep their first value, so a
// second connection or a late callback cannot change what the record reports. Not movable: the
// hook of TLSConfig points at it.
class Session {
 public:
  enum class Mark { kConnStart, kConnDone, kTLSStart, kTLSDone };

  explicit Session(Time start) : start_(start) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Time Start() const { return start_; }

  // Sets m to now unless it is set already.
  void MarkNow(Mark m);
  // The mark; the zero time while unset.
  Time Get(Mark m) const;

  // The phase a failure is now reported in.
  void Enter(core::Phase p);
  // Enter(to) only while the phase is still from.
  void Advance(core::Phase from, core::Phase to);
  core::Phase Stage() const;

  // The HTTP client obtained a connection (doh).
  void SetReady();
  bool IsReady() const;
  // Only HTTP/2 will do: a handshake without "h2" chosen is refused (doh with http_version 2).
  void SetH2Only(bool h2only);

  // Whether the first handshake that reached verification verified.
  bool Verified() const;
  // The summary of that handshake; none before one reached verification.
  std::optional<proto::EncDNSTLS> TLS() const;

  // The client settings: sni sent, alpn offered, the TLS layer's own check replaced by the hook
  // below (against verify_name and roots) at the end of every handshake.
  tls::Config TLSConfig(std::string sni, std::vector<std::string> alpn, std::string verify_name,
                        std::optional<tls::Roots> roots);

  // The hook: verifies the chain, records the first handshake's summary and its verification
  // error, and refuses a chain that does not verify, or a server that did not choose "h2" when
  // only HTTP/2 will do.
  Error OnHandshake(const tls::ConnState& state, std::string_view verify_name,
                    const std::optional<tls::Roots>& roots);

  // The failure of a connection error: a recorded verification error ("tls_failed",
  // "tls_cert_invalid"), a refused HTTP/2 ("http_failed", no reason), else err in the current
  // phase (InConnect while connecting).
  Error Failure(const Error& err) const;

  // Writes the timing and the TLS summary into r: dns_done ends the resolution, first_done the
  // first answer (zero when there was none), end the run.
  void Fill(proto::EncDNSResult& r, Time dns_done, Time first_done, Time end) const;

 private:
  const Time start_;
  mutable std::mutex mu_;
  std::array<Time, 4> marks_{};  // by Mark; guarded by mu_
  core::PhaseTracker phase_;
  std::optional<proto::EncDNSTLS> tls_;  // guarded by mu_
  Error verify_err_;                     // guarded by mu_
  bool h2only_ = false;                  // guarded by mu_
  bool no_h2_ = false;                   // guarded by mu_
  bool ready_ = false;                   // guarded by mu_
};

// A resolver that records what the lookup of the server's name returned, so that a refusal or a
// certificate that does not fit can be told apart by what the name resolved to.
class Bootstrap final : public net::Resolver {
 public:
  Bootstrap(std::shared_ptr<const net::Resolver> r, std::shared_ptr<const netguard::Checker> guard)
      : r_(std::move(r)), guard_(std::move(guard)) {}

  // Forwards to the wrapped resolver and records its answer or error.
  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context& c, std::string_view network,
                                               std::string_view host) const override;

  bool Looked() const;

  // After a failed resolution with error err: writes the class (and for "refused_local" the
  // addresses) into r and says whether it wrote one.
  bool Failed(proto::EncDNSResult& r, const Error& err) const;

  // After the first connection attempt: "expected" when its handshake verified, else
  // "unexpected_public" with the addresses when it failed for any reason other than a
  // cancellation of c, a guard refusal or a refused protocol; nothing without a lookup.
  void Connected(const ctx::Context& c, proto::EncDNSResult& r, bool verified,
                 const Error& err) const;

 private:
  const std::shared_ptr<const net::Resolver> r_;
  const std::shared_ptr<const netguard::Checker> guard_;
  mutable std::mutex mu_;
  mutable bool looked_ = false;               // guarded by mu_
  mutable std::vector<netip::Addr> answers_;  // guarded by mu_
  mutable Error err_;                         // guarded by mu_
};

// The texts of the first kMaxBootstrapIPs addresses, IPv4-mapped ones as IPv4.
std::vector<std::string> AnswerIPs(std::span<const netip::Addr> addrs);

// The class of a failed lookup: "timeout" (a deadline, or a resolver's time-out), "nxdomain"
// (a name that does not exist), "servfail" (a resolver error "server misbehaving"), else "".
std::string LookupClass(const Error& err);

// The server's address and the bootstrap used to find it (none for literals and resolve_ip).
struct Resolution {
  netip::Addr ip{};
  std::shared_ptr<const Bootstrap> boot{};
  Error err{};
};

// The server's address for host, or resolve_ip when not empty (checked by the guard, never
// looked up). Failures of the resolution are in the DNS phase.
Resolution Resolve(const ctx::Context& c, const Env& env, std::string_view host,
                   std::string_view resolve_ip);

// Resolves the server of a run started at start (Resolve) into res, its address into r and
// dns_done (the start when nothing was looked up). A failure gives the report to return: with r
// when the bootstrap classed the failure, else without a record.
std::optional<Report> ResolveServer(const ctx::Context& c, const Env& env, std::string_view host,
                                    std::string_view resolve_ip, Time start, proto::EncDNSResult& r,
                                    Resolution& res, Time& dns_done);

// The name a DoT or DoQ run sends as sni: tls_name, else host unless it is a literal.
std::string ServerName(const proto::DoTParams& params);

// What a DoT or DoQ run has once its server is found: the address with the record of how its
// name resolved, the end of the resolution, and the TLS settings.
struct Begun {
  Resolution res{};
  Time dns_done{};
  tls::Config tls{};
};

// The first step of a DoT or DoQ run on s: r becomes the record for the server, whose address is
// resolved (ResolveServer, from s's start) into b, with the settings of s.TLSConfig for the
// ServerName (verified against it, else against the host) offering alpn. A failure gives the
// report to return.
std::optional<Report> Begin(const ctx::Context& c, const Env& env, const proto::DoTParams& params,
                            std::string alpn, Session& s, proto::EncDNSResult& r, Begun& b);

// After a run's connection attempt ended with err (none when it connected): gives the bootstrap
// its verdict, and for a failure finishes r (no address after a guard refusal) into the report
// to return.
std::optional<Report> Connected(const ctx::Context& c, const Session& s, const Resolution& res,
                                proto::EncDNSResult& r, Time dns_done, const Error& err);

// A record for the server host and port with an empty query list.
proto::EncDNSResult NewResult(std::string host, long port);

// Finishes the record of a resolution that failed with a class: no address or server name,
// dns_ms and total_ms the time since start, every other timing 0.
void BootstrapFailed(proto::EncDNSResult& r, Time start);

// b - a in milliseconds with microsecond resolution; 0 when either is unset or b is before a.
double Span(Time a, Time b);

// The time after which no further query starts: none without a deadline on c, else the deadline
// less the smaller of a tenth of the time from start to it and 250 ms.
std::optional<Time> LaterDeadline(const ctx::Context& c, Time start);

// Whether host (brackets removed) is an IP literal.
bool IsIP(std::string_view host);

// host without the brackets of an IPv6 literal.
std::string_view Unbracketed(std::string_view host);

// One query of a run: its answer or error, whether it used an already open connection, and
// whether a failure gets an entry (doh only when a connection was obtained).
struct QueryOutcome {
  Result<proto::EncDNSAnswer> answer;
  bool reused = false;
  bool entry = true;
};

// Runs the count queries of a task (query i by run(i)) into r, and fills the timing. A query
// after the first starts only before later. Query 0 is measured from the connection's start;
// its failure ends the run with its error, a later one's only stops the run.
Error RunQueries(Session& s, proto::EncDNSResult& r, long count, Time dns_done,
                 std::optional<Time> later, const std::function<QueryOutcome(long i)>& run);

}  // namespace velmar::encdnsprobe
