/*
 * Runs the identity code against real files in a temporary directory and checks the returned
 * identity together with what is left on disk: exact content, permission bits and links. The
 * fixture points at a configuration directory that does not exist yet; a test either lets
 * LoadOrCreate build it or plants a file with Put first. Refusal tests also read the file back,
 * because a rejected file or node id must leave the stored key untouched.
 */
#include "runtime/identity/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto/encoding.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::identity {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// RFC 8032 section 7.1, test 1.
constexpr std::string_view kSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key belonging to the seed above, so key derivation is checked against a fixed value
// and not against the library's own output.
constexpr std::string_view kPublicHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string SeedBase64() { return crypto::Base64Encode(crypto::HexDecode(kSeedHex).value()); }

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    root_ = tmp_.Path();
    // Two missing levels below the temporary root, so creating the directory has to create a
    // parent as well.
    dir_ = root_ + "/etc/velmar";
    // The umask is process-wide and would clear bits from newly created files and directories.
    // Fixing it makes the mode checks independent of the calling shell; TearDown puts the old one
    // back.
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }
  std::string File() const { return dir_ + "/identity.json"; }
  void Put(const std::string& content, mode_t mode = 0600) {
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the mode is set. An existing file is truncated, which lets one test call Put repeatedly.
    std::ofstream(File()) << content;
    ::chmod(File().c_str(), mode);
  }
  // Gives the raw bytes as text, and an empty string when the file cannot be opened.
  std::string Get() const {
    std::ifstream in(File());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Drops the file type bits and keeps the permissions along with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }
  tempdir::TempDir tmp_;
  std::string root_, dir_;
  mode_t old_umask_ = 0;
};

TEST_F(IdentityTest, FirstStartCreatesKeyAndKeepsIt) {
  Result<Identity> id = LoadOrCreate(dir_);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->node_id, "");
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(root_ + "/etc"), 0700u);
  EXPECT_EQ(Mode(File()), 0600u);

  std::string seed = crypto::Base64Encode(id->key.Seed());
  // An exact comparison: the empty node_id must be left out entirely, not written as an empty
  // string.
  EXPECT_EQ(Get(), "{\n  \"format\": 1,\n  \"private_key\": \"" + seed + "\"\n}\n");

  // The second call must find the file and load it; generating again would give a different key.
  Result<Identity> again = LoadOrCreate(dir_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->key.bytes, id->key.bytes);
  EXPECT_EQ(again->PublicKeyBase64(), id->PublicKeyBase64());
}

TEST_F(IdentityTest, KnownSeedGivesItsPublicKeyAndSigns) {
  Put(R"({"format": 1, "private_key": ")" + SeedBase64() + R"(", "node_id": "n0de42"})");
  Result<Identity> id = LoadOrCreate(dir_);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->node_id, "n0de42");
  std::string pub = id->PublicKeyBase64();
  EXPECT_EQ(pub, crypto::Base64Encode(crypto::HexDecode(kPublicHex).value()));
  // 32 bytes are ten groups of three, giving 40 characters, plus two bytes left over, giving three
  // characters and one "=": 44 in total.
  EXPECT_EQ(pub.size(), 44u);
  EXPECT_EQ(pub.back(), '=');

  Result<crypto::Ed25519Signature> sig = id->Sign(std::string_view("login text"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::Verify(id->key.Public(), std::string_view("login text"), *sig));
  // The same signature must fail for another text, which shows that the message is really covered
  // by it.
  EXPECT_FALSE(crypto::Verify(id->key.Public(), std::string_view("other text"), *sig));
}

TEST_F(IdentityTest, WithNodeIDStoresIt) {
  Result<Identity> id = LoadOrCreate(dir_);
  ASSERT_TRUE(id);
  Result<Identity> named = WithNodeID(*id, dir_, "Node01");
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->node_id, "Node01");
  EXPECT_EQ(named->key.bytes, id->key.bytes);
  // With an id set, node_id appears as the last field, after the key.
  EXPECT_THAT(Get(), ::testing::EndsWith("\",\n  \"node_id\": \"Node01\"\n}\n"));
  EXPECT_EQ(Mode(File()), 0600u);

  // Loading from disk shows that the id was stored and not just placed in the returned value, and
  // that the rewrite kept the key.
  Result<Identity> loaded = LoadOrCreate(dir_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->node_id, "Node01");
  EXPECT_EQ(loaded->key.bytes, id->key.bytes);
}

TEST_F(IdentityTest, WithNodeIDRefusesInvalidIDAndWritesNothing) {
  Result<Identity> id = LoadOrCreate(dir_);
  ASSERT_TRUE(id);
  const std::string before = Get();
  // One id over the upper limit, one under the lower, and two with a forbidden character. The
  // quote in the last one also checks that the error message escapes the id.
  for (std::string bad :
       {std::string(41, 'a'), std::string("a"), std::string("ab-c"), std::string("x\"y")}) {
    SCOPED_TRACE(bad);
    Result<Identity> r = WithNodeID(*id, dir_, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), fmt::format("identity: invalid node ID {:?}", bad));
    EXPECT_EQ(Get(), before);
  }
  // 40 characters is the longest id allowed, the counterpart of the 41 refused above.
  EXPECT_TRUE(WithNodeID(*id, dir_, std::string(40, 'Z')));
}

