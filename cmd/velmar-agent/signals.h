// The run's cancellation: the first SIGINT or SIGTERM cancels the context; later ones are
// absorbed while the object lives. Made before any other thread starts, so that every thread
// inherits the blocked signals and none of them is ended by one.
#pragma once

#include <signal.h>

#include <thread>

#include "base/ctx/ctx.h"

namespace velmar::cmd {

// Holds SIGINT and SIGTERM back from the first line of the run command, so that a stop asked
// for while the start still reads its files waits for the SignalContext instead of ending the
// process. Whatever is still pending when it goes is absorbed; the old mask comes back.
class EarlySignalBlock {
 public:
  EarlySignalBlock();
  ~EarlySignalBlock();
  EarlySignalBlock(const EarlySignalBlock&) = delete;
  EarlySignalBlock& operator=(const EarlySignalBlock&) = delete;

 private:
  sigset_t old_mask_{};
};

// Makes a write to a pipe without reader fail with EPIPE instead of ending the process, for good:
// the log's standard error may be such a pipe.
void IgnoreSIGPIPE();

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
