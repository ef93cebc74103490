/*
 * Carries one gateway session from dial to end and reports how far it got. Run completes the
 * configuration, dials and sends the hello; RunHandshake then feeds arriving frames to the
 * Handshake state until the welcome, and Dispatch passes later frames to the handler. Frames are
 * read on the calling thread, while a second thread sends heartbeats and reports a failure through
 * an ErrorSlot. Handshake times are counted on cfg.clock and turned into steady-clock deadlines
 * for the real waits.
 */
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/crypto/ed25519.h"
#include "runtime/session/internal.h"

namespace velmar::session {
namespace {

// Takes the place of a null cfg.handler, so that Run and Dispatch can call the handler without a
// null test.
class NopHandler final : public Handler {
 public:
  void Cancel(const proto::TaskRef&) override {}
  void Config(const proto::NodeConfig&) override {}
  void ResultAck(const proto::TaskRef&) override {}
  void Task(const proto::Task&) override {}
  void Upgrade(const proto::Upgrade&) override {}
  void Welcome(std::shared_ptr<Session>, const proto::Welcome&, const session::Clock&) override {}
};

// The heartbeat thread's one report to the frame loop.
class ErrorSlot {
 public:
  // The first error stays until it is taken; a later one, perhaps just a consequence of the first,
  // is dropped.
  void Put(Error err) {
    std::lock_guard lk(mu_);
    if (!err_) err_ = std::move(err);
  }
  Error Take() {
    std::lock_guard lk(mu_);
    return std::exchange(err_, Error());
  }

 private:
  std::mutex mu_;
  Error err_;
};

// Fills in what the caller left unset; a duration that is zero or negative counts as unset.
void Prepare(Config& cfg) {
  if (cfg.handshake_timeout <= std::chrono::nanoseconds::zero()) {
    cfg.handshake_timeout = kDefaultHandshakeTimeout;
  }
  if (cfg.write_timeout <= std::chrono::nanoseconds::zero()) {
    cfg.write_timeout = kDefaultWriteTimeout;
  }
  if (!cfg.log) cfg.log = log::Default();
  if (cfg.heartbeat_unit <= std::chrono::nanoseconds::zero()) {
    cfg.heartbeat_unit = std::chrono::seconds(1);
  }
  cfg.clock = clock::OrSystem(std::move(cfg.clock));

  proto::Hello& h = cfg.hello;
  h.protocol_version = proto::kProtocolVersion;
  if (h.channel.empty()) h.channel = "stable";
  // Keeps the front of the list: of 300 ids the first 256 stay. fitHello may drop more.
  if (h.buffered_tasks.size() > kMaxBufferedIDs) h.buffered_tasks.resize(kMaxBufferedIDs);
  // A positive park budget is what makes the node announce parking; the search keeps a feature the
  // caller already listed from appearing twice.
  if (cfg.park_budget > std::chrono::nanoseconds::zero() &&
      std::find(h.features.begin(), h.features.end(), proto::kFeatureHandshakePark) ==
          h.features.end()) {
    h.features.emplace_back(proto::kFeatureHandshakePark);
  }
}

// The handshake runs on cfg.clock, so that tests can time its parks. A reading of that clock and
// of the steady clock taken together turn its deadlines into real ones for the waits.
struct Reading {
  clock::Time at;          // the clock's reading
  Steady::time_point now;  // the handshake's time: the clock's monotonic part
  Steady::time_point real;

