// A scripted gateway for tests: a WebSocket server over TLS on a loopback address. Each
// connection runs the test's handler on a thread of its own, which reads the upgrade request,
// accepts or refuses it and then exchanges text messages and closes as the test scripts it.
//
//   auto gw = fakegateway::FakeGateway::Start(sctx->get(), [](fakegateway::Peer& p) {
//     if (p.Path() != "/v1/rtt-probe") return p.Refuse(404);
//     p.Accept();
//     std::optional<std::string> hello = p.ReadText();
//     p.Close(1000, "ok");
//   });
//   ... dial (*gw)->URL("/v1/rtt-probe") ...
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "testing/certs/tls_server.h"

namespace velmar::fakegateway {

// The server's side of one connection. Calls block; each gives false (or nothing) once the
// connection failed or the client went away.
class Peer {
 public:
  explicit Peer(SSL* ssl) : ssl_(ssl) {}

  // The request target ("/v1/rtt-probe") of the upgrade request.
  const std::string& Path() const { return path_; }
  // A request header by name (any letter case); empty when absent.
  std::string Header(std::string_view name) const;

  // Answers 101 and switches to WebSocket.
  bool Accept();
  // Answers with status and an empty body instead of the upgrade.
  void Refuse(int status);

  // The next text or binary message; pings are skipped. Nothing on a close frame or failure.
  std::optional<std::string> ReadText();
  bool WriteText(std::string_view msg);
  // Sends a close frame with code and reason (the server does not wait for the answer).
  bool Close(std::uint16_t code, std::string_view reason);

  // Reads the request head; false when it did not arrive whole. Called before the handler.
  bool ReadRequest();

 private:
  bool WriteFrame(std::uint8_t opcode, std::string_view payload);
  bool ReadExact(void* buf, std::size_t n);

  SSL* ssl_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

using Handler = std::function<void(Peer& peer)>;

class FakeGateway {
 public:
  // Listens on address ("127.0.0.1" or "::1") and a free port with ctx's certificate.
  static Result<std::unique_ptr<FakeGateway>> Start(SSL_CTX* ctx, Handler handler,
                                                    std::string_view address = "127.0.0.1");

  std::uint16_t Port() const { return server_->Port(); }
  // "wss://<address>:<port><path>".
  std::string URL(std::string_view path) const;
  // "<address>:<port>", as a gateway list's addrs name it.
  std::string Addr() const;
  // Connections whose handler has returned (or whose handshake failed), waited for up to 10 s.
  bool WaitEnded(int n) const { return server_->WaitEnded(n); }

 private:
  std::string address_;
  std::unique_ptr<testcerts::TlsServer> server_;
};

}  // namespace velmar::fakegateway
