#include "base/ws/handshake.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <span>

#include "base/crypto/encoding.h"
#include "base/crypto/random.h"

namespace velmar::ws::internal {
namespace {

// The answer head is small; anything longer is not a WebSocket server's answer.
constexpr std::size_t kMaxHeadBytes = 16384;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (Lower(Trim(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool ReservedHeader(std::string_view name) {
  std::string n = Lower(name);
  return n == "host" || n == "upgrade" || n == "connection" || n.starts_with("sec-websocket-");
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char ch) { return ch > 0x20 && ch < 0x7f && ch != ':'; });
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char ch) { return ch == '\r' || ch == '\n' || ch == 0; });
}

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  std::vector<std::string_view> All(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : headers) {
      if (n == name) out.push_back(v);
    }
    return out;
  }
};

Result<Answer> ParseHead(std::string_view head) {
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  Answer a;
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
    return Fail(errors::Errorf("ws: upgrade: malformed status line {:?}", line.substr(0, 64)));
  }
  std::string_view code = line.substr(9, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), a.status);
  if (ec != std::errc() || p != code.data() + code.size() || a.status < 100) {
    return Fail(errors::Errorf("ws: upgrade: malformed status line {:?}", line.substr(0, 64)));
  }
  head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Fail(errors::Errorf("ws: upgrade: malformed header line {:?}", line.substr(0, 64)));
    }
    a.headers.emplace_back(Lower(Trim(line.substr(0, colon))),
                           std::string(Trim(line.substr(colon + 1))));
  }
  return a;
}

Error CheckAnswer(const Answer& a, std::string_view key) {
  if (a.status != 101) {
    HandshakeError he;
    he.status = a.status;
    if (a.status >= 300 && a.status < 400) {
      std::vector<std::string_view> loc = a.All("location");
      if (!loc.empty()) he.location = std::string(loc.front());
      return errors::Typed(he, fmt::format("ws: upgrade answered HTTP {} (redirect to {:?} not "
                                           "followed), want 101",
                                           a.status, he.location));
    }
    return errors::Typed(he, fmt::format("ws: upgrade answered HTTP {}, want 101", a.status));
  }
  auto fail = [&](std::string text) {
    return errors::Typed(HandshakeError{101, ""}, "ws: upgrade: " + text);
  };
  std::vector<std::string_view> upgrade = a.All("upgrade");
  if (upgrade.size() != 1 || Lower(upgrade[0]) != "websocket") {
    return fail("the answer does not upgrade to websocket");
  }
  std::vector<std::string_view> connection = a.All("connection");
  if (std::none_of(connection.begin(), connection.end(),
                   [](std::string_view v) { return HasToken(v, "upgrade"); })) {
    return fail("the answer's Connection header lacks \"upgrade\"");
  }
  std::vector<std::string_view> accept = a.All("sec-websocket-accept");
  if (accept.size() != 1 || accept[0] != AcceptKey(key)) {
    return fail("bad Sec-WebSocket-Accept");
  }
  if (!a.All("sec-websocket-extensions").empty()) {
    return fail("the server chose an extension, none was offered");
  }
  if (!a.All("sec-websocket-protocol").empty()) {
    return fail("the server chose a subprotocol, none was offered");
  }
  return {};
}

Result<std::string> Request(const Target& target, const Options& options, std::string_view key) {
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n",
      target.resource, target.host_header, key);
  for (const auto& [name, value] : options.headers) {
    if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
      return Fail(errors::Errorf("ws: invalid request header {:?}", name));
    }
    if (ReservedHeader(name)) {
      return Fail(errors::Errorf("ws: request header {:?} belongs to the upgrade", name));
    }
    req += fmt::format("{}: {}\r\n", name, value);
  }
  req += "\r\n";
  return req;
}

}  // namespace

Result<Target> ParseURL(std::string_view url) {
  Target t;
  std::string_view rest;
  std::string scheme = Lower(url.substr(0, url.find("://")));
  if (url.find("://") == std::string_view::npos || (scheme != "ws" && scheme != "wss")) {
    return Fail(errors::Errorf("ws: URL {:?}: the scheme must be ws or wss", url));
  }
  t.secure = scheme == "wss";
  rest = url.substr(scheme.size() + 3);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  t.resource = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (t.resource.starts_with('?')) t.resource = "/" + t.resource;
  if (authority.find('@') != std::string_view::npos) {
    return Fail(errors::Errorf("ws: URL {:?}: user information is not supported", url));
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(errors::Errorf("ws: URL {:?}: bad host", url));
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(errors::Errorf("ws: URL {:?}: bad host", url));
      port = after.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return Fail(errors::Errorf("ws: URL {:?}: no host", url));
  t.port = t.secure ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return Fail(errors::Errorf("ws: URL {:?}: bad port", url));
    }
    t.port = static_cast<std::uint16_t>(value);
  }
  bool v6 = t.host.find(':') != std::string::npos;
  t.host_header = v6 ? "[" + t.host + "]" : t.host;
  if (t.port != (t.secure ? 443 : 80)) t.host_header += fmt::format(":{}", t.port);
  return t;
}

std::string AcceptKey(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), md.data(), &len, EVP_sha1(), nullptr) != 1) {
    return "";  // never equal to a server's non-empty accept value
  }
  return crypto::Base64Encode(crypto::ByteView(md.data(), len));
}

Result<std::vector<std::uint8_t>> Upgrade(const ctx::Context& c, tls::Stream& stream,
                                          const Target& target, const Options& options) {
  std::array<std::uint8_t, 16> nonce{};
  if (Error err = crypto::RandomBytes(nonce)) return Fail(errors::Errorf("ws: {}", err));
  std::string key = crypto::Base64Encode(crypto::ByteView(nonce.data(), nonce.size()));
  Result<std::string> req = Request(target, options, key);
  if (!req) return Fail(req.error());
  if (Error err = stream.WriteAll(
          c, std::span(reinterpret_cast<const std::uint8_t*>(req->data()), req->size()))) {
    return Fail(errors::Errorf("ws: upgrade: write: {}", err));
  }
  std::vector<std::uint8_t> buf;
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    if (buf.size() >= kMaxHeadBytes) {
      return Fail(errors::Errorf("ws: upgrade: answer head longer than {} bytes", kMaxHeadBytes));
    }
    std::size_t old = buf.size();
    buf.resize(kMaxHeadBytes);
    Result<std::size_t> n = stream.Read(c, std::span(buf).subspan(old));
    if (!n) return Fail(errors::Errorf("ws: upgrade: read: {}", n.error()));
    buf.resize(old + *n);
    if (*n == 0) return Fail(errors::New("ws: upgrade: connection closed before the answer"));
    std::string_view text(reinterpret_cast<const char*>(buf.data()), buf.size());
    head_end = text.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
  }
  std::string_view head(reinterpret_cast<const char*>(buf.data()), head_end + 2);
  Result<Answer> answer = ParseHead(head);
  if (!answer) return Fail(answer.error());
  if (Error err = CheckAnswer(*answer, key)) return Fail(err);
  return std::vector<std::uint8_t>(buf.begin() + static_cast<std::ptrdiff_t>(head_end + 4),
                                   buf.end());
}

}  // namespace velmar::ws::internal
