#include "runtime/tasks/workers.h"

#include <system_error>
#include <thread>
#include <utility>

namespace velmar::tasks::detail {

Workers::Workers(std::chrono::nanoseconds linger) : s_(std::make_shared<State>()) {
  s_->linger = linger;
}

Error Workers::Go(std::function<void()> job) {
  {
    std::lock_guard l(s_->mu);
    // Only as many queued jobs as idle threads: a job never waits behind another.
    if (static_cast<size_t>(s_->idle) > s_->queue.size()) {
      s_->queue.push_back(std::move(job));
      s_->cv.notify_one();
      return {};
    }
  }
  try {
    std::thread(Loop, s_, std::move(job)).detach();
  } catch (const std::system_error& e) {
    return errors::Errorf("tasks: start a thread: {}", e.what());
  }
  return {};
}

void Workers::Loop(const std::shared_ptr<State>& s, std::function<void()> job) {
  while (true) {
    job();
    job = nullptr;  // what the job holds is released before the thread waits
    std::unique_lock l(s->mu);
    ++s->idle;
    const bool got = s->cv.wait_for(l, s->linger, [&] { return !s->queue.empty(); });
    --s->idle;
    if (!got) return;
    job = std::move(s->queue.front());
    s->queue.pop_front();
  }
}

}  // namespace velmar::tasks::detail
