// The task manager: takes each task the gateway sends, decides whether the node takes it, runs
// the admitted ones on threads of their own through a Runner, and delivers one result per task
// (refusals included) into the result buffer and to the gateway.
//
// The manager lives for the whole run of the agent. Sessions come and go (SetSender); a running
// task does not belong to a session and keeps running when its session ends, its result waiting
// in the result buffer for the next one. Each admitted task has a thread to itself for its whole
// run; a thread whose task ended waits up to 30 s for the next task before it exits.
//
// Lock order: the manager's lock comes before the limits' lock; it is never held while calling
// the runner, the traffic estimate, the result buffer or the Sender.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "proto/vocab.h"

namespace velmar::limits {
class Limits;
}
namespace velmar::resultbuf {
class Buffer;
}

namespace velmar::tasks {

// No session is set, or the session could not write the frame. The gateway session's Send gives
// this same value, alone or wrapped.
inline const Error& ErrNotConnected = errors::Sentinel("tasks: not connected");

// The cause of a task's cancellation by a "cancel" frame or by Drain; such a task ends
// "cancelled".
inline const Error& ErrCancelledByCenter = errors::Sentinel("tasks: cancelled by the center");

// The longest a task may run, whatever its deadline.
inline constexpr std::chrono::hours kMaxRunTime{1};
// The most task ids remembered to ignore repeated "task" frames.
inline constexpr std::size_t kRecentIDs = 4096;
// The longest message of a result the manager sends, in bytes.
inline constexpr std::size_t kMaxMessageBytes = 512;

// The longest prefix of text of at most n bytes that splits no UTF-8 character (text::CutUTF8).
std::string_view CutUTF8(std::string_view text, std::size_t n);

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
}  // namespace detail

// The progress callback of a running task: a step number and one value that becomes the data of
// a "progress" frame. A call without a value, with an absent optional or an empty json::Raw,
// or with a value that does not encode as JSON, does nothing. Copies may be kept and called
// from any thread; calls made after Run returned are dropped.
class Emit {
 public:
  // Receives the step and the value's JSON encoding.
  using Sink = std::function<void(long step, std::string encoded)>;

  Emit() = default;
  explicit Emit(Sink sink) : sink_(std::move(sink)) {}

  void operator()(long /*step*/) const {}
  void operator()(long /*step*/, std::nullopt_t) const {}

  template <class T>
  void operator()(long step, const T& value) const {
    if (!sink_) return;
    if constexpr (detail::kIsOptional<T>) {
      if (value) (*this)(step, *value);
    } else {
      if constexpr (std::is_same_v<T, json::Raw>) {
        if (value.empty()) return;
      }
      velmar::Result<std::string> encoded = json::Encode(value);
      if (encoded) sink_(step, std::move(*encoded));
    }
  }

 private:
  Sink sink_;
};

// A runner's answer to Check: an empty code lets the task run; any other refuses it with that
// code and message.
struct Verdict {
  proto::ErrorCode code{};
  std::string message{};
};

// The measurement code as the manager sees it. Both operations are called from many threads
// at once. An exception escaping either is caught by the manager and becomes the code
// "internal".
class Runner {
 public:
  virtual ~Runner() = default;

  // Called once per task before admission, on the thread that handed the task in (frames wait
  // while it runs), without the manager's lock.
  virtual Verdict Check(const proto::Task& task, const proto::NodeConfig& cfg) = 0;

  // Runs an admitted task on its own thread; returns soon after c ends (it carries the task's
  // time limit and its cancellation). The manager stamps identifiers, times and load itself.
  virtual proto::Result Run(const ctx::Context& c, const proto::Task& task,
                            const proto::NodeConfig& cfg, const Emit& emit) = 0;
};

// The runner of an agent without measurements: refuses every task.
class Unsupported : public Runner {
 public:
  // "unsupported", "measurements are not built into this agent".
  Verdict Check(const proto::Task& task, const proto::NodeConfig& cfg) override;
  // Reached only by a caller that ignores Check: "failed", "internal", "not checked".
  proto::Result Run(const ctx::Context& c, const proto::Task& task, const proto::NodeConfig& cfg,
                    const Emit& emit) override;
};

// Writes frames to the gateway; the gateway session implements it. Any thread may call Send at
// any time, also after the session ended.
class Sender {
 public:
  virtual ~Sender() = default;
  // Writes one frame of this type whose "d" is payload: JSON that our encoder wrote, to be
  // written unchanged. An error (ErrNotConnected, alone or wrapped, or the frame's encoding
  // error) means that the frame was not sent.
  virtual Error Send(const proto::FrameType& type, std::string_view payload) = 0;
};

// The estimated network bytes that a finished task cost.
using TrafficFunc = std::function<int64_t(const proto::Task& task, const proto::Result& result)>;

struct Options {
  // The measurement code; absent means Unsupported.
  std::shared_ptr<Runner> runner{};
  // May be absent: nothing is counted.
  TrafficFunc traffic{};
  // Required.
  std::shared_ptr<limits::Limits> limits{};
  // Required.
  std::shared_ptr<resultbuf::Buffer> buffer{};
  // The 1-minute load average stamped on results; absent gives 0.
  std::function<double()> load1{};
  // Wall clock with a monotonic reading; absent means the system clock.
  std::shared_ptr<const clock::Clock> clock{};
  // Absent means the process's default logger.
  std::optional<log::Logger> log{};
  // How long Drain waits for tasks it cancelled before it gives up on them.
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(10);
};

namespace detail {
struct Core;
}

class Manager {
 public:
  explicit Manager(Options o);
  // Closes admission and cancels what still runs, waiting at most stop_grace for it (as Drain
  // with an ended context). Task threads that outlast it keep what they use alive.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The session that frames go to, or nullptr while none is welcomed. Each present sender
  // starts a new connection generation, in which every buffered result may be sent once.
  void SetSender(std::shared_ptr<Sender> sender);

  // The center's settings; tasks already admitted keep the ones they were admitted with.
  void SetConfig(const proto::NodeConfig& cfg);

  // The center's time (Unix milliseconds) carried by the last challenge, and the local time at
  // which it was read. From then on deadlines and result times are on the center's clock; before
  // the first call they are on the local clock.
  void SetClock(int64_t server_time_ms, const clock::Time& at);

  // The number of tasks admitted whose result has not yet been delivered.
  int Running() const;

  // While paused, new tasks are refused with "node_busy" ("agent is switching gateways").
  void Pause();
  void Resume();

  // Waits until no admitted task is active or c ends; whether none is active.
  bool WaitIdle(const ctx::Context& c);

  // Admits or refuses one task; returns once it is answered (refused and its result delivered,
  // or acknowledged and its thread started). A task without task_id, or whose id is running or
  // among the last 4096 seen, gets no answer at all.
  void Handle(const proto::Task& task);

  // Cancels a running task, which then ends "cancelled"; an id that does not run is ignored.
  void Cancel(std::string_view task_id);

  // Refuses every later task ("node_busy", "agent is restarting") for good, waits until the
  // running tasks finished or c ends, then cancels the rest and waits for them at most
  // stop_grace.
  void Drain(const ctx::Context& c);

  // The gateway acknowledged a result: it leaves the result buffer.
  void Ack(std::string_view task_id);

  // Sends every buffered result not yet sent in the current connection, oldest first, and stops
  // at the first failed send. The agent runs it on a thread of its own after each welcome.
  void FlushBuffered();

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace velmar::tasks
