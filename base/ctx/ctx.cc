#include "base/ctx/ctx.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmar::ctx {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using TimePoint = steady_clock::time_point;

namespace {

// now + d without overflow: a huge d means "no limit".
TimePoint SaturatingAdd(TimePoint t, nanoseconds d) {
  if (d > nanoseconds::zero() && t > TimePoint::max() - d) return TimePoint::max();
  if (d < nanoseconds::zero() && t < TimePoint::min() - d) return TimePoint::min();
  return t + d;
}

}  // namespace

namespace detail {

// One AfterFunc callback; shared between the context (which runs it) and its Registration
// (which may stop it or wait for it).
struct AfterEntry {
  enum class Phase { kPending, kRunning, kDone, kStopped };

  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::kPending;
  std::thread::id runner;
  std::function<void()> fn;

  void Run() {
    std::function<void()> f;
    {
      std::lock_guard l(mu);
      if (phase != Phase::kPending) return;
      phase = Phase::kRunning;
      runner = std::this_thread::get_id();
      f = std::move(fn);
    }
    f();
    f = nullptr;  // captured resources go before anyone waiting in Stop() is released
    std::lock_guard l(mu);
    phase = Phase::kDone;
    cv.notify_all();
  }
};

// The process-wide deadline queue. Entries hold weak references, so a context that is dropped
// without being cancelled does not linger; cancelled and destroyed contexts remove themselves.
class Timers {
 public:
  using Key = std::pair<TimePoint, uint64_t>;

  static Timers& Get() {
    // Never destroyed: contexts may end or be dropped while statics are torn down at exit.
    static Timers* timers = new Timers;
    return *timers;
  }

  Key Add(TimePoint at, std::weak_ptr<State> s) {
    std::lock_guard l(mu_);
    if (!started_) {
      started_ = true;
      std::thread(&Timers::Loop, this).detach();
    }
    Key k{at, next_++};
    queue_.emplace(k, std::move(s));
    // The loop wakes by itself at wake_ and then sees the new entry; waking it only for an
    // earlier deadline spares a thread switch per short-lived context (most end cancelled).
    if (at < wake_) {
      wake_ = at;
      cv_.notify_one();
    }
    return k;
  }

