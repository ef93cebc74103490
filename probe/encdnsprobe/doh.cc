#include "probe/encdnsprobe/doh.h"

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <mutex>
#include <optional>
#include <utility>

#include "base/crypto/encoding.h"
#include "base/net/dial.h"
#include "base/text/ascii.h"
#include "base/text/quote.h"
#include "base/text/unicode.h"
#include "netguard/resolve.h"
#include "probe/core/first_write.h"
#include "probe/httpprobe/httpprobe.h"

namespace velmar::encdnsprobe {
namespace {

using std::chrono::steady_clock;

std::mutex h3_mu;
H3Func h3_dial;  // guarded by h3_mu

H3Func HTTP3() {
  std::lock_guard lock(h3_mu);
  return h3_dial;
}

bool Unreserved(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '_' || ch == '.' || ch == '~';
}

// The form-query escaping: a space becomes "+", every byte but the unreserved ones "%XX".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (Unreserved(ch)) {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The inverse of QueryEscape; none for a broken escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first kMaxContentType bytes of v without its invalid UTF-8 sequences.
std::string ContentTypeText(std::string_view v) {
  v = v.substr(0, std::min(v.size(), kMaxContentType));
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    char32_t r = 0;
    const std::size_t n = text::DecodeUTF8(v, i, r);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(v.substr(i, n));
    i += n;
  }
  return out;
}

// The request of one query; a fresh one for each, from the same parts.
struct RequestForm {
  std::string method;
  std::string url;
  std::string body;
  std::string accept;
  std::string content_type;
  std::string user_agent;

  http::Request Make(std::shared_ptr<const http::Trace> trace) const {
    http::Request req;
    req.method = method;
    req.url = url;
    req.body = body;
    req.headers.Add("User-Agent", user_agent);
    req.headers.Add("Accept", accept);
    if (!content_type.empty()) req.headers.Add("Content-Type", content_type);
    req.trace = std::move(trace);
    return req;
  }
};

Result<RequestForm> NewForm(const Env& env, const proto::DoHParams& params, boost::urls::url u,
                            const Query& query) {
  constexpr std::string_view kMessage = "application/dns-message";
  RequestForm f;
  f.user_agent = httpprobe::UserAgent(env.user_agent);
  const std::string method = params.method.empty() ? "post" : params.method;
  if (method == "post") {
    f.method = "POST";
    f.body.assign(query.wire.begin(), query.wire.end());
    f.accept = kMessage;
    f.content_type = kMessage;
  } else if (method == "get") {
    static constexpr std::string_view kDrop[] = {"dns"};
    const std::pair<std::string, std::string> add[] = {
        {"dns", crypto::Base64RawURLEncode(query.wire)}};
    u.set_encoded_query(WithParams(u.encoded_query(), kDrop, add));
    f.method = "GET";
    f.accept = kMessage;
  } else if (method == "json") {
    static constexpr std::string_view kDrop[] = {"name", "type", "do", "cd"};
    Result<std::string> name = QName(params);
    if (!name) return Fail(name.error());
    if (name->ends_with('.')) name->pop_back();
    std::vector<std::pair<std::string, std::string>> add = {
        {"name", *name}, {"type", params.type.empty() ? "A" : params.type}};
    if (params.do_bit) add.emplace_back("do", "1");
    if (params.cd) add.emplace_back("cd", "1");
    u.set_encoded_query(WithParams(u.encoded_query(), kDrop, add));
    f.method = "GET";
    f.accept = "application/dns-json";
  } else {
    return Fail(core::Failf(proto::kStatusFailed, proto::kCodeInvalidParams, "doh: method {}",
                            text::Quote(method)));
  }
  f.url = std::string(u.buffer());
  return f;
}

// The HTTP/1.1 and HTTP/2 sender: one client whose every connection goes to the pinned address.
class TCPRoundTripper final : public RoundTripper {
 public:
  explicit TCPRoundTripper(http::Options o) : client_(std::move(o)) {}
  Result<http::Response> RoundTrip(const ctx::Context& c, http::Request req) const override {
    return client_.RoundTrip(c, std::move(req));
  }
  void Close() override { client_.CloseIdle(); }

 private:
  http::Client client_;
};

std::unique_ptr<RoundTripper> NewTCP(Session& s, const Env& env, std::string_view version,
                                     netip::AddrPort at, const tls::Config& cfg) {
  const httpprobe::ProtocolSet p = httpprobe::Protocols(version, "https");
  http::Options o;
  o.dial = [&s, guard = env.guard, at](const ctx::Context& c, std::string_view,
                                       std::string_view) -> Result<net::Socket> {
    s.Enter(core::kPhaseConnect);
    s.MarkNow(Session::Mark::kConnStart);
    Result<net::Socket> sock = netguard::Dialer(guard).Dial(c, "tcp", at);
    s.MarkNow(Session::Mark::kConnDone);
    return sock;
  };
  // The ClientHello leaving ends the connect phase.
  o.wrap = [&s](std::unique_ptr<tls::Stream> st) {
    return core::OnFirstWrite(std::move(st),
                              [&s] { s.Advance(core::kPhaseConnect, core::kPhaseTLS); });
  };
  o.tls = cfg;
  o.http1 = p.http1;
  o.http2 = p.http2;
  o.unencrypted_http2 = false;
  o.keep_alive = true;
  o.max_header_bytes = 65536;
  o.h2_stream_window = 131072;
  o.h2_connection_window = 262144;
  return std::make_unique<TCPRoundTripper>(std::move(o));
}

}  // namespace

