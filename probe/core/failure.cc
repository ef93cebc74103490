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

Error WithRecord(FailureRecord rec) {
  std::string text = rec.err ? rec.err.Message() : rec.code.value;
  Error cause = rec.err;
  return errors::Typed(std::move(rec), std::move(text), std::move(cause));
}

// True when some record of type T in err (at any depth, not only the first) satisfies pred:
// several causes may carry different records of one type.
template <class T, class Pred>
bool AnyRecord(const Error& err, Pred pred) {
  if (!err) return false;
  if (const T* r = errors::As<T>(err); r != nullptr && pred(*r)) return true;
  for (const Error& c : err.Causes()) {
    if (AnyRecord<T>(c, pred)) return true;
  }
  return false;
}

bool HasErrno(const Error& err, int code) {
  return AnyRecord<net::SysError>(err, [code](const net::SysError& s) { return s.code == code; });
}

bool IsReset(const Error& err) {
  return HasErrno(err, ECONNRESET) || HasErrno(err, ECONNABORTED) || HasErrno(err, EPIPE);
}

bool IsEOF(const Error& err) {
  return errors::Is(err, errors::ErrEOF) || errors::Is(err, errors::ErrUnexpectedEOF);
}

// Some lookup or socket-operation record in err reports itself as a timeout.
bool HoldsTimeoutRecord(const Error& err) {
  return AnyRecord<net::DNSError>(err, [](const net::DNSError& d) { return d.is_timeout; }) ||
         AnyRecord<net::OpError>(err, [](const net::OpError& o) { return o.Timeout(); });
}

bool IsTimeout(const Error& err) {
  return errors::Is(err, ctx::DeadlineExceeded) || HasErrno(err, ETIMEDOUT) ||
         HoldsTimeoutRecord(err);
}

bool IsDNSError(const Error& err) {
  return errors::As<netguard::ResolveError>(err) != nullptr ||
         errors::As<net::DNSError>(err) != nullptr;
}

bool IsCertError(const Error& err) { return errors::As<tls::VerifyError>(err) != nullptr; }

bool IsTLSError(const Error& err) {
  return errors::As<tls::AlertError>(err) != nullptr || IsCertError(err) ||
         err.Message().find("tls: ") != std::string::npos;
}

bool IsDialError(const Error& err) {
  return AnyRecord<net::OpError>(err, [](const net::OpError& o) { return o.op == "dial"; });
}

proto::FailReason TimeoutIn(Phase phase, const Error& err) {
  switch (phase) {
    case kPhaseDNS:
      return kReasonDnsTimeout;
    case kPhaseConnect:
      return kReasonConnectTimeout;
    case kPhaseTLS:
      return kReasonTlsTimeout;
    case kPhaseHTTP:
      return kReasonHttpTimeout;
    default:
      return IsDialError(err) ? kReasonConnectTimeout : proto::FailReason();
  }
}

bool ContextDeadline(const ctx::Context& c) { return errors::Is(c.Err(), ctx::DeadlineExceeded); }

// The tail of the reason table, from the reset test on.
proto::FailReason ReasonAfterNames(Phase phase, const Error& err) {
  if (IsReset(err)) return phase == kPhaseTLS ? kReasonTlsReset : kReasonConnReset;
  if (IsEOF(err)) {
    if (phase == kPhaseDNS || phase == kPhaseHTTP) return kReasonConnClosed;
    if (phase == kPhaseTLS) return kReasonTlsClosed;
    return {};
  }
  if (IsCertError(err)) return kReasonTlsCertInvalid;
  if (phase == kPhaseTLS || (phase == kPhaseNone && IsTLSError(err))) {
    return kReasonTlsHandshakeFailed;
  }
  return {};
}

proto::FailReason ReasonOf(const proto::Status& status, const proto::ErrorCode& code,
                           const Error& err) {
  if (!err) return {};
  if (status != proto::kStatusFailed && status != proto::kStatusTimeout) return {};
  if (code != proto::kCodeTimeout && code != proto::kCodeDnsFailed &&
      code != proto::kCodeTlsFailed && code != proto::kCodeHttpFailed &&
      code != proto::kCodeConnectFailed && code != proto::kCodeConnectRefused) {
    return {};
  }
  if (errors::As<netguard::BlockedError>(err) != nullptr) return {};
  Phase phase = PhaseOf(err);
  if (phase == kPhaseNone && IsDNSError(err)) phase = kPhaseDNS;
  const FailureRecord* f = errors::As<FailureRecord>(err);
  if (status == proto::kStatusTimeout && !(f != nullptr && f->code == proto::kCodeTimeout)) {
    return TimeoutIn(phase, err);
  }
  if (f != nullptr && (!f->reason.empty() || f->plain)) return f->plain ? "" : f->reason;
  if (HasErrno(err, ECONNREFUSED)) return kReasonConnectRefused;
  if (HasErrno(err, EHOSTUNREACH) || HasErrno(err, ENETUNREACH)) return kReasonHostUnreachable;
  if (IsTimeout(err)) return TimeoutIn(phase, err);
  if (phase == kPhaseDNS) {
    if (errors::As<OtherName>(err) != nullptr) {
      if (IsReset(err) || IsEOF(err)) return ReasonAfterNames(phase, err);
      return kReasonDnsFailed;
    }
    if (errors::Is(err, netguard::ErrNoAddress)) return kReasonDnsNoAddress;
    if (const net::DNSError* d = errors::As<net::DNSError>(err)) {
      return d->is_not_found ? kReasonDnsNotFound : kReasonDnsFailed;
    }
    if (errors::As<netguard::ResolveError>(err) != nullptr) return {};
  }
  return ReasonAfterNames(phase, err);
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
  rec_.plain = true;
  return *this;
}

Failure&& Failure::WithoutReason() && {
  rec_.reason = {};
  rec_.plain = true;
  return std::move(*this);
}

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
  if (out && PhaseOf(out) == kPhaseConnect && IsReset(out) &&
      errors::As<FailureRecord>(out) == nullptr) {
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
  return d && std::chrono::steady_clock::now() >= *d;
}

Classified Classify(const ctx::Context& c, const Error& err, const proto::ErrorCode& fallback) {
  if (errors::Is(c.Err(), ctx::Canceled)) return {proto::kStatusCancelled, {}};
  if (ContextDeadline(c) || Expired(c)) return {proto::kStatusTimeout, proto::kCodeTimeout};
  if (const FailureRecord* f = errors::As<FailureRecord>(err)) return {f->status, f->code};
  if (errors::As<netguard::BlockedError>(err) != nullptr) {
    return {proto::kStatusFailed, proto::kCodeBlockedByPolicy};
  }
  if (IsDNSError(err)) return {proto::kStatusFailed, proto::kCodeDnsFailed};
  if (HasErrno(err, ECONNREFUSED)) return {proto::kStatusFailed, proto::kCodeConnectRefused};
  if (IsTLSError(err)) return {proto::kStatusFailed, proto::kCodeTlsFailed};
  if (IsTimeout(err)) return {proto::kStatusFailed, proto::kCodeTimeout};
  if (IsDialError(err)) return {proto::kStatusFailed, proto::kCodeConnectFailed};
  return {proto::kStatusFailed, fallback};
}

Explained Explain(const ctx::Context& c, const Error& err, const proto::ErrorCode& fallback) {
  Classified k = Classify(c, err, fallback);
  proto::FailReason reason = ReasonOf(k.status, k.code, err);
  return {std::move(k.status), std::move(k.code), std::move(reason)};
}

}  // namespace velmar::core