  void Remove(const Key& k) {
    std::lock_guard l(mu_);
    queue_.erase(k);
  }

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<State>> queue_;
  uint64_t next_ = 0;
  bool started_ = false;
  // When the loop will look at the queue again without being notified (max while it waits for
  // an entry); it never sleeps past the first entry's deadline.
  TimePoint wake_ = TimePoint::max();
};

// A thread waiting in Poll on a context, with the eventfd that thread waits on. Lives on the
// waiting thread's stack, linked into the context while it waits.
struct Waiter {
  int fd = -1;
  Waiter* next = nullptr;
};

class State : public std::enable_shared_from_this<State> {
 public:
  State(std::shared_ptr<State> parent, std::optional<TimePoint> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  ~State() {
    if (timer_) Timers::Get().Remove(*timer_);
    if (parent_) parent_->RemoveChild(this);
    if (fd_ >= 0) ::close(fd_);
  }

  bool Done() const { return done_.load(std::memory_order_acquire); }
  // err_ and cause_ are written once, before done_ is set, and never again.
  Error Err() const { return Done() ? err_ : Error(); }
  Error Cause() const { return Done() ? cause_ : Error(); }
  std::optional<TimePoint> Deadline() const { return deadline_; }

  static Context Handle(std::shared_ptr<State> s) { return Context(std::move(s)); }
  static const std::shared_ptr<State>& Of(const Context& c) { return c.state_; }

  // Links a new child to this context, or ends it at once when this one has already ended.
  void AddChild(const std::shared_ptr<State>& child) {
    {
      std::lock_guard l(mu_);
      if (!Done()) {
        children_.emplace(child.get(), child);
        return;
      }
    }
    child->End(err_, cause_);
  }

  void StartTimer() {
    Timers::Key k = Timers::Get().Add(*deadline_, weak_from_this());
    {
      std::lock_guard l(mu_);
      if (!Done()) {
        timer_ = k;
        return;
      }
    }
    Timers::Get().Remove(k);
  }

  void End(const Error& err, const Error& cause) {
    std::unordered_map<State*, std::weak_ptr<State>> children;
    std::map<uint64_t, std::shared_ptr<AfterEntry>> callbacks;
    std::optional<Timers::Key> timer;
    int fd;
    {
      std::lock_guard l(mu_);
      if (Done()) return;
      err_ = err;
      cause_ = cause ? cause : err;
      done_.store(true, std::memory_order_release);
      children.swap(children_);
      callbacks.swap(callbacks_);
      timer.swap(timer_);
      fd = fd_;
      // Under the lock, so a waiter that has unlinked itself gets no write afterwards.
      for (Waiter* w = waiters_; w != nullptr; w = w->next) Signal(w->fd);
      waiters_ = nullptr;
    }
    // No lock is held from here on, so callbacks and children may end other contexts freely.
    cv_.notify_all();
    if (fd >= 0) Signal(fd);
    if (timer) Timers::Get().Remove(*timer);
    if (parent_) parent_->RemoveChild(this);
    for (auto& [raw, weak] : children) {
      if (std::shared_ptr<State> c = weak.lock()) c->End(err_, cause_);
    }
    for (auto& [id, entry] : callbacks) entry->Run();
  }

  bool WaitUntil(TimePoint t) {
    std::unique_lock l(mu_);
    return cv_.wait_until(l, t, [this] { return Done(); });
  }

  void WaitDone() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return Done(); });
  }

  int FD() {
    std::lock_guard l(mu_);
    if (fd_ < 0) {
      fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd_ >= 0 && Done()) Signal(fd_);
    }
    return fd_;
  }

  // Links w until RemoveWaiter, so that ending the context signals w->fd; false when it has
  // already ended.
  bool AddWaiter(Waiter* w) {
    std::lock_guard l(mu_);
    if (Done()) return false;
    w->next = waiters_;
    waiters_ = w;
    return true;
  }

  // Unlinks w (ending the context unlinks every waiter itself); no write to w->fd follows.
  void RemoveWaiter(Waiter* w) {
    std::lock_guard l(mu_);
    for (Waiter** p = &waiters_; *p != nullptr; p = &(*p)->next) {
      if (*p == w) {
        *p = w->next;
        return;
      }
    }
  }

  // Registers entry under a new id, or gives 0 when the context has already ended.
  uint64_t AddCallback(std::shared_ptr<AfterEntry> entry) {
    std::lock_guard l(mu_);
    if (Done()) return 0;
    uint64_t id = ++next_callback_;
    callbacks_.emplace(id, std::move(entry));
    return id;
  }

  void RemoveCallback(uint64_t id) {
    std::lock_guard l(mu_);
    callbacks_.erase(id);
  }

 private:
  static void Signal(int fd) {
    uint64_t one = 1;
    // Only the first write matters and nobody reads, so a full counter cannot happen.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }

  void RemoveChild(State* child) {
    std::lock_guard l(mu_);
    children_.erase(child);
  }

  const std::shared_ptr<State> parent_;
  const std::optional<TimePoint> deadline_;

  std::atomic<bool> done_{false};
  Error err_;
  Error cause_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<State*, std::weak_ptr<State>> children_;
  std::map<uint64_t, std::shared_ptr<AfterEntry>> callbacks_;
  uint64_t next_callback_ = 0;
  std::optional<Timers::Key> timer_;
  int fd_ = -1;
  Waiter* waiters_ = nullptr;
};

