// HTTP-date texts as a Date header could carry them. Besides memory errors it traps when a parsed
// date is not a whole second, or does not read back to the same time from its IMF-fixdate form.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/date.h"

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string IMFFixdate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  sys_days day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss hms(floor<seconds>(t - day));
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday(day).c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::optional<system_clock::time_point> t = velmar::http::ParseDate(in);
  if (!t) return 0;
  Require(floor<seconds>(*t) == *t);
  int year = static_cast<int>(year_month_day(floor<days>(*t)).year());
  Require(year >= 1677 && year <= 2262);
  std::string text = IMFFixdate(*t);
  Require(velmar::http::ParseDate(text) == t);
  return 0;
}
