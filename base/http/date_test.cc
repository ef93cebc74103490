/*
 * Checks ParseDate against a table of texts, each paired with the exact time it must give or with
 * nothing when it must be refused. The rows cover the three date forms, near misses of each,
 * impossible dates and times, and the edges of what the system clock can hold. One loop runs them
 * all, so a new case needs only a new row.
 */
#include "base/http/date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmar::http {
namespace {

using std::chrono::system_clock;

TEST(HTTPDate, Forms) {
  struct Case {
    std::string text;
    // Empty when the text must be refused.
    std::optional<system_clock::time_point> want;
  };
  // Builds the expected time in UTC from calendar parts, independently of the parser. It does not
  // validate them, so rows must pass real dates.
  const auto t = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return system_clock::time_point(std::chrono::sys_days{
               std::chrono::year{y} / std::chrono::month{mo} / std::chrono::day{d}}) +
           std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
  };
  // The day name must be a known one but need not fit the date: 16 November 1994 was a Wednesday,
  // yet its row with Sun is accepted. The last rows assume a clock of 64-bit nanoseconds, whose
  // range starts and ends partway through 21 September 1677 and 11 April 2262; both days are
  // refused whole, and the days just inside them are the outermost accepted.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t(1994, 11, 6, 8, 49, 37)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t(2094, 11, 6, 8, 49, 37)},
      {"Tuesday, 01-Dec-26 10:00:00 GMT", t(2026, 12, 1, 10, 0, 0)},
      {"Sun Nov  6 08:49:37 1994", t(1994, 11, 6, 8, 49, 37)},
      {"Sun Nov 16 08:49:37 1994", t(1994, 11, 16, 8, 49, 37)},
      {"Tue, 29 Feb 2028 23:59:59 GMT", t(2028, 2, 29, 23, 59, 59)},
      {"sun, 06 nov 1994 08:49:37 GMT", t(1994, 11, 6, 8, 49, 37)},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Abc 1994 08:49:37 GMT", std::nullopt},
      {"Wed, 29 Feb 2027 10:00:00 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37.5 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"2026-12-01T10:00:00Z", std::nullopt},
      // Beyond the years the system clock can count.
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
      {"Sat, 01 Jan 0000 00:00:00 GMT", std::nullopt},
      {"Sun Nov 16 08:49:37 9999", std::nullopt},
      {"Fri, 11 Apr 2262 00:00:00 GMT", std::nullopt},
      {"Tue, 21 Sep 1677 23:59:59 GMT", std::nullopt},
      {"Thu, 10 Apr 2262 23:59:59 GMT", t(2262, 4, 10, 23, 59, 59)},
      {"Wed, 22 Sep 1677 00:00:00 GMT", t(1677, 9, 22, 0, 0, 0)},
  };
  for (const Case& tc : cases) {
    // Names the text in a failure, as all rows share one assertion.
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(ParseDate(tc.text), tc.want);
  }
}

}  // namespace
}  // namespace velmar::http
