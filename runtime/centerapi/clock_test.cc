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

TEST(RFC3339, FractionWithoutTrailingZeros) {
  EXPECT_EQ(detail::FormatRFC3339Nano(kDate), "2026-12-01T10:00:00Z");
  EXPECT_EQ(detail::FormatRFC3339Nano(kDate + 1ns), "2026-12-01T10:00:00.000000001Z");
  EXPECT_EQ(detail::FormatRFC3339Nano(kDate + 120ms), "2026-12-01T10:00:00.12Z");
  EXPECT_EQ(detail::FormatRFC3339Nano(kDate - 1ns), "2026-12-01T09:59:59.999999999Z");
}

}  // namespace
}  // namespace velmar::centerapi
