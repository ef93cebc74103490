#include "runtime/agent/spawner.h"

#include <thread>

namespace velmar::agent::detail {

bool Spawner::Spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++running_;
  std::thread([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // whatever the function holds goes before the stop sequence may go on
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }).detach();
  return true;
}

void Spawner::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace velmar::agent::detail
