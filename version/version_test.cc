#include "version/version.h"

#include <gtest/gtest.h>

#include <regex>

namespace velmar::version {
namespace {

TEST(Version, DisplayVersionFallsBackToDev) {
  if (BuildVersionText().empty()) {
    EXPECT_EQ(DisplayVersion(), "dev");
  } else {
    EXPECT_EQ(DisplayVersion(), BuildVersionText());
  }
}

TEST(Version, BuildTimeIsRfc3339Utc) {
  EXPECT_TRUE(std::regex_match(std::string(BuildTimeText()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << BuildTimeText();
}

}  // namespace
}  // namespace velmar::version
