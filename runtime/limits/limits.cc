/*
 * Merges the limits set by the platform, the owner and the center into single answers, and keeps
 * the byte counts that the traffic caps are tested against. The constructor loads the counts once;
 * AddTraffic, Traffic and the limit checks then move them to the current date before using them,
 * under mu_. A change of the counts raises ver_, and Save compares that with saved_ to decide
 * whether to write. Counting does not write the file, so counts last beyond the process only when
 * a caller runs Save.
 */
#include "runtime/limits/limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "base/json/json.h"
#include "runtime/fsutil/fsutil.h"
#include "runtime/sysinfo/sysinfo.h"

namespace velmar::limits {

namespace {

using std::chrono::system_clock;

// A real counters file is under 100 bytes.
constexpr int64_t kMaxFileBytes = 64 * 1024;
// 2^40 MB times 2^20 is 2^60 bytes, which still fits in int64_t, so clamping before the
// multiplication rules out overflow.
constexpr int64_t kMaxMB = int64_t{1} << 40;

// Zero and negative values count as not set: (16, -3, -1) gives 16, and the result is 0 when
// nothing is positive.
template <class... T>
int64_t MinPositive(T... values) {
  int64_t best = 0;
  for (int64_t v : {static_cast<int64_t>(values)...}) {
    if (v > 0 && (best == 0 || v < best)) best = v;
  }
  return best;
}

int64_t MBToBytes(int64_t mb) { return std::min(mb, kMaxMB) * (int64_t{1} << 20); }

// A time's date and minute of the day in a zone.
struct Civil {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  long minute = 0;
};

// In the fixed zone offset_min minutes east of UTC, or in the host's zone without an offset.
Civil InZone(system_clock::time_point t, std::optional<int64_t> offset_min) {
  using namespace std::chrono;
  // floor rounds down also for times before 1970, where a plain cast would round towards zero.
  const int64_t unix_s = floor<seconds>(t.time_since_epoch()).count();
  if (!offset_min) {
    std::time_t tt = static_cast<std::time_t>(unix_s);
    std::tm tm{};
    if (::localtime_r(&tt, &tm) != nullptr) {
      return Civil{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                   static_cast<unsigned>(tm.tm_mday), tm.tm_hour * 60L + tm.tm_min};
    }
    // A failed host conversion falls back to UTC.
    offset_min = 0;
  }
  // Taken modulo a day: whole days do not move the minute of the day, which is all that the
  // center's offset (outside input of any size) decides, and the owner's offset is within a day.
  const int64_t off_s = (*offset_min % 1440) * 60;
  // Shifting the instant itself lets the UTC calendar types yield local values: 21:59 UTC with
  // offset 120 becomes 23:59.
  const sys_seconds local{seconds(unix_s + off_s)};
  const sys_days d = floor<days>(local);
  const year_month_day ymd{d};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<long>(duration_cast<minutes>(local - d).count())};
}

// A list without a valid window, the empty list included, sets no limit. One valid window is
// enough to make the list binding, even beside invalid ones.
bool InWindows(const std::vector<proto::TimeWindow>& windows, long minute) {
  bool any_valid = false;
  for (const proto::TimeWindow& w : windows) {
    if (!proto::Valid(w)) continue;
    any_valid = true;
    if (proto::Contains(w, minute)) return true;
  }
  return !any_valid;
}

// "2026-12-17" or "2026-12": four, two (and two) ASCII digits.
bool WellFormedKey(std::string_view s, bool with_day) {
  const size_t len = with_day ? 10 : 7;
  if (s.size() != len) return false;
  for (size_t i = 0; i < len; ++i) {
    const bool hyphen = i == 4 || i == 7;
    if (hyphen ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

Limits::Counters Load(const std::string& path) {
  Limits::Counters c;
  if (path.empty()) return c;
  Result<std::string> data = fsutil::ReadRegular(path, kMaxFileBytes);
  if (!data) return c;
  // Decoding goes into a second object, so a file that fails halfway cannot leave some of its
  // fields in the result.
  Limits::Counters read;
  if (json::Decode(*data, read, json::Mode::kLenient)) return c;
  read.day_bytes = std::max<int64_t>(read.day_bytes, 0);
  read.month_bytes = std::max<int64_t>(read.month_bytes, 0);
  // A key that is not a date would sort after every real one and stop the counters from ever
  // rolling over; it is dropped, so the next rollover starts that period afresh.
  if (!WellFormedKey(read.day, true)) read.day.clear();
  if (!WellFormedKey(read.month, false)) read.month.clear();
  return read;
}

}  // namespace

Limits::Limits(Options o) : o_(std::move(o)) {
  o_.clock = clock::OrSystem(std::move(o_.clock));
  // Loading leaves ver_ equal to saved_, so a Save right after it writes nothing.
  c_ = Load(o_.store_path);
}

void Limits::SetConfig(const proto::NodeConfig& cfg) {
  std::lock_guard l(mu_);
  cfg_ = cfg;
}

void Limits::RollLocked(const clock::Time& now) {
  // Before the floor the keys stay as they are and bytes go on adding up under them.
  if (now.wall < sysinfo::TimeFloor) return;
  std::optional<int64_t> offset;
  if (o_.settings.utc_offset_min) offset = *o_.settings.utc_offset_min;
  const Civil t = InZone(now.wall, offset);
  std::string day = fmt::format("{:04d}-{:02d}-{:02d}", t.year, t.month, t.day);
  // A view into day, which is why day is copied into c_.day below and not moved.
  std::string_view month = std::string_view(day).substr(0, 7);
  // Only a later key rolls over, so a clock set back goes on counting under the later day. An
  // empty key sorts before any date and rolls at once.
  if (day > c_.day) {
    c_.day = day;
    c_.day_bytes = 0;
    ++ver_;
  }
  if (month > c_.month) {
    c_.month = month;
    c_.month_bytes = 0;
    ++ver_;
  }
}

// The caller holds mu_. One clock reading serves the rollover and both window tests, so they
// cannot disagree about the time.
std::string Limits::LimitedByLocked() {
  const clock::Time now = o_.clock->Now();
  RollLocked(now);
  std::optional<int64_t> owner_offset;
  if (o_.settings.utc_offset_min) owner_offset = *o_.settings.utc_offset_min;
  if (!InWindows(o_.settings.active_windows, InZone(now.wall, owner_offset).minute)) {
    return std::string(kOffHours);
  }
  // The center's windows use the center's offset, so the same instant may be another minute of the
  // day than in the owner's test. Both must admit it.
  if (!InWindows(cfg_.active_windows, InZone(now.wall, cfg_.window_utc_offset_min).minute)) {
    return std::string(kOffHours);
  }
  const int64_t day_cap = MinPositive(o_.settings.traffic_day_mb, cfg_.traffic_day_mb);
  // Reaching the cap is enough: with caps of 100 and 50 MB the day closes at exactly 52,428,800
  // bytes.
  if (day_cap > 0 && c_.day_bytes >= MBToBytes(day_cap)) return std::string(kTrafficDay);
  const int64_t month_cap = MinPositive(o_.settings.traffic_month_mb, cfg_.traffic_month_mb);
  if (month_cap > 0 && c_.month_bytes >= MBToBytes(month_cap)) return std::string(kTrafficMonth);
  return {};
}

std::string Limits::LimitedBy() {
  std::lock_guard l(mu_);
  return LimitedByLocked();
}

Verdict Limits::Check(const proto::Kind& kind) {
  std::lock_guard l(mu_);
  auto holds = [&](const std::vector<proto::Kind>& list) {
    return std::find(list.begin(), list.end(), kind) != list.end();
  };
  // An empty center list allows every kind, whereas an owner list that is present but empty
  // refuses every kind.
  if (!cfg_.allowed_kinds.empty() && !holds(cfg_.allowed_kinds)) {
    return {proto::kCodeUnsupported, "kind not allowed by the center"};
  }
  if (o_.settings.allowed_kinds && !holds(*o_.settings.allowed_kinds)) {
    return {proto::kCodeUnsupported, "kind disabled by the node owner"};
  }
  // mu_ is already held and is not recursive, so LimitedBy must not be called here.
  std::string word = LimitedByLocked();
  if (!word.empty()) return {proto::kCodeNodeLimitReached, std::move(word)};
  return {};
}

int64_t Limits::MaxConcurrency() {
  std::lock_guard l(mu_);
  const int64_t n = MinPositive(o_.profile.default_max_concurrency, cfg_.max_concurrency,
                                o_.settings.max_concurrency);
  return n > 0 ? n : 1;
}

void Limits::AddTraffic(int64_t bytes) {
  if (bytes <= 0) return;
  std::lock_guard l(mu_);
  // Rolling first charges the bytes to the day they are reported, even if the task began before
  // midnight.
  RollLocked(o_.clock->Now());
  // Saturating: a count that reaches the top stays there rather than wrapping below every cap.
  auto add = [bytes](int64_t& v) {
    // The test subtracts because the sum itself could overflow, which is undefined for signed
    // integers; bytes is positive here.
    v = v > std::numeric_limits<int64_t>::max() - bytes ? std::numeric_limits<int64_t>::max()
                                                        : v + bytes;
  };
  add(c_.day_bytes);
  add(c_.month_bytes);
  ++ver_;
}

TrafficCounts Limits::Traffic() {
  std::lock_guard l(mu_);
  // Reading can roll the counters too, which raises ver_ and gives the next Save something to
  // write.
  RollLocked(o_.clock->Now());
  return {c_.day_bytes, c_.month_bytes};
}

Limits::Counters Limits::Snapshot() {
  std::lock_guard l(mu_);
  return c_;
}

Error Limits::Save() {
  // Held through the write, so a slower save with an older copy cannot replace a newer file.
  std::lock_guard s(save_mu_);
  Counters copy;
  uint64_t ver;
  {
    std::lock_guard l(mu_);
    if (ver_ == saved_) return {};
    copy = c_;
    ver = ver_;
  }
  Result<std::string> data = json::Encode(copy);
  if (!data) return errors::Errorf("limits: encode traffic counters: {}", data.error());
  if (Error err = fsutil::WriteFileAtomic(o_.store_path, *data, 0600)) {
    return errors::Errorf("limits: save traffic counters: {}", err);
  }
  std::lock_guard l(mu_);
  // Records the version that was copied, not the present ver_: bytes added during the write still
  // count as unsaved.
  saved_ = ver;
  return {};
}

int64_t Limits::MemLimitBytes() {
  std::lock_guard l(mu_);
  const int64_t def = o_.profile.default_mem_limit_mb;
  const int64_t center = cfg_.mem_limit_mb;
  const int64_t owner = o_.settings.mem_limit_mb;
  int64_t mb = def;
  if (center >= 1) {
    int64_t cap = 4096;
    // With a router default of 48 the cap is 192, so a center value of 300 gives 192 and 100 stays
    // 100.
    if (o_.profile.router && def > 0) cap = std::min<int64_t>(4 * def, 4096);
    mb = std::min(cap, std::max<int64_t>(center, 32));
  }
  // The owner's value replaces the result outright, without the cap or the 32 MB minimum.
  if (owner >= 1) mb = owner;
  if (mb < 0) mb = 0;
  return MBToBytes(mb);
}

bool ApplyMemLimit(int64_t bytes, const Getenv& lookup, memlimit::Controller& target) {
  std::string value;
  if (lookup) {
    value = lookup(memlimit::kOverrideEnv);
  } else if (const char* v = std::getenv(std::string(memlimit::kOverrideEnv).c_str())) {
    value = v;
  }
  // A variable that is set but empty counts as no override.
  if (!value.empty()) return false;
  target.SetLimit(bytes > 0 ? bytes : 0);
  return true;
}

bool ApplyMemLimit(int64_t bytes, const Getenv& lookup) {
  // Touching the process controller also brings an override into effect when the agent itself
  // sets nothing.
  return ApplyMemLimit(bytes, lookup, memlimit::Process());
}

}  // namespace velmar::limits
