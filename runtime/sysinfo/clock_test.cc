#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/sysinfo/sysinfo.h"

namespace velmar::sysinfo {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;

WallTime At(int y, unsigned m, unsigned d, std::chrono::seconds tod = 0s) {
  return WallTime(sys_days{year{y} / m / d}) + tod;
}

TEST(ClockFloor, Cases) {
  struct Case {
    WallTime build, want;
  };
  const Case cases[] = {
      {At(2027, 3, 10, 12h), At(2027, 3, 9, 12h)},
      {At(2026, 12, 1, 12h), TimeFloor},
      {At(2026, 12, 2, 1s), At(2026, 12, 1, 1s)},
      {WallTime{}, TimeFloor},
      {At(2020, 1, 1), TimeFloor},
      {At(2080, 1, 1), TimeFloor},
      {At(2076, 12, 1), At(2076, 11, 30)},
      {At(2076, 12, 1, 1s), TimeFloor},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClockFloor(c.build), c.want) << c.build.time_since_epoch().count();
  }
  EXPECT_EQ(TimeFloor, At(2026, 12, 1));
}

TEST(KernelSynced, AnswersOrFailsWithItsText) {
  Result<bool> r = KernelSynced();
  if (!r) {
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("sysinfo: adjtimex: "));
  }
}

}  // namespace
}  // namespace velmar::sysinfo
