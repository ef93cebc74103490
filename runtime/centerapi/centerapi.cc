#include "runtime/centerapi/centerapi.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <span>
#include <tuple>

#include "base/json/json.h"
#include "base/text/cut.h"
#include "runtime/centerapi/internal.h"
#include "runtime/identity/identity.h"

namespace velmar::centerapi {

namespace {

constexpr std::string_view kRegisterPath = "/api/agent/register";
constexpr std::string_view kBootstrapPath = "/api/agent/bootstrap";

// The error body of a refusal; other keys are ignored.
struct ErrorBody {
  std::string code;
  std::string message_key;
  std::string message;
};

auto JSONFields(const ErrorBody*) {
  return std::tuple{json::Field("code", &ErrorBody::code),
                    json::Field("message_key", &ErrorBody::message_key),
                    json::Field("message", &ErrorBody::message)};
}

// The center's own refusal codes: only a 403 or 404 that names one of them (with its message
// key) is the center speaking rather than a proxy or a missing route.
bool FromCenter(const Error& e) {
  static const std::array<std::string_view, 6> kCodes = {
      "token_invalid", "unauthorized", "forbidden", "not_found", "invalid_request", "conflict"};
  bool known = std::ranges::find(kCodes, e.code) != kCodes.end();
  return known && e.message_key == "errors." + e.code;
}

// A secret the center echoed back must not reach an error text, which ends up in logs and the
// status file. Texts too short to be a secret are left alone: masking them would only garble
// the center's words.
void Redact(std::string& text, std::string_view secret) {
  constexpr std::string_view kMark = "[redacted]";
  constexpr std::size_t kMinSecret = 8;
  if (secret.size() < kMinSecret) return;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kMark.size())) {
    text.replace(at, secret.size(), kMark);
  }
}

// Masked before it is cut, so that no part of the secret survives at the cut.
std::string Shown(std::string text, std::string_view secret, std::size_t max) {
  Redact(text, secret);
  return internal::Cut(text, max);
}

errors::Error Refusal(int status, std::string_view body, std::string_view secret) {
  Error e{.status = status, .code = {}, .message_key = {}, .message = {}};
  ErrorBody eb;
  if (!json::Decode(body, eb)) {
    e.code = Shown(std::move(eb.code), secret, internal::kMaxRemoteCode);
    e.message_key = Shown(std::move(eb.message_key), secret, internal::kMaxRemoteCode);
    e.message = Shown(std::move(eb.message), secret, internal::kMaxRemoteText);
  }
  std::string text = fmt::format("center: HTTP {} {} {}", e.status, e.code, e.message);
  return errors::Typed(std::move(e), std::move(text));
}

// One request: the answer's body on status 200, else the center's refusal. The body is read
// through a limit of one byte more than is accepted, so that nothing larger is ever held.
Result<std::string> Exchange(const Client& cl, const ctx::Context& c, std::string_view method,
                             std::string_view path, const std::string* body,
                             std::string_view secret = {}) {
  Result<http::Request> req =
      http::NewRequest(method, cl.base_url + std::string(path), body ? *body : std::string());
  if (!req) return Fail(req.error());
  req->headers.Set("User-Agent", cl.user_agent);
  if (body) req->headers.Set("Content-Type", "application/json");

  Result<http::Response> resp = cl.http.Do(c, *std::move(req));
  if (!resp) return Fail(resp.error());
  Result<std::string> data = internal::ReadAtMost(resp->body, kMaxBodyBytes + 1);
  resp->body.Close();
  if (!data) return Fail(data.error());
  if (data->size() > kMaxBodyBytes) return Fail(errors::New("center: response too large"));
  if (resp->status != 200) return Fail(Refusal(resp->status, *data, secret));
  return data;
}

template <class T>
errors::Error Decode(std::string_view path, std::string_view data, T& answer) {
  if (errors::Error err = json::Decode(data, answer)) {
    return errors::Errorf("center: decode {}: {}", path, err);
  }
  return {};
}

// Query escaping of form values: everything but letters, digits and "-_.~" is percent-encoded,
// a blank becomes "+".
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto u = static_cast<unsigned char>(ch);
    bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                 u == '-' || u == '_' || u == '.' || u == '~';
    if (plain) {
      out += ch;
    } else if (u == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
}

}  // namespace

