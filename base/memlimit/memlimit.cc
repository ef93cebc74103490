/*
 * Watches two readings, the process's resident bytes and the allocator's free bytes, and trims the
 * heap when the first is above the limit or the second has jumped. SetLimit stores the limit,
 * raises changed_ and wakes Loop, which drops mu_ and runs CheckNow; that takes its own copy of
 * the limit before it reads and trims. mu_ covers the agent's limit, the flags, the counts and the
 * thread handle, while check_mu_ covers a whole check. Where both are held, check_mu_ is taken
 * first.
 */
#include "base/memlimit/memlimit.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>

namespace velmar::memlimit {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// The cap keeps the product with kMiB in range: 2^40 MiB is 2^60 bytes, below the int64_t maximum
// of 2^63 - 1.
constexpr int64_t kMaxMiB = int64_t{1} << 40;

// std::from_chars would accept a leading minus and stop quietly at trailing text, so both parsers
// demand digits throughout; an empty string fails too.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string ProcessGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

void MallocTrim() { ::malloc_trim(0); }

}  // namespace

int64_t FreeHeapBytes() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<int64_t>(mi.fordblks);
}

void FewerArenas() { ::mallopt(M_ARENA_MAX, 2); }

Result<int64_t> ParseStatm(std::string_view text, int64_t page_size) {
  // Steps over leading blanks, the first field and the blanks after it; npos from one step skips
  // the rest. For "  12   34 5" pos goes 2, 4, 7.
  size_t pos = text.find_first_not_of(' ');
  if (pos != std::string_view::npos) pos = text.find(' ', pos);
  if (pos != std::string_view::npos) pos = text.find_first_not_of(' ', pos);
  if (pos == std::string_view::npos || page_size <= 0) {
    return Fail(errors::New("memlimit: statm: no resident field"));
  }
  std::string_view field = text.substr(pos, text.find_first_of(" \n", pos) - pos);
  int64_t pages = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), pages);
  if (!AllDigits(field) || ec != std::errc() || end != field.data() + field.size()) {
    return Fail(errors::Errorf("memlimit: statm: bad resident field {:?}", field));
  }
  // Dividing first avoids overflow in the product: at 4096 bytes a page the largest count accepted
  // is 2^51 - 1.
  if (pages > std::numeric_limits<int64_t>::max() / page_size) {
    return Fail(errors::Errorf("memlimit: statm: resident field {} out of range", field));
  }
  return pages * page_size;
}

Result<int64_t> ParseOverride(std::string_view text) {
  if (!AllDigits(text)) {
    return Fail(errors::Errorf("memlimit: invalid {} {:?}: want a whole number of MiB",
                               kOverrideEnv, text));
  }
  int64_t mib = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mib);
  // from_chars leaves mib at 0 when the number does not fit, and 0 would mean no limit, so that
  // case is clamped by its error code.
  if (ec == std::errc::result_out_of_range || mib > kMaxMiB) mib = kMaxMiB;
  return mib * kMiB;
}

