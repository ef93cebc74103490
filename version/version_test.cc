/*
 * Tests parsing, precedence and the fallbacks for build values. Most cases are tables of texts run
 * through Parse or the text overload of Compare, which also exercises the Semver overload. The
 * build value tests feed the detail functions chosen texts, then check the values this executable
 * carries.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace velmar::version {
namespace {

TEST(Parse, AcceptsValidForms) {
  struct Case {
    std::string_view text;
    Semver want;
  };
  const Case cases[] = {
      {"1.2.3", {1, 2, 3, {}}},
      {"v1.2.3", {1, 2, 3, {}}},
      {"0.0.0", {0, 0, 0, {}}},
      {"1.2.3-rc.1", {1, 2, 3, {"rc", "1"}}},
      {"1.2.3-0", {1, 2, 3, {"0"}}},
      {"1.2.3-x-y.7", {1, 2, 3, {"x-y", "7"}}},
      {"1.2.3-01a", {1, 2, 3, {"01a"}}},
      {"999999999.0.0", {999999999, 0, 0, {}}},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    // An assertion rather than an expectation, because the next line reads the value and must not
    // run after a failure.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
    EXPECT_EQ(*v, c.want) << c.text;
  }
}

TEST(Parse, RefusesInvalidForms) {
  // The prefix "1.2.3-" is 6 bytes, so 59 or 58 more letters land just above and exactly on the
  // 64-byte limit.
  const std::string long65 = "1.2.3-" + std::string(59, 'a');
  ASSERT_EQ(long65.size(), 65u);
  const std::string long64 = "1.2.3-" + std::string(58, 'a');
  EXPECT_TRUE(Parse(long64).has_value());

  // Some entries fail late: "1.2.-3" is cut at its dash, leaving the core "1.2." with an empty
  // third part.
  const std::string cases[] = {
      "",           long65,        "V1.2.3",      "vv1.2.3",    "1.2",
      "1.2.3.4",    "01.2.3",      "1.02.3",      "1.2.03",     "1.2.3-",
      "1.2.3-rc..1", "1.2.3-01",   "1.2.3+build", "1000000000.0.0", "1.2.3 ",
      " 1.2.3",     "1..3",        "a.b.c",       "1.2.3-rc.",  "-1.2.3",
      "1.2.-3",     "v",
  };
  for (const auto& s : cases) {
    auto v = Parse(s);
    ASSERT_FALSE(v.has_value()) << "accepted: \"" << s << "\"";
    EXPECT_EQ(v.error().Message(), "version: invalid version \"" + s + "\"");
  }
}

TEST(Compare, PrecedenceChain) {
  // Each entry ranks strictly above the one before it.
  const char* chain[] = {
      "1.2.3-RC",     "1.2.3-alpha",  "1.2.3-alpha.1", "1.2.3-alpha.beta", "1.2.3-beta",
      "1.2.3-beta.2", "1.2.3-beta.11", "1.2.3-rc",     "1.2.3-rc.1",       "1.2.3",
      "1.2.4-0",      "1.2.4",        "1.9.9",         "1.10.0",           "2.0.0",
  };
  // Every pair is compared in both directions and with itself, so the order is also checked for
  // symmetry. Plain text order would get "beta.2" against "beta.11" and "1.9.9" against "1.10.0"
  // wrong.
  for (size_t i = 0; i < std::size(chain); ++i) {
    for (size_t j = 0; j < std::size(chain); ++j) {
      auto c = Compare(chain[i], chain[j]);
      ASSERT_TRUE(c.has_value());
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(*c, want) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(Compare, EqualityAndErrors) {
  EXPECT_EQ(Compare("v1.2.3", "1.2.3").value(), 0);
  EXPECT_EQ(Compare("1.2.3-rc.1", "v1.2.3-rc.1").value(), 0);

  // Each call has one invalid side, and the message must quote that side's text.
  auto first = Compare("1.2", "1.0.0");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "version: invalid version \"1.2\"");
  auto second = Compare("1.0.0", "x");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "version: invalid version \"x\"");
}

TEST(BuildValues, BuildTimeText) {
  using std::chrono::system_clock;
  // The last text has 20 digits and exceeds int64_t, so it must give the epoch like the malformed
  // ones.
  for (std::string_view bad : {"0", "-5", "", "17x", "x", "99999999999999999999"}) {
    EXPECT_EQ(detail::BuildTimeFrom(bad), system_clock::time_point()) << bad;
  }
  EXPECT_EQ(detail::BuildTimeFrom("1797020702").time_since_epoch(),
            std::chrono::seconds(1797020702));  // 2026-12-11 20:25:02 UTC
  EXPECT_GT(BuildTime(), system_clock::time_point()) << "the build sets a build time";
}

TEST(BuildValues, VersionTextFallsBackToDev) {
  EXPECT_EQ(detail::StringFrom(""), "dev");
  EXPECT_EQ(detail::StringFrom("v1.5.0"), "v1.5.0");
  // Holds whether or not this build sets a version.
  EXPECT_EQ(String(), detail::StringFrom(detail::BuildVersionText()));
}

}  // namespace
}  // namespace velmar::version
