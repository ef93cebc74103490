// Hands an unexpected fault of a kind's worker thread back to the thread that runs the task, so
// that it becomes a fault of the task (which the executor turns into a failed result).
//
//   core::Panics p;
//   std::jthread w([&] { p.Do([&] { Work(); }); });
//   w.join();
//   p.Rethrow();   // raises the first fault a worker met, if any
#pragma once

#include <exception>
#include <functional>
#include <mutex>

namespace velmar::core {

// One per task, shared by its workers. Safe for concurrent use.
class Panics {
 public:
  // Call inside a catch block of a worker: records the exception being handled unless one is
  // recorded already (the first fault wins; later ones are dropped). Outside a catch block it
  // does nothing.
  void Catch() noexcept;

  // Runs fn; an exception that leaves it is stopped here and recorded as by Catch.
  void Do(const std::function<void()>& fn) noexcept;

  // Raises the recorded fault again on the calling thread; returns normally when there is none.
  void Rethrow() const;

 private:
  mutable std::mutex mu_;
  std::exception_ptr first_;  // guarded by mu_
};

}  // namespace velmar::core
