// A small TLS server over OpenSSL for tests, on a loopback address and a free port.
//
//   Result<testcerts::SSLCtxPtr> sctx = testcerts::ServerContext(*leaf);
//   auto server = testcerts::TLSServer::Start(sctx->get(), [](SSL* ssl) { SSL_write(...); });
//   ... dial 127.0.0.1:(*server)->Port() ...
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors/errors.h"
#include "testing/certs/certs.h"

namespace velmar::testcerts {

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;

// A server SSL_CTX that presents issued's certificate and chain, TLS 1.2 and 1.3 enabled. Tests
// change versions, ciphers and callbacks on it before starting a server.
Result<SSLCtxPtr> ServerContext(const Issued& issued);

// A signed_certificate_timestamp extension body: each entry with its two-byte length, the whole
// list with its own.
std::vector<std::uint8_t> SCTList(const std::vector<std::vector<std::uint8_t>>& entries);

// Makes servers on ctx send list as their signed_certificate_timestamp extension, in the TLS 1.3
// Certificate entry and the TLS 1.2 ServerHello alike.
Error ServeSCTs(SSL_CTX* ctx, const std::vector<std::uint8_t>& list);

// Accepts on its own thread; every connection runs on a thread of its own: the handshake, the
// handler (only after a successful handshake), then a close_notify. Sockets are blocking.
class TLSServer {
 public:
  using Handler = std::function<void(SSL* ssl)>;
  // Speaks on the plain connection before the TLS handshake (a STARTTLS dialogue); false ends
  // the connection without TLS.
  using Prelude = std::function<bool(int fd)>;

  // address is "127.0.0.1" or "::1"; the server takes its own reference to ctx. handler may be
  // empty: the connection is closed right after the handshake.
  static Result<std::unique_ptr<TLSServer>> Start(SSL_CTX* ctx, Handler handler = {},
                                                  std::string_view address = "127.0.0.1",
                                                  Prelude prelude = {});

  // Stops accepting, shuts the open connections down and waits for every thread.
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  std::uint16_t Port() const { return port_; }

  // The OpenSSL reasons of the handshakes that failed on the server's side, in order.
  std::vector<std::string> Failures() const;

  // Waits until n connections have ended (handler returned or handshake failed); false when
  // that did not happen within timeout.
  bool WaitEnded(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TLSServer() = default;
  void AcceptLoop();
  void Serve(int fd);

  SSLCtxPtr ctx_;
  Handler handler_;
  Prelude prelude_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable ended_cv_;
  std::vector<int> open_fds_;
  std::vector<std::string> failures_;
  std::vector<std::thread> threads_;
  int ended_ = 0;
  std::thread acceptor_;
};

}  // namespace velmar::testcerts
