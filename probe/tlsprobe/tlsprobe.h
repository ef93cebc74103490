// The tls task kind: one handshake that accepts every version from TLS 1.0 to 1.3 and every
// suite this TLS layer has (the insecure ones included), the connection's details and chain
// check recorded without letting a bad certificate stop the measurement, then one handshake per
// other version to find which the server accepts. With starttls set, every handshake follows its
// own STARTTLS dialogue.
//
//   tlsprobe::Env env{.guard = g, .resolver = r, .family = 0, .root_cas = roots};
//   auto [record, err] = tlsprobe::Run(c, env, params);   // c carries the task's time limit
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/netip/netip.h"
#include "base/tls/roots.h"
#include "base/tls/tls.h"
#include "netguard/guard.h"
#include "netguard/resolve.h"
#include "proto/params.h"
#include "proto/results_tls.h"

namespace velmar::tlsprobe {

// The settings the executor fills for the kind.
struct Env {
  std::shared_ptr<const netguard::Checker> guard;
  std::shared_ptr<const netguard::Resolver> resolver;
  netguard::Family family = 0;
  std::optional<tls::Roots> root_cas;  // unset: the system's roots
};

// The record (none only when the host does not resolve to an allowed address) and the error of
// the main handshake; a bad certificate is never an error here.
struct Report {
  std::optional<proto::TLSCheckResult> record;
  Error err;
};

Report Run(const ctx::Context& c, const Env& env, const proto::TLSParams& params);

// Builds the OpenSSL contexts of the five handshake settings (the main one and one per version)
// ahead of the first task, so that no handshake's time includes building one or parsing the
// system roots.
void Warm();

// ---- pieces with their own contracts, for tests ----

using SteadyTime = std::chrono::steady_clock::time_point;

// A suite offered in every handshake: IANA code and name.
struct Suite {
  std::uint16_t code;
  std::string_view name;
};

// The 25 suites offered, the three TLS 1.3 ones first; those OpenSSL does not have (RC4, 3DES)
// are left out by the TLS layer.
std::span<const Suite> Suites();

// The name of a key-exchange group by IANA code ("X25519"; "CurveID(N)" when unknown).
std::string GroupName(std::uint16_t code);

// No deadline without one on c; else the deadline less the smaller of a tenth of (deadline -
// start) and 250 ms.
std::optional<SteadyTime> SoftDeadline(const ctx::Context& c, SteadyTime start);

// Whether host, brackets removed, is an IP literal.
bool IsIP(std::string_view host);

// A refusal of the version by the server: an alert it sent, or its choice of a version that was
// not offered. Resets, ends of stream, time-outs and connect failures are not.
bool RefusedVersion(const Error& err);

// The TLS settings of one handshake between lo and hi (the suites, kCustom verification through
// callback, security level 0).
tls::Config HandshakeConfig(tls::Version lo, tls::Version hi);

}  // namespace velmar::tlsprobe
