// The http task kind: one HTTP exchange with a target URL over HTTP/1.1 or HTTP/2 (HTTP/3 when a
// build registers it), redirects followed by the probe itself with every hop's address passing
// the guard again, and every phase of every hop timed: name resolution, connect (with the
// kernel's TCP round trip), TLS, first byte, download and total. The final body is measured
// (counted, hashed, searched for keywords and a title), never kept.
//
//   httpprobe::Env env{.guard = g, .resolver = r, .user_agent = cfg.user_agent};
//   httpprobe::Report rep = httpprobe::Run(c, env, params);  // c carries the task's time limit
//
// Protocols, UserAgent and ResultProto are shared with the DNS-over-HTTPS kind.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/http/headers.h"
#include "base/netip/netip.h"
#include "base/tls/roots.h"
#include "base/tls/tls.h"
#include "netguard/guard.h"
#include "netguard/resolve.h"
#include "probe/core/failure.h"
#include "probe/core/phase.h"
#include "proto/params.h"
#include "proto/results_tls.h"

namespace velmar::httpprobe {

// The settings the executor fills for the kind.
struct Env {
  std::shared_ptr<const netguard::Checker> guard;
  std::shared_ptr<const netguard::Resolver> resolver;
  netguard::Family family = 0;
  std::string user_agent;              // the node configuration's user_agent
  std::optional<tls::Roots> root_cas;  // unset: the system's roots
};

// The record (none when the first request failed before it was sent) and the task's error.
struct Report {
  std::optional<proto::HTTPResult> record;
  Error err;
};

Report Run(const ctx::Context& c, const Env& env, const proto::HTTPParams& params);

// The HTTP protocols a transport may use for an http_version and a URL scheme.
struct ProtocolSet {
  bool http1 = false;
  bool http2 = false;              // over TLS, by ALPN
  bool unencrypted_http2 = false;  // in the clear, by prior knowledge

  bool operator==(const ProtocolSet&) const = default;
};

// "1.1": HTTP/1.1 only; "2": HTTP/2 over TLS on https, by prior knowledge otherwise; anything
// else: HTTP/1.1 and HTTP/2 chosen by ALPN on https, HTTP/1.1 on http.
ProtocolSet Protocols(std::string_view version, std::string_view scheme);

// "Velmar/<version> (+<operator site>)".
std::string DefaultUserAgent();
// configured when it begins with "Velmar/" and holds no control character (a header field could
// not carry it), else DefaultUserAgent().
std::string UserAgent(std::string_view configured);

// The protocol text a result shows for base/http's: "HTTP/2" and "HTTP/3" are written with
// their minor version ("HTTP/2.0", "HTTP/3.0"), the rest as given.
std::string ResultProto(std::string_view proto);

// The failure text of HTTP/2 demanded and not given.
inline const Error& ErrNoHTTP2 = errors::Sentinel("httpprobe: server does not support HTTP/2");

// ---- the timing of one hop ----

// The points in time of one hop, in order.
enum class Point : std::size_t {
  kStart,
  kDNSDone,
  kConnStart,
  kConnDone,
  kTLSStart,
  kTLSDone,
  kFirstByte,
  kBodyEnd,
  kCount,
};

// The timing marks and the failure phase of one hop. The transport's hooks and the task's
// thread may use it at once; every operation takes the one lock (the phase its tracker's own).
class Marks {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Stores now (or t) in a point that is still unset; the first writer wins, so a mark a
  // tracing hook took is not moved by a later fallback.
  void Set(Point p) { SetAt(p, std::chrono::steady_clock::now()); }
  void SetAt(Point p, Time t);
  void Enter(core::Phase phase);
  // Moves the phase to `to` only while it is still `from`.
  void Advance(core::Phase from, core::Phase to);
  core::Phase Phase() const;
  // No resolution was made: its span is 0.
  void NoDNS();
  // The kernel's TCP round trip of the connected socket, once, while none is known and the
  // connect marks are in order.
  void Connected(int fd);
  // The six spans (0 where a point is unset or lies before the other) and the TCP round trip.
  proto::HTTPTiming Timing() const;

 private:
  mutable std::mutex mu_;
  std::array<Time, static_cast<std::size_t>(Point::kCount)> at_{};  // guarded by mu_; epoch: unset
  core::PhaseTracker phase_;
  std::int64_t tcp_rtt_us_ = 0;  // guarded by mu_
};

// ---- HTTP/3 ----

// What an HTTP/3 exchange gets for one hop.
struct H3Exchange {
  const Env& env;
  netip::AddrPort destination;  // the guarded address and the port
  Marks& marks;
  const http::Request& request;
  // The hop's TLS settings, with the verification callback that records the summary.
  const tls::Config& tls;
  // Records a summary from the finished connection, with no verification error.
  std::function<void(const tls::ConnState&)> set_tls;
};

// Sends one request over HTTP/3; the response's body, once closed, closes the connection.
using H3Func = std::function<Result<http::Response>(const ctx::Context& c, const H3Exchange& x)>;

// Registers the HTTP/3 exchange; a build with HTTP/3 calls it at start-up, before any task.
void SetHTTP3(H3Func f);

// ---- pieces with their own contracts, for tests ----

// The URL's explicit port when it is a decimal number 1..65535, else an error; without one (or
// with an empty one) 443 for https and 80 otherwise.
Result<std::uint16_t> PortOf(std::string_view url);

// Whether credentials may go from one hop's URL to the next: the same host (ASCII case aside),
// not away from https, and the same valid effective port.
bool CredentialsFollow(std::string_view from, std::string_view to);

// The URL as the result shows it: scheme and host lower-cased, the rest as parsed; the text
// itself when it does not parse.
std::string CanonicalURL(std::string_view url);

// The header name with its first letter and every letter after "-" upper-cased, the rest lower.
std::string CanonicalHeaderName(std::string_view name);

// The response's fields as the result carries them: canonical names, values in order.
std::map<std::string, std::vector<std::string>> ResultHeaders(const http::Headers& h);

// The download speed: bytes per second over at least 1 ms, rounded half away from zero; 0
// without bytes.
double SpeedBps(std::int64_t bytes, double download_ms);

}  // namespace velmar::httpprobe
