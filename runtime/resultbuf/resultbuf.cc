/*
 * Holds results in a list in arrival order, with a map from id to list position and a running byte
 * count, guarded by one mutex. The public methods take that mutex and drop what has expired before
 * they look at anything, so a caller sees no stale result. A result comes in through Add, is
 * listed by Pending, is handed out by Claim, which marks the connection generation, and leaves by
 * Ack, expiry or eviction.
 */
#include "runtime/resultbuf/resultbuf.h"

#include <chrono>

namespace velmar::resultbuf {

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

constexpr size_t kMaxHelloID = 40;

// An expiry equal to now counts as passed; the zero time stands for no expiry.
bool Expired(const clock::Time& expires, const clock::Time& now) {
  return !expires.IsZero() && !clock::Before(now, expires);
}

}  // namespace

clock::Time Expiry(const clock::Time& now, const clock::Time& center_now,
                   int64_t deadline_unix_ms) {
  // Compared in milliseconds first, so that no deadline from outside can overflow a time.
  const int64_t latest_ms = center_now.UnixMillis() + milliseconds(hours(1)).count();
  std::chrono::nanoseconds left{0};
  if (deadline_unix_ms > latest_ms) {
    left = hours(1);
  } else if (deadline_unix_ms > 0) {
    // Negative for a deadline already past: 11 minutes ago gives -11 + 10 = -1 minute below, an
    // expiry before now.
    left = clock::Sub(clock::Time::FromUnixMillis(deadline_unix_ms), center_now.WallOnly());
  }
  return now.Add(left + minutes(10));
}

bool HelloSafe(std::string_view id) {
  if (id.empty() || id.size() > kMaxHelloID) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Buffer::Buffer(int64_t capacity, std::shared_ptr<const clock::Clock> clk)
    : max_(capacity), clock_(clock::OrSystem(std::move(clk))) {}

// The caller holds mu_. The scan is skipped until next_expiry_ is reached. Ack and eviction leave
// that mark alone, so it may be too early, which costs one scan that sets it right.
void Buffer::PurgeLocked() {
  if (next_expiry_.IsZero()) return;
  const clock::Time now = clock_->Now();
  if (clock::Before(now, next_expiry_)) return;
  clock::Time next;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto cur = it++;
    if (Expired(cur->expires, now)) {
      RemoveLocked(cur);
    } else if (!cur->expires.IsZero() && (next.IsZero() || clock::Before(cur->expires, next))) {
      next = cur->expires;
    }
  }
  next_expiry_ = next;
}

void Buffer::RemoveLocked(List::iterator it) {
  // The entry goes last: its payload gives the size, and the key in by_id_ views its task_id.
  size_ -= static_cast<int64_t>(it->payload->size());
  by_id_.erase(it->task_id);
  entries_.erase(it);
}

Added Buffer::Add(std::string_view task_id, std::string payload, const clock::Time& expires) {
  std::lock_guard l(mu_);
  PurgeLocked();
  // Tested before the size and the expiry, so a repeated id reports success whatever comes with
  // it.
  if (by_id_.contains(task_id)) return {true, 0};
  if (static_cast<int64_t>(payload.size()) > max_) return {false, 0};
  if (!expires.IsZero() && !clock::Before(clock_->Now(), expires)) return {false, 0};

  entries_.push_back(Entry{std::string(task_id),
                           std::make_shared<const std::string>(std::move(payload)), expires, 0});
  auto it = std::prev(entries_.end());
  // The key must view the stored id, since the argument may die after the call; list nodes do not
  // move, so the view holds.
  by_id_.emplace(it->task_id, it);
  size_ += static_cast<int64_t>(it->payload->size());
  if (!expires.IsZero() && (next_expiry_.IsZero() || clock::Before(expires, next_expiry_))) {
    next_expiry_ = expires;
  }
  int dropped = 0;
  // The new entry alone fits, so it is never reached here.
  while (size_ > max_ && entries_.begin() != it) {
    RemoveLocked(entries_.begin());
    ++dropped;
  }
  return {true, dropped};
}

Payload Buffer::Claim(std::string_view task_id, uint64_t generation) {
  std::lock_guard l(mu_);
  PurgeLocked();
  auto f = by_id_.find(task_id);
  // sent_gen starts at 0, so generation 0 gets nothing.
  if (f == by_id_.end() || generation <= f->second->sent_gen) return nullptr;
  f->second->sent_gen = generation;
  return f->second->payload;
}

std::vector<std::string> Buffer::Pending(uint64_t generation) {
  std::lock_guard l(mu_);
  PurgeLocked();
  std::vector<std::string> ids;
  for (const Entry& e : entries_) {
    if (e.sent_gen < generation) ids.push_back(e.task_id);
  }
  return ids;
}

bool Buffer::Ack(std::string_view task_id) {
  std::lock_guard l(mu_);
  PurgeLocked();
  auto f = by_id_.find(task_id);
  if (f == by_id_.end()) return false;
  RemoveLocked(f->second);
  return true;
}

std::vector<std::string> Buffer::TaskIDs(int n) {
  std::lock_guard l(mu_);
  PurgeLocked();
  std::vector<std::string> ids;
  for (const Entry& e : entries_) {
    // Counts the ids taken, not the entries seen.
    if (n > 0 && ids.size() >= static_cast<size_t>(n)) break;
    if (HelloSafe(e.task_id)) ids.push_back(e.task_id);
  }
  return ids;
}

int64_t Buffer::Bytes() {
  std::lock_guard l(mu_);
  PurgeLocked();
  return size_;
}

int64_t Buffer::Len() {
  std::lock_guard l(mu_);
  PurgeLocked();
  return static_cast<int64_t>(entries_.size());
}

}  // namespace velmar::resultbuf
