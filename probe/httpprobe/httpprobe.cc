// The http task kind: the redirect loop and one exchange per hop.
#include "probe/httpprobe/httpprobe.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/http/url.h"
#include "base/text/ascii.h"
#include "base/text/quote.h"
#include "probe/core/first_write.h"
#include "probe/httpprobe/hop.h"
#include "probe/tlsx/tlsx.h"

namespace velmar::httpprobe {
namespace {

using internal::Hop;

// Applied twice per redirect: to the raw Location value and to the canonical URL made from it.
constexpr std::size_t kMaxLocationBytes = 2048;
constexpr std::size_t kMaxHeaderBytes = 65536;
// Above the largest body the probe reads, so that our own flow control never slows a timed
// download (1 MiB would cap one near 10 MB/s at 100 ms RTT).
constexpr std::uint32_t kH2Window = (2u << 20) + (64u << 10);

std::mutex h3_mu;
H3Func h3_exchange;  // guarded by h3_mu

// Returns a copy, so the exchange runs without h3_mu held.
H3Func HTTP3() {
  std::lock_guard lock(h3_mu);
  return h3_exchange;
}

core::Failure HTTPFailed(Error cause) {
  return core::Fail(proto::kStatusFailed, proto::kCodeHTTPFailed, std::move(cause));
}

// Other 3xx answers, such as 300 and 304, are not followed and end the loop as the final response.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The host name as the pin compares it: lower-cased, without brackets.
std::string HostKey(const boost::urls::url_view& u) {
  if (u.host_type() == boost::urls::host_type::ipv6) return text::Lower(u.host_address());
  return text::Lower(u.host());
}

// A null hop means the failure came before anything was sent. A hop with an error carries the
// marks and address gathered so far; a hop without one has its resp set.
struct Exchange {
  std::unique_ptr<Hop> hop;
  Error err;
};

// Holds references to the env and params given to Run, so it must not outlive that call. It has no
// state of its own that changes: what a request learns goes into its Hop.
class Prober {
 public:
  Prober(const Env& env, const proto::HTTPParams& params) : env_(env), params_(params) {}

  Exchange Do(const ctx::Context& c, const std::string& method, const std::string& url,
              std::optional<netip::Addr> pin, bool strip) const;

 private:
  Error WrapErr(const Hop& hop, Error err) const;
  http::Options Transport(Hop* hop, const http::Target& t) const;
  tls::Config TLSFor(Hop* hop, const http::Target& t) const;
  Error AddHeaders(http::Request& req, bool strip) const;

