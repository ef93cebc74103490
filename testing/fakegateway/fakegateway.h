// A scripted gateway for tests: a WebSocket server over TLS on a loopback address. Each
// connection runs the test's handler on a thread of its own, which reads the upgrade request,
// accepts or refuses it and then exchanges text messages and frames, misbehaves and closes as the
// test scripts it.
//
//   auto gw = fakegateway::FakeGateway::Start(sctx->get(), [](fakegateway::Peer& p) {
//     if (p.Path() != "/v1/rtt-probe") return p.Refuse(404);
//     p.Accept();
//     std::optional<std::string> hello = p.ReadText();
//     p.Close(1000, "ok");
//   });
//   ... dial (*gw)->URL("/v1/rtt-probe") ...
//
// A gateway session script, frame by frame:
//
//   p.Accept();
//   std::optional<fakegateway::Frame> hello = p.ReadFrame();
//   p.SendChallenge("1.gw1.abc", fakegateway::kServerTimeMs);
//   std::optional<fakegateway::Frame> auth = p.ReadFrame();
//   p.SendWelcome("s1", "gw1", /*heartbeat_sec=*/25);
//   p.SendTask(R"({"task_id":"t1","kind":"ping"})");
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

// A plausible center time for challenges: 2026-12-02 00:00 UTC.
inline constexpr int64_t kServerTimeMs = 1796169600000;

// One frame the client sent, decoded from its envelope.
struct Frame {
  std::string t;
  uint64_t seq = 0;
  std::string d;    // the raw payload; empty when there was none
  std::string raw;  // the whole message
};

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
  // Answers with status, the extra headers (a redirect's Location) and an empty body instead of
  // the upgrade.
  void Refuse(int status, const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Answers the upgrade request as a server that speaks only HTTP/2: its connection preface (an
  // empty SETTINGS frame) and a GOAWAY instead of an HTTP/1.1 status line.
  void AnswerHTTP2();

  // The next text or binary message; pings are answered (unless switched off) and skipped.
  // Nothing on a close frame or failure.
  std::optional<std::string> ReadText();
  // The next message decoded as a frame; nothing when it is not one.
  std::optional<Frame> ReadFrame();
  // Whether ReadText answers pings; off, the client's pings go unanswered.
  void AnswerPings(bool on) { answer_pings_ = on; }
  // The number of pings received so far.
  int Pings() const { return pings_; }

  bool WriteText(std::string_view msg);
  // Sends a close frame with code and reason (the server does not wait for the answer).
  bool Close(std::uint16_t code, std::string_view reason);
  // Sends the header of a text frame for msg and only its first n payload bytes.
  bool WritePartial(std::string_view msg, std::size_t n);
  // Drops the TCP connection at once: no close frame, no TLS close_notify.
  void Vanish();

  // {"t":type,"seq":seq,"d":payload}; seq 0 and an empty payload are left out.
  bool Send(std::string_view type, std::string_view payload = {}, uint64_t seq = 0);
  bool SendChallenge(std::string_view nonce, int64_t server_time_ms = kServerTimeMs);
  bool SendPark(int64_t max_ms);
  bool SendWelcome(std::string_view session_id, std::string_view gateway_id,
                   long heartbeat_sec = 0);
  bool SendError(std::string_view code, std::string_view message);
  bool SendTask(std::string_view task_json) { return Send("task", task_json); }
  bool SendCancel(std::string_view task_id);
  bool SendConfig(std::string_view node_config_json) { return Send("config", node_config_json); }
  bool SendResultAck(std::string_view task_id);
  bool SendUpgrade(std::string_view upgrade_json) { return Send("upgrade", upgrade_json); }

  // Reads until the client goes away; the frames read are dropped.
  void WaitGone();

  // Reads the request head; false when it did not arrive whole. Called before the handler.
  bool ReadRequest();

 private:
  bool WriteFrame(std::uint8_t opcode, std::string_view payload);
  bool ReadExact(void* buf, std::size_t n);

  SSL* ssl_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool answer_pings_ = true;
  int pings_ = 0;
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
  std::unique_ptr<testcerts::TLSServer> server_;
};

}  // namespace velmar::fakegateway
