/*
 * Checks For against a complete table of profiles and against names it must refuse, and Detect
 * against a temporary directory filled with marker files to look like a host. The fixture passes
 * Detect a map in place of the real environment, so the settings of the machine that runs the
 * tests have no influence.
 */
#include "runtime/platform/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "testing/tempdir/tempdir.h"

namespace velmar::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;

TEST(For, GivesEachProfile) {
  // Rows follow Profile's field order. The sizes are written out as plain numbers, 8388608 for 8
  // MiB and 1048576 for 1 MiB, so a slip in the shifts in the profile code would show.
  const Profile want[] = {
      {"linux", false, "/var/lib/velmar", "/etc/velmar", "/var/lib/velmar", "/run/velmar",
       "/var/lib/velmar/bin", 16, 8388608, 0, minutes(5)},
      {"docker", false, "/data", "/data", "/data", "/data/run", "/data/bin", 16, 8388608, 0,
       minutes(5)},
      {"openwrt", true, "/etc/velmar", "/etc/velmar", "/etc/velmar/state", "/tmp/velmar",
       "/tmp/velmar/bin", 4, 1048576, 48, minutes(30)},
      {"merlin", true, "/jffs/addons/velmar", "/jffs/addons/velmar", "/jffs/addons/velmar/state",
       "/tmp/velmar", "/jffs/addons/velmar/bin", 4, 1048576, 48, minutes(30)},
      {"android", false, "/data/adb/velmar", "/data/adb/velmar", "/data/adb/velmar/state",
       "/data/adb/velmar/run", "/data/adb/velmar/bin", 4, 8388608, 0, minutes(5)},
  };
  for (const Profile& w : want) {
    SCOPED_TRACE(w.platform.value);
    Result<Profile> got = For(w.platform.value);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->platform, w.platform);
    EXPECT_EQ(got->router, w.router);
    EXPECT_EQ(got->config_dir, w.config_dir);
    EXPECT_EQ(got->settings_dir, w.settings_dir);
    EXPECT_EQ(got->state_dir, w.state_dir);
    EXPECT_EQ(got->run_dir, w.run_dir);
    EXPECT_EQ(got->bin_dir, w.bin_dir);
    EXPECT_EQ(got->default_max_concurrency, w.default_max_concurrency);
    EXPECT_EQ(got->result_buffer_bytes, w.result_buffer_bytes);
    EXPECT_EQ(got->default_mem_limit_mb, w.default_mem_limit_mb);
    EXPECT_EQ(got->traffic_save_every, w.traffic_save_every);
  }
}

TEST(For, RefusesOtherNames) {
  // Matching is exact: a capital letter or a trailing space is enough to be refused.
  for (const char* name : {"Linux", "OpenWrt", "", "linux ", "windows", "say \"hi\"\n"}) {
    SCOPED_TRACE(name);
    Result<Profile> got = For(name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), fmt::format("platform: unknown platform {:?}", name));
  }
  // The loop builds its expected text with the same {:?} format as the code, so this spells out
  // once what that format does: it adds quotes and escapes the quotes and the newline inside.
  EXPECT_EQ(For("say \"hi\"\n").error().Message(), R"(platform: unknown platform "say \"hi\"\n")");
}

// Googletest makes a new fixture object for each test, so each one starts with a temporary
// directory of its own.
class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty root Detect would look for markers relative to the working directory, so the
    // test stops here.
    ASSERT_FALSE(tmp_.Path().empty());
    root_ = tmp_.Path();
  }
  void Touch(const std::vector<std::string>& rels) {
    for (const std::string& rel : rels) {
      fs::path p = fs::path(root_) / rel;
      // Creating the parents is what makes "jffs/x" produce the jffs directory that Detect looks
      // for.
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "";
    }
  }
  // Hides the function of the same name, hence the platform:: in the call. Without an argument the
  // map is empty and only the markers decide.
  std::string Detect(const std::map<std::string, std::string>& env = {}) {
    return platform::Detect(root_,
                            [&](std::string_view name) {
                              auto it = env.find(std::string(name));
                              return it == env.end() ? std::string() : it->second;
                            })
        .value;
  }
  tempdir::TempDir tmp_;
  std::string root_;
};

TEST_F(DetectTest, MarkerFiles) {
  struct Case {
    std::vector<std::string> files;
    std::string want;
  };
  // Rows with markers of several platforms fix the order: docker before openwrt, openwrt before
  // merlin. Rows with half of a pair, such as jffs without nvram, fall through to linux.
  const Case cases[] = {
      {{}, "linux"},
      {{".dockerenv"}, "docker"},
      {{".dockerenv", "etc/openwrt_release"}, "docker"},
      {{"etc/openwrt_release", "jffs/x", "usr/sbin/nvram"}, "openwrt"},
      {{"jffs/x", "usr/sbin/nvram"}, "merlin"},
      {{"jffs/x", "bin/nvram"}, "merlin"},
      {{"jffs/x"}, "linux"},
      {{"jffs/x", "system/build.prop", "system/bin/app_process"}, "android"},
      {{"system/build.prop", "system/bin/app_process64"}, "android"},
      {{"system/build.prop", "system/bin/app_process32"}, "android"},
      {{"system/build.prop"}, "linux"},
      {{"system/bin/app_process64"}, "linux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.files));
    // All cases share one root, so markers left from the case before would change the result.
    fs::remove_all(root_);
    fs::create_directory(root_);
    Touch(c.files);
    EXPECT_EQ(Detect(), c.want);
  }
}

TEST_F(DetectTest, DanglingMarkerLinkCountsAsAbsent) {
  fs::create_symlink(fs::path(root_) / "nowhere", fs::path(root_) / ".dockerenv");
  EXPECT_EQ(Detect(), "linux");
  // Creating the target makes the same link count, which shows that the check follows links and
  // does not just look for the name.
  Touch({"nowhere"});
  EXPECT_EQ(Detect(), "docker");
}

TEST_F(DetectTest, EnvironmentWinsWhenKnown) {
  Touch({"etc/openwrt_release"});
  EXPECT_EQ(Detect({{"VLM_PLATFORM", "merlin"}}), "merlin");
  // An unknown name, a wrong letter case and an empty value are all ignored without an error, and
  // the marker file decides.
  EXPECT_EQ(Detect({{"VLM_PLATFORM", "bogus"}}), "openwrt");
  EXPECT_EQ(Detect({{"VLM_PLATFORM", "Merlin"}}), "openwrt");
  EXPECT_EQ(Detect({{"VLM_PLATFORM", ""}}), "openwrt");
  // A null getenv is allowed and means that no override is looked up.
  EXPECT_EQ(platform::Detect(root_, nullptr).value, "openwrt");
}

}  // namespace
}  // namespace velmar::platform