void SetHTTP3(H3Func f) {
  std::lock_guard lock(h3_mu);
  h3_dial = std::move(f);
}

std::string WithParams(std::string_view raw, std::span<const std::string_view> drop,
                       std::span<const std::pair<std::string, std::string>> add) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= raw.size()) {
    std::size_t amp = raw.find('&', from);
    if (amp == std::string_view::npos) amp = raw.size();
    const std::string_view part = raw.substr(from, amp - from);
    from = amp + 1;
    if (part.empty()) continue;
    const std::optional<std::string> key = QueryUnescape(part.substr(0, part.find('=')));
    if (key && std::find(drop.begin(), drop.end(), *key) != drop.end()) continue;
    parts.emplace_back(part);
  }
  for (const auto& [k, v] : add) parts.push_back(QueryEscape(k) + "=" + QueryEscape(v));
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out.push_back('&');
    out += p;
  }
  return out;
}

std::string MediaType(std::string_view content_type) {
  return text::Lower(text::TrimSpace(content_type.substr(0, content_type.find(';'))));
}

bool OffersH3(std::span<const std::string_view> alt_svc) {
  for (std::string_view v : alt_svc) {
    std::size_t from = 0;
    while (from <= v.size()) {
      std::size_t comma = v.find(',', from);
      if (comma == std::string_view::npos) comma = v.size();
      const std::string_view entry = text::TrimSpace(v.substr(from, comma - from));
      from = comma + 1;
      const std::size_t eq = entry.find('=');
      if (eq != std::string_view::npos && entry.substr(0, eq) == "h3") return true;
    }
  }
  return false;
}

