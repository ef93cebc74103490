/*
 * Times handshakes to gateways. A probe first turns the URL into a host and port and picks the TLS
 * settings, so an unusable candidate fails before any connection is made. It then runs its tries
 * one after another through an injected handshake function, keeping the fastest success. TLSProber
 * supplies the real function, bound to a clock, while tests can supply a scripted one.
 */
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <string>
#include <utility>

#include "base/net/dial.h"
#include "runtime/gwselect/gwselect.h"
#include "runtime/gwselect/internal.h"

namespace velmar::gwselect {
namespace {

struct Target {
  std::string host;  // an IPv6 literal without brackets
  std::uint16_t port = 0;
};

Result<Target> TargetOf(std::string_view url) {
  boost::urls::result<boost::urls::url_view> u = boost::urls::parse_uri(url);
  if (!u) {
    return Fail(errors::Errorf("gwselect: invalid gateway URL {:?}: {}", url, u.error().message()));
  }
  Target t;
  if (u->host_type() == boost::urls::host_type::ipv6) {
    t.host = u->host_ipv6_address().to_string();
  } else {
    t.host = u->host_address();
  }
  std::string_view port = u->has_port() ? std::string_view(u->port()) : std::string_view();
  // Covers both a URL without a port and one that ends its host with a bare colon.
  if (port.empty()) port = kDefaultPort;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), t.port);
  // A value above 65535, such as 99999, does not fit the 16-bit port and sets ec; the end check
  // rejects trailing characters.
  if (ec != std::errc() || end != port.data() + port.size()) {
    return Fail(errors::Errorf("gwselect: invalid port in gateway URL {:?}", url));
  }
  return t;
}

}  // namespace

namespace detail {

Measurement Handshake(const ctx::Context& c, std::string_view host, std::uint16_t port,
                      const tls::Config& cfg, std::chrono::nanoseconds timeout,
                      const clock::Clock& clk) {
  // The first handshake with a config would otherwise also time the parsing of its roots.
  if (Error err = tls::Prepare(cfg)) return {.rtt = {}, .err = err};
  auto [try_ctx, cancel] = ctx::WithTimeout(c, timeout);
  clock::Time start = clk.Now();
  // Gateways are the agent's own infrastructure: no target guard on this dial.
  Result<net::Socket> sock = net::Dialer{}.DialHost(try_ctx, "tcp", host, port);
  if (!sock) {
    cancel();
    return {.rtt = {}, .err = sock.error()};
  }
  Result<tls::Conn> conn = tls::Client(try_ctx, std::move(*sock), cfg);
  // Read straight after the handshake, so cancelling and checking the result are not timed.
  std::chrono::nanoseconds took = clock::Sub(clk.Now(), start);
  cancel();
  if (!conn) return {.rtt = {}, .err = conn.error()};
  return {.rtt = took, .err = {}};
}

Prober ProberWith(std::shared_ptr<const tls::Config> base, int tries,
                  std::chrono::nanoseconds per_try, HandshakeFunc handshake) {
  if (tries < 1) tries = 1;
  return [base = std::move(base), tries, per_try, handshake = std::move(handshake)](
             const ctx::Context& c, Candidate candidate) -> Measurement {
    Result<Target> target = TargetOf(candidate.url);
    if (!target) return {.rtt = {}, .err = target.error()};
    Result<std::shared_ptr<const tls::Config>> cfg = TLSFor(base, candidate);
    if (!cfg) return {.rtt = {}, .err = cfg.error()};
    std::shared_ptr<const tls::Config> use = *cfg;
    if (candidate.pin.empty()) {
      auto named = std::make_shared<tls::Config>(**cfg);
      // The name must be set on a copy, since without a pin TLSFor may return the shared base
      // itself. Pinned candidates skip this and keep their empty name.
      named->server_name = target->host;
      use = std::move(named);
    }
    bool ok = false;
    Measurement best;
    Error last;
    for (int i = 0; i < tries; ++i) {
      Measurement m = handshake(c, target->host, target->port, *use, per_try);
      if (m.err) {
        last = m.err;
      } else if (!ok || m.rtt < best.rtt) {
        // The flag is needed because best.rtt starts at 0 and no duration would beat it. With 7ms
        // then 3ms, the first is taken through !ok and the second for being smaller.
        ok = true;
        best.rtt = m.rtt;
      }
    }
    if (ok) return best;
    return {.rtt = {}, .err = last};
  };
}

}  // namespace detail

Prober TLSProber(std::shared_ptr<const tls::Config> base, int tries,
                 std::chrono::nanoseconds per_try, std::shared_ptr<const clock::Clock> clk) {
  // The closure shares ownership of the clock, so it stays alive as long as the Prober or a copy
  // of it does.
  return detail::ProberWith(std::move(base), tries, per_try,
                            [timer = clock::OrSystem(std::move(clk))](
                                const ctx::Context& c, std::string_view host, std::uint16_t port,
                                const tls::Config& cfg, std::chrono::nanoseconds timeout) {
                              return detail::Handshake(c, host, port, cfg, timeout, *timer);
                            });
}

}  // namespace velmar::gwselect
