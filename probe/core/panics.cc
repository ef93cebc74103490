/*
 * Keeps one exception under mu_, so that workers can record while another thread asks for it.
 */
#include "probe/core/panics.h"

namespace velmar::core {

void Panics::Catch() noexcept {
  std::exception_ptr e = std::current_exception();
  if (!e) return;
  std::lock_guard lock(mu_);
  if (!first_) first_ = std::move(e);
}

void Panics::Do(const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (...) {
    Catch();
  }
}

void Panics::Rethrow() const {
  std::exception_ptr e;
  {
    std::lock_guard lock(mu_);
    e = first_;
  }
  // Raised after the lock is released; first_ stays set, so a later call raises it again.
  if (e) std::rethrow_exception(e);
}

}  // namespace velmar::core
