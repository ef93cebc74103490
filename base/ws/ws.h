// A WebSocket client (RFC 6455) over our own TCP and TLS code, with our own framing.
//
//   ws::Options opt;
//   opt.headers = {{"User-Agent", "velmar-agent/1.2"}};
//   opt.read_limit = 1 << 20;
//   Result<std::unique_ptr<ws::Conn>> conn = ws::Dial(c, "wss://gw.example/v1/ws", opt);
//   if (!conn) ...          // errors::As<ws::HandshakeError>: the server answered, but not 101
//   (*conn)->WriteText(c, text);
//   Result<std::string> msg = (*conn)->Read(c);   // errors::As<ws::CloseError>: the peer closed
//
// Threads: one thread reads (Read) while any number of others write (WriteText, Ping, Close);
// CloseNow may come from any thread at any time and ends every call in progress. The pong of a
// Ping and the peer's close are taken in by the reading side, so Ping needs a Read running on
// another thread (the session's frame loop is one).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/net/socket.h"
#include "base/tls/tls.h"

namespace velmar::ws {

// Connects the TCP connection to host (a name or an IP literal, without brackets) and port.
using DialFunc = std::function<Result<net::Socket>(const ctx::Context& c, std::string_view host,
                                                   std::uint16_t port)>;

struct Options {
  // Extra request headers, sent in this order ("User-Agent" among them). The headers of the
  // upgrade itself (Host, Upgrade, Connection, Sec-WebSocket-*) cannot be set here.
  std::vector<std::pair<std::string, std::string>> headers;
  // TLS settings for "wss://"; an empty server_name becomes the URL's host. Of the ALPN list
  // only "http/1.1" is offered (the upgrade is HTTP/1.1 only).
  tls::Config tls;
  // Empty: net::Dialer{}.DialHost(c, "tcp", host, port).
  DialFunc dial;
  // Bounds the dial, the TLS handshake and the upgrade together; zero or less: none beyond c.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(15);
  // The largest message Read accepts, in bytes; a longer one closes the connection with 1009.
  std::size_t read_limit = 32768;
  // How long Close waits for its close frame to go out and the peer's close to come back.
  std::chrono::nanoseconds close_timeout = std::chrono::seconds(5);
};

// The server answered the upgrade request but not with a valid switch to WebSocket. Text:
// "ws: upgrade answered HTTP <status>..." or, for a 101 that fails the checks, "ws: upgrade:
// ...". Reachable with errors::As<HandshakeError>.
struct HandshakeError {
  int status = 0;        // the HTTP status code of the answer
  std::string location;  // the Location header of a redirect (never followed); empty otherwise
};

// The peer closed the connection with a close frame. Text: "ws: closed by the peer with status
// <code> (<quoted reason>)". code is 1005 when the frame carried no status.
struct CloseError {
  std::uint16_t code = 0;
  std::string reason;
};

// A call on a connection that this side closed (Close, CloseNow, or a failed write).
inline const Error& ErrClosed = errors::Sentinel("ws: connection closed");
// A message larger than the read limit arrived (wrapped; the connection is closed with 1009).
inline const Error& ErrReadLimit = errors::Sentinel("ws: message exceeds the read limit");

// An open WebSocket connection. Destroying it drops the connection without a closing
// handshake; no call may be running then.
class Conn {
 public:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next whole data message (text or binary; fragments reassembled), waiting for it or the
  // end of c. Control frames are handled on the way: pings answered, pongs handed to Ping, the
  // peer's close answered and returned as a CloseError. When c ends first the connection is
  // dropped, since a frame cut in the middle cannot be resumed. After the connection failed or
  // closed, every Read gives the same error again.
  Result<std::string> Read(const ctx::Context& c);

  // Sends msg as one text message, waiting for the write lock and the write until c ends. A
  // failed or interrupted write leaves the connection unusable and closed.
  Error WriteText(const ctx::Context& c, std::string_view msg);

  // Sends a ping and waits for its pong (taken in by a Read running on another thread) for at
  // most timeout and until c ends: errors::Is(err, ctx::DeadlineExceeded) when it did not come.
  Error Ping(const ctx::Context& c, std::chrono::nanoseconds timeout);

  // The closing handshake: sends a close frame with code and reason (at most 123 bytes), waits
  // up to the close timeout for the peer's close, then drops the connection.
  Error Close(std::uint16_t code, std::string_view reason);

  // Drops the connection at once, without a close frame; calls in progress on other threads
  // return ErrClosed. Safe from any thread, any number of times.
  void CloseNow();

  // Changes the read limit for messages not yet begun.
  void SetReadLimit(std::size_t limit);

  // The TLS state of a "wss://" connection; nullptr for "ws://".
  const tls::ConnState* TLS() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a connection to url ("wss://host[:port]/path?query" or "ws://..."; the fragment is
// dropped): dial, TLS for wss, then the HTTP/1.1 upgrade with no extensions and no subprotocol.
// Redirects are not followed. Failures: a HandshakeError when the server answered otherwise,
// "ws: dial ...", TLS errors, or c's error (errors::Is(err, ctx::Canceled), DeadlineExceeded).
Result<std::unique_ptr<Conn>> Dial(const ctx::Context& c, std::string_view url,
                                   const Options& options = {});

}  // namespace velmar::ws
