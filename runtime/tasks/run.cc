// The run of an admitted task, its progress frames, and the delivery of every result.

#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "base/fault/fault.h"
#include "runtime/limits/limits.h"
#include "runtime/resultbuf/resultbuf.h"
#include "runtime/tasks/core.h"

namespace velmar::tasks::detail {

namespace {

using std::chrono::nanoseconds;

// The largest sequence number: a result frame that passes the size test with it fits with any
// number the session gives it.
constexpr uint64_t kTestSeq = std::numeric_limits<uint64_t>::max();

// Between a task's progress callback and the gateway: once Run returned, nothing passes.
class EmitGate {
 public:
  explicit EmitGate(std::function<void()> on_late) : on_late_(std::move(on_late)) {}

  template <class F>
  void Send(F&& action) {
    std::shared_lock l(mu_);
    if (done_) {
      std::call_once(late_, on_late_);
      return;
    }
    action();
  }

  // Waits for progress frames being sent; none is sent afterwards.
  void Close() {
    std::unique_lock l(mu_);
    done_ = true;
  }

 private:
  std::shared_mutex mu_;
  bool done_ = false;
  std::once_flag late_;
  std::function<void()> on_late_;
};

// The bytes that a "result" frame adds around its payload at the largest sequence number. The
// frame encoder inserts the payload unchanged, so a frame's length is this plus the payload's.
std::size_t ResultFrameOverhead() {
  static const std::size_t overhead =
      proto::detail::EncodeFrame(proto::kFrameResult, kTestSeq, "0").value().size() - 1;
  return overhead;
}

}  // namespace

double Core::Load1() const {
  const double v = o.load1();
  // A reading that is not finite would make the result impossible to encode.
  return std::isfinite(v) ? v : 0.0;
}

std::pair<std::shared_ptr<Sender>, uint64_t> Core::Connection() {
  std::lock_guard l(mu);
  return {sender, gen};
}

Error Core::Send(const proto::FrameType& type, std::string_view payload) {
  std::shared_ptr<Sender> s = Connection().first;
  if (!s) return ErrNotConnected;
  return s->Send(type, payload);
}

proto::Result Core::Execute(const ctx::Context& c, const proto::Task& task,
                            const proto::NodeConfig& config, const Emit& emit) {
  try {
    return o.runner->Run(c, task, config, emit);
  } catch (...) {
    fault::Fault f = fault::CurrentFault();
    log.Error("executor panic", "task", task.task_id, "panic", f.value, "type", f.type, "stack",
              f.stack);
    return proto::Result{.status = proto::kStatusFailed,
                         .code = proto::kCodeInternal,
                         .message = "panic: " + f.value};
  }
}

void Core::AddTraffic(const proto::Task& task, const proto::Result& result) {
  if (!o.traffic) return;
  int64_t bytes = 0;
  try {
    bytes = o.traffic(task, result);
  } catch (...) {
    fault::Fault f = fault::CurrentFault();
    log.Error("traffic estimate panic", "task", task.task_id, "panic", f.value, "type", f.type,
              "stack", f.stack);
    return;
  }
  o.limits->AddTraffic(bytes);
}

void Core::TaskDone() {
  ctx::CancelFunc raise;
  {
    std::lock_guard l(mu);
    if (--active == 0) raise = raise_idle;
  }
  if (raise) raise();
}

void Core::Run(const proto::Task& task, const ctx::Context& task_ctx,
               const ctx::CancelCauseFunc& cancel, nanoseconds limit,
               const proto::NodeConfig& config) {
  auto [timed, release] = ctx::WithTimeout(task_ctx, limit);
  const CenterTime started = CenterNow();

  auto gate = std::make_shared<EmitGate>([lg = log, id = task.task_id] {
    lg.Warn("runner emitted after Run returned; such progress is dropped", "task", id);
  });
  // The callback may be copied and kept by the runner, so it holds what it uses.
  Emit emit([self = shared_from_this(), gate, task](long step, std::string encoded) {
    gate->Send([&] {
      proto::Progress p{.task_id = task.task_id,
                        .test_id = task.test_id,
                        .kind = task.kind,
                        .ref = task.ref,
                        .step = step,
                        .data = json::Raw{std::move(encoded)}};
      self->SendRecord(proto::kFrameProgress, p);
    });
  });

  proto::Result r = Execute(timed, task, config, emit);
  gate->Close();
  const CenterTime finished = CenterNow();

  r.task_id = task.task_id;
  r.test_id = task.test_id;
  r.kind = task.kind;
  r.ref = task.ref;
  r.started_unix_ms = UnixMillis(started);
  r.finished_unix_ms = UnixMillis(finished);
  r.load1 = Load1();
  r.message.resize(CutUTF8(r.message, kMaxMessageBytes).size());
  if (r.data.bytes == "null") r.data.bytes.clear();

  if (errors::Is(task_ctx.Cause(), ErrCancelledByCenter)) {
    r.status = proto::kStatusCancelled;
    r.code = {};
  } else if (r.status.empty() && errors::Is(timed.Err(), ctx::DeadlineExceeded)) {
    r.status = proto::kStatusTimeout;
    r.code = proto::kCodeTimeout;
    r.reason = {};
  } else if (r.status.empty()) {
    r.status = proto::kStatusFailed;
    r.code = proto::kCodeInternal;
    r.reason = {};
  } else if (r.status == proto::kStatusRejected) {
    log.Error("executor returned rejected for an accepted task (rulings R4)", "task", task.task_id,
              "code", r.code);
  }
  if (r.status != proto::kStatusFailed && r.status != proto::kStatusTimeout) r.reason = {};

  AddTraffic(task, r);

  // The size test. The payload, encoded once, serves both the test and the buffer.
  Delivery d;
  std::string why;
  Error err;
  if (velmar::Result<std::string> payload = json::Encode(r); !payload) {
    why = "result not encodable";
    err = payload.error();
  } else if (payload->size() > proto::MaxFrameBytes - ResultFrameOverhead()) {
    why = "result too large";
    err = proto::ErrFrameTooLarge;
  } else {
    d.payload = std::move(*payload);
  }
  if (!why.empty()) {
    log.Error("result replaced", "task", task.task_id, "reason", why, "err", err);
    r.data = {};
    r.status = proto::kStatusFailed;
    r.code = proto::kCodeInternal;
    r.reason = {};
    r.message = why;
  }
  d.result = std::move(r);

  {
    std::lock_guard l(mu);
    running.erase(task.task_id);
  }
  Deliver(std::move(d), task.deadline_unix_ms);

  release();
  cancel({});
  TaskDone();
}

void Core::Deliver(Delivery d, int64_t deadline_unix_ms) {
  const std::string& id = d.result.task_id;
  if (!d.payload) {
    velmar::Result<std::string> p = json::Encode(d.result);
    if (!p) {
      log.Error("encode result", "task", id, "err", p.error());
      return;
    }
    d.payload = std::move(*p);
  }

  clock::Time expiry;
  {
    std::lock_guard l(mu);
    const clock::Time now = o.clock->Now();
    expiry = resultbuf::Expiry(now, clock::Time::FromWall(CenterAtLocked(now)), deadline_unix_ms);
  }

  // The buffer gets a copy, whose capacity is exactly its length: the encoder's own string may
  // hold up to twice that, which the buffer's byte cap would not see. The original serves the
  // send of a result that the buffer refuses.
  const std::string payload = std::move(*d.payload);
  auto [s, g] = Connection();
  resultbuf::Added added;
  resultbuf::Payload claimed;
  {
    std::lock_guard l(deliver_mu);
    added = o.buffer->Add(id, std::string(payload), expiry);
    if (added.added && s) claimed = o.buffer->Claim(id, g);
  }
  if (added.dropped > 0) {
    log.Warn("result buffer full, dropped the oldest unconfirmed results", "dropped",
             added.dropped);
  }

  if (!added.added) {
    const char* reason = clock::Before(o.clock->Now(), expiry)
                             ? "larger than the result buffer"
                             : "expired (past the task deadline plus 10 minutes)";
    if (!s) {
      log.Warn("result lost while disconnected", "task", id, "reason", reason);
      return;
    }
    if (Error err = s->Send(proto::kFrameResult, payload)) {
      log.Warn("result lost: it could not be buffered and its one send failed", "task", id,
               "reason", reason, "err", err);
    }
    return;
  }
  // A failed send leaves the result buffered for the next connection.
  if (claimed) (void)s->Send(proto::kFrameResult, *claimed);
}

void Core::FlushBuffered() {
  auto [s, g] = Connection();
  if (!s) return;
  for (const std::string& id : o.buffer->Pending(g)) {
    resultbuf::Payload p = o.buffer->Claim(id, g);
    if (!p) continue;
    if (s->Send(proto::kFrameResult, *p)) return;
  }
}

void Core::AckResult(std::string_view task_id) { (void)o.buffer->Ack(task_id); }

}  // namespace velmar::tasks::detail
