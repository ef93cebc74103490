// Making a new connection: dial (with DNS and connect events), TLS with ALPN, and the protocol.
#include "base/http/connect.h"

#include <chrono>
#include <vector>

#include "base/tls/stream.h"

namespace velmar::http::internal {
namespace {

// The time one address may take when left remains for remaining addresses; as the dialer's own
// DialHost shares it, so that one silent address cannot use up the whole wait.
std::chrono::nanoseconds AttemptShare(std::chrono::nanoseconds left, std::size_t remaining) {
  // Shares stay even while they reach two seconds: 9 s left for 3 addresses gives 3 s each. With 3
  // s left for 3 the even share of 1 s is raised to 2 s, so later addresses may get less or
  // nothing. With 1 s left the result is 1 s, never more than what is left. remaining must not be
  // zero.
  constexpr std::chrono::nanoseconds kSaneMinimum = std::chrono::seconds(2);
  std::chrono::nanoseconds share = left / static_cast<long>(remaining);
  if (share < kSaneMinimum) share = std::min(left, kSaneMinimum);
  return share;
}

// Tries the addresses one after another in resolver order and returns the first socket that
// connects. When none does, the caller gets the error of the first address tried, not the last.
Result<net::Socket> DialTraced(const ctx::Context& c, const net::Dialer& dialer, const Target& t,
                               const Trace* trace) {
  std::vector<netip::AddrPort> targets;
  // A literal address needs no lookup, so the DNS hooks stay silent for it.
  if (t.host_is_ip) {
    Result<netip::Addr> ip = netip::ParseAddr(t.host);
    if (!ip) return Fail(errors::Errorf("http: dial {}: {}", t.DialAddress(), ip.error()));
    targets.emplace_back(*ip, t.port);
  } else {
    if (trace && trace->dns_start) trace->dns_start(t.host);
    const net::Resolver& r = dialer.resolver ? *dialer.resolver : *net::DefaultResolver();
    std::string_view network = "ip";
    // A socket bound to an address of one family cannot connect to the other, so the lookup asks
    // just for the local address's family.
    if (dialer.local_addr) network = dialer.local_addr->Addr().Is4() ? "ip4" : "ip6";
    Result<std::vector<netip::Addr>> addrs = r.LookupNetIP(c, network, t.host);
    // Runs on failure too, with an empty list and the error, so a started lookup is also reported
    // as finished.
    if (trace && trace->dns_done) {
      trace->dns_done(addrs ? std::span<const netip::Addr>(*addrs) : std::span<const netip::Addr>(),
                      addrs ? Error() : addrs.error());
    }
    if (!addrs) return Fail(addrs.error());
    for (const netip::Addr& a : *addrs) targets.emplace_back(a, t.port);
    // Without this check the loop below would not run and the function would fail with an empty
    // error.
    if (targets.empty()) {
      return Fail(errors::Errorf("http: dial {}: {}", t.DialAddress(), net::ErrNoData));
    }
  }
  Error first;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    ctx::Context attempt = c;
    ctx::CancelFunc cancel;
    // The last address, or any address when c has no deadline, runs under c itself and may use all
    // the time left. Since left is measured anew on each pass, time that a quick failure did not
    // use goes to the addresses after it.
    if (std::optional<std::chrono::steady_clock::time_point> d = c.Deadline();
        d && i + 1 < targets.size()) {
      auto left = *d - std::chrono::steady_clock::now();
      std::tie(attempt, cancel) = ctx::WithTimeout(c, AttemptShare(left, targets.size() - i));
    }
    std::string address = targets[i].ToString();
    if (trace && trace->connect_start) trace->connect_start("tcp", address);
    Result<net::Socket> s = dialer.Dial(attempt, "tcp", targets[i]);
    if (cancel) cancel();
    if (trace && trace->connect_done) trace->connect_done("tcp", address, s ? Error() : s.error());
    if (s) return s;
    if (!first) first = s.error();
    // Tests c, not attempt: an address that used up its own share leads on to the next one, while
    // the end of the whole wait stops the loop.
    if (c.Done()) break;
  }
  return Fail(first);
}

// A Stream over an established TLS connection.
class TLSStream final : public Stream {
 public:
  // The descriptor is handed in separately and not owned here; closing goes through conn_.
  TLSStream(tls::Conn conn, int fd) : conn_(std::move(conn)), fd_(fd) {}

  Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf) override {
    if (!conn_) return Fail(errors::New("http: read on a closed connection"));
    return conn_->Read(c, buf);
  }
  Error WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data) override {
    if (!conn_) return errors::New("http: write on a closed connection");
    return conn_->WriteAll(c, data);
  }
  // Runs under its own context, so closing does not depend on a request that may already be
  // cancelled. A second call does nothing.
  void Close() override {
    if (!conn_) return;
    // close_notify goes into an idle socket's buffer at once; a wedged peer gets no long wait.
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(250));
    (void)conn_->Close(c);
    cancel();
    // An empty conn_ is the closed state: from here on reads and writes give an error and FD gives
    // -1, so the old descriptor number is not used again.
    conn_.reset();
  }
  int FD() const override { return conn_ ? fd_ : -1; }

 private:
  std::optional<tls::Conn> conn_;
  int fd_;
};

