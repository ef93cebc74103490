#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/tls/tls.h"
#include "runtime/centerapi/centerapi.h"
#include "testing/certs/certs.h"

namespace velmar::centerapi {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// A Date of the tests below.
constexpr system_clock::time_point kDate{
    std::chrono::sys_days{std::chrono::year{2026} / std::chrono::December / 1} +
    std::chrono::hours(10)};

TEST(HTTPDate, Forms) {
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> want;
  };
  const auto t = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return system_clock::time_point(std::chrono::sys_days{
               std::chrono::year{y} / std::chrono::month{mo} / std::chrono::day{d}}) +
           std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
  };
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
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(detail::ParseHTTPDate(tc.text), tc.want);
  }
}

TEST(RFC3339, FractionWithoutTrailingZeros) {
  EXPECT_EQ(detail::FormatRFC3339Nano(kDate), "2026-12-01T10:00:00Z");
  EXPECT_EQ(detail::FormatRFC3339Nano(kDate + 1ns), "2026-12-01T10:00:00.000000001Z");
  EXPECT_EQ(detail::FormatRFC3339Nano(kDate + 120ms), "2026-12-01T10:00:00.12Z");
  EXPECT_EQ(detail::FormatRFC3339Nano(kDate - 1ns), "2026-12-01T09:59:59.999999999Z");
}

}  // namespace
}  // namespace velmar::centerapi