Exchanged CheckResponse(http::Response& resp, bool json, const Query& query, Keep keep,
                        AnswerMemo* memo) {
  // One byte past the limit tells an oversized answer from one that fits. The buffer grows
  // towards it as the body comes: most answers are a few hundred bytes, and filling 64 KiB
  // with zeros for each would be a good part of a reused query's work.
  constexpr std::size_t kLimit = kMaxDoHBody + 1;
  std::vector<std::uint8_t> body(std::min<std::size_t>(4096, kLimit));
  std::size_t got = 0;
  Error read_err;
  for (;;) {
    if (got == body.size()) {
      if (got == kLimit) break;
      body.resize(std::min(2 * got, kLimit));
    }
    Result<std::size_t> n = resp.body.Read(std::span(body).subspan(got));
    if (!n) {
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  resp.body.Close();
  body.resize(got);

  Exchanged x;
  const std::string_view content_type = resp.headers.Get("Content-Type");
  x.http = proto::EncDNSHTTP{
      .status = resp.status,
      .proto = httpprobe::ResultProto(resp.proto),
      .content_type = ContentTypeText(content_type),
      .alt_svc_h3 = OffersH3(resp.headers.Values("Alt-Svc")),
      .body_bytes = static_cast<std::int64_t>(std::min(got, kMaxDoHBody)),
  };
  if (read_err) {
    x.answer = Fail(core::Fail(
        proto::kStatusFailed, proto::kCodeHTTPFailed,
        core::InPhase(core::kPhaseHTTP, errors::Errorf("doh: read body: {}", read_err))));
    return x;
  }
  if (resp.status != 200) {
    x.answer = Fail(core::Failf(proto::kStatusFailed, proto::kCodeHTTPFailed, "doh: HTTP status {}",
                                resp.status)
                        .Because(kReasonDoHStatus));
    return x;
  }
  const std::string media = MediaType(content_type);
  const bool dns_type = json ? media == "application/dns-json" || media == "application/json"
                             : media == "application/dns-message";
  if (!dns_type) {
    x.answer = Fail(core::Failf(proto::kStatusFailed, proto::kCodeHTTPFailed,
                                "doh: Content-Type is not a DNS answer")
                        .Because(kReasonDoHNotDNS));
    return x;
  }
  if (got > kMaxDoHBody) {
    x.answer = Fail(core::Failf(proto::kStatusFailed, proto::kCodeDNSFailed,
                                "doh: answer larger than {} bytes", kMaxDoHBody)
                        .Because(kReasonDNSMalformed));
    return x;
  }
  if (json) {
    x.answer = AnswerJSON(std::string_view(reinterpret_cast<const char*>(body.data()), got));
  } else {
    x.answer = memo ? memo->Answer(body, query, false, keep) : Answer(body, query, false, keep);
  }
  return x;
}

Report DoH(const ctx::Context& c, const Env& env, const proto::DoHParams& params) {
  boost::system::result<boost::urls::url> parsed = boost::urls::parse_uri(params.url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::https ||
      parsed->host_address().empty()) {
    return Report{std::nullopt, core::Failf(proto::kStatusFailed, proto::kCodeInvalidParams,
                                            "doh: unusable DoH URL")};
  }
  const std::string host = parsed->host_address();
  long port = 443;
  if (const std::string_view p = parsed->port(); parsed->has_port() && !p.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || end != p.data() + p.size() || v < 1 || v > 65535) {
      return Report{std::nullopt, core::Failf(proto::kStatusFailed, proto::kCodeInvalidParams,
                                              "doh: DoH URL port outside 1-65535")};
    }
    port = v;
  }
  const bool h3 = params.http_version == "3";
  const H3Func dial_h3 = h3 ? HTTP3() : H3Func();
  if (h3 && !dial_h3) {
    return Report{std::nullopt, core::Failf(proto::kStatusFailed, proto::kCodeUnsupported,
                                            "doh: HTTP/3 is not built into this agent")};
  }
  Result<Query> query = NewQuery(params, 0);
  if (!query) return Report{std::nullopt, query.error()};
  Result<RequestForm> form = NewForm(env, params, *parsed, *query);
  if (!form) return Report{std::nullopt, form.error()};
  const bool json = params.method == "json";

  const Time start = steady_clock::now();
  Session s(start);
  s.SetH2Only(params.http_version == "2");
  proto::EncDNSResult r = NewResult(host, port);

  Resolution res;
  Time dns_done;
  if (std::optional<Report> failed =
          ResolveServer(c, env, host, params.resolve_ip, start, r, res, dns_done)) {
    return std::move(*failed);
  }
  const bool literal = IsIP(host);
  const std::string sni = literal ? "" : host;
  r.server.sni = sni;

  std::vector<std::string> alpn;
  if (params.http_version == "1.1") alpn = {"http/1.1"};
  if (h3) alpn = {"h3"};
  const tls::Config cfg = s.TLSConfig(sni, std::move(alpn), host, env.root_cas);
  const netip::AddrPort at(res.ip, static_cast<std::uint16_t>(port));
  std::unique_ptr<RoundTripper> rt =
      h3 ? dial_h3(H3Dial{.env = env, .session = s, .at = at, .tls = cfg})
         : NewTCP(s, env, params.http_version, at, cfg);
  const std::optional<Time> later = LaterDeadline(c, start);

  // One trace for the task's requests: its events come on this thread within each RoundTrip,
  // so the flag of one request is set (or left false) before the next begins.
  auto reused = std::make_shared<std::atomic<bool>>(false);
  auto trace = std::make_shared<http::Trace>();
  trace->got_conn = [&s, reused](const http::ConnInfo& info) {
    reused->store(info.reused);
    s.SetReady();
  };
  trace->tls_start = [&s] { s.MarkNow(Session::Mark::kTLSStart); };
  trace->tls_done = [&s](const tls::ConnState*, const Error& err) {
    s.MarkNow(Session::Mark::kTLSDone);
    if (!err) s.Enter(core::kPhaseHTTP);
  };
  AnswerMemo memo;
  auto exchange = [&](const ctx::Context& qc, Keep keep) {
    reused->store(false);
    Result<http::Response> resp = rt->RoundTrip(qc, form->Make(trace));
    if (!resp) {
      return Exchanged{
          .reused = reused->load(), .http = std::nullopt, .answer = Fail(s.Failure(resp.error()))};
    }
    s.Enter(core::kPhaseHTTP);
    Exchanged x = CheckResponse(*resp, json, *query, keep, keep == Keep::kRcode ? &memo : nullptr);
    x.reused = reused->load();
    return x;
  };

  // The reused queries share one context ending at later, as in dot: one per query costs each
  // a descriptor, and a query that fails ends the run anyway. Without a deadline they run
  // under c itself.
  std::optional<std::pair<ctx::Context, ctx::CancelFunc>> later_ctx;
  Error err = RunQueries(s, r, params.count, dns_done, later, [&](long i) {
    Exchanged x;
    if (i == 0) {
      x = exchange(c, Keep::kAll);
      r.http = x.http;
      if (res.boot) res.boot->Connected(c, r, s.Verified(), x.answer ? Error() : x.answer.error());
    } else {
      if (later && !later_ctx) later_ctx.emplace(ctx::WithDeadline(c, *later));
      x = exchange(later_ctx ? later_ctx->first : c, Keep::kRcode);
    }
    if (!x.answer && netguard::IsBlocked(x.answer.error())) r.server.ip.clear();
    return QueryOutcome{.answer = std::move(x.answer), .reused = x.reused, .entry = s.IsReady()};
  });
  if (later_ctx) later_ctx->second();
  rt->Close();
  return Report{std::move(r), std::move(err)};
}

}  // namespace velmar::encdnsprobe
