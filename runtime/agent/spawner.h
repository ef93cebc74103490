// The tracked spawner: every thread of the agent's own starts here, so that the stop sequence
// can refuse new ones and wait for those still running.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace velmar::agent::detail {

class Spawner {
 public:
  Spawner() = default;
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Starts fn on a tracked thread; false (nothing started) once Close has begun.
  bool Spawn(std::function<void()> fn);
  // Refuses new threads from now on and waits until the spawned ones have ended, including
  // the destruction of what their functions held.
  void Close();

 private:
  std::mutex mu_;  // the spawner lock (order: README.md)
  std::condition_variable cv_;
  bool closed_ = false;
  int running_ = 0;
};

}  // namespace velmar::agent::detail
