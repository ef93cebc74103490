/*
 * Exercises the atomic write, the existence check, the append open and the size-limited read
 * against real files. The fixture gives each test its own temporary directory, so listing that
 * directory shows whether a temporary file was left behind. Failures in the middle of a write come
 * from replacing entries in the shared table behind detail::TestWriteOps, and the table has to be
 * reset before any write that should succeed. Changes that race with a read are staged through the
 * hook argument of detail::ReadRegular. Tests that depend on permission bits fix the process umask
 * first.
 */
#include "runtime/fsutil/fsutil.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/tempdir/tempdir.h"

namespace velmar::fsutil {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class FsutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body. With an empty dir_, Path would
    // return relative names and the tests would write into the working directory.
    ASSERT_FALSE(tmp_.Path().empty());
    dir_ = tmp_.Path();
  }
  // Runs even when an ASSERT ends the test early, so an injected failure cannot leak into the next
  // test.
  void TearDown() override { detail::ResetWriteOps(); }

  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  // Replaces whatever the file held. The stream is a temporary, so it is flushed and closed before
  // the function returns and the content is visible to the next call.
  static void Put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // A path that cannot be opened also gives an empty string, as an empty file does.
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Uses lstat, so for a symlink the result describes the link itself. The mask drops the file
  // type and keeps the permission, setuid, setgid and sticky bits.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Names in the directory other than the ones given.
  std::vector<std::string> Entries() const {
    // Every name in the directory is returned, with none filtered out. The iteration order is
    // unspecified, so an expectation on more than one name must not depend on order.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    return out;
  }

  tempdir::TempDir tmp_;
  std::string dir_;
};

// Restores the process umask on scope exit.
struct Umask {
  // umask sets the new mask and returns the previous one in the same call. The mask belongs to the
  // whole process, not to one thread.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST_F(FsutilTest, WriteFileAtomicReplacesContentWithExactMode) {
  struct Case {
    mode_t mode;
    mode_t umask;
  };
  // The third case is the telling one: creating a file with 0666 under umask 0077 would give 0600,
  // yet the result must be 0666.
  for (const Case& c : {Case{0600, 0077}, Case{0644, 0022}, Case{0666, 0077}, Case{0640, 0}}) {
    SCOPED_TRACE(fmt::format("mode {:o} umask {:o}", c.mode, c.umask));
    // Scoped to one round, so the former mask is back before the next case sets its own.
    Umask u(c.umask);
    std::string p = Path("state.json");
    ASSERT_FALSE(WriteFileAtomic(p, "first", c.mode));
    // The first write creates the file and this one replaces it, so both situations are covered
    // for each mode.
    ASSERT_FALSE(WriteFileAtomic(p, "second, longer", c.mode));
    EXPECT_EQ(Get(p), "second, longer");
    EXPECT_EQ(Mode(p), c.mode);
    EXPECT_THAT(Entries(), ::testing::ElementsAre("state.json"));
    fs::remove(p);
  }
}

// A name without a directory part has to work in the current directory, and empty data still has
// to produce a file.
TEST_F(FsutilTest, WriteFileAtomicRelativePathAndEmptyData) {
  std::string old_cwd = fs::current_path();
  fs::current_path(dir_);
  Error err = WriteFileAtomic("plain", "", 0600);
  // Restored before the assertion, because a failing ASSERT returns at once and would leave the
  // process in the temporary directory.
  fs::current_path(old_cwd);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Get(Path("plain")), "");
}

