// The results that the gateway has not yet acknowledged, kept encoded from delivery until a
// "result_ack", their expiry, or newer results pushing them out; memory only.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock/clock.h"

namespace velmar::resultbuf {

// An encoded result as stored; shared so that handing it out copies nothing under the lock.
using Payload = std::shared_ptr<const std::string>;

// The outcome of Add.
struct Added {
  bool added = false;
  // Older results evicted to make room.
  int dropped = 0;
};

// The expiry of a result delivered at now (local clock) for a task with this deadline, given
// the center's clock at that moment: ten minutes after the deadline, with a deadline that is
// absent (0 or less) counted as center_now and one more than an hour ahead as an hour ahead.
// So a result lives at most 70 minutes after its delivery, and a deadline more than ten
// minutes past gives an expiry that Add refuses.
clock::Time Expiry(const clock::Time& now, const clock::Time& center_now, int64_t deadline_unix_ms);

// The ids that a hello may carry: 1 to 40 ASCII letters, digits, "-" or "_".
bool HelloSafe(std::string_view task_id);

// Safe for use from any thread. Its one lock is never held while calling out (except to the
// clock), so callers need not order it against their own.
class Buffer {
 public:
  // capacity: the most payload bytes kept. clk: the clock; null means the system clock.
  explicit Buffer(int64_t capacity, std::shared_ptr<const clock::Clock> clk = nullptr);
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Keeps a result until expires (the zero time: no expiry). An id already kept gives
  // {true, 0} and keeps the first payload and its sent mark. A payload larger than the capacity,
  // or an expiry not after now, gives {false, 0}. Otherwise the oldest results are evicted until
  // the new one fits, and their number is given.
  Added Add(std::string_view task_id, std::string payload, const clock::Time& expires);

  // Hands the payload out for sending, once per connection generation: nullptr when the id is
  // not kept or was already handed out in this or a later generation.
  Payload Claim(std::string_view task_id, uint64_t generation);

  // IDs not yet handed out in this generation, oldest first.
  std::vector<std::string> Pending(uint64_t generation);

  // Removes a result; false when it was not kept.
  bool Ack(std::string_view task_id);

  // IDs fit for the hello (HelloSafe), oldest first, at most n when n > 0; unfit ids are
  // skipped and take no place.
  std::vector<std::string> TaskIDs(int n);

  // Payload bytes kept.
  int64_t Bytes();
  // Results kept.
  int64_t Len();

 private:
  struct Entry {
    std::string task_id;
    Payload payload;
    clock::Time expires;  // zero: never
    uint64_t sent_gen = 0;
  };
  using List = std::list<Entry>;

  void PurgeLocked();
  void RemoveLocked(List::iterator it);

  std::mutex mu_;
  const int64_t max_;
  const std::shared_ptr<const clock::Clock> clock_;
  int64_t size_ = 0;
  List entries_;                                                // oldest first
  std::unordered_map<std::string_view, List::iterator> by_id_;  // keys view Entry::task_id
  // Never later than the earliest expiry kept; zero when none is known.
  clock::Time next_expiry_;
};

}  // namespace velmar::resultbuf
