// HTTP/1.1 and HTTP/2 client.
//
//   http::Client client(http::Options{.timeout = std::chrono::seconds(30)});
//   Result<http::Request> req = http::NewRequest("GET", "https://center.example/api/x");
//   Result<http::Response> resp = client.Do(c, *std::move(req));
//   Result<std::string> body = resp->body.ReadAll();
//
// HTTP/1.1 or HTTP/2 is chosen by ALPN on https (or HTTP/2 by prior knowledge on http when
// asked). The client never uses a proxy and never asks for compression: Accept-Encoding is sent
// only when the caller sets it, and bodies are passed on as received. At most one idle
// connection per host is kept for reuse (or none, with keep_alive off).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/http/headers.h"
#include "base/http/stream.h"
#include "base/net/dial.h"
#include "base/netip/netip.h"
#include "base/tls/tls.h"

namespace velmar::http {

// Returned by a redirect policy to stop and hand back the redirect answer itself.
inline const Error& ErrUseLastResponse = errors::Sentinel("http: use last response");
// The connection ended before a complete answer (head or body) arrived; wraps
// errors::ErrUnexpectedEOF.
inline const Error& ErrUnexpectedEOF =
    errors::Sentinel(errors::Wrap(errors::ErrUnexpectedEOF, "http: unexpected EOF"));

// The answer's body is longer than Options::max_body_bytes.
struct BodyTooLargeError {
  std::int64_t limit = 0;
};
// The answer's head is longer than Options::max_header_bytes.
struct HeaderTooLargeError {
  std::size_t limit = 0;
};

// What a connection is when a request gets it.
struct ConnInfo {
  bool reused = false;     // it served an earlier request
  std::string protocol;    // "HTTP/1.1" or "HTTP/2"
  netip::AddrPort remote;  // the peer's address (invalid when unknown)
};

// Callbacks at the steps of one request, all on the calling thread. Every member may be empty.
// A new connection gives: dns_start, dns_done (names only, with the default dial), then per
// address tried connect_start and connect_done, then tls_start and tls_done (https), then
// got_conn; a reused one only got_conn. Then wrote_request and first_byte. A kept connection
// found closed under the request is replaced once, with the events of the new one; each
// redirect followed gives the events of its own request.
struct Trace {
  std::function<void(std::string_view host)> dns_start;
  std::function<void(std::span<const netip::Addr> addrs, const Error& err)> dns_done;
  std::function<void(std::string_view network, std::string_view address)> connect_start;
  std::function<void(std::string_view network, std::string_view address, const Error& err)>
      connect_done;
  std::function<void()> tls_start;
  // state is the finished handshake's (null when it failed).
  std::function<void(const tls::ConnState* state, const Error& err)> tls_done;
  std::function<void(const ConnInfo& info)> got_conn;
  std::function<void()> wrote_request;
  std::function<void()> first_byte;
};

struct Request {
  std::string method = "GET";
  // An absolute "http" or "https" URL.
  std::string url;
  // Sent as given, after the client's own Host (or :authority); a "Host" field here replaces
  // the URL's. Content-Length and Transfer-Encoding come from body and are not taken from here.
  Headers headers;
  std::string body;
  // Events of this request; none when null.
  std::shared_ptr<const Trace> trace;
};

// A request after checking the method and the URL ("http: ..." errors).
Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body = {});

// What a Body reads from: the client's own connections, or another transport's (HTTP/3).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // As Body::Read.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Ends the exchange; a second call does nothing.
  virtual void Close() = 0;
};

// The body of an answer, read as it arrives. Reads wait under the context given to Do and the
// client's time limit. Closing it (or destroying it) ends the exchange; a body read to its end
// lets its connection serve another request.
class Body {
 public:
  Body();
  explicit Body(std::unique_ptr<BodyReader> r);
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  // Up to buf.size() bytes; 0 at the end of the body. An answer cut short gives an error that
  // wraps ErrUnexpectedEOF; one over the client's body limit a BodyTooLargeError.
  Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // The rest of the body.
  Result<std::string> ReadAll();
  void Close();

 private:
  std::unique_ptr<BodyReader> r_;
};

