/*
 * Writes bootstrap files into a temporary directory and reads them back through the cache. Some
 * tests save with SaveCache and check the bytes, the file mode and the loaded value. Others put
 * hand-made text in place with WriteFileAtomic, because SaveCache would not produce it, and check
 * what LoadCache refuses and what it merely drops. Loading both decodes and validates, so a file
 * can fail at either step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "runtime/centerapi/centerapi.h"
#include "runtime/fsutil/fsutil.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::centerapi {
namespace {

// Returns an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison. Binary mode keeps the bytes as written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CacheTest : public ::testing::Test {
 protected:
  // Only names the file; it does not exist until a test writes it.
  std::string Path() const { return dir_.Path() + "/bootstrap.json"; }
  tempdir::TempDir dir_;
};

TEST_F(CacheTest, RoundTrip) {
  proto::Bootstrap b;
  b.gateways.push_back(
      proto::GatewayInfo{.id = "gw1",
                         .url = "wss://gw1.example/v1/ws?a=b&c",
                         .region = "<eu>&",
                         .addrs = {"203.0.113.7:443", "[2001:db8::1]:443"},
                         .cert_pin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="});
  // The second gateway leaves its optional parts empty, so the round trip covers absent values as
  // well as full ones.
  b.gateways.push_back(proto::GatewayInfo{
      .id = "gw2", .url = "wss://gw2.example", .region = "", .addrs = {}, .cert_pin = {}});
  b.fallback_url = "wss://fallback.example/v1/ws";
  b.min_agent_version = "1.2.0";
  b.upgrade = proto::Upgrade{.version = "1.3.0",
                             .channel = "beta",
                             .url = "https://dl.example/a",
                             .sha256 = std::string(64, '0'),
                             .signature = "c2ln",
                             .size = 5,
                             .rollback = false};
  ASSERT_FALSE(SaveCache(Path(), b));

  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  // The mask removes the file type bits and keeps the permission and special bits, so exactly 0600
  // is required.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string data = ReadFile(Path());
  EXPECT_FALSE(data.ends_with('\n'));
  // Together with the missing final newline this shows the compact form. The URLs do not disturb
  // the search, as their colons are not followed by a blank.
  EXPECT_EQ(data.find(": "), std::string::npos);
  EXPECT_THAT(data, ::testing::HasSubstr(R"("\u003ceu\u003e\u0026")"));

  Result<proto::Bootstrap> back = LoadCache(Path());
  ASSERT_TRUE(back) << back.error().Message();
  // LoadCache runs the same validation as a fresh answer from the center, so equality also shows
  // that none of these fields was dropped by it.
  EXPECT_EQ(*back, b);
}

TEST_F(CacheTest, EmptyGatewayListIsWrittenAsAnEmptyList) {
  ASSERT_FALSE(SaveCache(Path(), proto::Bootstrap{}));
  // The gateway list and the fallback URL are written even when empty, while an empty minimum
  // version and an absent upgrade leave no key.
  EXPECT_EQ(ReadFile(Path()), R"({"gateways":[],"fallback_url":""})");
  Result<proto::Bootstrap> back = LoadCache(Path());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->gateways.empty());
}

TEST_F(CacheTest, ReplacesTheOldFile) {
  ASSERT_FALSE(SaveCache(
      Path(),
      proto::Bootstrap{
          .gateways = {}, .fallback_url = "wss://a", .min_agent_version = {}, .upgrade = {}}));
  ASSERT_FALSE(SaveCache(
      Path(),
      proto::Bootstrap{
          .gateways = {}, .fallback_url = "wss://b", .min_agent_version = {}, .upgrade = {}}));
  Result<proto::Bootstrap> back = LoadCache(Path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fallback_url, "wss://b");
}

TEST_F(CacheTest, MissingFileGivesTheNotExistError) {
  Result<proto::Bootstrap> back = LoadCache(Path());
  ASSERT_FALSE(back);
  // The kind of error must survive the way through LoadCache, so that a caller can tell a cache
  // that was never written from a damaged one.
  EXPECT_TRUE(fsutil::IsNotExist(back.error())) << back.error().Message();
}

TEST_F(CacheTest, DamagedFiles) {
  struct Case {
    std::string name;
    std::string content;
    std::string want_prefix;
  };
  // Each of the 33 entries is well formed, so the number of gateways is the only thing wrong with
  // this file.
  std::string many = R"({"gateways":[)";
  for (int i = 0; i < 33; ++i) {
    // Doubled braces stand for single ones in the format string. The first argument puts a comma
    // before every entry but the first, which keeps the list valid JSON.
    many += fmt::format(R"({}{{"id":"g{}","url":"wss://g.example","region":""}})", i ? "," : "", i);
  }
  many += R"(],"fallback_url":""})";
  // The first four fail in decoding; the last two are valid JSON and are refused by the validation
  // after it.
  const std::vector<Case> cases = {
      {"truncated", R"({"gateways":[{"id":"gw1","url":"wss://)", "json: "},
      {"not json", "\x01\x02garbage", "json: "},
      {"empty", "", "json: "},
      {"wrong type", R"({"gateways":{},"fallback_url":""})", "json: "},
      {"too many gateways", many, "center: too many gateways in bootstrap"},
      {"bad gateway", R"({"gateways":[{"id":"gw1","url":"http://x"}]})",
       "center: invalid gateway "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(fsutil::WriteFileAtomic(Path(), tc.content, 0600));
    Result<proto::Bootstrap> back = LoadCache(Path());
    ASSERT_FALSE(back);
    // Compares the start only, enough to tell which step refused the file without fixing the
    // detail that follows.
    EXPECT_THAT(back.error().Message(), ::testing::StartsWith(tc.want_prefix));
  }
}

// A cache written by hand or by an older agent: keys in any letter case, unknown keys, and fields
// the soft checks drop, which stay dropped.
TEST_F(CacheTest, LenientReadingAndSoftChecks) {
  ASSERT_FALSE(fsutil::WriteFileAtomic(
      Path(),
      R"({"GATEWAYS":[{"Id":"gw1","URL":"wss://gw1.example","region":"eu","x":1}],)"
      R"("Fallback_URL":"wss://f.example","min_agent_version":"1.2",)"
      R"("upgrade":{"version":"1.3.0","rollback":true},"future":{"a":[1,2]}})",
      0600));
  Result<proto::Bootstrap> back = LoadCache(Path());
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->gateways.size(), 1u);
  EXPECT_EQ(back->gateways[0].url, "wss://gw1.example");
  EXPECT_EQ(back->fallback_url, "wss://f.example");
  // The version "1.2" and the upgrade, which carries nothing but a version and a rollback flag,
  // are dropped without failing the load, so the gateways remain usable.
  EXPECT_EQ(back->min_agent_version, "");
  EXPECT_FALSE(back->upgrade.has_value());
}

TEST_F(CacheTest, WriteFailureIsReturned) {
  // The parent directory does not exist and SaveCache does not create it, so the error of the
  // write comes back to the caller.
  errors::Error err = SaveCache(dir_.Path() + "/missing/bootstrap.json", proto::Bootstrap{});
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace velmar::centerapi
