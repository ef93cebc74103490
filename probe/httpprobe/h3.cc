/*
 * Sends one request over HTTP/3 on a UDP socket opened for the hop's checked destination alone.
 * The transport dials through that socket, so the socket has to outlive it on every path. On
 * success both move into the response's body, and closing or destroying the body tears them down;
 * on failure they are torn down at once and the error is chosen from what the socket saw.
 */
#include "probe/httpprobe/h3.h"

#include <memory>
#include <utility>

#include "base/http3/http3.h"
#include "probe/core/failure.h"
#include "probe/quicx/pinned.h"

namespace velmar::httpprobe {
namespace {

constexpr std::size_t kMaxHeaderBytes = 65536;

// The body, then the transport, then the socket, each closed once.
class OwningBody final : public http::BodyReader {
 public:
  OwningBody(http::Body body, std::unique_ptr<http3::Transport> t,
             std::unique_ptr<quicx::PinnedConn> sock)
      : body_(std::move(body)), t_(std::move(t)), sock_(std::move(sock)) {}
  ~OwningBody() override { Close(); }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return body_.Read(buf); }

  void Close() override {
    // t_ doubles as the open flag: a second Close, or the destructor after a Close, returns here.
    if (!t_) return;
    body_.Close();
    t_.reset();
    errors::Ignore(sock_->Close());
    sock_.reset();
  }

 private:
  http::Body body_;
  std::unique_ptr<http3::Transport> t_;
  std::unique_ptr<quicx::PinnedConn> sock_;
};

Result<http::Response> Exchange(const ctx::Context& c, const H3Exchange& x,
                                const quic::Config& qc) {
  Result<std::unique_ptr<quicx::PinnedConn>> sock = quicx::Listen(*x.env.guard, x.destination);
  if (!sock) return Fail(sock.error());
  x.marks.Enter(core::kPhaseConnect);
  // The pointer stays good when the unique_ptr later moves into OwningBody, as the socket object
  // itself does not move.
  quicx::PinnedConn* pinned = sock->get();
  http3::Options o;
  o.max_header_bytes = kMaxHeaderBytes;
  o.quic = qc;
  // The request's trace marks the handshake's start and end around this dial.
  o.dial = [pinned, &x](const ctx::Context& dc, const quic::Config& qc) {
    return pinned->Dial(dc, x.tls, qc);
  };
  auto t = std::make_unique<http3::Transport>(std::move(o));
  Result<http::Response> resp = t->RoundTrip(c, x.request);
  if (!resp) {
    t.reset();
    errors::Ignore(pinned->Close());
    // Asked first, because a refused send reaches the transport only as some failure of its own.
    if (Error refused = pinned->Refusal()) return Fail(refused);
    // Advance acts only while the phase is still connect, so a failure after the handshake keeps
    // the HTTP phase.
    if (pinned->Answered()) x.marks.Advance(core::kPhaseConnect, core::kPhaseTLS);
    return Fail(resp.error());
  }
  x.marks.Set(Point::kFirstByte);
  if (resp->tls_state) x.set_tls(*resp->tls_state);
  resp->body = http::Body(
      std::make_unique<OwningBody>(std::move(resp->body), std::move(t), *std::move(sock)));
  return resp;
}

}  // namespace

H3Func HTTP3Exchange(quic::Config qc) {
  return [qc = std::move(qc)](const ctx::Context& c, const H3Exchange& x) {
    return Exchange(c, x, qc);
  };
}

void RegisterHTTP3() { SetHTTP3(HTTP3Exchange()); }

}  // namespace velmar::httpprobe
