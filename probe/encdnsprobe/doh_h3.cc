/*
 * Sends one task's requests through an http3::Transport that calls back into Dial whenever it
 * needs a connection. Dial opens a pinned socket, stores it, runs the handshake on it and reports
 * phase and connect times to the session. After a failure RoundTrip goes through the stored
 * sockets to find a refused send before it settles for the transport's own error. Close ends the
 * transport first and then the sockets its connections ran on.
 */
#include "probe/encdnsprobe/doh_h3.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/http3/http3.h"
#include "probe/core/failure.h"

namespace velmar::encdnsprobe {
namespace {

constexpr std::uint64_t kStreamWindow = 131072;
constexpr std::uint64_t kConnectionWindow = 262144;
constexpr std::size_t kMaxHeaderBytes = 65536;

class H3RoundTripper final : public RoundTripper {
 public:
  H3RoundTripper(const H3Dial& d, const H3Options& o)
      : s_(d.session), guard_(d.env.guard), at_(d.at), tls_(d.tls), handshake_(o.handshake) {
    if (!handshake_) {
      handshake_ = [](const ctx::Context& c, quicx::PinnedConn& sock, const tls::Config& tls,
                      const quic::Config& qc) { return sock.Dial(c, tls, qc); };
    }
    http3::Options ho;
    ho.quic = o.quic;
    // The windows are set after the copy of o.quic and so replace the caller's; its other
    // settings, such as a shorter handshake timeout, pass through.
    ho.quic.stream_window = kStreamWindow;
    ho.quic.connection_window = kConnectionWindow;
    ho.max_header_bytes = kMaxHeaderBytes;
    ho.dial = [this](const ctx::Context& c, const quic::Config& qc) { return Dial(c, qc); };
    tr_ = std::make_unique<http3::Transport>(std::move(ho));
  }

  Result<http::Response> RoundTrip(const ctx::Context& c, http::Request req) const override {
    // The transport's handshake events would mark a TLS time inside the connect time.
    if (req.trace) {
      auto t = std::make_shared<http::Trace>(*req.trace);
      t->tls_start = nullptr;
      t->tls_done = nullptr;
      req.trace = std::move(t);
    }
    Result<http::Response> resp = tr_->RoundTrip(c, req);
    if (resp) return resp;
    // Locked only once the transport has returned, because Dial takes mu_ while a request is
    // running.
    std::lock_guard lock(mu_);
    for (const auto& sock : conns_) {
      if (Error refused = sock->Refusal()) return Fail(refused);
    }
    if (!conns_.empty() && conns_.back()->Answered()) {
      s_.Advance(core::kPhaseConnect, core::kPhaseTLS);
    }
    return resp;
  }

  void Close() override {
    tr_->Close();
    std::lock_guard lock(mu_);
    for (const auto& sock : conns_) errors::Ignore(sock->Close());
  }

 private:
  Result<std::shared_ptr<quic::Conn>> Dial(const ctx::Context& c, const quic::Config& qc) {
    s_.Enter(core::kPhaseConnect);
    s_.MarkNow(Session::Mark::kConnStart);
    Result<std::unique_ptr<quicx::PinnedConn>> sock = quicx::Listen(*guard_, at_);
    if (!sock) return Fail(sock.error());
    quicx::PinnedConn* pinned = sock->get();
    {
      std::lock_guard lock(mu_);
      // Stored before the handshake, so RoundTrip can still question the socket after a failed
      // one. pinned stays valid when the vector grows, as only the owning pointers move.
      conns_.push_back(*std::move(sock));
    }
    Result<std::shared_ptr<quic::Conn>> conn = handshake_(c, *pinned, tls_, qc);
    s_.MarkNow(Session::Mark::kConnDone);
    if (conn) s_.Enter(core::kPhaseHTTP);
    return conn;
  }

  Session& s_;
  const std::shared_ptr<const netguard::Checker> guard_;
  const netip::AddrPort at_;
  const tls::Config tls_;
  H3Handshake handshake_;
  mutable std::mutex mu_;
  // Every socket a dial opened, in order; they outlive the transport's connections.
  std::vector<std::unique_ptr<quicx::PinnedConn>> conns_;  // guarded by mu_
  // Declared last and so destroyed first, while the sockets and the mutex still exist.
  std::unique_ptr<http3::Transport> tr_;
};

}  // namespace

H3Func DoHOverHTTP3(H3Options o) {
  return [o = std::move(o)](const H3Dial& d) -> std::unique_ptr<RoundTripper> {
    return std::make_unique<H3RoundTripper>(d, o);
  };
}

void RegisterHTTP3() { SetHTTP3(DoHOverHTTP3()); }

}  // namespace velmar::encdnsprobe
