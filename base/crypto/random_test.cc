#include "base/crypto/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>

namespace velmar::crypto {
namespace {

TEST(Random, FillsWholeBufferWithFreshBytes) {
  std::array<std::uint8_t, 64> a{};
  std::array<std::uint8_t, 64> b{};
  ASSERT_FALSE(RandomBytes(a));
  ASSERT_FALSE(RandomBytes(b));
  EXPECT_NE(a, b);
  // The end of the buffer is filled too (an all-zero 16-byte tail has odds of 2^-128).
  auto tail = std::span(a).last(16);
  EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](std::uint8_t v) { return v != 0; }));
  EXPECT_FALSE(RandomBytes({})) << "an empty buffer is not an error";

  Result<std::uint64_t> x = RandomUint64();
  Result<std::uint64_t> y = RandomUint64();
  ASSERT_TRUE(x && y);
  EXPECT_NE(*x, *y);
}

}  // namespace
}  // namespace velmar::crypto
