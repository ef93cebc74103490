/*
 * Runs Writer on real files and checks what reaches the disk. Each test works in a temporary
 * directory of its own: it opens a writer with a small limit, writes, then reads the log and its
 * ".1" neighbour back and compares them with the expected bytes. Some tests first put something in
 * the writer's way, such as a link, a foreign owner or a directory in place of the earlier file,
 * and check the error or the recovery.
 */
#include "runtime/logfile/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/tempdir/tempdir.h"

namespace velmar::logfile {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    dir_ = tmp_.Path();
    path_ = dir_ + "/agent.log";
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  // Fatal gtest assertions need a function returning void, so a failed open is recorded with
  // EXPECT and gives a null pointer; a test must stop with ASSERT_TRUE(w) before it uses the
  // writer.
  std::unique_ptr<Writer> MustOpen(int64_t max) {
    auto w = Writer::Open(path_, max);
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    return w ? std::move(*w) : nullptr;
  }

  tempdir::TempDir tmp_;
  std::string dir_, path_;
};

TEST_F(LogFileTest, MovesAsideWhenAWriteWouldPassTheLimit) {
  struct Case {
    std::string name;
    std::string existing;             // file content before Open
    std::vector<size_t> writes;       // sizes, each of a distinct letter
    std::string want_file, want_old;  // "-" : no ".1" file
  };
  // The limit is 100 throughout. A move needs a non-empty file and a sum above the limit: 60 + 60
  // = 120 moves, 40 + 60 = 100 does not, and 150 bytes into an empty file stay whole. The existing
  // 120 bytes count in full because the size is taken from the file at open.
  const Case cases[] = {
      {"two halves", "", {60, 60}, std::string(60, 'b'), std::string(60, 'a')},
      {"exactly the limit stays", "", {40, 60}, std::string(40, 'a') + std::string(60, 'b'), "-"},
      {"oversized first write is whole", "", {150}, std::string(150, 'a'), "-"},
      {"then the next write moves it", "", {150, 1}, "b", std::string(150, 'a')},
      {"a full file moves on one more byte", "", {100, 0, 1}, "c", std::string(100, 'a')},
      {"large existing file gets nothing more",
       std::string(120, 'x'),
       {1},
       "a",
       std::string(120, 'x')},
      {"second move replaces the first",
       "",
       {60, 60, 60},
       std::string(60, 'c'),
       std::string(60, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(path_ + ".1");
    if (!c.existing.empty()) Put(path_, c.existing);
    auto w = MustOpen(100);
    ASSERT_TRUE(w);
    char letter = 'a';
    for (size_t n : c.writes) {
      // The letter advances on an empty write too, which is why the sizes 100, 0, 1 leave "c" in
      // the new file.
      Written r = w->Write(std::string(n, letter++));
      EXPECT_EQ(r.n, n);
      EXPECT_FALSE(r.err) << r.err.Message();
    }
    EXPECT_FALSE(w->Close());
    EXPECT_EQ(Read(path_), c.want_file);
    if (c.want_old == "-") {
      EXPECT_FALSE(fs::exists(path_ + ".1"));
    } else {
      EXPECT_EQ(Read(path_ + ".1"), c.want_old);
    }
  }
}

TEST_F(LogFileTest, OpenCreatesDirectoriesAndFileWithTheirModes) {
  // The umask belongs to the whole process and is cut from the modes asked for. With 022 both 0755
  // and 0644 come through unchanged, while 077 would give 0700 and 0600.
  mode_t old = ::umask(022);
  path_ = dir_ + "/a/b/agent.log";
  auto w = MustOpen(100);
  ::umask(old);
  ASSERT_TRUE(w);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(w->Close());
  EXPECT_TRUE(w->Close()) << "a second close is an error";
}

TEST_F(LogFileTest, OpenRefusesWhatIsNotAPlainFileOfOurs) {
  Put(dir_ + "/target", "x");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"symbolic link", [&](const std::string& p) { fs::create_symlink(dir_ + "/target", p); }},
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"two hard links", [&](const std::string& p) { fs::create_hard_link(dir_ + "/target", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The element's index, 0 to 2, names the file; this needs c to be a reference into cases, not
    // a copy.
    std::string p = dir_ + "/" + std::to_string(&c - cases);
    c.make(p);
    EXPECT_FALSE(Writer::Open(p, 100).has_value());
  }
  EXPECT_FALSE(Writer::Open(dir_ + "/target/sub.log", 100).has_value())
      << "a file where a directory belongs";
}

TEST_F(LogFileTest, OpenRefusesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  Put(path_, "x");
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(Writer::Open(path_, 100).has_value());
}

TEST_F(LogFileTest, AFailedMoveKeepsWritingIntoTheSameFile) {
  // A non-empty directory named like the earlier file makes every move fail.
  fs::create_directories(path_ + ".1/keep");
  auto w = MustOpen(100);
  ASSERT_TRUE(w);
  // The second write finds 60 + 60 over the limit, fails to move, opens the same file again at 60
  // and goes on to 120; the third does likewise and ends at 180.
  for (int i = 0; i < 3; ++i) {
    Written r = w->Write(std::string(60, 'a'));
    EXPECT_EQ(r.n, 60u);
    EXPECT_FALSE(r.err) << r.err.Message();
  }
  EXPECT_EQ(Read(path_).size(), 180u);
  EXPECT_EQ(w->Size(), 180);
  // Once the move can succeed again, the next write makes it.
  fs::remove_all(path_ + ".1");
  EXPECT_EQ(w->Write("z").n, 1u);
  EXPECT_EQ(Read(path_), "z");
  EXPECT_EQ(Read(path_ + ".1").size(), 180u);
}

TEST_F(LogFileTest, AFailedReopenIsRetriedByTheNextWriteWhateverItsSize) {
  auto w = MustOpen(100);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->Write(std::string(90, 'a')).n, 90u);
  // The directory goes away and a plain file takes its name: both the move and the re-open fail.
  fs::rename(dir_, dir_ + ".away");
  Put(dir_, "not a directory");
  // 90 + 20 passes the limit, so the writer closes its file and is left with none. Its count stays
  // at 90, and 90 + 5 would ask for no move: "small" gets a file only through the check for a
  // closed one.
  Written r = w->Write(std::string(20, 'b'));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);
  // A write small enough to fit under the limit must still find a file to go into.
  fs::remove(dir_);
  fs::create_directory(dir_);
  r = w->Write("small");
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(Read(path_), "small");
  fs::remove_all(dir_ + ".away");
}

TEST_F(LogFileTest, ConcurrentWritesLandWhole) {
  auto w = MustOpen(4096);
  ASSERT_TRUE(w);
  constexpr int kThreads = 8, kLines = 200;
  {
    // Leaving this block joins the threads, so the files are read after the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string line = std::string(50, static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < kLines; ++i) w->Write(line);
      });
    }
  }
  // Every line in the two files is one thread's line, whole.
  int lines = 0;
  for (const std::string& p : {path_ + ".1", path_}) {
    std::istringstream in(Read(p));
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      ASSERT_EQ(line.size(), 50u);
      EXPECT_EQ(line, std::string(50, line[0]));
    }
    EXPECT_LE(static_cast<int64_t>(fs::file_size(p)), 4096);
  }
  EXPECT_GT(lines, 0);
  // A line is 51 bytes, so 80 lines make 4080 and one more would make 4131. The 1600 lines fill 20
  // files, of which the last two survive.
  EXPECT_EQ(fs::file_size(path_ + ".1"), (4096 / 51) * 51u) << "moved exactly when full";
}

}  // namespace
}  // namespace velmar::logfile
