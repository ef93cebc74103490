/*
 * Runs the path checks against real directories, files, links and fifos that carry a chosen owner
 * and mode, and compares the answers with tables of accepted paths or refusal texts. A temporary
 * tree builds the scene for each case, and a fixture skips its tests where uids cannot be set or
 * the host's own root directories already fail the check. Refusal texts in the tables write the
 * tree's root as "{}", which is replaced just before comparing, since the root differs in each
 * run. The tests of path identity, path cleaning and mode strings stand outside the fixture and
 * need no root.
 */
#include "runtime/upgrade/paths.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/fsutil/fsutil.h"

namespace velmar::upgrade {
namespace {

using ::testing::HasSubstr;

// A foreign owner for the trees, neither root nor the uid 1000 of the android cases. chown takes
// the bare number, so the host needs no account with it, and the refusals below spell it out as
// "uid 65534".
constexpr uid_t kNobody = 65534;

// A tree from mkdtemp under /tmp: the build tree's ancestors may be group-writable or foreign,
// which would refuse every case for a reason the case is not about.
class Tree {
 public:
  // A constructor cannot use ASSERT, so a failed mkdtemp leaves root_ empty and each user has to
  // check Root() before building anything. Otherwise Path("a") would give "/a" on the host itself.
  Tree() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmar-paths-XXXXXX";
    if (mkdtemp(tmpl)) root_ = tmpl;
  }
  ~Tree() {
    if (root_.empty()) return;
    // The error_code overload reports a failed removal here instead of throwing from the
    // destructor, and the result is dropped.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& Root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  // Makes one level only, so parents have to be built first. An ASSERT in this helper ends the
  // helper and marks the test failed, but the calling builder carries on.
  void Dir(const std::string& rel, mode_t mode, uid_t uid = 0) const {
    std::string p = Path(rel);
    // The final mode comes from chmod in Own, because mkdir's mode is cut by the umask: with umask
    // 022 a wanted 0777 would come out as 0755 and the case would test nothing.
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
    Own(rel, mode, uid);
  }
  void File(const std::string& rel, const std::string& content, mode_t mode = 0644,
            uid_t uid = 0) const {
    // The unnamed stream is flushed and closed at the end of this statement, so the content is on
    // disk before Own changes owner and mode.
    std::ofstream(Path(rel)) << content;
    Own(rel, mode, uid);
  }
  // Sets the exact owner and mode with the group fixed at 0. Both calls follow symlinks, so this
  // is for directories and files and not for what Link makes.
  void Own(const std::string& rel, mode_t mode, uid_t uid) const {
    std::string p = Path(rel);
    ASSERT_EQ(chown(p.c_str(), uid, 0), 0) << p;
    ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;  // after chown, which clears set-id bits
  }
  // The target is stored as given. The callers pass absolute paths, so a link resolves the same
  // way from whichever directory it lies in.
  void Link(const std::string& rel, const std::string& target) const {
    ASSERT_EQ(symlink(target.c_str(), Path(rel).c_str()), 0);
  }

 private:
  std::string root_;
};

// Owner cases need real root: in a user namespace root's own files show as uid 65534.
std::string WhyNoRealRoot() {
  // An empty answer means real root; otherwise the text is the reason shown for the skip.
  if (geteuid() != 0) return "needs root to chown test trees";
  std::ifstream map("/proc/self/uid_map");
  std::string inside, outside, count;
  // The first line of uid_map holds the first uid inside, the first uid outside and the count. "0
  // 0 4294967295" passes, while "0 100000 65536" has outside 100000 and is a namespace. If the
  // file cannot be read the strings stay empty, which also counts as a namespace.
  map >> inside >> outside >> count;
  if (inside != "0" || outside != "0") return "runs in a user namespace";
  return "";
}

class SafePathsTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies may rely on root and on a tree
  // that exists.
  void SetUp() override {
    if (std::string why = WhyNoRealRoot(); !why.empty()) GTEST_SKIP() << why;
    // Both directories are ancestors of each tree, so a host where one of them is refused would
    // fail the accepted cases for a reason outside the test.
    for (const char* p : {"/", "/tmp"}) {
      if (Error err = CheckNode(p, true, true))
        GTEST_SKIP() << "this host fails: " << err.Message();
    }
    ASSERT_FALSE(tree_.Root().empty());
  }
  // gtest builds a new fixture object for each test, so tests do not see each other's files.
  Tree tree_;
};

TEST_F(SafePathsTest, Directories) {
  struct Case {
    std::string name;
    // Builds tree/a, tree/a/bin (and whatever else) and gives the directory to check.
    std::function<std::string(const Tree&)> build;
    std::string android_root;  // relative to the tree; empty for none
    std::string error;         // a part of the refusal, "{}" standing for the tree; empty: accepted
  };
  // Gives a builder for the common a/bin layout. The inner lambda copies the modes and uids,
  // because it runs in the loop below, long after this call's parameters are gone.
  auto plain = [](mode_t a_mode, uid_t a_uid, mode_t bin_mode, uid_t bin_uid) {
    return [=](const Tree& t) {
      t.Dir("a", a_mode, a_uid);
      t.Dir("a/bin", bin_mode, bin_uid);
      return t.Path("a/bin");
    };
  };
  // The sticky bit excuses a world-writable ancestor only when root owns it, and never the checked
  // directory itself: 1777 passes for a but is refused for a/bin. Where both owner and mode are
  // wrong, as in "itself 0777 not root's", the owner is the one reported.
  Case cases[] = {
      {"plain", plain(0755, 0, 0755, 0), "", ""},
      {"own user's", plain(0755, geteuid(), 0700, geteuid()), "", ""},
      {"ancestor 0777", plain(0777, 0, 0755, 0), "",
       "upgrade: {}/a is writable by group or others (mode drwxrwxrwx)"},
      {"ancestor 0775", plain(0775, 0, 0755, 0), "",
       "upgrade: {}/a is writable by group or others (mode drwxrwxr-x)"},
      {"ancestor 1777 of root", plain(01777, 0, 0755, 0), "", ""},
      {"ancestor 1777 not root's", plain(01777, kNobody, 0755, 0), "",
       "upgrade: {}/a belongs to uid 65534"},
      {"ancestor 0755 not ours", plain(0755, kNobody, 0755, 0), "",
       "upgrade: {}/a belongs to uid 65534"},
      {"itself 1777 of root", plain(0755, 0, 01777, 0), "",
       "upgrade: {}/a/bin is writable by group or others (mode dtrwxrwxrwx)"},
      {"itself 0775", plain(0755, 0, 0775, 0), "",
       "upgrade: {}/a/bin is writable by group or others (mode drwxrwxr-x)"},
      {"itself 0777 not root's", plain(0755, 0, 0777, kNobody), "",
       "upgrade: {}/a/bin belongs to uid 65534"},
      {"itself foreign", plain(0755, 0, 0700, kNobody), "",
       "upgrade: {}/a/bin belongs to uid 65534"},
      {"a file",
       [](const Tree& t) {
         t.File("f", "x");
         return t.Path("f");
       },
       "", "upgrade: {}/f is not a directory"},
      {"linked: judged by its real place, not the link's",
       [](const Tree& t) {
         t.Dir("open", 0777);  // the link lies in a world-writable directory
         t.Dir("real", 0755);
         t.Link("open/bin", t.Path("real"));
         return t.Path("open/bin");
       },
       "", ""},
      {"linked to an unsafe place",
       [](const Tree& t) {
         // The link lies directly in the tree's root, which is acceptable. The refusal comes from
         // a, an ancestor of the place the link leads to.
         t.Dir("a", 0777);
         t.Dir("a/bin", 0755);
         t.Link("bin", t.Path("a/bin"));
         return t.Path("bin");
       },
       "", "upgrade: {}/a is writable by group or others"},
      {"android root of the system user at 0771",
       [](const Tree& t) {
         // 0771 gives the group write access and uid 1000 is not root, so two ordinary rules are
         // broken, and both are waived for the android root.
         t.Dir("data", 0771, 1000);
         t.Dir("data/bin", 0755);
         return t.Path("data/bin");
       },
       "data", ""},
      {"android root writable by others",
       [](const Tree& t) {
         // 0773 differs from the accepted 0771 only in the write bit for others, which is not
         // waived.
         t.Dir("data", 0773, 1000);
         t.Dir("data/bin", 0755);
         return t.Path("data/bin");
       },
       "data", "upgrade: {}/data is writable by others (mode drwxrwx-wx)"},
      {"android root of a stranger",
       [](const Tree& t) {
         t.Dir("data", 0755, kNobody);
         t.Dir("data/bin", 0755);
         return t.Path("data/bin");
       },
       "data", "upgrade: {}/data belongs to uid 65534"},
      {"below the android root the ordinary rule",
       [](const Tree& t) {
         t.Dir("data", 0771, 1000);
         t.Dir("data/bin", 0775);
         return t.Path("data/bin");
       },
       "data", "upgrade: {}/data/bin is writable by group or others"},
      {"the android rule only with the android root",
       [](const Tree& t) {
         // The same tree as the accepted android case but with no android root given, so uid 1000
         // is a foreign owner again.
         t.Dir("data", 0771, 1000);
         t.Dir("data/bin", 0755);
         return t.Path("data/bin");
       },
       "", "upgrade: {}/data belongs to uid 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tree for each case lets the builders use the same names, such as a and data, without
    // colliding.
    Tree t;
    ASSERT_FALSE(t.Root().empty());
    std::string dir = c.build(t);
    std::string root = c.android_root.empty() ? "" : t.Path(c.android_root);
    Result<std::string> got = SafeDir(dir, root);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // Acceptance returns the resolved path: for the linked case that is the tree's real, not
      // open/bin.
      EXPECT_EQ(*got, ResolvePath(dir));
    } else {
      ASSERT_FALSE(got) << *got;
      std::string want = c.error;
      // Each refusal in the table has to contain "{}": without it find gives npos and replace
      // throws.
      want.replace(want.find("{}"), 2, t.Root());
      EXPECT_THAT(got.error().Message(), HasSubstr(want));
    }
  }
}

// Neither nope nor nope/bin exists. The error has to remain recognisable as "does not exist" to a
// caller, not merely be some failure.
TEST_F(SafePathsTest, MissingDirectoryIsNotExist) {
  Result<std::string> got = SafeDir(tree_.Path("nope/bin"), "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(fsutil::IsNotExist(got.error())) << got.error().Message();
}

TEST_F(SafePathsTest, StateFileAndOwnFiles) {
  const Tree& t = tree_;
  t.Dir("d", 0755);
  // Exactly 8 bytes, so the limits 8 and 7 below fall on either side of the boundary: a file as
  // large as the limit is still read.
  t.File("d/ok", "12345678");
  t.File("d/open", "x", 0666);
  t.File("d/foreign", "x", 0644, kNobody);
  t.Dir("d/dir", 0755);
  t.Link("d/link", t.Path("d/ok"));
  // The mode needs no chmod afterwards, since the umask can only take bits from 0644. Nothing ever
  // opens the fifo for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(t.Path("d/fifo").c_str(), 0644), 0);
  struct Case {
    std::string name;
    std::int64_t limit;
    std::string want;   // the contents, or
    std::string error;  // a part of the refusal
  } cases[] = {
      {"ok", 8, "12345678", ""},
      {"ok", 7, "", "upgrade: {}/d/ok is larger than 7 bytes"},
      {"ok", 100, "12345678", ""},
      {"open", 10, "", "upgrade: {}/d/open is writable by group or others (mode -rw-rw-rw-)"},
      {"foreign", 10, "", "upgrade: {}/d/foreign belongs to uid 65534"},
      {"dir", 10, "", "upgrade: {}/d/dir is not a regular file"},
      {"link", 10, "", "upgrade: {}/d/link is a symlink"},
      {"fifo", 10, "", "upgrade: {}/d/fifo is not a regular file"},  // and no blocking
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.limit));
    Result<std::string> got = ReadOwnFile(t.Path("d/" + c.name), c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      std::string want = c.error;
      want.replace(want.find("{}"), 2, t.Root());
      // The whole message is compared here, not a part of it as in the directory cases.
      EXPECT_EQ(got.error().Message(), want);
    }
  }
  Result<std::string> missing = ReadOwnFile(t.Path("d/none"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fsutil::IsNotExist(missing.error()));

  // state.json: absent or acceptable.
  struct StateCase {
    std::string make;  // what state.json is
    bool ok;
  } states[] = {{"none", true},  {"file", true},  {"open", false},
                {"link", false}, {"fifo", false}, {"dir", false}};
  for (const StateCase& s : states) {
    SCOPED_TRACE(s.make);
    // The cases put different things under the one name state.json, so each needs an empty tree.
    Tree u;
    u.Dir("bin", 0755);
    std::string p = u.Path("bin/state.json");
    if (s.make == "file") u.File("bin/state.json", "{}");
    // 0646 leaves the group without write access, so the write bit for others alone has to be
    // enough for a refusal.
    if (s.make == "open") u.File("bin/state.json", "{}", 0646);
    if (s.make == "link") {
      // The target would be acceptable under the name state.json, so the refusal is due to the
      // link itself.
      u.File("target", "{}");
      u.Link("bin/state.json", u.Path("target"));
    }
    if (s.make == "fifo") {
      ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
    }
    if (s.make == "dir") u.Dir("bin/state.json", 0755);
    Error err = SafeStateFile(u.Path("bin"));
    // An Error converts to true when it holds a failure, hence the negation. For "none" no branch
    // above makes anything, and the absent file has to be accepted.
    EXPECT_EQ(!err, s.ok) << err.Message();
    if (err) {
      EXPECT_THAT(err.Message(), HasSubstr("upgrade: " + p + " is"));
    }
  }
}

TEST_F(SafePathsTest, Exec) {
  const Tree& t = tree_;
  t.Dir("bin", 0755);
  t.Dir("other", 0755);
  t.File("bin/velmar-agent-2.0.0", "x", 0755);
  t.File("bin/velmar-agent-open", "x", 0777);
  t.File("bin/agent-2.0.0", "x", 0755);
  t.File("other/velmar-agent-2.0.0", "x", 0755);
  t.Link("via", t.Path("bin"));
  std::string bin = t.Path("bin");
  // A recorded path counts by where it resolves to: via/ and /./ both lead to bin and give the
  // plain path. A right name in other, a name without the full prefix and a bare relative name are
  // refused, while 9.9.9 has a fitting name and place and fails only because no such file exists.
  struct Case {
    std::string recorded;
    std::string want;   // the path to execute, or
    std::string error;  // a part of the refusal
  } cases[] = {
      {bin + "/velmar-agent-2.0.0", bin + "/velmar-agent-2.0.0", ""},
      {t.Path("via/velmar-agent-2.0.0"), bin + "/velmar-agent-2.0.0", ""},
      {bin + "/./velmar-agent-2.0.0", bin + "/velmar-agent-2.0.0", ""},
      {bin + "/agent-2.0.0", "", " is not an upgraded binary in " + bin},
      {t.Path("other/velmar-agent-2.0.0"), "", " is not an upgraded binary in " + bin},
      {"velmar-agent-2.0.0", "", " is not an upgraded binary in " + bin},
      {bin + "/velmar-agent-open", "", "is writable by group or others (mode -rwxrwxrwx)"},
      {bin + "/velmar-agent-9.9.9", "", "lstat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    Result<std::string> got = SafeExec(bin, c.recorded);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    }
  }
}

TEST(PathIdentity, SameAndResolve) {
  Tree t;
  ASSERT_FALSE(t.Root().empty());
  // The temporary directory may itself be reached through a link, so expected results are built
  // from the resolved root.
  std::string root = ResolvePath(t.Root());
  // Plain mkdir and ofstream are used because Tree's Dir and File chown to uid 0, which would need
  // root.
  ASSERT_EQ(mkdir(t.Path("d").c_str(), 0755), 0);
  std::ofstream(t.Path("d/f")) << "x";
  ASSERT_EQ(symlink(t.Path("d").c_str(), t.Path("l").c_str()), 0);
  ASSERT_EQ(link(t.Path("d/f").c_str(), t.Path("d/hard").c_str()), 0);
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {t.Path("d/f"), t.Path("l/f"), true},
      {t.Path("d/f"), t.Path("d/hard"), true},  // same inode
      {t.Path("d/f"), t.Path("d"), false},
      {t.Path("d/gone"), t.Path("l/gone"), true},  // missing: by resolved text
      {t.Path("d/gone"), t.Path("d/other"), false},
      {"", "", true},
      {"", t.Path("d"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SamePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(ResolvePath(t.Path("l/f")), root + "/d/f");
  // The link l becomes d, the doubled slash and the dot vanish, and the missing last name is kept.
  EXPECT_EQ(ResolvePath(t.Path("l//./gone")), root + "/d/gone");
  // Since nope does not exist there is nothing to resolve, and ".." is folded by text alone.
  EXPECT_EQ(ResolvePath(t.Path("nope/../nope/x")), root + "/nope/x");
}

TEST(PathIdentity, Clean) {
  // Cleaning works on text only. "/a/../.." stops at the root, while in "../a/../../b" the first
  // inner ".." cancels a and the second has nothing left to cancel, so it stays and gives
  // "../../b".
  struct Case {
    std::string in, want;
  } cases[] = {{"", "."},        {"/", "/"},        {"//a//b/", "/a/b"},
               {"a/./b", "a/b"}, {"/a/../..", "/"}, {"../a/../../b", "../../b"},
               {"a/..", "."}};
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(ModeString, Letters) {
  // The notation is not that of ls: set-id and sticky bits are letters in front of the nine
  // permission letters, which stay unchanged. So 01777 on a directory gives "dt" and then
  // rwxrwxrwx, and 06711 gives "ug" and then rwx--x--x. The leading dash appears only when there
  // is no other letter.
  struct Case {
    mode_t mode;
    std::string want;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},   {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFDIR | 01777, "dtrwxrwxrwx"}, {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFIFO | 0600, "prw-------"},   {S_IFSOCK | 0700, "Srwx------"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},  {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFREG | 04755, "urwxr-xr-x"},  {S_IFREG | 06711, "ugrwx--x--x"},
      {S_IFDIR | 02770, "dgrwxrwx---"}, {S_IFREG | 0, "----------"},
  };
  for (const Case& c : cases) EXPECT_EQ(ModeString(c.mode), c.want) << std::oct << c.mode;
}

}  // namespace
}  // namespace velmar::upgrade
