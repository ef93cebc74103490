// The HTTP-date parser and the RFC 3339 formatter of the center's Date.

#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include "base/http/headers.h"
#include "runtime/centerapi/centerapi.h"

namespace velmar::centerapi {

namespace {

using std::chrono::system_clock;
using SysTime = system_clock::time_point;

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the date text left to right; each step consumes what it matched.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }

  // Exactly n decimal digits.
  bool Digits(std::size_t n, int& out) {
    if (s_.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
    }
    std::from_chars(s_.data(), s_.data() + n, out);
    s_.remove_prefix(n);
    return true;
  }

  // One of the names, letter case aside; gives its index.
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      std::string_view n = names[i];
      if (s_.size() >= n.size() && http::EqualFold(s_.substr(0, n.size()), n)) {
        s_.remove_prefix(n.size());
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool Time(int& h, int& m, int& sec) {
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, sec);
  }

  bool AtEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::optional<SysTime> Assemble(int year, int month, int day, int h, int m, int s) {
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return SysTime(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(s);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<SysTime> ParseIMF(std::string_view text) {
  Scanner sc(text);
  int wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  if (sc.Name(kShortDays, wd) && sc.Literal(", ") && sc.Digits(2, day) && sc.Literal(" ") &&
      sc.Name(kMonths, mon) && sc.Literal(" ") && sc.Digits(4, year) && sc.Literal(" ") &&
      sc.Time(h, m, s) && sc.Literal(" GMT") && sc.AtEnd()) {
    return Assemble(year, mon + 1, day, h, m, s);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT". The two-digit year is of this century: every plausible
// clock lies past 2026.
std::optional<SysTime> ParseRFC850(std::string_view text) {
  Scanner sc(text);
  int wd = 0, day = 0, mon = 0, yy = 0, h = 0, m = 0, s = 0;
  if (sc.Name(kLongDays, wd) && sc.Literal(", ") && sc.Digits(2, day) && sc.Literal("-") &&
      sc.Name(kMonths, mon) && sc.Literal("-") && sc.Digits(2, yy) && sc.Literal(" ") &&
      sc.Time(h, m, s) && sc.Literal(" GMT") && sc.AtEnd()) {
    return Assemble(2000 + yy, mon + 1, day, h, m, s);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994" (a one-digit day is led by a blank).
std::optional<SysTime> ParseAsctime(std::string_view text) {
  Scanner sc(text);
  int wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  if (!sc.Name(kShortDays, wd) || !sc.Literal(" ") || !sc.Name(kMonths, mon) || !sc.Literal(" ")) {
    return std::nullopt;
  }
  bool day_ok = sc.Literal(" ") ? sc.Digits(1, day) : sc.Digits(2, day);
  if (day_ok && sc.Literal(" ") && sc.Time(h, m, s) && sc.Literal(" ") && sc.Digits(4, year) &&
      sc.AtEnd()) {
    return Assemble(year, mon + 1, day, h, m, s);
  }
  return std::nullopt;
}

// "2026-12-19T04:22:27" in UTC, the fraction cut off.
std::string FormatSeconds(SysTime t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - days)};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace

namespace detail {

std::optional<SysTime> ParseHTTPDate(std::string_view text) {
  if (std::optional<SysTime> t = ParseIMF(text)) return t;
  if (std::optional<SysTime> t = ParseRFC850(text)) return t;
  return ParseAsctime(text);
}

std::string FormatRFC3339Nano(SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = FormatSeconds(t);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace detail

}  // namespace velmar::centerapi
