/*
 * Builds log lines of key=value text and writes them to a sink and a stream, folding repeated
 * messages when asked to. Emit formats the whole line first, then takes the core's mutex and
 * either counts the line as a repeat or writes it. Counts come out during a later Emit, once the
 * fold's second is over; no timer runs here. Text that could split or fake a line is quoted and
 * escaped on its way in. The level is an atomic outside the mutex, so reading or changing it takes
 * no lock.
 */
#include "base/log/log.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>

namespace velmar::log {

namespace {

// One code point of UTF-8 text at s[i], or -1 for a byte that does not start a valid sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid). len gets the bytes used.
int32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  // Every -1 below leaves len at 1, so a caller stepping by len passes one bad byte and tries
  // again at the next, and its loop always ends.
  len = 1;
  if (c < 0x80) return c;
  size_t n;
  int32_t cp;
  int32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // A sequence cut off by the end of s is refused here, before b(k) could read past it.
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // min catches overlong forms: C0 80 decodes to 0, below 0x80, and is refused, while E2 82 AC
  // gives 0x20AC, above 0x800, and passes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = n;
  return cp;
}

// Non-ASCII code points that would hide or fake text in a log line: C1 controls, Unicode spaces
// and line separators, invisible formatting and bidirectional controls, noncharacters.
bool Invisible(int32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x061C || cp == 0x1680 || cp == 0x180E ||
         (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
         (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF ||
         (cp >= 0xE0000 && cp <= 0xE007F);
}

// Empty text needs quotes so that its key still shows a value, and '=' so that it cannot pass for
// another pair. A backslash alone does not: bare text keeps it single, and only quoted text
// doubles it.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0, len; i < s.size(); i += len) {
    int32_t cp = DecodeRune(s, i, len);
    if (cp < 0 || cp <= 0x20 || cp == 0x7F || cp == '"' || cp == '=' || Invisible(cp)) {
      return true;
    }
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Each continue in the switch goes to the loop's i += len, past the plain append at the bottom.
  for (size_t i = 0, len; i < s.size(); i += len) {
    int32_t cp = DecodeRune(s, i, len);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (cp < 0 || cp < 0x20 || cp == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (Invisible(cp)) {
      if (cp <= 0xFFFF) {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
      } else {
        fmt::format_to(std::back_inserter(out), "\\U{:08x}", cp);
      }
    } else {
      out.append(s.substr(i, len));
    }
  }
  out += '"';
}

// "12.5" from 12500 with 3 fraction digits; trailing zeros (and a bare point) dropped.
void AppendFraction(std::string& out, uint64_t v, int digits) {
  uint64_t unit = 1;
  for (int i = 0; i < digits; ++i) unit *= 10;
  out += fmt::format_int(v / unit).c_str();
  uint64_t frac = v % unit;
  if (frac == 0) return;
  // Padding to the full width keeps the leading zeros: 12050 with 3 digits leaves 50, padded to
  // "050", trimmed to "05", giving "12.05". As frac is not 0 here, the trim always finds a digit
  // to stop at.
  std::string f = fmt::format("{:0{}}", frac, digits);
  f.erase(f.find_last_not_of('0') + 1);
  out += '.';
  out += f;
}

}  // namespace

namespace detail {

void AppendText(std::string& out, std::string_view text) {
  if (NeedsQuotes(text)) {
    AppendQuoted(out, text);
  } else {
    out += text;
  }
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out = n < 0 ? "-" : "";
  // Magnitude as unsigned, so the most negative duration works too.
  const uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs;
  if (u < kUs) {
    out += fmt::format_int(u).c_str();
    out += "ns";
  } else if (u < kMs) {
    AppendFraction(out, u, 3);
    out += "µs";
  } else if (u < kS) {
    AppendFraction(out, u, 6);
    out += "ms";
  } else {
    // 90.5 seconds gives no hours, 1 minute and a rest of 30.5, so "1m30.5s". Once there are hours
    // the minutes are written even when 0: one hour is "1h0m0s".
    const uint64_t hours = u / (3600 * kS);
    const uint64_t minutes = u / (60 * kS) % 60;
    if (hours > 0) out += fmt::format("{}h", hours);
    if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
    AppendFraction(out, u % (60 * kS), 9);
    out += 's';
  }
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, unlike a cast, rounds down before 1970 too, so the time of day is never negative: 1 ms
  // before the epoch is 23:59:59.999 on 1969-12-31.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

// Repeats of one message (level, text and the logger's own attributes) in the second after its
// first line.
struct Fold {
  clock::Time first;
  uint64_t count = 0;
  Level level;
  std::string msg;
  std::string attrs;  // the last repeat's
};

// Distinct messages folded at once; beyond that a message is written whole.
constexpr size_t kMaxFolds = 256;
constexpr std::chrono::seconds kFoldWindow{1};

struct Core {
  std::atomic<int> level;
  std::optional<StreamOutput> err_out;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<const clock::Clock> clock;
  const bool fold_repeats;
  // Both outputs are written while this is held, so a sink must not log through the same core: the
  // mutex is not recursive.
  std::mutex mu;  // one line at a time across all outputs; guards folds
  std::map<std::string, Fold, std::less<>> folds;

  explicit Core(Options o)
      : level(static_cast<int>(o.level)),
        sink(std::move(o.sink)),
        clock(std::move(o.clock)),
        fold_repeats(o.fold_repeats) {
    // Only sink and clock were moved from o above, so err_out is still intact. A null stream
    // leaves the optional empty, and Write skips it.
    if (o.err_out) err_out.emplace(o.err_out);
  }

  void Write(std::string_view line) {
    if (sink) sink->Write(line);
    if (err_out) err_out->Write(line);
  }
};

}  // namespace detail

// The text is the nearest named level at or below l plus the distance: two above kInfo, if still
// under kWarn, is "INFO+2". Levels under kDebug have no lower name and get a negative offset, such
// as "DEBUG-1".
std::string LevelText(Level l) {
  const int v = static_cast<int>(l);
  const auto named = [v](const char* name, Level base) {
    const int off = v - static_cast<int>(base);
    return off == 0 ? std::string(name) : fmt::format("{}{:+d}", name, off);
  };
  if (v < static_cast<int>(Level::kInfo)) return named("DEBUG", Level::kDebug);
  if (v < static_cast<int>(Level::kWarn)) return named("INFO", Level::kInfo);
  if (v < static_cast<int>(Level::kError)) return named("WARN", Level::kWarn);
  return named("ERROR", Level::kError);
}

// Reads what LevelText writes, in any letter case: "warn-1" is one below kWarn. A sign must be
// followed by digits only, so "info+" and "info+-3" fail.
Result<Level> ParseLevel(std::string_view text) {
  const auto fail = [text] {
    std::string q;
    AppendQuoted(q, text);
    return Fail(errors::Errorf("log: level {}: must be debug, info, warn or error", q));
  };
  const size_t sign = text.find_first_of("+-");
  std::string name(text.substr(0, sign));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Level base;
  if (name == "debug") {
    base = Level::kDebug;
  } else if (name == "info") {
    base = Level::kInfo;
  } else if (name == "warn") {
    base = Level::kWarn;
  } else if (name == "error") {
    base = Level::kError;
  } else {
    return fail();
  }
  if (sign == std::string_view::npos) return base;
  const std::string_view digits = text.substr(sign + 1);
  // Nine digits keep the sum within int.
  if (digits.empty() || digits.size() > 9) return fail();
  int offset = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail();
    offset = offset * 10 + (c - '0');
  }
  if (text[sign] == '-') offset = -offset;
  return static_cast<Level>(static_cast<int>(base) + offset);
}

void MemorySink::Write(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard l(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard l(mu_);
  return lines_;
}

// True when a single line holds all the parts, in any order; parts spread over several lines do
// not count. An empty list matches as soon as there is one line.
bool MemorySink::Has(std::initializer_list<std::string_view> parts) const {
  std::lock_guard l(mu_);
  for (const std::string& line : lines_) {
    bool all = true;
    for (std::string_view p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

Logger::Logger() : Logger(Options{}) {}

Logger::Logger(Options options) : core_(std::make_shared<detail::Core>(std::move(options))) {}

// Relaxed order is enough, as no other data is published through the level.
bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= core_->level.load(std::memory_order_relaxed);
}

void Logger::SetLevel(Level level) const {
  core_->level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level Logger::GetLevel() const {
  return static_cast<Level>(core_->level.load(std::memory_order_relaxed));
}

namespace {

// fixed, attrs and extra are appended as they are, so each must be formatted already and bring its
// own leading space, as " folded=2" does.
std::string FormatLine(const clock::Time& t, Level level, std::string_view msg,
                       std::string_view fixed, std::string_view attrs,
                       std::string_view extra = {}) {
  std::string line;
  line.reserve(64 + msg.size() + fixed.size() + attrs.size() + extra.size());
  line += "time=";
  line += detail::FormatTime(t.wall);
  line += " level=";
  line += LevelText(level);
  line += " msg=";
  detail::AppendText(line, msg);
  line += fixed;
  line += attrs;
  line += extra;
  line += '\n';
  return line;
}

// Writes the count lines of the folds whose second has ended and forgets those folds.
void EndFolds(detail::Core& core, const clock::Time& now) {
  // The caller holds core.mu. f points into the map, so the count line is written before the
  // erase, which itself yields the next iterator. A fold without repeats ends silently.
  for (auto it = core.folds.begin(); it != core.folds.end();) {
    const detail::Fold& f = it->second;
    if (clock::Sub(now, f.first) < detail::kFoldWindow) {
      ++it;
      continue;
    }
    if (f.count > 0) {
      core.Write(FormatLine(now, f.level, f.msg, "", f.attrs, fmt::format(" folded={}", f.count)));
    }
    it = core.folds.erase(it);
  }
}

}  // namespace

void StreamOutput::Write(std::string_view bytes) {
  if (broken_ || f_ == nullptr) return;
  // Flushing each write keeps lines from waiting in the buffer. EPIPE stops this output for good;
  // after other failures the stream's error flag is cleared and the next line is tried.
  if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size() || std::fflush(f_) != 0) {
    if (errno == EPIPE) broken_ = true;
    std::clearerr(f_);
  }
}

void Logger::Emit(Level level, std::string_view msg, std::string_view attrs) const {
  const clock::Clock& c = core_->clock ? *core_->clock : clock::SystemClock();
  const clock::Time now = c.Now();
  std::string line = FormatLine(now, level, msg, fixed_, attrs);
  std::lock_guard l(core_->mu);
  if (core_->fold_repeats) {
    // Ended folds go before the lookup, so a repeat after the second counts as new. With one
    // message at 0, 0.3, 0.6 and 1.2 s, the first is written, two are counted, and the last brings
    // out "folded=2" and then its own full line.
    EndFolds(*core_, now);
    // The call's own attrs are left out of the key, so messages differing only in them fold
    // together, and the count line shows those of the last repeat.
    std::string key = fmt::format("{}\n{}\n{}", static_cast<int>(level), msg, fixed_);
    if (auto it = core_->folds.find(key); it != core_->folds.end()) {
      ++it->second.count;
      it->second.attrs = fixed_;
      it->second.attrs += attrs;
      return;
    }
    // With the table full the message is still written below but not remembered, so its repeats
    // are written too until a place comes free.
    if (core_->folds.size() < detail::kMaxFolds) {
      core_->folds.emplace(
          std::move(key),
          detail::Fold{
              .first = now, .count = 0, .level = level, .msg = std::string(msg), .attrs = {}});
    }
  }
  core_->Write(line);
}

Logger Discard() {
  Options o;
  o.err_out = nullptr;
  // With the threshold at the largest int, Enabled is false for every lower level.
  o.level = static_cast<Level>(std::numeric_limits<int>::max());
  return Logger(std::move(o));
}

namespace {

// Never destroyed, so threads still logging at exit find them.
std::mutex& DefaultMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Callers hold DefaultMutex, which guards the object after its creation as well.
Logger& DefaultLogger() {
  static auto* logger = new Logger();
  return *logger;
}

}  // namespace

// Returns a copy, so the caller logs without holding this mutex, and a later SetDefault does not
// replace loggers already handed out.
Logger Default() {
  std::lock_guard l(DefaultMutex());
  return DefaultLogger();
}

void SetDefault(Logger logger) {
  std::lock_guard l(DefaultMutex());
  DefaultLogger() = std::move(logger);
}

}  // namespace velmar::log
