// The threads that tasks run on. Every task gets a thread to itself for its whole run; a thread
// whose task ended waits a while for the next one before it exits, so a busy node does not
// create a thread per task. Reuse also keeps each thread on its own allocator arena: with a new
// thread per task, freed memory scatters over arenas that no running thread uses any more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/errors/errors.h"

namespace velmar::tasks::detail {

class Workers {
 public:
  explicit Workers(std::chrono::nanoseconds linger = std::chrono::seconds(30));

  // Runs job on a thread that runs nothing else meanwhile: an idle one, else a new one. Gives an
  // error when no thread could be started; job has then not run.
  Error Go(std::function<void()> job);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    int idle = 0;  // threads waiting for a job, each of which will take one queued job
    std::chrono::nanoseconds linger;
  };

  static void Loop(const std::shared_ptr<State>& s, std::function<void()> job);

  // Shared with the threads, which may outlive this object.
  std::shared_ptr<State> s_;
};

}  // namespace velmar::tasks::detail