  const Env& env_;
  const proto::HTTPParams& params_;
};

// The callback keeps raw pointers to the hop and to env's roots, so both must live as long as a
// handshake can run.
tls::Config Prober::TLSFor(Hop* hop, const http::Target& t) const {
  tls::Config cfg;
  cfg.server_name = t.host;
  cfg.verify = tls::VerifyMode::kCustom;
  const ProtocolSet p = Protocols(params_.http_version, t.scheme);
  // An automatic version on https offers h2 and then http/1.1; "2" offers h2 alone. For "3" the
  // list made here is replaced by the caller.
  if (params_.http_version == "1.1") {
    cfg.alpn = {"http/1.1"};
  } else {
    if (p.http2) cfg.alpn.emplace_back("h2");
    if (p.http1) cfg.alpn.emplace_back("http/1.1");
  }
  const bool want_h2 = params_.http_version == "2";
  cfg.verify_callback = [hop, name = t.host, roots = &env_.root_cas,
                         want_h2](const tls::ConnState& s) -> Error {
    Error verify_err = tlsx::Verify(s, name, *roots);
    // Recorded before the error is returned, so the result shows the certificate even when it was
    // rejected, and WrapErr can find the cause whatever the transport makes of the error.
    hop->SetTLS(s, verify_err);
    if (verify_err) return verify_err;
    // A server may finish the handshake without choosing any protocol. Refusing here stops the
    // request from going out, and the flag tells WrapErr why.
    if (want_h2 && s.alpn != "h2") {
      hop->SetNoH2();
      return ErrNoHTTP2;
    }
    return Error();
  };
  return cfg;
}

http::Options Prober::Transport(Hop* hop, const http::Target& t) const {
  http::Options o;
  netip::AddrPort dest(hop->ip, hop->port);
  // The host and address the client passes are ignored: the connection goes to the address already
  // chosen for the hop, so the name is not resolved a second time.
  o.dial = [hop, dest, guard = env_.guard](const ctx::Context& c, std::string_view,
                                           std::string_view) -> Result<net::Socket> {
    hop->m.Enter(core::kPhaseConnect);
    hop->m.Set(Point::kConnStart);
    Result<net::Socket> s = netguard::Dialer(guard).Dial(c, "tcp", dest);
    // Set before the result is looked at, so a failed dial still reports its connect time.
    hop->m.Set(Point::kConnDone);
    if (!s) return s;
    // Must follow kConnDone, because the round trip is taken only when the connect marks are in
    // order.
    hop->m.Connected(s->FD());
    return s;
  };
  // The first bytes out end the connect phase: a ClientHello begins TLS, a request HTTP.
  const core::Phase next = t.scheme == "https" ? core::kPhaseTLS : core::kPhaseHTTP;
  // Until the first write a failure counts as connect, even though the dial has returned.
  o.wrap = [hop, next](std::unique_ptr<tls::Stream> s) {
    return core::OnFirstWrite(std::move(s),
                              [hop, next] { hop->m.Advance(core::kPhaseConnect, next); });
  };
  o.tls = TLSFor(hop, t);
  const ProtocolSet p = Protocols(params_.http_version, t.scheme);
  o.http1 = p.http1;
  o.http2 = p.http2;
  o.unencrypted_http2 = p.unencrypted_http2;
  // Run follows redirects itself, so that each hop gets its own address check, timing and
  // credential decision.
  o.redirect = http::NoRedirects();
  o.max_redirects = 0;
  o.max_body_bytes = -1;
  o.max_header_bytes = kMaxHeaderBytes;
  o.keep_alive = false;
  o.h2_stream_window = kH2Window;
  o.h2_connection_window = kH2Window;
  return o;
}

// A User-Agent among the task's headers does not replace the probe's own but is appended to it:
// "Velmar/1 (+site)" and "x" give "Velmar/1 (+site) x". If the task names several, the last one
// counts. Repeated headers of other names are all sent.
Error Prober::AddHeaders(http::Request& req, bool strip) const {
  std::string extra;
  for (const proto::Header& h : params_.headers) {
    if (text::EqualFold(h.name, "User-Agent")) {
      extra = h.value;
      continue;
    }
    if (strip && (text::EqualFold(h.name, "Cookie") || text::EqualFold(h.name, "Authorization"))) {
      continue;
    }
    req.headers.Add(CanonicalHeaderName(h.name), h.value);
  }
  std::string ua = UserAgent(env_.user_agent);
  if (!extra.empty()) ua += " " + extra;
  req.headers.Set("User-Agent", ua);
  return Error();
}

// The order decides the outcome: a recorded verification error wins, then the missing HTTP/2, and
// only then does the phase classify the error. Asking the phase first would report a bad
// certificate as a general TLS failure.
Error Prober::WrapErr(const Hop& hop, Error err) const {
  if (!err) return err;
  if (Error verify_err = hop.VerifyErr()) {
    return core::Fail(proto::kStatusFailed, proto::kCodeTLSFailed, verify_err)
        .Because(core::kReasonTLSCertInvalid);
  }
  if (hop.NoH2()) return HTTPFailed(ErrNoHTTP2).WithoutReason();
  // Here the server ended the handshake itself because h2, the only protocol offered, did not suit
  // it, so the callback's flag was never set.
  if (params_.http_version == "2" && tlsx::IsNoApplicationProtocol(err)) {
    return core::Fail(proto::kStatusFailed, proto::kCodeHTTPFailed,
                      errors::Errorf("{}: {}", ErrNoHTTP2, err))
        .WithoutReason();
  }
  core::Phase phase = hop.m.Phase();
  if (phase == core::kPhaseConnect) return core::InConnect(std::move(err));
  return core::InPhase(phase, std::move(err));
}

// Runs one hop: check the URL, settle the address, build the request, then send it over HTTP/3 or
// through the client. The caller gets the response with its body still open and has to close it.
Exchange Prober::Do(const ctx::Context& c, const std::string& method, const std::string& url,
                    std::optional<netip::Addr> pin, bool strip) const {
  Result<http::Target> t = http::ParseTarget(url);
  // A URL that does not parse as a target gets this same error when version 3 is asked for.
  if (params_.http_version == "3" && !(t && t->scheme == "https")) {
    return {nullptr, HTTPFailed(errors::New("httpprobe: HTTP/3 needs an https URL"))};
  }
  Result<std::uint16_t> port = PortOf(url);
  if (!port) return {nullptr, HTTPFailed(port.error())};
  if (!t) return {nullptr, HTTPFailed(t.error())};

  auto hop = std::make_unique<Hop>();
  hop->url = url;
  hop->port = *port;
  hop->m.Set(Point::kStart);
  if (pin) {
    // A pinned address skips Resolve, which is handed the guard, so it is checked here.
    if (Error err = env_.guard->Check(*pin)) return {nullptr, err};
    hop->ip = *pin;
  } else {
    Result<netip::Addr> ip =
        netguard::Resolve(c, *env_.guard, *env_.resolver, t->host, env_.family);
    if (!ip) return {nullptr, core::InPhase(core::kPhaseDNS, ip.error())};
    hop->ip = *ip;
  }
  // An IP literal or a pinned address involves no lookup, so the time spent here is not reported
  // as DNS.
  if (!t->host_is_ip && !pin) {
    hop->m.Set(Point::kDNSDone);
  } else {
    hop->m.NoDNS();
  }

  Result<http::Request> req = http::NewRequest(method, url);
  if (!req) return {nullptr, HTTPFailed(req.error())};
  if (Error err = AddHeaders(*req, strip)) return {nullptr, HTTPFailed(err)};

  auto trace = std::make_shared<http::Trace>();
  // The hooks keep this raw pointer. It stays valid when the unique_ptr moves into the returned
  // Exchange, since the Hop stays where it is on the heap.
  Hop* h = hop.get();
  trace->tls_start = [h] { h->m.Set(Point::kTLSStart); };
  trace->tls_done = [h](const tls::ConnState*, const Error& err) {
    h->m.Set(Point::kTLSDone);
    // A failed handshake leaves the phase alone, so its error is still filed under TLS.
    if (!err) h->m.Enter(core::kPhaseHTTP);
  };
  trace->first_byte = [h] { h->m.Set(Point::kFirstByte); };
  req->trace = trace;

  if (params_.http_version == "3") {
    H3Func h3 = HTTP3();
    if (!h3) {
      return {nullptr, core::Fail(proto::kStatusFailed, proto::kCodeUnsupported,
                                  errors::New("httpprobe: HTTP/3 is not built into this agent"))};
    }
    tls::Config cfg = TLSFor(h, *t);
    cfg.alpn = {"h3"};
    H3Exchange x{.env = env_,
                 .destination = netip::AddrPort(hop->ip, hop->port),
                 .marks = hop->m,
                 .request = *req,
                 .tls = cfg,
                 .set_tls = [h](const tls::ConnState& s) { h->SetTLS(s, Error()); }};
    Result<http::Response> resp = h3(c, x);
    if (!resp) {
      // Computed before the return: in the braced list hop is moved out first, and *hop would then
      // be a null dereference.
      Error err = WrapErr(*hop, resp.error());
      return {std::move(hop), err};
    }
    hop->resp = *std::move(resp);
    return {std::move(hop), Error()};
  }

  // The client lives in the hop because the body is read after this function returns.
  hop->client.emplace(Transport(h, *t));
  Result<http::Response> resp = hop->client->RoundTrip(c, *std::move(req));
  if (!resp) {
    Error err = WrapErr(*hop, resp.error());
    return {std::move(hop), err};
  }
  // Only a fallback: if the trace hook has marked the first byte already, that earlier time stays.
  hop->m.Set(Point::kFirstByte);
  if (resp->tls && resp->tls_state) hop->SetTLS(*resp->tls_state, Error());
  hop->resp = *std::move(resp);
  return {std::move(hop), Error()};
}

}  // namespace

// An empty function takes the registration back, after which version 3 tasks fail as unsupported.
void SetHTTP3(H3Func f) {
  std::lock_guard lock(h3_mu);
  h3_exchange = std::move(f);
}

// Each turn of the loop sends one request. It ends with a failure, with a response that is not to
// be followed, or with a Location that cannot be used; otherwise the hop is added to r.hops and
// cur moves on. Hops already recorded stay in the record when a later one fails.
Report Run(const ctx::Context& c, const Env& env, const proto::HTTPParams& params) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(params.url);
  if (!parsed) {
    return Report{std::nullopt, core::Failf(proto::kStatusFailed, proto::kCodeInvalidParams,
                                            "httpprobe: invalid url {}: {}",
                                            text::Quote(params.url), parsed.error().message())};
  }
  std::optional<netip::Addr> resolve_ip;
  if (!params.resolve_ip.empty()) {
    Result<netip::Addr> ip = netip::ParseAddr(params.resolve_ip);
    if (!ip) {
      return Report{std::nullopt,
                    core::Fail(proto::kStatusFailed, proto::kCodeInvalidParams, ip.error())};
    }
    resolve_ip = *ip;
  }
  const std::string first_host = HostKey(*parsed);
  const Prober prober(env, params);