struct Response {
  int status = 0;
  std::string reason;  // HTTP/1.x reason phrase; empty on HTTP/2
  // "HTTP/1.0", "HTTP/1.1" or "HTTP/2", and its numbers.
  std::string proto;
  int proto_major = 0;
  int proto_minor = 0;
  Headers headers;
  Body body;
  // The URL of the request that gave this answer (after redirects).
  std::string final_url;
  // The answer came over TLS, and the peer's chain was verified.
  bool tls = false;
  bool tls_verified = false;
  // What the TLS handshake gave, when tls is set.
  std::optional<tls::ConnState> tls_state;
  // The address the request was sent to (invalid when the dial function's socket has none).
  netip::AddrPort remote;
  // After a 101 answer on HTTP/1.1: the connection, handed over to the caller.
  std::unique_ptr<Stream> upgraded;
};

// Connects to address ("host:port", the host a name or an IP literal; IPv6 in brackets) over
// network ("tcp").
using DialFunc = std::function<Result<net::Socket>(const ctx::Context& c, std::string_view network,
                                                   std::string_view address)>;

// Takes the byte stream of a connection just dialled and gives the one that TLS (https) or HTTP
// (http) then runs on, so that a caller can see what goes over the wire, from the ClientHello or
// the request on. The stream given back owns the one passed in.
using WrapFunc = std::function<std::unique_ptr<tls::Stream>(std::unique_ptr<tls::Stream> s)>;

// Decides on a redirect before it is followed: next is the request it would send, via the
// requests sent so far (oldest first). An error stops: ErrUseLastResponse hands back the
// redirect answer, any other error is returned by Do.
using RedirectPolicy = std::function<Error(const Request& next, std::span<const Request> via)>;

// A policy that follows no redirect.
RedirectPolicy NoRedirects();

struct Options {
  // Makes connections; empty: resolve with dialer's resolver and connect with dialer (its
  // control hook sees every address), with the Trace's DNS and connect events.
  DialFunc dial;
  net::Dialer dialer;
  // Applied to every new connection's stream before anything is written on it; empty: none.
  WrapFunc wrap;
  // TLS settings for https, verification callback included. Per connection the server name
  // comes from the URL unless set here, and the ALPN list from the protocols below unless set
  // here.
  tls::Config tls;
  // Protocols: on https HTTP/1.1 and HTTP/2 as enabled, chosen by ALPN; on http HTTP/1.1, or
  // HTTP/2 by prior knowledge when http1 is off and unencrypted_http2 on.
  bool http1 = true;
  bool http2 = true;
  bool unencrypted_http2 = false;
  // For one Do, body reading included; 0: none beyond the context.
  std::chrono::nanoseconds timeout{0};
  // Empty: follow up to max_redirects redirects, then fail.
  RedirectPolicy redirect;
  int max_redirects = 10;
  // Longest body read before BodyTooLargeError; negative: no limit.
  std::int64_t max_body_bytes = -1;
  // Longest answer head (status line and fields).
  std::size_t max_header_bytes = 1 << 20;
  // Keep one idle connection per host for later requests; off: every request gets its own.
  bool keep_alive = true;
  // An idle connection older than this is not reused.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(90);
  // HTTP/2 receive windows: of each stream, and of the whole connection.
  std::uint32_t h2_stream_window = 1 << 20;
  std::uint32_t h2_connection_window = 1 << 22;
};

class Pool;
struct RequestContext;

// Sends requests. Safe for concurrent use; copies share the options but not the idle
// connections (a copy with another dial function never reuses a connection of the original).
class Client {
 public:
  Client() : Client(Options{}) {}
  explicit Client(Options o);
  Client(const Client& other) : Client(other.options_) {}
  Client& operator=(const Client& other);
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  ~Client();

  const Options& options() const { return options_; }

  // Sends req and follows redirects as the policy allows; the answer's body waits to be read.
  Result<Response> Do(const ctx::Context& c, Request req) const;

  // One exchange: no redirect is followed.
  Result<Response> RoundTrip(const ctx::Context& c, Request req) const;

  // Closes the idle connections.
  void CloseIdle() const;

 private:
  Result<Response> Exchange(const std::shared_ptr<RequestContext>& rc, const Request& req) const;

  Options options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace velmar::http