// Each step after the temporary file exists fails once; the old content must survive and the
// temporary file must be gone.
TEST_F(FsutilTest, WriteFileAtomicFailureAtEachStepLeavesOldFile) {
  struct Case {
    const char* step;
    // A plain function pointer is enough because none of the injecting lambdas captures anything.
    void (*inject)(detail::WriteOps&);
  };
  const Case cases[] = {
      {"write",
       [](detail::WriteOps& o) {
         o.write = [](int, const void*, size_t) -> ssize_t {
           errno = ENOSPC;
           return -1;
         };
       }},
      {"short write then failure",
       [](detail::WriteOps& o) {
         o.write = [](int fd, const void* b, size_t n) -> ssize_t {
           static bool first = true;
           // With n above 1 the single byte is a true short write, so the caller has to come back
           // for the rest and then meets the error.
           if (first && n > 1) {
             first = false;
             return ::write(fd, b, 1);
           }
           errno = EIO;
           return -1;
         };
       }},
      {"chmod",
       [](detail::WriteOps& o) {
         o.fchmod = [](int, mode_t) {
           errno = EPERM;
           return -1;
         };
       }},
      {"sync",
       [](detail::WriteOps& o) {
         o.fsync = [](int) {
           errno = EIO;
           return -1;
         };
       }},
      {"close",
       [](detail::WriteOps& o) {
         // The descriptor is really closed before the failure is reported, so the test does not
         // leak it.
         o.close = [](int fd) {
           ::close(fd);
           errno = EIO;
           return -1;
         };
       }},
      {"rename",
       [](detail::WriteOps& o) {
         o.rename = [](const char*, const char*) {
           errno = EXDEV;
           return -1;
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    for (bool had_old : {true, false}) {
      std::string p = Path("traffic.json");
      if (had_old) Put(p, "old content");
      c.inject(detail::TestWriteOps());
      Error err = WriteFileAtomic(p, "new content that is long", 0600);
      // Reset before any assertion can return, and so that the next step starts from the real
      // system calls with only its own one replaced.
      detail::ResetWriteOps();
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), ::testing::StartsWith("fsutil: "));
      if (had_old) {
        EXPECT_EQ(Get(p), "old content");
        EXPECT_THAT(Entries(), ::testing::ElementsAre("traffic.json"));
      } else {
        // With no earlier file, a failed write must leave the directory empty: neither the target
        // nor a temporary file may appear.
        EXPECT_THAT(Entries(), IsEmpty());
      }
      // In the round without an old file there is nothing to delete, and remove then just returns
      // false.
      fs::remove(p);
    }
  }
}

// Concurrent writers and a reader: the reader only ever sees one writer's complete content.
TEST_F(FsutilTest, WriteFileAtomicReadersSeeWholeFiles) {
  const std::string p = Path("status.json");
  // Written before the threads start, so the reader's first look already finds a complete file.
  ASSERT_FALSE(WriteFileAtomic(p, std::string(20000, 'a'), 0644));
  std::atomic<int> writers_left{3};
  std::atomic<bool> failed{false};
  // Declared after the path and the atomics that the threads use by reference. Its destructor
  // joins the threads first, even when an ASSERT leaves the test early.
  std::vector<std::jthread> writers;
  for (char c : {'x', 'y', 'z'}) {
    // The letter is captured by value because the loop variable changes for each thread.
    writers.emplace_back([&, c] {
      for (int i = 0; i < 200; ++i) {
        // Lengths run from 20000 to 20199, so successive files differ in size as well as in
        // letter.
        if (WriteFileAtomic(p, std::string(20000 + i, c), 0644)) failed = true;
      }
      --writers_left;
    });
  }
  int reads = 0;
  // The second condition forces at least one read even if all writers finish before the loop
  // starts.
  while (writers_left > 0 || reads == 0) {
    std::string got = Get(p);
    ++reads;
    // No writer produces fewer than 20000 bytes, so a shorter result means a truncated or absent
    // file.
    ASSERT_GE(got.size(), 20000u);
    // Each complete file repeats one letter; any second letter would mean that two writers'
    // contents were mixed.
    ASSERT_EQ(got.find_first_not_of(got[0]), std::string::npos);
  }
  writers.clear();
  EXPECT_FALSE(failed);
  EXPECT_THAT(Entries(), ::testing::ElementsAre("status.json"));
}

TEST_F(FsutilTest, WriteFileAtomicErrorsWhenDirectoryMissing) {
  Error err = WriteFileAtomic(Path("no/such/dir/file"), "x", 0600);
  ASSERT_TRUE(err);
  // The not-found cause has to stay recognisable through the returned error.
  EXPECT_TRUE(IsNotExist(err));
}

TEST_F(FsutilTest, WriteFileAtomicReplacesSymlinkNotTarget) {
  std::string target = Path("target");
  std::string link = Path("link");
  Put(target, "precious");
  fs::create_symlink(target, link);
  ASSERT_FALSE(WriteFileAtomic(link, "new", 0644));
  // symlink_status does not follow links, so this proves that the link's own name now holds a
  // regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
  EXPECT_EQ(Get(link), "new");
  EXPECT_EQ(Get(target), "precious");
}

TEST_F(FsutilTest, Exists) {
  Put(Path("file"), "x");
  fs::create_symlink(Path("file"), Path("good-link"));
  fs::create_symlink(Path("missing"), Path("dangling"));
  EXPECT_TRUE(Exists(Path("file")));
  EXPECT_TRUE(Exists(dir_));
  EXPECT_TRUE(Exists(Path("good-link")));
  // Links are followed, so a link whose target is absent counts as not existing.
  EXPECT_FALSE(Exists(Path("dangling")));
  EXPECT_FALSE(Exists(Path("missing")));
  // Looking below a regular file fails with ENOTDIR rather than ENOENT, and that too must read as
  // absent.
  EXPECT_FALSE(Exists(Path("file/below-a-file")));
}

TEST_F(FsutilTest, OpenAppendCreatesAndAppends) {
  Umask u(0022);
  std::string p = Path("agent.log");
  // Each round opens the file anew, so the second one shows that an existing file is extended and
  // not truncated.
  for (const char* line : {"one\n", "two\n"}) {
    auto f = OpenAppend(p, 0644);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_EQ(::write(f->fd(), line, 4), 4);
  }
  EXPECT_EQ(Get(p), "one\ntwo\n");
  EXPECT_EQ(Mode(p), 0644u);
  // The temporary result lives until the end of the full expression, so the descriptor is still
  // open when fcntl runs.
  EXPECT_TRUE(::fcntl(OpenAppend(p, 0644)->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(FsutilTest, OpenAppendRefusesSymlinkAndDirectory) {
  Put(Path("target"), "keep");
  fs::create_symlink(Path("target"), Path("link"));
  auto r = OpenAppend(Path("link"), 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(Get(Path("target")), "keep");
  EXPECT_FALSE(OpenAppend(dir_, 0644));
}

TEST_F(FsutilTest, OpenAppendRefusesSpecialAndSharedFiles) {
  std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Without a reader the open itself fails instead of blocking.
  EXPECT_FALSE(OpenAppend(fifo, 0644));
  // With a reader present, opening the FIFO for writing can succeed, so the refusal below has to
  // come from the file type check. It stays open through the loop.
  File reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.valid());

  Put(Path("orig"), "x");
  // Both names now share a file with link count 2, which is enough for a refusal although the file
  // is regular.
  fs::create_hard_link(Path("orig"), Path("second-link"));

  std::vector<std::string> paths = {fifo, Path("second-link")};
  // Only root may give a file away, so the foreign owner case joins the list only then.
  if (::geteuid() == 0) {
    Put(Path("foreign"), "x");
    ASSERT_EQ(::chown(Path("foreign").c_str(), 65534, 65534), 0);
    paths.push_back(Path("foreign"));
  }
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    auto r = OpenAppend(p, 0644);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrNotRegular));
    EXPECT_EQ(r.error().Message(), p + ": fsutil: not a regular file");
  }
  // Placed last so that the FIFO and hard link cases run for every user before the test is marked
  // as skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "owner check needs root to chown a file";
}

TEST_F(FsutilTest, ReadRegularSizeLimit) {
  std::string p = Path("status.json");
  Put(p, std::string(100, 'a'));
  // The limit is inclusive: 100 bytes pass at 100 and fail at 99.
  auto exact = ReadRegular(p, 100);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), 100u);

  auto over = ReadRegular(p, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), p + ": larger than 99 bytes");

  // At the largest limit, any arithmetic that adds one to it would overflow.
  auto huge = ReadRegular(p, INT64_MAX);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->size(), 100u);

  Put(Path("empty"), "");
  EXPECT_EQ(ReadRegular(Path("empty"), 0).value(), "");
  EXPECT_FALSE(ReadRegular(p, -1));
}

