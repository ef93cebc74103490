// A scripted DNS-over-TLS server for tests, on 127.0.0.1 and a port of its own: each query on a
// connection goes to the test's script, which says what to send back (framed answers, raw bytes
// such as a bad frame), whether to close the connection afterwards, or to stay silent until the
// client goes. It records every query, and per connection the server name the client sent and
// the protocol chosen by ALPN ("dot" whenever the client offers it).
//
//   auto dot = dotserver::Server::Start(pki->server.get(), [](const dotserver::Query& q) {
//     return dotserver::Answer(q, {.answer = {"a.zz. 60 IN A 192.0.2.1"}});
//   });
//   ... 127.0.0.1:(*dot)->Port() ...
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "testing/certs/tls_server.h"
#include "testing/fakedns/fakedns.h"

namespace velmar::dotserver {

// One query as received; conn numbers the connections from 0 in the order they began.
struct Query : fakedns::Query {
  int conn = 0;
};

// What the server does with one query.
struct Response {
  std::vector<fakedns::Bytes> messages{};  // each framed with its two-byte length
  fakedns::Bytes raw{};                    // then these bytes as they are
  bool close = false;                      // then the connection ends (with a close_notify)
  bool stall = false;                      // nothing is sent; reads go on until the client goes
};

using Script = std::function<Response(const Query&)>;

// The framed answer to q that spec describes.
inline Response Answer(const Query& q, const fakedns::Spec& spec = {}) {
  return Response{.messages = {fakedns::Reply(q, spec)}};
}

// What one connection showed of the client's handshake.
struct Hello {
  std::string server_name;  // empty: none sent
  std::string alpn;         // the protocol chosen; empty: none offered that the server speaks
};

class Server {
 public:
  // Serves with ctx, on which it sets an ALPN choice of "dot".
  static Result<std::unique_ptr<Server>> Start(SSL_CTX* ctx, Script script);

  std::uint16_t Port() const { return tls_->Port(); }

  // Every query so far, in order of receipt.
  std::vector<Query> Received() const;
  // Each connection's handshake, in the order the connections began.
  std::vector<Hello> Hellos() const;
  // Waits until n queries were received (for a stall: the script has been asked).
  bool WaitReceived(std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until n connections have ended.
  bool WaitEnded(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return tls_->WaitEnded(n, timeout);
  }

 private:
  Server() = default;
  void Serve(SSL* ssl);

  Script script_;
  mutable std::mutex mu_;
  mutable std::condition_variable received_cv_;
  std::vector<Query> received_;  // guarded by mu_
  std::vector<Hello> hellos_;    // guarded by mu_
  std::unique_ptr<testcerts::TLSServer> tls_;
};

}  // namespace velmar::dotserver