int64_t ReadResidentBytes() {
  int fd;
  do {
    fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  Result<int64_t> r = ParseStatm(std::string_view(buf, static_cast<size_t>(n)),
                                 static_cast<int64_t>(::sysconf(_SC_PAGESIZE)));
  return r ? *r : -1;
}

Controller::Controller(Options o)
    : resident_(o.resident ? std::move(o.resident) : ReadResidentBytes),
      trim_(o.trim ? std::move(o.trim) : MallocTrim),
      free_heap_(std::move(o.free_heap)),
      auto_start_(o.auto_start) {
  std::string value = o.getenv ? o.getenv(kOverrideEnv) : ProcessGetenv(kOverrideEnv);
  if (value.empty()) return;
  Result<int64_t> r = ParseOverride(value);
  if (r) {
    override_ = *r;
    return;
  }
  // The agent leaves the limit to the variable whenever it is set, so a value we cannot read
  // means no limit rather than the agent's.
  override_ = 0;
  (o.log ? *o.log : log::Default())
      .Warn("memory limit override ignored; no memory limit", "err", r.error());
}

// Joins before any member goes: check_mu_ and low_free_ are declared after checker_ and would be
// destroyed before its own join.
Controller::~Controller() { StopChecker(); }

int64_t Controller::EffectiveLocked() const {
  int64_t l = override_ ? *override_ : agent_limit_;
  return l > 0 ? l : 0;
}

void Controller::SetLimit(int64_t bytes) {
  std::lock_guard l(mu_);
  agent_limit_ = bytes > 0 ? bytes : 0;
  changed_ = true;
  if (auto_start_ && EffectiveLocked() > 0) StartLocked(kCheckPeriod);
  cv_.notify_all();
}

int64_t Controller::Limit() const {
  std::lock_guard l(mu_);
  return EffectiveLocked();
}

int64_t Controller::AgentLimit() const {
  std::lock_guard l(mu_);
  return agent_limit_;
}

bool Controller::Overridden() const {
  std::lock_guard l(mu_);
  return override_.has_value();
}

bool Controller::CheckNow() {
  std::lock_guard c(check_mu_);
  int64_t limit;
  {
    std::lock_guard l(mu_);
    limit = EffectiveLocked();
  }
  // After a trim the allocator still counts the released pages as free, so a burst is growth
  // over the lowest reading since then, not the free memory itself.
  const int64_t free = free_heap_ ? free_heap_() : -1;
  // The first known reading becomes the low mark, so it cannot be a burst itself. With a mark of
  // 10 MiB, a reading of 12 MiB is one.
  if (free >= 0 && (low_free_ < 0 || free < low_free_)) low_free_ = free;
  const bool burst = free >= 0 && free - low_free_ >= kBurstFreeBytes;
  if (limit <= 0 && !burst) return false;
  const int64_t resident = resident_();
  const bool trim = burst || (resident >= 0 && resident > limit);
  if (trim) {
    trim_();
    low_free_ = free;
  }
  std::lock_guard l(mu_);
  ++stats_.checks;
  if (trim) ++stats_.trims;
  stats_.last_resident = resident;
  return trim;
}

void Controller::StartChecker(std::chrono::nanoseconds period) {
  std::lock_guard l(mu_);
  StartLocked(period);
}

void Controller::StartLocked(std::chrono::nanoseconds period) {
  // StopChecker empties checker_, so stopped_ is what bars a restart.
  if (stopped_ || checker_.joinable()) return;
  // A zero period would make the wait in Loop return at once and spin.
  if (period <= std::chrono::nanoseconds::zero()) period = kCheckPeriod;
  owner_pid_ = static_cast<int>(::getpid());
  changed_ = true;  // check once right away
  checker_ = std::jthread([this, period](std::stop_token stop) { Loop(stop, period); });
}

void Controller::StopChecker() {
  std::jthread t;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    // The handle leaves under the lock but is joined outside it, because Loop needs mu_ to finish.
    t = std::move(checker_);
  }
  if (!t.joinable()) return;
  if (owner_pid_ != static_cast<int>(::getpid())) {
    // A forked child has no checker thread to join; its handle is left alone.
    new std::jthread(std::move(t));
    return;
  }
  // The stop token ends either wait in Loop, so no notify is needed.
  t.request_stop();
  t.join();
}

void Controller::Loop(const std::stop_token& stop, std::chrono::nanoseconds period) {
  std::unique_lock l(mu_);
  while (!stop.stop_requested()) {
    auto changed = [this] { return changed_; };
    if (EffectiveLocked() > 0 || free_heap_) {
      cv_.wait_for(l, stop, period, changed);
    } else {
      cv_.wait(l, stop, changed);
    }
    if (stop.stop_requested()) return;
    // Cleared before the check, so a SetLimit during it raises the flag again and the next wait
    // returns at once.
    changed_ = false;
    // CheckNow locks mu_ itself, and std::mutex is not recursive.
    l.unlock();
    CheckNow();
    l.lock();
  }
}

Controller::Stats Controller::GetStats() const {
  std::lock_guard l(mu_);
  return stats_;
}

Controller& Process() {
  // Never destroyed, so threads still running while the process exits may use it; the checker
  // thread itself is stopped by the exit handler.
  static Controller* process = [] {
    Options o;
    o.auto_start = true;
    o.free_heap = FreeHeapBytes;
    auto* c = new Controller(std::move(o));
    c->StartChecker();
    std::atexit([] { Process().StopChecker(); });
    return c;
  }();
  return *process;
}

}  // namespace velmar::memlimit
