/*
 * Boils an error tree down to a set of facts in one walk, then tests those facts in a fixed order
 * to pick a status and code, and from these a reason. Builders and wrappers prepare the tree: a
 * record fixes the outcome, a phase says where it went wrong, a marker mutes the specific name
 * reasons. Each wrapper keeps the text and passes its cause on, so the walk still finds what lies
 * below. The order of the tests is the policy: the context outranks the error, and a recorded
 * failure outranks the status and code derived from its cause.
 */
#include "probe/core/failure.h"

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/net/resolver.h"
#include "base/net/socket.h"
#include "base/tls/roots.h"
#include "base/tls/tls.h"
#include "netguard/resolve.h"
#include "netguard/rules.h"

namespace velmar::core {
namespace {

// The other-name marker; it carries nothing but the cause.
struct OtherName {};

// Text and cause are copied out before rec is moved, because the order in which call arguments are
// evaluated is not fixed.
Error WithRecord(FailureRecord rec) {
  std::string text = rec.err ? rec.err.Message() : rec.code.value;
  Error cause = rec.err;
  return errors::Typed(std::move(rec), std::move(text), std::move(cause));
}

// What the tests of the classification need to know of an error, gathered in one walk over
// its whole tree (depth first, each error before its causes): a kind's error is classified
// once per result, and each test walking the tree anew would cost a walk per test.
struct Facts {
  // This pointer and the next point into the error tree, so the facts must not outlive the error
  // they came from.
  const FailureRecord* failure = nullptr;  // the first
  const net::DNSError* lookup = nullptr;   // the first
  Phase phase = kPhaseNone;                // of the first PhaseError
  bool blocked = false;
  bool resolve_error = false;
  bool other_name = false;
  bool no_address = false;
  bool refused = false;
  bool unreachable = false;
  bool reset = false;
  bool eof = false;
  bool timeout = false;
  bool dial = false;
  bool cert = false;
  bool alert = false;
  bool tls_text = false;
};

// Flags are only ever set here, so the visiting order matters just for the three "first" fields.
void Gather(const Error& e, Facts* f) {
  if (e.SameAs(ctx::DeadlineExceeded)) f->timeout = true;
  if (e.SameAs(errors::ErrEOF) || e.SameAs(errors::ErrUnexpectedEOF)) f->eof = true;
  if (e.SameAs(netguard::ErrNoAddress)) f->no_address = true;
  if (const net::SysError* s = errors::AsOwn<net::SysError>(e)) {
    switch (s->code) {
      case ECONNREFUSED:
        f->refused = true;
        break;
      case EHOSTUNREACH:
      case ENETUNREACH:
        f->unreachable = true;
        break;
      case ECONNRESET:
      case ECONNABORTED:
      case EPIPE:
        f->reset = true;
        break;
      case ETIMEDOUT:
        f->timeout = true;
        break;
      default:
        break;
    }
  } else if (const net::OpError* o = errors::AsOwn<net::OpError>(e)) {
    if (o->op == "dial") f->dial = true;
    // OpError::Timeout looks at the cause, which this walk reaches by itself.
  } else if (const net::DNSError* d = errors::AsOwn<net::DNSError>(e)) {
    // The first lookup error decides between not found and failed, but a timeout counts from any
    // of them.
    if (!f->lookup) f->lookup = d;
    if (d->is_timeout) f->timeout = true;
  } else if (const PhaseError* p = errors::AsOwn<PhaseError>(e)) {
    if (f->phase == kPhaseNone) f->phase = p->phase;
  } else if (const FailureRecord* r = errors::AsOwn<FailureRecord>(e)) {
    if (!f->failure) f->failure = r;
  } else if (errors::AsOwn<OtherName>(e) != nullptr) {
    f->other_name = true;
  } else if (errors::AsOwn<netguard::BlockedError>(e) != nullptr) {
    f->blocked = true;
  } else if (errors::AsOwn<netguard::ResolveError>(e) != nullptr) {
    f->resolve_error = true;
  } else if (errors::AsOwn<tls::VerifyError>(e) != nullptr) {
    f->cert = true;
  } else if (errors::AsOwn<tls::AlertError>(e) != nullptr) {
    f->alert = true;
  }
  // Visiting a node before its causes makes "first" mean the outermost, then the leftmost.
  for (const Error& c : e.Causes()) Gather(c, f);
}

Facts FactsOf(const Error& err) {
  Facts f;
  // An empty error leaves all facts at their defaults, so under a live context it classifies as
  // the fallback.
  if (!err) return f;
  Gather(err, &f);
  // Every wrapper repeats its causes' texts, so the top text is the one to search.
  f.tls_text = err.Message().find("tls: ") != std::string::npos;
  return f;
}

bool IsDNSError(const Facts& f) { return f.resolve_error || f.lookup != nullptr; }
bool IsTLSError(const Facts& f) { return f.alert || f.cert || f.tls_text; }

proto::FailReason TimeoutIn(Phase phase, const Facts& f) {
  switch (phase) {
    case kPhaseDNS:
      return kReasonDNSTimeout;
    case kPhaseConnect:
      return kReasonConnectTimeout;
    case kPhaseTLS:
      return kReasonTLSTimeout;
    case kPhaseHTTP:
      return kReasonHTTPTimeout;
    default:
      // Without a phase only a dial tells where the time went; a timed out read gets no reason.
      return f.dial ? kReasonConnectTimeout : proto::FailReason();
  }
}

bool ContextDeadline(const ctx::Context& c) { return errors::Is(c.Err(), ctx::DeadlineExceeded); }

// The tail of the reason table, from the reset test on.
proto::FailReason ReasonAfterNames(Phase phase, const Facts& f) {
  // A reset is tested before an end of stream, so it wins when the tree holds both.
  if (f.reset) return phase == kPhaseTLS ? kReasonTLSReset : kReasonConnReset;
  if (f.eof) {
    if (phase == kPhaseDNS || phase == kPhaseHTTP) return kReasonConnClosed;
    if (phase == kPhaseTLS) return kReasonTLSClosed;
    // An end of stream while connecting or outside a phase stops here, before the certificate and
    // TLS tests.
    return {};
  }
  if (f.cert) return kReasonTLSCertInvalid;
  // Inside the TLS phase any remaining error counts as a failed handshake; without a phase the
  // error itself must point to TLS.
  if (phase == kPhaseTLS || (phase == kPhaseNone && IsTLSError(f))) {
    return kReasonTLSHandshakeFailed;
  }
  return {};
}

proto::FailReason ReasonOf(const proto::Status& status, const proto::ErrorCode& code,
                           const Error& err, const Facts& f) {
  if (!err) return {};
  if (status != proto::kStatusFailed && status != proto::kStatusTimeout) return {};
  // Other codes get no reason even when the facts would give one: a TLS reset under an
  // internal-error fallback stays without.
  if (code != proto::kCodeTimeout && code != proto::kCodeDNSFailed &&
      code != proto::kCodeTLSFailed && code != proto::kCodeHTTPFailed &&
      code != proto::kCodeConnectFailed && code != proto::kCodeConnectRefused) {
    return {};
  }
  if (f.blocked) return {};
  Phase phase = f.phase;
  // A lookup error without a phase is treated as phase 1, so its timeout becomes dns_timeout
  // instead of nothing.
  if (phase == kPhaseNone && IsDNSError(f)) phase = kPhaseDNS;
  // A timeout status takes its reason from the phase and overrides the record's own: timeout with
  // tls_failed and reason "custom" in the TLS phase gives tls_timeout. A record whose code is
  // itself timeout goes on to the tests below.
  if (status == proto::kStatusTimeout &&
      !(f.failure != nullptr && f.failure->code == proto::kCodeTimeout)) {
    return TimeoutIn(phase, f);
  }
  if (f.failure != nullptr && (!f.failure->reason.empty() || f.failure->plain)) {
    return f.failure->plain ? proto::FailReason() : f.failure->reason;
  }
  if (f.refused) return kReasonConnectRefused;
  if (f.unreachable) return kReasonHostUnreachable;
  if (f.timeout) return TimeoutIn(phase, f);
  if (phase == kPhaseDNS) {
    // For another name, "not found" or "no address" would read as a verdict on the task's own
    // name, so only the general reason is given. Resets and ends of stream describe the connection
    // and keep their reasons.
    if (f.other_name) {
      if (f.reset || f.eof) return ReasonAfterNames(phase, f);
      return kReasonDNSFailed;
    }
    if (f.no_address) return kReasonDNSNoAddress;
    if (f.lookup != nullptr) return f.lookup->is_not_found ? kReasonDNSNotFound : kReasonDNSFailed;
    if (f.resolve_error) return {};
  }
  return ReasonAfterNames(phase, f);
}

Classified ClassifyWith(const ctx::Context& c, const Facts& f, const proto::ErrorCode& fallback) {
  if (errors::Is(c.Err(), ctx::Canceled)) return {proto::kStatusCancelled, {}};
  // The context is asked before the record, so even a failure with its own status becomes a
  // timeout once the deadline has passed.
  if (ContextDeadline(c) || Expired(c)) return {proto::kStatusTimeout, proto::kCodeTimeout};
  if (f.failure != nullptr) return {f.failure->status, f.failure->code};
  if (f.blocked) return {proto::kStatusFailed, proto::kCodeBlockedByPolicy};
  // Name errors come before refusals: a refused connection to a name server stays dns_failed.
  if (IsDNSError(f)) return {proto::kStatusFailed, proto::kCodeDNSFailed};
  if (f.refused) return {proto::kStatusFailed, proto::kCodeConnectRefused};
  if (IsTLSError(f)) return {proto::kStatusFailed, proto::kCodeTLSFailed};
  // Timeout comes before dial, or a dial that ran out of time would be reported as connect_failed.
  if (f.timeout) return {proto::kStatusFailed, proto::kCodeTimeout};
  if (f.dial) return {proto::kStatusFailed, proto::kCodeConnectFailed};
  return {proto::kStatusFailed, fallback};
}

}  // namespace

Failure& Failure::Because(proto::FailReason reason) & {
  rec_.reason = std::move(reason);
  return *this;
}

Failure&& Failure::Because(proto::FailReason reason) && {
  rec_.reason = std::move(reason);
  return std::move(*this);
}

Failure& Failure::WithoutReason() & {
  rec_.reason = {};
  // An empty reason alone would let ReasonOf derive one from the cause; this flag stops that.
  rec_.plain = true;
  return *this;
}

Failure&& Failure::WithoutReason() && {
  rec_.reason = {};
  rec_.plain = true;
  return std::move(*this);
}

// Copies the record, so later changes to the builder do not reach an error already handed out.
Error Failure::Err() const { return WithRecord(rec_); }

Failure Fail(proto::Status status, proto::ErrorCode code, Error cause) {
  return Failure(FailureRecord{.status = std::move(status),
                               .code = std::move(code),
                               .reason = {},
                               .err = std::move(cause),
                               .plain = false});
}

Phase PhaseOf(const Error& err) {
  const PhaseError* p = errors::As<PhaseError>(err);
  return p ? p->phase : kPhaseNone;
}

Error InPhase(Phase phase, Error err) {
  if (!err || phase == kPhaseNone || errors::As<PhaseError>(err) != nullptr) return err;
  std::string text = err.Message();
  Error cause = err;
  return errors::Typed(PhaseError{.phase = phase, .err = std::move(err)}, std::move(text),
                       std::move(cause));
}

Error InConnect(Error err) {
  Error out = InPhase(kPhaseConnect, std::move(err));
  const Facts f = FactsOf(out);
  // A reset without a dial error around it would otherwise classify as the caller's fallback code.
  // An error that already carries another phase is left alone.
  if (out && f.phase == kPhaseConnect && f.reset && f.failure == nullptr) {
    return Fail(proto::kStatusFailed, proto::kCodeConnectFailed, out).Because(kReasonConnReset);
  }
  return out;
}

Error ForOtherName(Error err) {
  if (!err) return err;
  std::string text = err.Message();
  return errors::Typed(OtherName{}, std::move(text), std::move(err));
}

bool Expired(const ctx::Context& c) {
  if (c.Done()) return true;
  std::optional<std::chrono::steady_clock::time_point> d = c.Deadline();
  // A deadline equal to the current time counts as passed.
  return d && std::chrono::steady_clock::now() >= *d;
}

Classified Classify(const ctx::Context& c, const Error& err, const proto::ErrorCode& fallback) {
  return ClassifyWith(c, FactsOf(err), fallback);
}

Explained Explain(const ctx::Context& c, const Error& err, const proto::ErrorCode& fallback) {
  const Facts f = FactsOf(err);
  Classified k = ClassifyWith(c, f, fallback);
  // The reason depends on the status and code just chosen, so both are moved out only afterwards.
  proto::FailReason reason = ReasonOf(k.status, k.code, err, f);
  return {std::move(k.status), std::move(k.code), std::move(reason)};
}

}  // namespace velmar::core