  std::string prev;
  std::string cur = CanonicalURL(params.url);
  std::string method = params.method.empty() ? "GET" : params.method;
  long redirects = 0;
  bool strip = false;
  proto::HTTPResult r;
  for (;;) {
    // Once set, strip stays set: on a path from host A to B and back to A, the last request still
    // goes without Cookie and Authorization.
    if (redirects > 0 && !strip) strip = !CredentialsFollow(prev, cur);
    std::optional<netip::Addr> pin;
    boost::system::result<boost::urls::url_view> cur_view = boost::urls::parse_uri(cur);
    // The pin holds for every hop on the first URL's host, whatever its port or scheme; other
    // hosts are resolved normally.
    if (resolve_ip && cur_view && HostKey(*cur_view) == first_host) pin = resolve_ip;

    auto [hop, err] = prober.Do(c, method, cur, pin, strip);
    if (err) {
      const bool blocked = netguard::IsBlocked(err);
      if (blocked) err = core::Fail(proto::kStatusFailed, proto::kCodeBlockedByPolicy, err);
      if (!hop && redirects == 0) return Report{std::nullopt, err};
      r.url = cur;
      if (hop) {
        // A blocked address is left out of the record.
        if (!blocked) r.remote_ip = hop->ip.ToString();
        r.timing = hop->m.Timing();
        r.tls = hop->TLS();
      }
      return Report{std::move(r), err};
    }

    http::Response& resp = *hop->resp;
    const std::string location(resp.headers.Get("Location"));
    // Reaching the limit is not an error: with max_redirects 0, a 301 is itself the final response
    // and its body is measured.
    if (!IsRedirect(resp.status) || location.empty() || redirects >= params.max_redirects) {
      return internal::Finish(std::move(r), *hop, method, params.keywords);
    }
    // Copied because resp lives in the hop, which is released before the status is used again.
    const int status = resp.status;
    resp.body.Close();
    hop->m.Set(Point::kBodyEnd);
    r.hops.push_back(proto::HTTPHop{
        .url = cur, .status = status, .remote_ip = hop->ip.ToString(), .timing = hop->m.Timing()});
    hop.reset();

    // Moves r into the report, so a caller has to return the result at once.
    auto too_long = [&](std::size_t n) {
      r.url = cur;
      return Report{std::move(r),
                    HTTPFailed(errors::Errorf("httpprobe: redirect location of {} bytes exceeds {}",
                                              n, kMaxLocationBytes))};
    };
    if (location.size() > kMaxLocationBytes) return too_long(location.size());
    Result<std::string> next = http::ResolveReference(cur, location);
    bool usable = false;
    if (next) {
      boost::system::result<boost::urls::url_view> nv = boost::urls::parse_uri(*next);
      const std::string scheme = nv ? text::Lower(nv->scheme()) : std::string();
      usable = nv && (scheme == "http" || scheme == "https") && !nv->has_userinfo() &&
               !nv->encoded_host().empty();
    }
    if (!usable) {
      // The raw Location is shown here, as there may be no resolved URL to show.
      r.url = location;
      return Report{std::move(r),
                    HTTPFailed(errors::Errorf("httpprobe: unusable redirect location {}",
                                              text::Quote(location)))};
    }
    std::string next_url = CanonicalURL(*next);
    if (next_url.size() > kMaxLocationBytes) return too_long(next_url.size());

    // A POST answered with 303 goes on as GET; after 301, 302, 307 or 308 it stays POST.
    if (status == 303 && method != "HEAD") method = "GET";
    ++redirects;
    // The next turn compares prev with cur to decide whether credentials may follow, so prev must
    // take the old URL before cur is overwritten.
    prev = std::move(cur);
    cur = std::move(next_url);
  }
}

}  // namespace velmar::httpprobe