// A Stream over a caller's wrapping of the dialled socket; fd stays the socket's for the
// idle checks.
class WrappedStream final : public Stream {
 public:
  WrappedStream(std::unique_ptr<tls::Stream> s, int fd) : s_(std::move(s)), fd_(fd) {}

  Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf) override {
    if (!s_) return Fail(errors::New("http: read on a closed connection"));
    return s_->Read(c, buf);
  }
  Error WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data) override {
    if (!s_) return errors::New("http: write on a closed connection");
    return s_->WriteAll(c, data);
  }
  // The socket goes with the wrapping that owns it.
  void Close() override { s_.reset(); }
  int FD() const override { return s_ ? fd_ : -1; }

 private:
  std::unique_ptr<tls::Stream> s_;
  int fd_;
};

// The order is the client's preference: with both enabled the list is h2, then http/1.1.
std::vector<std::string> ALPNFor(const Options& o) {
  std::vector<std::string> alpn;
  if (o.http2) alpn.emplace_back("h2");
  if (o.http1) alpn.emplace_back("http/1.1");
  return alpn;
}

// Filled by position, so the order must follow the fields of Limits; its two windows share a type,
// and a swap would compile.
Limits LimitsOf(const Options& o) {
  return Limits{o.max_header_bytes, o.h2_stream_window, o.h2_connection_window};
}

}  // namespace

Result<std::unique_ptr<Conn>> Connect(const ctx::Context& c, const Options& o, const Target& t,
                                      const Trace* trace) {
  bool https = t.scheme == "https";
  // Without TLS there is no ALPN to agree on HTTP/2, so http2 alone is not enough for an http URL;
  // unencrypted_http2 must be set. Checked before dialling, so a refusal opens no socket.
  if (https ? (!o.http1 && !o.http2) : (!o.http1 && !o.unencrypted_http2)) {
    return Fail(errors::Errorf("http: no protocol enabled for {} URLs", t.scheme));
  }
  Result<net::Socket> sock =
      o.dial ? o.dial(c, "tcp", t.DialAddress()) : DialTraced(c, o.dialer, t, trace);
  if (!sock) return Fail(sock.error());
  netip::AddrPort remote;
  // A failure here is not fatal; remote just stays at its default value.
  if (Result<netip::AddrPort> r = sock->RemoteAddr(); r) remote = *r;

  // Must be read before the socket is moved into a stream below.
  int fd = sock->FD();
  std::unique_ptr<tls::Stream> raw;
  if (o.wrap) raw = o.wrap(std::make_unique<tls::SocketStream>(*std::move(sock)));

  std::unique_ptr<Conn> conn;
  if (!https) {
    std::unique_ptr<Stream> s;
    if (raw) {
      s = std::make_unique<WrappedStream>(std::move(raw), fd);
    } else {
      s = std::make_unique<SocketStream>(*std::move(sock));
    }
    // HTTP/1.1 wins in the clear whenever it is enabled. HTTP/2 is reached only with http1 off,
    // where the check at the top has ensured unencrypted_http2.
    conn = o.http1 ? NewH1Conn(std::move(s), LimitsOf(o)) : NewH2Conn(std::move(s), LimitsOf(o));
    conn->meta.remote = remote;
    conn->meta.key = t.PoolKey();
    return conn;
  }

  // A copy, so the defaults filled in below leave the options untouched for later connections.
  tls::Config cfg = o.tls;
  if (cfg.server_name.empty()) cfg.server_name = t.host;
  if (cfg.alpn.empty()) cfg.alpn = ALPNFor(o);
  // With a wrapping in place, TLS runs on top of it and the wrapping sees the encrypted bytes.
  if (!raw) raw = std::make_unique<tls::SocketStream>(*std::move(sock));
  if (trace && trace->tls_start) trace->tls_start();
  Result<tls::Conn> tc = tls::Client(c, std::move(raw), cfg);
  if (trace && trace->tls_done) {
    trace->tls_done(tc ? &tc->Summary() : nullptr, tc ? Error() : tc.error());
  }
  if (!tc) return Fail(tc.error());
  // Copied out before tc moves into the stream.
  tls::ConnState state = tc->Summary();
  bool h2 = state.alpn == "h2";
  // An empty alpn means that the server chose nothing, which counts as HTTP/1.1: accepted when
  // http1 is on, an error when it is off.
  if (!h2 && !o.http1) return Fail(errors::New("http: server does not support HTTP/2"));
  if (!h2 && !state.alpn.empty() && state.alpn != "http/1.1") {
    return Fail(errors::Errorf("http: server chose the unknown protocol {:?}", state.alpn));
  }
  auto s = std::make_unique<TLSStream>(*std::move(tc), fd);
  conn = h2 ? NewH2Conn(std::move(s), LimitsOf(o)) : NewH1Conn(std::move(s), LimitsOf(o));
  conn->meta.tls = true;
  // Read before the next line moves state away.
  conn->meta.verified = state.verified;
  conn->meta.tls_state = std::move(state);
  conn->meta.remote = remote;
  conn->meta.key = t.PoolKey();
  return conn;
}

}  // namespace velmar::http::internal
