// Cancellation contexts: every blocking call takes a `const Context&` and returns when it ends.
//
// A Context is a cheap handle to shared state. It ends once: when its own cancel function runs,
// when its deadline passes, or when its parent ends (then with the parent's error and cause).
// Ending is final, safe from any thread and idempotent.
//
//   auto [c, cancel] = ctx::WithTimeout(parent, std::chrono::seconds(10));
//   if (Error err = ctx::PollOne(c, sock, POLLIN)) return err;   // ctx::DeadlineExceeded, ...
//
// Deadlines are served by one process-wide timer thread, started with the first deadline.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/errors/errors.h"

namespace velmar::ctx {

// Err() of a context that was cancelled (by its own cancel function or an ancestor's).
inline const Error& Canceled = errors::Sentinel("context canceled");
// Err() of a context whose deadline (or an ancestor's) passed.
inline const Error& DeadlineExceeded = errors::Sentinel("context deadline exceeded");

namespace detail {
class State;
struct AfterEntry;
}  // namespace detail

class Context {
 public:
  // A context that never ends, the same as Background().
  Context() = default;

  // True once the context has ended.
  bool Done() const;

  // Canceled or DeadlineExceeded once ended; empty before.
  Error Err() const;

  // The cause given when it was cancelled (through a CancelCauseFunc), else the same as Err().
  Error Cause() const;

  // The earliest deadline of this context and its ancestors.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Blocks until the context ends or d has passed; true when it ended. This is the one sleep
  // the code base uses: a context that never ends simply sleeps d.
  bool Wait(std::chrono::nanoseconds d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;

  // Blocks until the context ends (forever for a context that never ends).
  void WaitDone() const;

  // An eventfd that becomes readable when the context ends, made on first use and closed with
  // the context's last handle. -1 for a context that never ends (poll ignores negative
  // descriptors) and when no descriptor could be made; Poll and PollOne cope with both.
  int FD() const;

  // False for a context that can never end (Background and its copies).
  bool CanEnd() const { return state_ != nullptr; }

 private:
  explicit Context(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::State> state_;

  friend class detail::State;
};

// Ends its context with Canceled. Copyable; calling it again does nothing.
using CancelFunc = std::function<void()>;
// Ends its context with Canceled and the given cause (an empty cause means Canceled).
using CancelCauseFunc = std::function<void(Error cause)>;

// The root context: never ends, has no deadline.
Context Background();

// A child that also ends when cancel is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// Like WithCancel, but Cause() gives the error passed to cancel.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);

// A child that also ends with DeadlineExceeded at deadline (at once when it has passed).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline);

// WithDeadline at now + timeout.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// Waits until one of fds is ready (its revents set) or c ends. Gives c.Err() when c ended
// first, an error when poll fails or a descriptor is not open, and nothing once one is ready.
Error Poll(const Context& c, std::span<pollfd> fds);

// Poll for a single descriptor and its events (POLLIN, POLLOUT, ...).
Error PollOne(const Context& c, int fd, short events);

// The handle of an AfterFunc registration. Move-only; its destructor calls Stop(), so a callback
// never outlives the scope that registered it unless Release() was called.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept { *this = std::move(other); }
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Stop(); }

  // Unregisters the callback. True when this prevented it from running. When the callback is
  // running on another thread, waits until it has returned (so whatever it touches may be freed
  // afterwards); called from inside the callback itself, it returns false at once.
  bool Stop();

  // Lets the callback stay registered after this handle is gone.
  void Release();

 private:
  std::weak_ptr<detail::State> state_;
  std::shared_ptr<detail::AfterEntry> entry_;
  uint64_t id_ = 0;
  bool inert_ = false;  // registered on a context that never ends

  friend Registration AfterFunc(const Context&, std::function<void()>);
};

// Runs fn once when c ends, on the thread that ends it (the timer thread for deadlines), or
// right away on this thread when c has already ended. fn must be quick and must not take a
// lock that a canceller may hold; cancelling other contexts from it is fine.
[[nodiscard]] Registration AfterFunc(const Context& c, std::function<void()> fn);

}  // namespace velmar::ctx