  // The clock is read first, so that a real wait ends no earlier on the clock than it should.
  static Reading Take(const clock::Clock& clk) {
    const clock::Time at = clk.Now();
    const Steady::time_point real = Steady::now();
    // Only a clock without a monotonic part gives its wall time here.
    const Steady::time_point now =
        at.mono ? *at.mono
                : Steady::time_point(
                      std::chrono::duration_cast<Steady::duration>(at.wall.time_since_epoch()));
    return Reading{.at = at, .now = now, .real = real};
  }
  // A handshake deadline as a steady one.
  Steady::time_point Real(Steady::time_point deadline) const { return real + (deadline - now); }
};

template <class T>
Error SendRecord(Session& s, const ctx::Context& c, const proto::FrameType& t, const T& rec) {
  // A record that does not encode is reported before the session is asked to send anything.
  velmar::Result<std::string> d = json::Encode(rec);
  if (!d) return errors::Errorf("proto: encode {} payload: {}", t, d.error());
  return s.SendWith(c, t, *d);
}

// Reads frames and answers challenges until the welcome.
velmar::Result<Handshake::Step> RunHandshake(const ctx::Context& c, const Config& cfg, Session& s,
                                             Handshake& hs, Reading last) {
  for (;;) {
    velmar::Result<proto::Frame> f;
    {
      // Works from the latest pair of readings: a deadline 15 s after last.now becomes one 15 s
      // after last.real.
      auto [rc, cancel] = ctx::WithDeadline(c, last.Real(hs.Deadline()));
      f = s.Read(rc);
      cancel();
    }
    if (!f) {
      return Fail(errors::Errorf("session: waiting for {}: {}", hs.Awaited(), f.error()));
    }
    // Taken right after the read, because parks and the next deadline are counted from the frame's
    // arrival.
    last = Reading::Take(*cfg.clock);
    velmar::Result<Handshake::Step> step = hs.OnFrame(*f, last.now, last.at);
    if (!step) return step;
    if (step->kind == Handshake::Step::kWelcomed) return step;
    if (step->kind == Handshake::Step::kAnswer) {
      // The deadline is asked for again because the challenge may have moved it; after a park it
      // covers both this write and the next frame.
      auto [wc, cancel] = ctx::WithDeadline(c, last.Real(hs.Deadline()));
      Error err = SendRecord(s, wc, proto::kFrameAuth, step->auth);
      cancel();
      if (err) return Fail(err);
      hs.AuthSent();
    }
  }
}

// The frame loop after the welcome.
Error Dispatch(const ctx::Context& loop, const ctx::Context& caller, const Config& cfg, Session& s,
               ErrorSlot& hb_err) {
  Handler& h = *cfg.handler;
  const log::Logger& log = *cfg.log;
  for (;;) {
    velmar::Result<proto::Frame> f = s.Read(loop);
    if (!f) {
      Error err = f.error();
      // When a heartbeat or ping has failed, the failed read is only its consequence, so the
      // reported error takes its place.
      if (Error hb = hb_err.Take()) err = hb;
      // Cancellation by the caller outranks both errors and is returned unwrapped, so the caller
      // can compare it directly.
      if (caller.Done()) return caller.Err();
      return errors::Errorf("session: read: {}", err);
    }
    const proto::FrameType& t = f->t;
    if (t == proto::kFrameTask) {
      if (std::optional<proto::Task> task = decodeTask(*f, log)) h.Task(*task);
    } else if (t == proto::kFrameError) {
      return remoteError(*f);
    } else if (t == proto::kFrameCancel) {
      proto::TaskRef ref;
      // Payload returns an error, so the negation means it decoded. A bad payload drops the frame
      // and the session goes on. An empty task_id is passed on here, unlike in a result ack.
      if (!proto::Payload(t, f->d, ref)) h.Cancel(ref);
    } else if (t == proto::kFrameConfig) {
      proto::NodeConfig nc;
      if (!proto::Payload(t, f->d, nc)) {
        // Set before the handler runs, so a handler that asks the session for its interval sees
        // the new one.
        s.SetInterval(nc.heartbeat_sec);
        h.Config(nc);
      }
    } else if (t == proto::kFrameUpgrade) {
      proto::Upgrade up;
      if (!proto::Payload(t, f->d, up)) h.Upgrade(up);
    } else if (t == proto::kFrameResultAck) {
      proto::TaskRef ref;
      if (!proto::Payload(t, f->d, ref) && !ref.task_id.empty()) h.ResultAck(ref);
    } else {
      // A challenge or welcome that comes after the handshake ends up here too and changes
      // nothing.
      log.Debug("ignoring unknown frame type", "type", t.value);
    }
  }
}

}  // namespace

// Makes a single attempt and blocks until it is over. cfg is a copy, so the changes made here
// never reach the caller.
std::pair<Outcome, Error> Run(const ctx::Context& c, Config cfg) {
  Prepare(cfg);
  NopHandler nop;
  if (!cfg.handler) cfg.handler = &nop;
  if (!crypto::PrivateKeyFromBytes(cfg.identity.key.bytes)) {
    return {Outcome{}, errors::New("session: identity has no valid private key")};
  }
  // Empties cfg.hello; from here on the local hello is the one to send.
  auto [hello, fit_err] = fitHello(std::move(cfg.hello), *cfg.log);
  if (fit_err) return {Outcome{}, fit_err};

  // The handshake's time starts before the dial, so dialling, the hello and the wait for the first
  // challenge share one deadline.
  const Reading start = Reading::Take(*cfg.clock);
  Handshake hs(cfg, start.now);
  // Failures from here on still report the time spent parked, including a park that is running.
  auto fail = [&](Error err) {
    return std::pair{Outcome{.parked = hs.ParkedAt(Reading::Take(*cfg.clock).now)}, std::move(err)};
  };

  auto [dc, dial_cancel] = ctx::WithDeadline(c, start.Real(hs.Deadline()));
  struct CancelAtEnd {
    ctx::CancelFunc f;
    ~CancelAtEnd() { f(); }
  } dial_done{dial_cancel};

  ws::Options opt;
  if (!cfg.user_agent.empty()) opt.headers.emplace_back("User-Agent", cfg.user_agent);
  if (cfg.tls) opt.tls = *cfg.tls;
  opt.dial = cfg.dial;
  opt.handshake_timeout = std::chrono::nanoseconds::zero();  // dc carries the deadline
  opt.read_limit = kReadLimit;
  velmar::Result<std::unique_ptr<ws::Conn>> conn = ws::Dial(dc, cfg.url, opt);
  if (!conn) return fail(errors::Errorf("session: dial {}: {}", cfg.url, conn.error()));
  (*conn)->SetReadLimit(kReadLimit);

  auto s = std::make_shared<Session>(std::move(*conn), cfg.write_timeout, cfg.heartbeat_unit);
  // The handler may keep the session beyond Run, so each way out must release it; sends after that
  // are refused.
  struct ReleaseAtEnd {
    Session& s;
    ~ReleaseAtEnd() { s.Release(); }
  } release{*s};

  if (Error err = SendRecord(*s, dc, proto::kFrameHello, hello)) return fail(err);
  dial_cancel();

  velmar::Result<Handshake::Step> done = RunHandshake(c, cfg, *s, hs, start);
  if (!done) return fail(done.error());
  const proto::Welcome& welcome = done->welcome;
  if (welcome.session_id.size() > kMaxWelcomeID || welcome.gateway_id.size() > kMaxWelcomeID) {
    return fail(errors::New("session: invalid welcome: session_id or gateway_id too long"));
  }

  const Steady::time_point welcomed_at = Steady::now();
  Outcome out{.welcomed = true, .parked = hs.ParkedAt(Reading::Take(*cfg.clock).now)};
  // Comes before the handler and the heartbeat thread, so the first period is already the
  // gateway's.
  s->SetInterval(welcome.config.heartbeat_sec);
  cfg.handler->Welcome(s, welcome, hs.LastClock());

  auto [loop, loop_cancel] = ctx::WithCancel(c);
  ErrorSlot hb_err;
  // The thread refers to Run's locals and must be joined before they go.
  std::thread hb([&, loop = loop] {
    s->Heartbeats(loop, *cfg.clock, cfg.health, [&](Error err) { hb_err.Put(std::move(err)); });
  });
  Error err = Dispatch(loop, c, cfg, *s, hb_err);
  out.connected = Steady::now() - welcomed_at;
  // The thread may be waiting on the clock or the connection, so the cancel and the close come
  // before the join, which could otherwise block.
  loop_cancel();
  s->Close();
  hb.join();
  return {out, err};
}

}  // namespace velmar::session
