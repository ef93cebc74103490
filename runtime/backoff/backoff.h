// Spacing of retries: growing delays with random spread, and a wait that a context cuts short.
#pragma once

#include <chrono>
#include <functional>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"

namespace velmar::backoff {

// Growing retry delays. Belongs to the one loop that uses it; not for sharing between threads.
class Backoff {
 public:
  // First delay bound; 0 or less means 1 s.
  std::chrono::nanoseconds min{0};
  // Largest delay bound; below the effective min it is raised to it.
  std::chrono::nanoseconds max{0};
  // Jitter source giving uniform numbers in [0, 1); empty means the process-wide source.
  std::function<double()> rand;

  // The next delay: the bound min, 2*min, 4*min, ... capped at max, and a delay drawn uniformly
  // from the upper half of that bound, [bound/2, bound).
  std::chrono::nanoseconds Next();

  // Starts again from the first bound.
  void Reset() { attempt_ = 0; }

 private:
  static constexpr int kMaxAttempt = 62;
  int attempt_ = 0;
};

// Waits d, or until ctx ends; gives nothing after the full wait, else the context's error.
Error Sleep(const ctx::Context& ctx, std::chrono::nanoseconds d);

// A uniform number in [0, 1) from a process-wide generator; safe from any thread.
double UniformRandom();

}  // namespace velmar::backoff
