// The run's cancellation: the first SIGINT or SIGTERM cancels the context; later ones are
// absorbed while the object lives. Made before any other thread starts, so that every thread
// inherits the blocked signals and none of them is ended by one.
#pragma once

#include <signal.h>

#include <thread>

#include "base/ctx/ctx.h"

namespace velmar::cmd {

class SignalContext {
 public:
  SignalContext();
  // Absorbs what arrived meanwhile, then gives the signals their usual effect again.
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const ctx::Context& Context() const { return ctx_; }

 private:
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  sigset_t old_mask_{};
  int sig_fd_ = -1;
  int stop_fd_ = -1;
  std::thread watcher_;
};

}  // namespace velmar::cmd
