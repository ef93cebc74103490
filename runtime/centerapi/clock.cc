// The RFC 3339 text of the center's Date, for the clock check's messages.

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "runtime/centerapi/centerapi.h"

namespace velmar::centerapi {

namespace {

using std::chrono::system_clock;
using SysTime = system_clock::time_point;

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
