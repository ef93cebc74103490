#include "cmd/velmar-agent/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

namespace velmar::cmd {
namespace {

sigset_t RunSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

// Takes every pending run signal without acting on it.
void Absorb() {
  sigset_t s = RunSignals();
  timespec zero{};
  while (sigtimedwait(&s, nullptr, &zero) > 0) {
  }
}

}  // namespace

EarlySignalBlock::EarlySignalBlock() {
  sigset_t s = RunSignals();
  pthread_sigmask(SIG_BLOCK, &s, &old_mask_);
}

EarlySignalBlock::~EarlySignalBlock() {
  Absorb();
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void IgnoreSIGPIPE() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

SignalContext::SignalContext() {
  std::tie(ctx_, cancel_) = ctx::WithCancel(ctx::Background());
  sigset_t s = RunSignals();
  pthread_sigmask(SIG_BLOCK, &s, &old_mask_);
  sig_fd_ = ::signalfd(-1, &s, SFD_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (sig_fd_ < 0 || stop_fd_ < 0) {
    // Without a descriptor the blocked signals would go unseen: leave them their usual effect
    // (the run command blocked them already).
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    return;
  }
  watcher_ = std::thread([this] {
    pollfd fds[2] = {{sig_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        if (::read(sig_fd_, &info, sizeof info) == sizeof info) cancel_();
      }
    }
  });
}

SignalContext::~SignalContext() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    watcher_.join();
    // Signals that came after the watcher's last look are absorbed too.
    Absorb();
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  if (sig_fd_ >= 0) ::close(sig_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  cancel_();
}

}  // namespace velmar::cmd
