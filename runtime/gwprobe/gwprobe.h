// The gateway RTT probe: lets one listed gateway time a signed exchange with this node. The
// probe sends the node's hello to the gateway's "/v1/rtt-probe", answers its challenge with an
// auth signed for probes (never for a session) and waits for the gateway's close, whose status
// tells whether the probe was accepted. The gateway keeps the timing; the node learns only the
// outcome.
//
//   gwprobe::Config cfg{.identity = id, .hello = hello, .tls = base_tls};
//   Error err = gwprobe::Probe(c, cfg, gateway);
//   if (errors::Is(err, gwprobe::ErrRateLimited)) ...
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "base/tls/tls.h"
#include "proto/center.h"
#include "proto/messages.h"
#include "runtime/gwselect/gwselect.h"
#include "runtime/identity/identity.h"

namespace velmar::gwprobe {

inline constexpr std::string_view kProbePath = "/v1/rtt-probe";
inline constexpr std::string_view kSessionPath = "/v1/ws";
// The probe's hello frame must be shorter than this.
inline constexpr std::size_t kMaxHelloBytes = 16384;
inline constexpr std::chrono::seconds kDefaultTimeout{10};
// How long the gateway has to close the connection after the auth.
inline constexpr std::chrono::seconds kCloseWait{5};
inline constexpr std::uint16_t kCloseAccepted = 1000;
inline constexpr std::uint16_t kClosePolicy = 1008;
inline constexpr std::string_view kRateLimitedReason = "probe rate limited";

// The gateway closed with 1008 "probe rate limited"; test with errors::Is.
inline const Error& ErrRateLimited =
    errors::Sentinel("gwprobe: the gateway rate-limited this node's probes");

// Several failed paths of one probe: the error's text is theirs joined by line breaks, and this
// value (errors::As<JoinedError>) holds each of them in path order. The first is also the
// error's cause, so errors::Is finds it directly.
struct JoinedError {
  std::vector<Error> errors;
};

struct Config {
  identity::Identity identity;  // signs the probe auth
  proto::Hello hello;           // sent as adjusted by EncodeHello; this record is not changed
  std::shared_ptr<const tls::Config> tls;  // the base handed to gwselect::TLSFor for each path
  std::string user_agent;                  // empty: no User-Agent header
  std::chrono::nanoseconds timeout{0};     // all paths together; not positive: kDefaultTimeout
  std::optional<log::Logger> log;          // absent: log::Default()
};

// Nothing when the gateway accepted the probe, else why not. Runs on the caller's thread; the
// IP-direct paths of a pinned gateway come first, then its named URL, all within cfg.timeout.
Error Probe(const ctx::Context& c, Config cfg, const proto::GatewayInfo& gateway);

// The probe URL of a gateway's session URL: a final "/v1/ws" becomes "/v1/rtt-probe", any other
// path is replaced by it; query, fragment and user information are dropped.
Result<std::string> ProbeURL(std::string_view url);

// The IP-direct probe paths of a gateway with a valid pin, one per acceptable address in order.
std::vector<gwselect::Candidate> DirectCandidates(const proto::GatewayInfo& gateway);

// The probe's "hello" frame (sequence number 1) from a copy of hello: protocol 1, channel
// "stable" when empty, no buffered task ids and no upgrade report.
Result<std::string> EncodeHello(proto::Hello hello);

}  // namespace velmar::gwprobe