namespace internal {

std::string Cut(std::string_view text, std::size_t n) {
  return std::string(text::CutUTF8(text, n));
}

errors::Error Cut(const errors::Error& err) {
  if (err.Message().size() <= kMaxRemoteText) return err;
  return errors::Wrap(err, Cut(err.Message()));
}

Result<std::string> ReadAtMost(http::Body& body, std::size_t limit) {
  std::string out;
  std::array<std::uint8_t, 16 * 1024> buf;
  while (out.size() < limit) {
    std::size_t want = std::min(buf.size(), limit - out.size());
    Result<std::size_t> n = body.Read(std::span(buf.data(), want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

}  // namespace internal

namespace detail {

std::string BootstrapQuery(std::string_view platform, std::string_view arch,
                           std::string_view version, std::string_view channel) {
  std::string q;
  const std::array<std::pair<std::string_view, std::string_view>, 4> pairs = {
      {{"arch", arch}, {"channel", channel}, {"platform", platform}, {"version", version}}};
  for (const auto& [key, value] : pairs) {
    if (!q.empty()) q += '&';
    q += key;
    q += '=';
    AppendEscaped(q, value);
  }
  return q;
}

}  // namespace detail

std::string UserAgent(std::string_view version, std::string_view platform, std::string_view arch) {
  return fmt::format("Velmar-Agent/{} ({}; {})", version, platform, arch);
}

Result<std::string> Client::Register(const ctx::Context& c,
                                     const proto::RegisterRequest& req) const {
  Result<std::string> body = json::Encode(req);
  if (!body) return Fail(body.error());
  Result<std::string> data = Exchange(*this, c, "POST", kRegisterPath, &*body, req.token);
  // Any text on the way back may repeat the token the request carried: a redirect's URL in the
  // transport's refusal, a decoding error, an echoed node id.
  const auto masked = [&](const errors::Error& err) {
    std::string text = err.Message();
    Redact(text, req.token);
    return text == err.Message() ? err : errors::Wrap(err, std::move(text));
  };
  if (!data) return Fail(masked(data.error()));
  proto::RegisterResponse answer;
  if (errors::Error err = Decode(kRegisterPath, *data, answer)) return Fail(masked(err));
  if (!identity::ValidNodeID(answer.node_id)) {
    return Fail(
        errors::Errorf("center: invalid node ID {:?}",
                       Shown(std::move(answer.node_id), req.token, internal::kMaxRemoteCode)));
  }
  return answer.node_id;
}

Result<proto::Bootstrap> Client::Bootstrap(const ctx::Context& c, std::string_view platform,
                                           std::string_view arch, std::string_view version,
                                           std::string_view channel) const {
  std::string path = fmt::format("{}?{}", kBootstrapPath,
                                 detail::BootstrapQuery(platform, arch, version, channel));
  Result<std::string> data = Exchange(*this, c, "GET", path, nullptr);
  if (!data) return Fail(data.error());
  proto::Bootstrap answer;
  if (errors::Error err = Decode(path, *data, answer)) return Fail(err);
  Result<Checked> checked = ValidateBootstrap(answer);
  if (!checked) return Fail(checked.error());
  if (log) {
    for (const std::string& w : checked->warnings) log->Warn(w);
  }
  return std::move(checked->bootstrap);
}

std::string RedactURL(std::string_view url) {
  constexpr std::string_view kMark = "[redacted]";
  boost::urls::result<boost::urls::url_view> u = boost::urls::parse_uri(url);
  if (!u) {
    // Unparsed, the text is still cut where a query or fragment would begin.
    std::size_t at = url.find_first_of("?#");
    if (at == std::string_view::npos) return internal::Cut(url);
    return internal::Cut(fmt::format("{}{}{}", url.substr(0, at), url[at], kMark));
  }
  boost::urls::url copy(*u);
  if (copy.has_password()) copy.set_password("xxxxx");
  copy.remove_query().remove_fragment();
  std::string out(copy.buffer());
  if (u->has_query()) fmt::format_to(std::back_inserter(out), "?{}", kMark);
  if (u->has_fragment()) fmt::format_to(std::back_inserter(out), "#{}", kMark);
  return internal::Cut(out);
}

bool IsPermanent(const errors::Error& err) {
  const Error* e = errors::As<Error>(err);
  if (!e) return false;
  switch (e->status) {
    case 400:
    case 401:
    case 409:
    case 410:
    case 422:
      return true;
    case 403:
    case 404:
      return FromCenter(*e);
    default:
      return false;
  }
}

}  // namespace velmar::centerapi