void Timers::Loop() {
  std::unique_lock l(mu_);
  for (;;) {
    if (queue_.empty()) {
      wake_ = TimePoint::max();
      cv_.wait(l);
      continue;
    }
    auto it = queue_.begin();
    // A copy: the entry may be removed while this waits.
    const TimePoint next = it->first.first;
    if (steady_clock::now() < next) {
      wake_ = next;
      cv_.wait_until(l, next);
      continue;
    }
    std::weak_ptr<State> weak = std::move(it->second);
    queue_.erase(it);
    l.unlock();
    // The context may be dropped right here, its destructor taking mu_: nothing is held.
    if (std::shared_ptr<State> s = weak.lock()) s->End(DeadlineExceeded, DeadlineExceeded);
    l.lock();
  }
}

}  // namespace detail

using detail::State;

bool Context::Done() const { return state_ && state_->Done(); }
Error Context::Err() const { return state_ ? state_->Err() : Error(); }
Error Context::Cause() const { return state_ ? state_->Cause() : Error(); }

std::optional<TimePoint> Context::Deadline() const {
  return state_ ? state_->Deadline() : std::nullopt;
}

bool Context::Wait(nanoseconds d) const { return WaitUntil(SaturatingAdd(steady_clock::now(), d)); }

bool Context::WaitUntil(TimePoint t) const {
  if (state_) return state_->WaitUntil(t);
  std::this_thread::sleep_until(t);
  return false;
}

