// Built by velmar_agent_executable with texts of its own (version/CMakeLists.txt), not the
// development set of the other test programs.
#include "version/build_texts.h"

#include <gtest/gtest.h>

#include <chrono>

#include "version/version.h"

namespace velmar::build_texts {
namespace {

TEST(BuildTextsTest, TheExecutableCarriesItsOwnTexts) {
  EXPECT_EQ(Version(), "1.2.3-rc.1");
  EXPECT_EQ(version::String(), "1.2.3-rc.1");
  EXPECT_EQ(BuildTime(), "1797020702");
  EXPECT_EQ(version::BuildTime().time_since_epoch(), std::chrono::seconds(1797020702));
  EXPECT_EQ(ReleaseKey(), "a \"quoted\" \\ text;\n") << "a key text is followed by a line feed";
  EXPECT_EQ(NextReleaseKey(), "") << "an empty key text stays empty";
}

}  // namespace
}  // namespace velmar::build_texts
