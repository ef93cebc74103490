// Admission: which tasks the node takes, refusals, cancellation, pausing and draining.

#include <limits>
#include <vector>

#include "base/fault/fault.h"
#include "base/text/cut.h"
#include "runtime/limits/limits.h"
#include "runtime/tasks/core.h"

namespace velmar::tasks {

namespace {

using std::chrono::nanoseconds;

}  // namespace

std::string_view CutUTF8(std::string_view text, std::size_t n) { return text::CutUTF8(text, n); }

Verdict Unsupported::Check(const proto::Task&, const proto::NodeConfig&) {
  return {proto::kCodeUnsupported, "measurements are not built into this agent"};
}

proto::Result Unsupported::Run(const ctx::Context&, const proto::Task& task,
                               const proto::NodeConfig&, const Emit&) {
  return proto::Result{.task_id = task.task_id,
                       .test_id = task.test_id,
                       .kind = task.kind,
                       .ref = task.ref,
                       .status = proto::kStatusFailed,
                       .code = proto::kCodeInternal,
                       .message = "not checked"};
}

namespace detail {

int64_t UnixMillis(CenterTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

nanoseconds UntilDeadline(int64_t deadline_unix_ms, CenterTime now) {
  // A deadline of 0 (none) or before 1970 lies in the past of any plausible clock.
  if (deadline_unix_ms <= 0) return nanoseconds(-1);
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000 - 1;
  if (deadline_unix_ms > kMaxMs) return nanoseconds::max();
  const int64_t deadline_ns = deadline_unix_ms * 1'000'000;
  const int64_t now_ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  int64_t left = 0;
  if (__builtin_sub_overflow(deadline_ns, now_ns, &left)) {
    return now_ns < 0 ? nanoseconds::max() : nanoseconds::min();
  }
  return nanoseconds(left);
}

Core::Core(Options opts) : o(std::move(opts)), log(o.log ? *o.log : log::Default()) {
  if (!o.runner) o.runner = std::make_shared<Unsupported>();
  if (!o.load1) o.load1 = [] { return 0.0; };
  o.clock = clock::OrSystem(std::move(o.clock));
  if (o.stop_grace < nanoseconds::zero()) o.stop_grace = nanoseconds::zero();
}

CenterTime Core::CenterAtLocked(const clock::Time& t) const {
  if (!has_srv) return t.wall;
  return CenterTime(std::chrono::milliseconds(srv_ms)) + clock::Sub(t, srv_at);
}

CenterTime Core::CenterNow() {
  std::lock_guard l(mu);
  return CenterAtLocked(o.clock->Now());
}

std::optional<std::string> Core::RefusalLocked() const {
  if (closed) return "agent is restarting";
  if (paused) return "agent is switching gateways";
  return std::nullopt;
}

Verdict Core::CheckTask(const proto::Task& task, const proto::NodeConfig& c) {
  try {
    return o.runner->Check(task, c);
  } catch (...) {
    fault::Fault f = fault::CurrentFault();
    log.Error("runner check panic", "task", task.task_id, "panic", f.value, "type", f.type, "stack",
              f.stack);
    return {proto::kCodeInternal, "panic: " + f.value};
  }
}

Core::Admission Core::AdmitLocked(const proto::Task& task) {
  if (std::optional<std::string> busy = RefusalLocked()) {
    return {{proto::kCodeNodeBusy, std::move(*busy)}, {}};
  }
  const nanoseconds left = UntilDeadline(task.deadline_unix_ms, CenterAtLocked(o.clock->Now()));
  if (left <= nanoseconds::zero()) {
    return {{proto::kCodeTimeout, "deadline already passed"}, {}};
  }
  if (limits::Verdict v = o.limits->Check(task.kind); !v.ok()) {
    return {{std::move(v.code), std::move(v.message)}, {}};
  }
  if (static_cast<int64_t>(running.size()) >= o.limits->MaxConcurrency()) {
    return {{proto::kCodeNodeBusy, "concurrency limit reached"}, {}};
  }
  return {{}, std::min<nanoseconds>(left, kMaxRunTime)};
}

void Core::Handle(const proto::Task& task) {
  if (task.task_id.empty()) {
    log.Warn("task without task_id ignored");
    return;
  }
  std::optional<std::string> busy;
  proto::NodeConfig c;
  {
    std::lock_guard l(mu);
    if (running.contains(task.task_id) || recent.contains(task.task_id)) return;
    // Remembered whatever becomes of the task, so that no id is answered twice.
    recent.insert(task.task_id);
    recent_q.push_back(task.task_id);
    if (recent_q.size() > kRecentIDs) {
      recent.erase(recent_q.front());
      recent_q.pop_front();
    }
    busy = RefusalLocked();
    c = cfg;
  }
  if (busy) return Reject(task, proto::kCodeNodeBusy, *busy);

  if (Verdict v = CheckTask(task, c); !v.code.empty()) return Reject(task, v.code, v.message);

  auto [task_ctx, cancel] = ctx::WithCancelCause(ctx::Background());
  nanoseconds limit{0};
  {
    std::unique_lock l(mu);
    Admission a = AdmitLocked(task);
    if (!a.refusal.code.empty()) {
      l.unlock();
      return Reject(task, a.refusal.code, a.refusal.message);
    }
    limit = a.limit;
    running.emplace(task.task_id, cancel);
    if (active == 0) std::tie(idle, raise_idle) = ctx::WithCancel(ctx::Background());
    ++active;
    c = cfg;
  }

  proto::Ack ack{.task_id = task.task_id,
                 .test_id = task.test_id,
                 .kind = task.kind,
                 .ref = task.ref,
                 .accepted = true};
  SendRecord(proto::kFrameAck, ack);
  Start(task, std::move(task_ctx), std::move(cancel), limit, std::move(c));
}

void Core::Start(const proto::Task& task, ctx::Context task_ctx, ctx::CancelCauseFunc cancel,
                 nanoseconds limit, proto::NodeConfig c) {
  Error err = workers.Go([self = shared_from_this(), task, task_ctx, cancel, limit,
                          c = std::move(c)] { self->Run(task, task_ctx, cancel, limit, c); });
  if (!err) return;
  // No thread to run on: the task was admitted, so it still gets its one result.
  log.Error("cannot start the task's thread", "task", task.task_id, "err", err);
  proto::Result r{.task_id = task.task_id,
                  .test_id = task.test_id,
                  .kind = task.kind,
                  .ref = task.ref,
                  .status = proto::kStatusFailed,
                  .code = proto::kCodeInternal,
                  .message = "tasks: cannot start the task's thread"};
  const int64_t now = UnixMillis(CenterNow());
  r.started_unix_ms = now;
  r.finished_unix_ms = now;
  r.load1 = Load1();
  {
    std::lock_guard l(mu);
    running.erase(task.task_id);
  }
  Deliver({std::move(r), std::nullopt}, task.deadline_unix_ms);
  cancel({});
  TaskDone();
}

void Core::Reject(const proto::Task& task, const proto::ErrorCode& code, std::string_view message) {
  proto::Ack ack{.task_id = task.task_id,
                 .test_id = task.test_id,
                 .kind = task.kind,
                 .ref = task.ref,
                 .accepted = false,
                 .code = code};
  SendRecord(proto::kFrameAck, ack);
  const int64_t now = UnixMillis(CenterNow());
  proto::Result r{.task_id = task.task_id,
                  .test_id = task.test_id,
                  .kind = task.kind,
                  .ref = task.ref,
                  .status = proto::kStatusRejected,
                  .code = code,
                  .message = std::string(CutUTF8(message, kMaxMessageBytes)),
                  .started_unix_ms = now,
                  .finished_unix_ms = now,
                  .load1 = Load1()};
  Deliver({std::move(r), std::nullopt}, task.deadline_unix_ms);
}

bool Core::WaitIdle(const ctx::Context& c) {
  while (true) {
    ctx::Context signal;
    {
      std::lock_guard l(mu);
      if (active == 0) return true;
      signal = idle;
    }
    // Wakes when either the caller's context ends or the idle signal is raised.
    auto [either, wake] = ctx::WithCancel(c);
    ctx::Registration reg = ctx::AfterFunc(signal, wake);
    either.WaitDone();
    // A raised signal means another look: a task admitted meanwhile keeps the manager busy.
    if (!signal.Done()) break;
  }
  std::lock_guard l(mu);
  return active == 0;
}

void Core::Drain(const ctx::Context& c) {
  {
    std::lock_guard l(mu);
    closed = true;
  }
  if (WaitIdle(c)) return;
  std::vector<ctx::CancelCauseFunc> cancels;
  {
    std::lock_guard l(mu);
    for (const auto& [id, cancel] : running) cancels.push_back(cancel);
  }
  // Called outside the lock: a cancellation runs the context's callbacks on this thread.
  for (const ctx::CancelCauseFunc& cancel : cancels) cancel(ErrCancelledByCenter);
  auto [grace, release] = ctx::WithTimeout(ctx::Background(), o.stop_grace);
  if (!WaitIdle(grace)) log.Warn("tasks did not stop after cancel");
  release();
}

}  // namespace detail

Manager::Manager(Options o) : core_(std::make_shared<detail::Core>(std::move(o))) {}

Manager::~Manager() {
  auto [ended, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  core_->Drain(ended);
}

void Manager::SetSender(std::shared_ptr<Sender> sender) {
  std::lock_guard l(core_->mu);
  if (sender) ++core_->gen;
  core_->sender = std::move(sender);
}

void Manager::SetConfig(const proto::NodeConfig& cfg) {
  std::lock_guard l(core_->mu);
  core_->cfg = cfg;
}

void Manager::SetClock(int64_t server_time_ms, const clock::Time& at) {
  std::lock_guard l(core_->mu);
  core_->has_srv = true;
  core_->srv_ms = server_time_ms;
  core_->srv_at = at;
}

int Manager::Running() const {
  std::lock_guard l(core_->mu);
  return static_cast<int>(core_->running.size());
}

void Manager::Pause() {
  std::lock_guard l(core_->mu);
  core_->paused = true;
}

void Manager::Resume() {
  std::lock_guard l(core_->mu);
  core_->paused = false;
}

bool Manager::WaitIdle(const ctx::Context& c) { return core_->WaitIdle(c); }

void Manager::Handle(const proto::Task& task) { core_->Handle(task); }

void Manager::Cancel(std::string_view task_id) {
  ctx::CancelCauseFunc cancel;
  {
    std::lock_guard l(core_->mu);
    auto it = core_->running.find(std::string(task_id));
    if (it == core_->running.end()) return;
    cancel = it->second;
  }
  cancel(ErrCancelledByCenter);
}

void Manager::Drain(const ctx::Context& c) { core_->Drain(c); }

void Manager::Ack(std::string_view task_id) { core_->AckResult(task_id); }

void Manager::FlushBuffered() { core_->FlushBuffered(); }

}  // namespace velmar::tasks
