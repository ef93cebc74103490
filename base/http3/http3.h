// HTTP/3 client (RFC 9114) over a QUIC connection from a dial function, with nghttp3 as the
// framing and QPACK layer on the connection's driver thread.
//
//   http3::Transport t(http3::Options{.dial = [&](const ctx::Context& c, const quic::Config& q) {
//     return quic::Dial(c, udp, remote, tls_config, q);
//   }});
//   Result<http::Response> resp = t.RoundTrip(c, *http::NewRequest("GET", "https://h.example/"));
//   Result<std::string> body = resp->body.ReadAll();
//
// The transport keeps its one connection for later requests until Close (or its destruction).
// It never accepts a server push and allows the server only its control and QPACK streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/quic/quic.h"

namespace velmar::http3 {

// Makes the QUIC connection for the transport. config carries the transport's application
// layer and stream limits and must be passed to the handshake unchanged.
using DialFunc = std::function<Result<std::shared_ptr<quic::Conn>>(const ctx::Context& c,
                                                                   const quic::Config& config)>;

struct Options {
  DialFunc dial;
  // Windows, ALPN and time-outs of the connection; the application layer, the peer's stream
  // limits (0 bidirectional, 3 unidirectional) and the acknowledgement of every ack-eliciting
  // packet at once are the transport's own.
  quic::Config quic;
  // Longest answer head: the sum over its fields of name, value and 32 bytes (RFC 9114 4.2.2).
  // A longer one fails with http::HeaderTooLargeError and resets its stream.
  std::size_t max_header_bytes = 65536;
  // For one RoundTrip up to the answer's head, and each body read; 0: none beyond the context.
  std::chrono::nanoseconds timeout{0};
};

class Layer;

// Sends requests over one kept connection. Safe for concurrent use; each request gets its own
// stream.
class Transport {
 public:
  explicit Transport(Options o);
  ~Transport();  // Close
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange: the answer's head ("HTTP/3", 3.0) with its body waiting to be read, which
  // reads under c. tls and tls_state are set; tls_verified is not, verification being the dial
  // function's TLS settings' business. A new connection gives the trace's tls_start and
  // tls_done around the dial, then every request got_conn (reused after the first),
  // wrote_request and first_byte. Errors: the dial's, the connection's end, a stream reset by
  // the peer (a quic::StreamError), http::HeaderTooLargeError, c's error, or "http3: ..." for
  // a malformed answer.
  Result<http::Response> RoundTrip(const ctx::Context& c, const http::Request& req);

  // Closes the connection (application code H3_NO_ERROR); bodies still open fail. Later
  // requests dial again.
  void Close();

 private:
  Result<std::shared_ptr<Layer>> Connection(const ctx::Context& c, const http::Trace* trace,
                                            bool* reused);

  const Options o_;
  std::mutex mu_;  // held while dialling, so that concurrent first requests share one dial
  std::shared_ptr<Layer> layer_;      // guarded by mu_
  std::shared_ptr<quic::Conn> conn_;  // guarded by mu_
};

}  // namespace velmar::http3