void Context::WaitDone() const {
  if (state_) {
    state_->WaitDone();
    return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

int Context::FD() const { return state_ ? state_->FD() : -1; }

Context Background() { return Context(); }

namespace {

std::shared_ptr<State> NewChild(const Context& parent, std::optional<TimePoint> deadline) {
  const std::shared_ptr<State>& p = State::Of(parent);
  std::optional<TimePoint> inherited = p ? p->Deadline() : std::nullopt;
  bool own_timer = deadline && (!inherited || *deadline < *inherited);
  auto s = std::make_shared<State>(p, own_timer ? deadline : inherited);
  if (p) p->AddChild(s);
  if (own_timer) {
    if (steady_clock::now() >= *deadline) {
      s->End(DeadlineExceeded, DeadlineExceeded);
    } else {
      s->StartTimer();
    }
  }
  return s;
}

CancelFunc CancelOf(const std::shared_ptr<State>& s) {
  return [s] { s->End(Canceled, Canceled); };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent, std::nullopt);
  return {State::Handle(s), CancelOf(s)};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = NewChild(parent, std::nullopt);
  return {State::Handle(s), [s](Error cause) { s->End(Canceled, cause); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto s = NewChild(parent, deadline);
  return {State::Handle(s), CancelOf(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, nanoseconds timeout) {
  return WithDeadline(parent, SaturatingAdd(steady_clock::now(), timeout));
}

Registration AfterFunc(const Context& c, std::function<void()> fn) {
  Registration r;
  const std::shared_ptr<State>& s = State::Of(c);
  if (!s) {
    r.inert_ = true;
    return r;
  }
  auto entry = std::make_shared<detail::AfterEntry>();
  entry->fn = std::move(fn);
  r.state_ = s;
  r.entry_ = entry;
  r.id_ = s->AddCallback(entry);
  if (r.id_ == 0) entry->Run();
  return r;
}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
    id_ = std::exchange(other.id_, 0);
    inert_ = std::exchange(other.inert_, false);
  }
  return *this;
}

bool Registration::Stop() {
  if (inert_) return true;
  if (!entry_) return false;
  std::shared_ptr<detail::AfterEntry> e = std::move(entry_);
  using Phase = detail::AfterEntry::Phase;
  std::function<void()> dropped;
  bool stopped = false;
  {
    std::unique_lock l(e->mu);
    switch (e->phase) {
      case Phase::kPending:
        e->phase = Phase::kStopped;
        dropped = std::move(e->fn);
        stopped = true;
        break;
      case Phase::kRunning:
        if (e->runner != std::this_thread::get_id()) {
          e->cv.wait(l, [&] { return e->phase == Phase::kDone; });
        }
        break;
      case Phase::kDone:
      case Phase::kStopped:
        break;
    }
  }
  if (stopped) {
    if (std::shared_ptr<State> s = state_.lock()) s->RemoveCallback(id_);
  }
  state_.reset();
  return stopped;
}

void Registration::Release() {
  inert_ = false;
  entry_.reset();
  state_.reset();
}

namespace {

constexpr auto kFallbackSlice = std::chrono::milliseconds(50);

// The poll timeout in milliseconds: until the deadline (rounded up) as a second guard beside the
// timer thread, and in short slices when the context could give no descriptor.
int PollTimeout(const Context& c, bool have_fd) {
  std::optional<TimePoint> until = c.Deadline();
  if (!have_fd && c.CanEnd()) {
    TimePoint slice = steady_clock::now() + kFallbackSlice;
    if (!until || slice < *until) until = slice;
  }
  if (!until) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - steady_clock::now());
  // Past the deadline the timer thread is about to end the context; ending it here instead
  // would run its callbacks on this thread, which may hold locks they need.
  if (left.count() <= 0) return 1;
  if (left.count() > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(left.count());
}

// The eventfd this thread waits on in Poll, made on its first wait and kept for the thread's
// life: a descriptor made, signalled and closed for every wait would cost three system calls.
// -1 when none could be made.
int ThreadWaitFD() {
  struct Owned {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Owned() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local Owned owned;
  return owned.fd;
}

// Links this thread's wait descriptor into a context for one Poll; on leaving, unlinks it and
// clears a signal the context's end left on it, so the next wait starts quiet.
class WaitLink {
 public:
  explicit WaitLink(const std::shared_ptr<State>& s) : s_(s.get()) {
    if (s_ == nullptr) return;
    w_.fd = ThreadWaitFD();
    linked_ = w_.fd >= 0 && s_->AddWaiter(&w_);
  }
  ~WaitLink() {
    if (!linked_) return;
    s_->RemoveWaiter(&w_);
    if (s_->Done()) {
      uint64_t v = 0;
      [[maybe_unused]] ssize_t n = ::read(w_.fd, &v, sizeof v);
    }
  }
  WaitLink(const WaitLink&) = delete;
  WaitLink& operator=(const WaitLink&) = delete;

  // The descriptor to poll beside the caller's; -1 when none (the context cannot end, or has
  // ended, or no descriptor could be made).
  int FD() const { return linked_ ? w_.fd : -1; }

 private:
  State* s_;
  detail::Waiter w_;
  bool linked_ = false;
};

}  // namespace

Error Poll(const Context& c, std::span<pollfd> fds) {
  for (const pollfd& p : fds) {
    if (p.fd < 0) return errors::Errorf("ctx: poll: invalid descriptor {}", p.fd);
  }
  if (c.Done()) return c.Err();
  WaitLink link(State::Of(c));
  if (c.Done()) return c.Err();
  const int cfd = link.FD();
  pollfd small[8];
  std::vector<pollfd> large;
  pollfd* all = small;
  if (fds.size() + 1 > std::size(small)) {
    large.resize(fds.size() + 1);
    all = large.data();
  }
  for (;;) {
    std::copy(fds.begin(), fds.end(), all);
    all[fds.size()] = pollfd{cfd, POLLIN, 0};
    int n = ::poll(all, fds.size() + 1, PollTimeout(c, cfd >= 0));
    if (n < 0 && errno != EINTR) return errors::Errorf("ctx: poll: {}", std::strerror(errno));
    if (c.Done()) return c.Err();
    if (n <= 0) continue;
    bool ready = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      if (all[i].revents & POLLNVAL) {
        return errors::Errorf("ctx: poll: descriptor {} is not open", all[i].fd);
      }
      ready = ready || all[i].revents != 0;
    }
    if (ready) return {};
  }
}

Error PollOne(const Context& c, int fd, short events) {
  pollfd p{fd, events, 0};
  return Poll(c, std::span<pollfd>(&p, 1));
}

}  // namespace velmar::ctx
