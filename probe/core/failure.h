// The failure model of the probe engine: the error records the probe kinds build, and the
// classification of any error into a result status, an error code and a failure reason.
//
//   return core::Failf(proto::kStatusFailed, proto::kCodeDNSFailed, "dnsprobe: query {}: {}",
//                      server, err).Because(core::kReasonDNSFailed);
//   err = core::InPhase(core::kPhaseTLS, err);
//   auto [status, code, reason] = core::Explain(c, err, proto::kCodeHTTPFailed);
//
// Everything here is a pure function of its arguments and may run on any thread. Every test on
// an error searches it and everything it wraps, depth first, each error before its causes.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "proto/vocab.h"

namespace velmar::core {

// In which phase of a connection an error happened.
using Phase = std::uint8_t;
inline constexpr Phase kPhaseNone = 0;
inline constexpr Phase kPhaseDNS = 1;      // name resolution
inline constexpr Phase kPhaseConnect = 2;  // connection set-up
inline constexpr Phase kPhaseTLS = 3;      // TLS handshake
inline constexpr Phase kPhaseHTTP = 4;     // the HTTP exchange once the connection is up

// The reasons the classification itself gives; kinds may set others with Because.
inline const proto::FailReason kReasonDNSTimeout{"dns_timeout"};
inline const proto::FailReason kReasonConnectTimeout{"connect_timeout"};
inline const proto::FailReason kReasonTLSTimeout{"tls_timeout"};
inline const proto::FailReason kReasonHTTPTimeout{"http_timeout"};
inline const proto::FailReason kReasonConnectRefused{"connect_refused"};
inline const proto::FailReason kReasonHostUnreachable{"host_unreachable"};
inline const proto::FailReason kReasonDNSFailed{"dns_failed"};
inline const proto::FailReason kReasonDNSNoAddress{"dns_no_address"};
inline const proto::FailReason kReasonDNSNotFound{"dns_not_found"};
inline const proto::FailReason kReasonConnReset{"conn_reset"};
inline const proto::FailReason kReasonTLSReset{"tls_reset"};
inline const proto::FailReason kReasonConnClosed{"conn_closed"};
inline const proto::FailReason kReasonTLSClosed{"tls_closed"};
inline const proto::FailReason kReasonTLSCertInvalid{"tls_cert_invalid"};
inline const proto::FailReason kReasonTLSHandshakeFailed{"tls_handshake_failed"};

// The outcome a kind decided itself, reached with errors::As<FailureRecord>. Its text is the
// cause's text, or the code word without a cause; it unwraps to the cause.
struct FailureRecord {
  proto::Status status{};
  proto::ErrorCode code{};
  proto::FailReason reason{};  // empty when none was set
  Error err{};                 // the cause; it supplies the message
  bool plain = false;          // set by WithoutReason: derive no reason for this failure
};

// A failure being built: Fail or Failf, then Because or WithoutReason, then handed on as an
// Error (implicitly, or with Err()), after which it cannot change.
class Failure {
 public:
  // Sets the reason.
  Failure& Because(proto::FailReason reason) &;
  Failure&& Because(proto::FailReason reason) &&;
  // Empties the reason and marks the failure as one that gets no derived reason.
  Failure& WithoutReason() &;
  Failure&& WithoutReason() &&;

  const FailureRecord& Record() const { return rec_; }

  Error Err() const;
  operator Error() const { return Err(); }  // NOLINT(google-explicit-constructor)

 private:
  explicit Failure(FailureRecord rec) : rec_(std::move(rec)) {}
  FailureRecord rec_;

  friend Failure Fail(proto::Status, proto::ErrorCode, Error);
};

// A new failure with this status, code and cause.
Failure Fail(proto::Status status, proto::ErrorCode code, Error cause = {});

// Fail with a cause formatted like errors::Errorf: every Error argument prints as its text and
// becomes a cause of the new one, in order (pass Message() to print an error without wrapping).
template <class... Args>
Failure Failf(proto::Status status, proto::ErrorCode code, fmt::format_string<Args...> f,
              Args&&... args) {
  return Fail(std::move(status), std::move(code), errors::Errorf(f, std::forward<Args>(args)...));
}

// Records in which phase an error happened; reached with errors::As<PhaseError>. Its text is
// the cause's; it unwraps to the cause.
struct PhaseError {
  Phase phase = kPhaseNone;
  Error err{};
};

// The Phase of the first PhaseError in err, or kPhaseNone.
Phase PhaseOf(const Error& err);

// err in a PhaseError of phase; unchanged when err is empty, phase is none or err already
// holds a PhaseError (the phase recorded first, innermost, wins).
Error InPhase(Phase phase, Error err);

// InPhase(kPhaseConnect, err); a reset in phase 2 that holds no FailureRecord becomes a
// failure ("failed", "connect_failed", "conn_reset") around it.
Error InConnect(Error err);

// Marks err as being about another name than the task's (a name server's own name in a trace),
// so that the specific name-resolution reasons are not given for it. Empty stays empty.
Error ForOtherName(Error err);

// True when c has ended, or has a deadline that is not after now (its timer may not have fired
// yet).
bool Expired(const ctx::Context& c);

struct Classified {
  proto::Status status{};
  proto::ErrorCode code{};
};

struct Explained {
  proto::Status status{};
  proto::ErrorCode code{};
  proto::FailReason reason{};
};

// The result status and code of err, met while c was in force; fallback when nothing more
// specific fits.
Classified Classify(const ctx::Context& c, const Error& err, const proto::ErrorCode& fallback);

// Classify, then the failure reason for that status, code and err.
Explained Explain(const ctx::Context& c, const Error& err, const proto::ErrorCode& fallback);

}  // namespace velmar::core
