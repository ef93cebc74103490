// The gateway session: one WebSocket connection to one gateway, from the dial through the
// challenge, auth, park and welcome handshake to the frame loop and the heartbeats.
//
//   auto [outcome, err] = session::Run(c, cfg);   // blocks until the session ends
//
// Run calls the Handler on its own thread, one frame at a time; the Session handed to
// Handler::Welcome is the task manager's Sender and may be used from any thread, also after Run
// has returned (every Send then fails with tasks::ErrNotConnected).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "base/tls/tls.h"
#include "base/ws/ws.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "runtime/identity/identity.h"
#include "runtime/tasks/tasks.h"

namespace velmar::session {

// The center's time as the last accepted challenge gave it.
struct Clock {
  int64_t server_time_ms = 0;  // the challenge's server_time_ms (Unix milliseconds)
  clock::Time at;              // the local time at which that challenge was read
};

// A gateway's "error" frame. Text "gateway error <code>: <message>" (no component prefix);
// reach it with errors::As<RemoteError>. The code is at most 64 bytes, the message 512.
struct RemoteError {
  std::string code;
  std::string message;
};

class Session;

// How the session delivers what the gateway sends. Every call comes on Run's thread.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Cancel(const proto::TaskRef& c) = 0;
  virtual void Config(const proto::NodeConfig& cfg) = 0;
  // Only with a non-empty task_id.
  virtual void ResultAck(const proto::TaskRef& ack) = 0;
  // Only with a task_id that passes proto::ValidID.
  virtual void Task(const proto::Task& task) = 0;
  virtual void Upgrade(const proto::Upgrade& up) = 0;
  // Once per session, after the heartbeat period was taken from the welcome and before the
  // frame loop starts.
  virtual void Welcome(std::shared_ptr<Session> s, const proto::Welcome& w, const Clock& clk) = 0;
};

struct Config {
  std::string url;                 // the gateway's wss URL, dialled unchanged
  std::optional<tls::Config> tls;  // absent: default TLS client settings
  identity::Identity identity;     // signs the challenge
  proto::Hello hello;  // copied and prepared by Run; the caller's lists stay as they are
  Handler* handler = nullptr;
  std::function<proto::Heartbeat()> health;       // the content of each "hb"; absent: an empty one
  std::string user_agent;                         // empty: no User-Agent header
  std::chrono::nanoseconds handshake_timeout{0};  // dial to welcome; not positive: 15 s
  std::chrono::nanoseconds write_timeout{0};      // every frame write; not positive: 10 s
  std::optional<log::Logger> log;                 // absent: log::Default()
  std::string gateway_id;                         // the challenge must name it (not on fallback)
  bool fallback = false;                          // the URL is the fallback endpoint
  std::vector<std::string> known_gateways;        // ids of the list; consulted on fallback only
  std::chrono::nanoseconds park_budget{0};        // positive: "handshake_park" is declared

  // Injection points for tests.
  ws::DialFunc dial;                           // the TCP dial; empty: the default dialer
  // Times the handshake and the heartbeats, reads Clock::at; null: clock::SystemClock().
  std::shared_ptr<const clock::Clock> clock;
  std::chrono::nanoseconds heartbeat_unit{0};  // the length of a heartbeat "second"; 0: 1 s
};

// What one attempt reports.
struct Outcome {
  bool welcomed = false;                  // a valid welcome was accepted
  std::chrono::nanoseconds connected{0};  // from the welcome to the end of the frame loop
  std::chrono::nanoseconds parked{0};     // total time parked during the handshake
};

// Opens one session and serves it until it ends. The error is never empty: after a welcome it
// is the caller's context's own error when that ended, the RemoteError of an "error" frame, or
// "session: read: ..."; before, the handshake's failure.
std::pair<Outcome, Error> Run(const ctx::Context& c, Config cfg);

// One connection's frame writer and reader. Writes carry gapless sequence numbers 1, 2, 3, ...
// in the order in which they took the write lock.
class Session : public tasks::Sender {
 public:
  Session(std::unique_ptr<ws::Conn> conn, std::chrono::nanoseconds write_timeout,
          std::chrono::nanoseconds heartbeat_unit);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Writes one frame whose "d" is payload (empty: none). tasks::ErrNotConnected once the
  // session is closed; the frame's encoding error (proto::ErrFrameTooLarge) leaves it open; a
  // failed write closes it and gives ErrNotConnected wrapped with the cause's text.
  Error Send(const proto::FrameType& type, std::string_view payload) override;

  // The same, the write also ended by c.
  Error SendWith(const ctx::Context& c, const proto::FrameType& type, std::string_view payload);

  // Ends the session: drops the connection without a closing handshake. Any thread, any number
  // of times.
  void Close();

  // The heartbeat period from a heartbeat_sec value (25 s when not positive, at most 300 s).
  void SetInterval(long seconds);
  std::chrono::nanoseconds Interval() const;

  // One frame read and decoded; only one thread reads.
  velmar::Result<proto::Frame> Read(const ctx::Context& c);

  // The heartbeat thread's body: an "hb" and a ping every period (on clk) until loop ends; its
  // first failure goes to report (called at most once) before the session is closed.
  void Heartbeats(const ctx::Context& loop, const clock::Clock& clk,
                  const std::function<proto::Heartbeat()>& health,
                  const std::function<void(Error)>& report);

  // Frees the connection once nothing can use it any more (the session is closed and the
  // heartbeat thread has ended).
  void Release();

 private:
  std::unique_ptr<ws::Conn> conn_;
  const std::chrono::nanoseconds write_timeout_;
  const std::chrono::nanoseconds unit_;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;

  std::mutex mu_;  // held for each whole frame write
  uint64_t seq_ = 0;
  std::mutex conn_mu_;  // lets Close race with Release; taken after mu_

  mutable std::mutex iv_mu_;
  long interval_sec_ = 25;
  ctx::CancelFunc iv_wake_;  // ends the heartbeat thread's current wait
};

}  // namespace velmar::session
