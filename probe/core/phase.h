// The phase a failure would now be reported in, for probes whose transports move it from
// threads of their own (dial hooks, trace callbacks, first-write hooks) while the probe's
// thread reads it.
#pragma once

#include <mutex>

#include "probe/core/failure.h"

namespace velmar::core {

class PhaseTracker {
 public:
  void Enter(Phase p) {
    std::lock_guard lock(mu_);
    phase_ = p;
  }

  // Enter(to) only while the phase is still from: a late hook cannot move a phase back.
  void Advance(Phase from, Phase to) {
    std::lock_guard lock(mu_);
    if (phase_ == from) phase_ = to;
  }

  Phase Current() const {
    std::lock_guard lock(mu_);
    return phase_;
  }

 private:
  mutable std::mutex mu_;
  Phase phase_ = kPhaseNone;  // guarded by mu_
};

}  // namespace velmar::core
