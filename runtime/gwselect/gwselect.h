// Gateway ranking: turns a bootstrap's gateway list into ordered connection candidates by timing
// the agent's own TCP and TLS handshakes, and gives the TLS settings with which each candidate is
// reached. A gateway listed with a certificate pin is also reachable by bare IP address; there the
// pin check stands in for chain and name verification.
//
//   gwselect::Prober probe = gwselect::TLSProber(tls_base, 2, std::chrono::seconds(5));
//   std::vector<gwselect::Candidate> order = gwselect::Rank(c, bootstrap, probe);
//   Result<std::shared_ptr<const tls::Config>> cfg = gwselect::TLSFor(tls_base, order[0]);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/crypto/bytes.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/netip/netip.h"
#include "base/tls/tls.h"
#include "proto/center.h"

namespace velmar::gwselect {

// The time one Rank call may take.
inline constexpr std::chrono::seconds kRankBudget{30};
// Probes that Rank runs at once.
inline constexpr std::size_t kMaxProbes = 16;
// The port of a gateway URL that names none.
inline constexpr std::string_view kDefaultPort = "443";

// Every failure of the pin check wraps this; test with errors::Is.
inline const Error& ErrPinMismatch = errors::Sentinel(
    "gwselect: certificate public key does not match the pinned fingerprint (pin mismatch)");

// One way to reach one gateway.
struct Candidate {
  std::string id{};                 // the gateway's id; "fallback" for the fallback candidate
  std::string url{};                // the WebSocket URL to dial
  std::chrono::nanoseconds rtt{0};  // the measured handshake time; 0 until measured or on failure
  Error err{};                      // why the measurement failed; none on success and for fallback
  bool fallback = false;            // true only for the fallback candidate
  std::string pin{};                // the gateway's cert_pin for an IP-direct candidate, else empty
};

// What a Prober reports for one candidate.
struct Measurement {
  std::chrono::nanoseconds rtt{0};
  Error err{};
};

// Times one candidate. Rank calls it from up to kMaxProbes threads at once.
using Prober = std::function<Measurement(const ctx::Context& c, Candidate candidate)>;

// The TLS settings for candidate. Without a pin: base itself (fresh defaults when base is null).
// With a pin: a copy of base with TLS 1.3, no server name and the pin check as the only
// verification; or the pin's parse error. base is never modified.
Result<std::shared_ptr<const tls::Config>> TLSFor(std::shared_ptr<const tls::Config> base,
                                                  const Candidate& candidate);

// A Prober that handshakes with the candidate's URL host `tries` times (at least once), each try
// bounded by per_try, and reports the fastest success or else the last failure. Durations are
// read from clk (the system clock when null); the Prober keeps it.
Prober TLSProber(std::shared_ptr<const tls::Config> base, int tries,
                 std::chrono::nanoseconds per_try,
                 std::shared_ptr<const clock::Clock> clk = nullptr);

// Measures every named and IP-direct candidate of boot with prober within kRankBudget and gives
// the named candidates (successes by RTT, then failures), the IP-direct ones in the same order and
// the fallback last. Never fails as a whole: each candidate carries its own error. prober must be
// set; it runs on up to kMaxProbes threads of Rank's own, all ended before Rank returns. The budget
// runs on clk when given (a test's fake clock); on the system clock (or null) it is a plain
// context deadline.
std::vector<Candidate> Rank(const ctx::Context& c, const proto::Bootstrap& boot,
                            const Prober& prober,
                            const std::shared_ptr<const clock::Clock>& clk = nullptr);

}  // namespace velmar::gwselect
