// The stamp holder: one loopback UDP socket with receive stamps on, kept open while any probe
// needs kernel stamps and for a while after the last one. A kernel stamp is worth more than the
// program's clock only when the kernel takes it at arrival; opening the holder checks once that
// it does (the warm test: a datagram sent to itself carries a stamp from before the read).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/net/socket.h"

namespace velmar::rxstamp {

// Gives a hold back; only its first call counts.
using ReleaseFunc = std::function<void()>;

// Runs fire once after d unless the returned function disarms it first. The function waits for
// a fire that is running to return, so it must not be called under a lock that fire takes.
using ArmFunc =
    std::function<std::function<void()>(std::chrono::nanoseconds d, std::function<void()> fire)>;

// An ArmFunc on the process-wide context timer (ctx::AfterFunc on a deadline).
std::function<void()> ArmOnContextTimer(std::chrono::nanoseconds d, std::function<void()> fire);

class Holder {
 public:
  struct Options {
    std::chrono::nanoseconds idle = std::chrono::seconds(60);        // open after the last hold
    std::chrono::nanoseconds warm_budget = std::chrono::seconds(1);  // for the warm test
    ArmFunc arm = ArmOnContextTimer;
  };

  Holder() : Holder(Options{}) {}
  explicit Holder(Options o) : o_(std::move(o)) {}
  // Disarms the idle timer and closes the socket.
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Takes a hold: opens the socket (with its warm test, up to warm_budget, under the lock, so
  // concurrent calls wait) when none is open, and disarms a pending idle close. A failed
  // opening leaves none, and the next Hold tries again; a socket whose warm test failed stays
  // open, not warm, until it is closed.
  ReleaseFunc Hold();

  // True when a socket is open and its warm test passed.
  bool On() const;

  // How many sockets were opened (each with one warm test), and whether one is open now.
  int Opens() const;
  bool Open() const;

 private:
  void Release();
  void CloseIdle(std::uint64_t generation);
  void Store(std::uint64_t generation, std::function<void()> disarm);

  const Options o_;
  mutable std::mutex mu_;
  int holds_ = 0;                 // guarded by mu_
  std::uint64_t generation_ = 0;  // guarded by mu_; every Hold increases it
  net::Socket socket_;            // guarded by mu_
  bool warm_ = false;             // guarded by mu_
  int opens_ = 0;                 // guarded by mu_
  // The armed idle close and the generation it was armed with; guarded by mu_.
  std::function<void()> disarm_;
  std::uint64_t armed_generation_ = 0;
};

// The process-wide holder.
Holder& ProcessHolder();

// Hold and On of the process-wide holder.
ReleaseFunc Hold();
bool On();

}  // namespace velmar::rxstamp
