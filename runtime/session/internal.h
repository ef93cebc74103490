// The session's building blocks, exposed for its tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log/log.h"
#include "runtime/session/session.h"

namespace velmar::session {

using Steady = std::chrono::steady_clock;

// The hello frame must be shorter than this.
inline constexpr std::size_t kHelloLimit = 16384;
// The most buffered task ids a hello carries.
inline constexpr std::size_t kMaxBufferedIDs = 256;
// The connection's read limit: one byte more than a frame may have, so that an oversized frame
// is still read and refused by the frame decoder.
inline constexpr std::size_t kReadLimit = proto::MaxFrameBytes + 1;
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{15};
inline constexpr std::chrono::seconds kDefaultWriteTimeout{10};
inline constexpr int64_t kMinParkMs = 1000;
inline constexpr std::chrono::seconds kParkSlack{3};
inline constexpr std::chrono::seconds kMaxParkBudget{28};
// From a challenge's arrival, after a park: the auth write and the next frame.
inline constexpr std::chrono::seconds kAfterParkChallenge{15};
inline constexpr std::size_t kMaxWelcomeID = 64;
inline constexpr std::size_t kMaxRemoteCode = 64;
inline constexpr std::size_t kMaxRemoteMessage = 512;

// text cut to at most n bytes without splitting a UTF-8 character.
std::string_view cut(std::string_view text, std::size_t n);

// The hello shortened until its frame fits under kHelloLimit: first fewer buffered ids, then
// without last_upgrade. The hello as it stands is returned with any error.
std::pair<proto::Hello, Error> fitHello(proto::Hello hello, const log::Logger& log);

// Whether the challenge's nonce names the gateway this attempt may sign for.
Error checkIssuer(const Config& cfg, std::string_view nonce);

// Not before the clock floor and not more than 100 calendar years after it.
bool plausibleServerTime(int64_t unix_ms);

// A heartbeat_sec value as a period: 25 s when not positive, at most 300 s.
std::chrono::seconds heartbeatInterval(long seconds);

// The ping limit of a period: the period clamped to 5..10 s.
std::chrono::seconds pingTimeout(std::chrono::seconds period);

// The task of a "task" frame, or nothing when it has no usable task_id.
std::optional<proto::Task> decodeTask(const proto::Frame& frame, const log::Logger& log);

// The RemoteError of an "error" frame.
Error remoteError(const proto::Frame& frame);

// The state of one handshake, fed one frame at a time. Pure: the caller reads and writes.
class Handshake {
 public:
  Handshake(const Config& cfg, Steady::time_point start);

  // What to do after a frame.
  struct Step {
    enum Kind { kNext, kAnswer, kWelcomed } kind = kNext;
    proto::Auth auth{};        // kAnswer: to be sent, then AuthSent()
    proto::Welcome welcome{};  // kWelcomed
  };

  // now is the steady reading taken right after the frame was read, at its wall reading.
  velmar::Result<Step> OnFrame(const proto::Frame& f, Steady::time_point now, clock::Time at);
  void AuthSent();

  // "challenge" or "welcome".
  std::string_view Awaited() const;
  // The instant by which the next frame must have arrived.
  Steady::time_point Deadline() const { return deadline_; }
  // Finished parks plus a running one up to now.
  std::chrono::nanoseconds ParkedAt(Steady::time_point now) const;
  const Clock& LastClock() const { return clock_; }

  // Starts or extends a park asked for at now.
  Error Park(Steady::time_point now, int64_t max_ms);

 private:
  void Unpark(Steady::time_point now);
  velmar::Result<Step> OnChallenge(const proto::Frame& f, Steady::time_point now, clock::Time at);

  const Config& cfg_;
  Steady::time_point deadline_;
  bool parking_ = false;
  Steady::time_point park_start_{};
  std::chrono::nanoseconds parked_{0};
  int64_t last_max_ms_ = 0;
  bool any_park_ = false;
  int auths_ = 0;
  bool park_since_auth_ = false;
  Clock clock_;
};

}  // namespace velmar::session