TEST_F(IdentityTest, LooseModeIsNarrowed) {
  // 0644 & 077 is 044, which is not zero, so loading has to narrow the mode.
  Put(R"({"format":1,"private_key":")" + SeedBase64() + "\"}\n", 0644);
  ASSERT_TRUE(LoadOrCreate(dir_));
  EXPECT_EQ(Mode(File()), 0600u);
}

TEST_F(IdentityTest, LenientKeys) {
  // Field names match in any letter case and the unknown "extra" is ignored. "ab" is also the
  // shortest id that passes.
  Put(R"({"FORMAT":1,"Private_Key":")" + SeedBase64() + R"(","NODE_ID":"ab","extra":[1,2]})");
  Result<Identity> id = LoadOrCreate(dir_);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->node_id, "ab");
}

TEST_F(IdentityTest, CorruptFilesAreReportedAndKept) {
  const std::string seed = SeedBase64();
  // One byte below and one above the 32-byte seed: both are valid base64, so just the length check
  // can refuse them.
  std::string seed31 = crypto::Base64Encode(std::string(31, 'k'));
  std::string seed33 = crypto::Base64Encode(std::string(33, 'k'));
  // Each entry fails at a different point: format wrong, absent or of the wrong type, seed of the
  // wrong length or not decodable, node id invalid, JSON cut off or empty. Taking 43 of the seed's
  // 44 characters removes the padding. The last entry is valid JSON followed by 70000 spaces,
  // which exceeds the limit of 65536 bytes.
  const std::string files[] = {
      R"({"format":2,"private_key":")" + seed + "\"}",
      R"({"private_key":")" + seed + "\"}",
      R"({"format":"1","private_key":")" + seed + "\"}",
      R"({"format":1,"private_key":")" + seed31 + "\"}",
      R"({"format":1,"private_key":")" + seed33 + "\"}",
      R"({"format":1,"private_key":"not base64!"})",
      R"({"format":1,"private_key":")" + seed.substr(0, 43) + "\"}",
      R"({"format":1,"private_key":")" + seed + R"(","node_id":"a"})",
      R"({"format":1,"private_key":")" + seed + R"(","node_id":"ab-c"})",
      R"({"format":1,"private_key":")" + seed + R"(","node_id":"ab_c"})",
      R"({"format":1,"private_key":")" + seed + R"(","node_id":7})",
      R"({"format":1,"private_key":")" + seed,
      "[]",
      "",
      "{\"format\":1,\"private_key\":\"" + seed + "\"}" + std::string(70000, ' '),
  };
  const std::string want =
      "identity: " + File() + " is corrupt; restore it from a backup or reinstall with a new token";
  for (const std::string& content : files) {
    SCOPED_TRACE(content.substr(0, 120));
    Put(content);
    Result<Identity> id = LoadOrCreate(dir_);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(), want);
    // The error may end up in a log, so it must not carry any of the key material from the file.
    EXPECT_THAT(id.error().Message(), Not(HasSubstr(seed.substr(0, 20))));
    EXPECT_EQ(Get(), content);
  }
}

TEST_F(IdentityTest, ReadAndDirectoryFailuresAreNotCorruption) {
  // A directory can be opened for reading, so it is the regular-file check after the open that
  // refuses it.
  fs::create_directories(File());  // identity.json is a directory
  Result<Identity> r = LoadOrCreate(dir_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("corrupt")));
  EXPECT_TRUE(fs::is_directory(File()));

  std::ofstream(root_ + "/plain") << "x";
  // The parent "plain" is a file. mkdir on it reports that it exists, and the check that it is a
  // directory then fails, so the error comes from directory creation and not from reading.
  Result<Identity> under_file = LoadOrCreate(root_ + "/plain/sub");
  ASSERT_FALSE(under_file);
  EXPECT_THAT(under_file.error().Message(), ::testing::StartsWith("identity: mkdir"));
}

// identity.json must be the file itself: through a link the agent would change a file outside
// its directory (the mode now, the whole file at registration).
TEST_F(IdentityTest, ALinkIsRefusedAndLeftInPlace) {
  const std::string outside = root_ + "/outside.json";
  const std::string content = R"({"format":1,"private_key":")" + SeedBase64() + "\"}\n";
  // The target holds a valid identity with a loose mode. Following the link would succeed and
  // narrow it to 0600, so the 0644 checked below shows that it was not touched.
  std::ofstream(outside) << content;
  ::chmod(outside.c_str(), 0644);
  fs::create_directories(dir_);
  fs::create_symlink(outside, File());

  Result<Identity> id = LoadOrCreate(dir_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "identity: " + File() + " is not a regular file");
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_EQ(fs::read_symlink(File()), outside);
  EXPECT_EQ(Mode(outside), 0644u);

  fs::remove(File());
  // A FIFO without a writer would block an ordinary open for reading. The non-blocking open
  // returns at once, and the file type is then refused with the same message as the link.
  ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
  id = LoadOrCreate(dir_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "identity: " + File() + " is not a regular file");
}

TEST(ValidNodeID, Rule) {
  // The accepted ids cover both ends of the length range, 2 and 40 characters; the refused ones
  // include 0, 1 and 41, separators and bytes outside ASCII.
  for (std::string_view ok : {"ab", "A1", "0123456789012345678901234567890123456789"}) {
    EXPECT_TRUE(ValidNodeID(ok)) << ok;
  }
  for (std::string_view bad : {"", "a", "a-b", "a_b", "a b", "ab.", "\xc3\xa9t\xc3\xa9",
                               "01234567890123456789012345678901234567890"}) {
    EXPECT_FALSE(ValidNodeID(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmar::identity
