/*
 * Carries out the client's opening handshake over a connected stream. ParseURL turns a URL into a
 * Target; Upgrade writes an HTTP/1.1 request for it, reads until the answer's head is complete and
 * lets CheckAnswer decide. The random key made in Upgrade ties the two halves together: it goes
 * out in the request, and AcceptKey derives from it the one value the answer may carry. Bytes
 * behind the head already belong to the frame stream, so the caller gets them.
 */
#include "base/ws/handshake.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

#include "base/crypto/encoding.h"
#include "base/crypto/random.h"
#include "base/http/client.h"
#include "base/http/upgrade.h"
#include "base/text/ascii.h"

namespace velmar::ws::internal {
namespace {

// The answer head is small; anything longer is not a WebSocket server's answer.
constexpr std::size_t kMaxHeadBytes = 16384;

// Compares in lower case because HTTP header names ignore case, so "SEC-WebSocket-Key" is caught
// as well.
bool ReservedHeader(std::string_view name) {
  std::string n = text::Lower(name);
  return n == "host" || n == "upgrade" || n == "connection" || n.starts_with("sec-websocket-");
}

// A colon, space or line break in a name would change how the request's lines split. Bytes of 0x80
// and above, read as unsigned, fail the upper bound.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char ch) { return ch > 0x20 && ch < 0x7f && ch != ':'; });
}

// Gives an empty Error when the answer is a valid switch. The status is tested first, since the
// other headers matter only with 101. Each failure is a HandshakeError, so callers can tell a
// refusing server from a broken connection.
Error CheckAnswer(const http::UpgradeAnswer& a, std::string_view key) {
  if (a.status != 101) {
    HandshakeError he;
    he.status = a.status;
    if (a.status >= 300 && a.status < 400) {
      std::vector<std::string_view> loc = a.headers.Values("Location");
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
  std::vector<std::string_view> upgrade = a.headers.Values("Upgrade");
  if (upgrade.size() != 1 || !text::EqualFold(upgrade[0], "websocket")) {
    return fail("the answer does not upgrade to websocket");
  }
  // Connection is a list and may also be repeated, as in "keep-alive, Upgrade", so one matching
  // token in any of its values is enough. Upgrade and Sec-WebSocket-Accept must each appear
  // exactly once.
  std::vector<std::string_view> connection = a.headers.Values("Connection");
  if (std::none_of(connection.begin(), connection.end(),
                   [](std::string_view v) { return http::HasToken(v, "upgrade"); })) {
    return fail("the answer's Connection header lacks \"upgrade\"");
  }
  std::vector<std::string_view> accept = a.headers.Values("Sec-WebSocket-Accept");
  if (accept.size() != 1 || accept[0] != AcceptKey(key)) {
    return fail("bad Sec-WebSocket-Accept");
  }
  // An extension changes how frames are to be read, so going on with one that was not offered
  // could misread the stream.
  if (!a.headers.Values("Sec-WebSocket-Extensions").empty()) {
    return fail("the server chose an extension, none was offered");
  }
  if (!a.headers.Values("Sec-WebSocket-Protocol").empty()) {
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
    if (!ValidHeaderName(name) || !http::ValidFieldValue(value)) {
      return Fail(errors::Errorf("ws: invalid request header {:?}", name));
    }
    // A caller's own Host or Sec-WebSocket-Key would stand beside the one already written above
    // and leave the server with two.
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
  std::string scheme = text::Lower(url.substr(0, url.find("://")));
  // Without "://" the scheme holds the whole URL, so a bare "wss" would pass the comparison; the
  // separate find test refuses it.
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
  // Brackets return only for a host with colons, and a default port is left out: "2001:db8::1"
  // with 8443 gives "[2001:db8::1]:8443", while "h" with 443 under wss stays "h".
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
  // md has room for the largest digest; SHA-1 fills 20 bytes, so len cuts the view and the result
  // has 28 characters.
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
  http::UpgradeReader reader(kMaxHeadBytes);
  std::vector<std::uint8_t> buf(kMaxHeadBytes);
  // The answer may arrive in pieces, so each Read's bytes go to the reader until Feed reports a
  // complete head. A read of 0 bytes means the peer ended the stream first.
  for (bool done = false; !done;) {
    Result<std::size_t> n = stream.Read(c, buf);
    if (!n) return Fail(errors::Errorf("ws: upgrade: read: {}", n.error()));
    if (*n == 0) return Fail(errors::New("ws: upgrade: connection closed before the answer"));
    Result<bool> head = reader.Feed(std::span(buf).first(*n));
    if (!head) {
      if (errors::As<http::HeaderTooLargeError>(head.error())) {
        return Fail(errors::Errorf("ws: upgrade: answer head longer than {} bytes", kMaxHeadBytes));
      }
      return Fail(errors::Errorf("ws: upgrade: {}", head.error()));
    }
    done = *head;
  }
  http::UpgradeAnswer answer = reader.Take();
  if (Error err = CheckAnswer(answer, key)) return Fail(err);
  return std::move(answer.rest);
}

}  // namespace velmar::ws::internal