TEST_F(FsutilTest, ReadRegularRefusals) {
  Put(Path("orig"), "x");
  fs::create_hard_link(Path("orig"), Path("second-link"));
  fs::create_symlink(Path("orig"), Path("link"));
  // Nobody writes to this FIFO, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);

  for (const std::string& p : {Path("second-link"), dir_, Path("fifo")}) {
    SCOPED_TRACE(p);
    auto r = ReadRegular(p, 1024);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrNotRegular));
    EXPECT_THAT(r.error().Message(), EndsWith(": fsutil: not a regular file"));
  }
  auto link = ReadRegular(Path("link"), 1024);
  ASSERT_FALSE(link);
  // A symlink is refused too, but with a different error from the one for files of the wrong kind.
  EXPECT_FALSE(errors::Is(link.error(), ErrNotRegular));
  auto missing = ReadRegular(Path("missing"), 1024);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_THAT(missing.error().Message(), HasSubstr(Path("missing")));
}

// Unlike OpenAppend, reading accepts a file that belongs to another user.
TEST_F(FsutilTest, ReadRegularAcceptsForeignOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown a file";
  std::string p = Path("foreign");
  Put(p, "theirs");
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ReadRegular(p, 100).value(), "theirs");
}

// The checks and the read apply to the file that was opened, whatever happens to the path
// afterwards.
TEST_F(FsutilTest, ReadRegularChecksTheOpenedFile) {
  std::string p = Path("status.json");
  Put(p, "opened");
  Put(Path("big"), std::string(1000, 'b'));
  // The hook runs once the file is open and puts a 1000-byte file at the path, over the limit of
  // 10. The opened file also loses its last name, so a link count of 0 has to be accepted.
  auto r = detail::ReadRegular(p, 10, [&] { fs::rename(Path("big"), p); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "opened");

  Put(Path("other"), "y");
  // The second name appears only after the open, yet the refusal shows that the link count is
  // examined after the hook.
  auto linked = detail::ReadRegular(Path("other"), 10,
                                    [&] { fs::create_hard_link(Path("other"), Path("alias")); });
  ASSERT_FALSE(linked);
  EXPECT_TRUE(errors::Is(linked.error(), ErrNotRegular));
}

}  // namespace
}  // namespace velmar::fsutil
