/*
 * Serialises frame writes on one connection and runs the heartbeat loop over the same path. Send,
 * SendWith and the heartbeats all meet at mu_, which also guards seq_, so frame numbers follow
 * write order. Close ends ctx_ and drops the connection without taking mu_, which lets it
 * interrupt a write that still holds that lock. Release comes last: it closes, waits for mu_ and
 * then frees the connection. The heartbeat period has its own lock, iv_mu_, and a wake function
 * through which SetInterval cuts a running wait short.
 */
#include "runtime/session/session.h"

#include <fmt/format.h>

#include "runtime/session/internal.h"

namespace velmar::session {

Session::Session(std::unique_ptr<ws::Conn> conn, std::chrono::nanoseconds write_timeout,
                 std::chrono::nanoseconds heartbeat_unit)
    : conn_(std::move(conn)), write_timeout_(write_timeout), unit_(heartbeat_unit) {
  // The session's own context: a session outlives neither its connection nor a Close, but does
  // not end with Run's caller, whose context the writes of other threads must not depend on.
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
}

Session::~Session() { Close(); }

void Session::Close() {
  cancel_();
  std::lock_guard lk(conn_mu_);
  if (conn_) conn_->CloseNow();
}

void Session::Release() {
  Close();
  // Declared outside the locked block, so the connection is destroyed after both mutexes are free
  // again.
  std::unique_ptr<ws::Conn> conn;
  {
    std::lock_guard w(mu_);  // no write is in progress, and none will start: ctx_ has ended
    std::lock_guard lk(conn_mu_);
    conn = std::move(conn_);
  }
}

Error Session::Send(const proto::FrameType& type, std::string_view payload) {
  return SendWith(ctx::Background(), type, payload);
}

Error Session::SendWith(const ctx::Context& c, const proto::FrameType& type,
                        std::string_view payload) {
  std::lock_guard lk(mu_);
  if (ctx_.Done() || !conn_) return tasks::ErrNotConnected;
  // The number is only tried here and is stored after a successful write. With seq_ at 4, a frame
  // that fails to encode leaves 4 in place and the next frame is again number 5.
  velmar::Result<std::string> frame =
      proto::detail::EncodeFrame(type, seq_ + 1, std::string(payload));
  if (!frame) return frame.error();
  // The write's context descends from ctx_, so Close and the timeout both end it. The caller's c
  // is not its parent and is therefore tied to the same cancel by hand.
  auto [wc, cancel] = ctx::WithTimeout(ctx_, write_timeout_);
  ctx::Registration reg;
  if (c.CanEnd()) reg = ctx::AfterFunc(c, cancel);
  Error err = conn_->WriteText(wc, *frame);
  reg.Stop();
  cancel();
  if (err) {
    Close();
    return errors::Wrap(tasks::ErrNotConnected,
                        fmt::format("{}: {}", tasks::ErrNotConnected.Message(), err.Message()));
  }
  ++seq_;
  return {};
}

velmar::Result<proto::Frame> Session::Read(const ctx::Context& c) {
  if (!conn_) return Fail(tasks::ErrNotConnected);
  velmar::Result<std::string> msg = conn_->Read(c);
  if (!msg) return Fail(msg.error());
  return proto::Decode(*msg);
}

void Session::SetInterval(long seconds) {
  ctx::CancelFunc wake;
  {
    std::lock_guard lk(iv_mu_);
    interval_sec_ = heartbeatInterval(seconds).count();
    wake = iv_wake_;
  }
  // The heartbeat thread then measures against the new period at once.
  if (wake) wake();
}

std::chrono::nanoseconds Session::Interval() const {
  std::lock_guard lk(iv_mu_);
  return interval_sec_ * unit_;
}

void Session::Heartbeats(const ctx::Context& loop, const clock::Clock& clk,
                         const std::function<proto::Heartbeat()>& health,
                         const std::function<void(Error)>& report) {
  clock::Time last = clk.Now();
  for (;;) {
    for (;;) {
      ctx::Context wait;
      std::chrono::nanoseconds left;
      {
        std::lock_guard lk(iv_mu_);
        iv_wake_ = nullptr;  // the last wait is over
        if (loop.Done()) return;
        // The remainder is recomputed after each wake-up. At a 25 s period with 10 s gone it is 15
        // s; if the period then drops to 5 s, it is -5 s and the heartbeat goes out at once.
        left = interval_sec_ * unit_ - clock::Sub(clk.Now(), last);
        if (left <= std::chrono::nanoseconds::zero()) break;
        // A period changed from here on ends this wait through iv_wake_.
        auto [w, wake] = ctx::WithCancel(loop);
        wait = std::move(w);
        iv_wake_ = std::move(wake);
      }
      clk.Wait(wait, left);
    }
    const proto::Heartbeat hb = health ? health() : proto::Heartbeat{};
    Error err;
    if (velmar::Result<std::string> d = json::Encode(hb)) {
      err = Send(proto::kFrameHeartbeat, *d);
    } else {
      err = d.error();
    }
    if (err) {
      if (!loop.Done()) {
        report(err);
        Close();
      }
      return;
    }
    last = clk.Now();
    std::chrono::seconds period;
    {
      std::lock_guard lk(iv_mu_);
      period = std::chrono::seconds(interval_sec_);
    }
    err = conn_->Ping(loop, pingTimeout(period).count() * unit_);
    // A ping that fails because loop has ended is not reported; the next pass sees loop.Done() and
    // returns.
    if (err && !loop.Done()) {
      report(errors::Errorf("session: ping: {}", err));
      Close();
      return;
    }
  }
}

}  // namespace velmar::session
