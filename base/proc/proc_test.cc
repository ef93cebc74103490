/*
 * Runs proc::Run against a small fake tool and checks both what the caller gets back and what the
 * child saw. A test installs the tool with the output it should print and the act it should end
 * with, calls Run, and then reads the record the tool left of its arguments, environment,
 * descriptors and signal state. The failure cases also measure the time taken and confirm that
 * neither a zombie nor a grandchild remains. Signal masks and the waitpid check concern the whole
 * process or thread, so the tests must not share a process with other code that starts children.
 */
#include "base/proc/proc.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "testing/faketool/faketool.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::proc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Differs from the test's own environment, so anything inherited by mistake would show up in the
// child's record.
const std::vector<std::string> kEnv = {"PATH=/system/bin"};
constexpr std::size_t kCap = 1 << 20;

// Run reaps what it started: this process has no child left, not even a zombie. (Each test runs
// in a process of its own, and nothing else here starts children.)
bool NoChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class ProcTest : public ::testing::Test {
 protected:
  // Installs at the same path each time, so a test's later cases replace the tool of earlier ones.
  // EXPECT does not stop the test; after a failed install the empty path makes Run refuse it as
  // not absolute.
  std::string Tool(std::string_view out, std::string_view act) {
    Result<std::string> t = faketool::Install(dir_.Path("tool"), out, act);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : "";
  }
  tempdir::TempDir dir_;
};

// The run command blocks SIGINT and SIGTERM and the process may ignore SIGPIPE; the child must
// get none of that, nor any descriptor beyond the three it is given.
TEST_F(ProcTest, ChildStartsWithOnlyWhatItIsGiven) {
  std::string tool = Tool("report\n", "exit 0");
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // A spawned child inherits the calling thread's mask, so blocking here is enough to reach it
  // unless Run resets the mask.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, unlike one with a handler, so only an explicit
  // reset to the default gives the child a working SIGPIPE.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a careless library makes them
  ASSERT_GE(leaky, 3);

  Result<std::string> out =
      proc::Run(ctx::Background(), tool, {"connectivity", "--short"}, kEnv, seconds(30), kCap);
  ::close(leaky);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // Checks begin only after the mask and SIGPIPE's action are restored, because a failed ASSERT
  // returns from the test at once.
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "report\n");
  Result<faketool::Seen> seen = faketool::ReadSeen(tool);
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_THAT(seen->argv, ElementsAre(tool, "connectivity", "--short"));
  EXPECT_THAT(seen->env, ElementsAre("PATH=/system/bin"));
  ASSERT_EQ(seen->fds.size(), 3u) << "descriptors above 2 reached the child";
  EXPECT_EQ(seen->fds[0], "/dev/null");
  EXPECT_THAT(seen->fds[1], StartsWith("pipe:"));
  EXPECT_EQ(seen->fds[2], "/dev/null");
  EXPECT_THAT(seen->blocked, IsEmpty());
  EXPECT_THAT(seen->ignored, IsEmpty());
  // Run kills by negative pid, which reaches the child and its descendants only if the child's pid
  // is also the group's id.
  EXPECT_EQ(seen->pgid, seen->pid) << "the child must lead its own process group";
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ProcTest, OutputComesBackByteForByte) {
  struct Case {
    std::string name;
    std::string out;
    std::size_t cap;
  };
  // The length is needed: without it the string would end at the NUL and hold just "a".
  std::string binary("a\0b\r\n\xff", 6);
  // 196625 bytes, so with a 65536-byte read buffer Run needs at least four reads.
  std::string big(3 * 65536 + 17, 'x');  // past a pipe's buffer and one read
  // 65536 leaves 22 when divided by 61, so the newlines fall elsewhere in each 64 KiB piece and
  // swapped pieces would not compare equal.
  for (std::size_t i = 0; i < big.size(); i += 61) big[i] = '\n';
  // The cap is inclusive: Run refuses output only when the total would exceed it, so 196625 bytes
  // pass under a cap of 196625.
  const Case cases[] = {
      {"empty", "", kCap},
      {"text", "Active default network: 100\n", kCap},
      {"binary", binary, kCap},
      {"several reads", big, kCap},
      {"exactly the cap", big, big.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tool = Tool(c.out, "exit 0");
    Result<std::string> out = proc::Run(ctx::Background(), tool, {}, kEnv, seconds(30), c.cap);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, c.out);
  }
}

// Every way a run fails comes back as its own error, in time, with the child reaped and anything
// it left in its group killed.
TEST_F(ProcTest, FailuresReturnInTimeAndLeaveNoChild) {
  struct Case {
    std::string name;
    std::string act;  // empty: no tool is installed
    std::string out;
    std::string path;  // empty: the installed tool
    milliseconds limit;
    std::size_t cap;
    // Gets the path that was really run, since messages name it and it differs between cases.
    std::function<void(const std::string& tool, const Error&)> check;
  };
  // Larger than one read. Under the 65536-byte cap a first full read still fits exactly, and the
  // next byte ends the run.
  const std::string big(256 * 1024, 'y');
  const Case cases[] = {
      {"exit status", "exit 3", "partial\n", "", seconds(30), kCap,
       [](const std::string& tool, const Error& e) {
         // The tool printed "partial" before exiting, but a nonzero status yields only the error
         // and the output is dropped.
         EXPECT_EQ(e.Message(), "proc: " + tool + ": exit status 3");
         const ExitError* x = errors::As<ExitError>(e);
         ASSERT_NE(x, nullptr);
         EXPECT_EQ(x->status, 3);
         EXPECT_EQ(x->signal, 0);
       }},
      {"killed by a signal", "raise 15", "", "", seconds(30), kCap,
       [](const std::string& tool, const Error& e) {
         EXPECT_EQ(e.Message(), "proc: " + tool + ": killed by signal 15");
         const ExitError* x = errors::As<ExitError>(e);
         ASSERT_NE(x, nullptr);
         EXPECT_EQ(x->signal, SIGTERM);
       }},
      {"missing tool", "", "", "/nonexistent/dumpsys", seconds(30), kCap,
       [](const std::string&, const Error& e) {
         // A failed exec comes back from posix_spawn itself, not as exit status 127, and the
         // system's text has its first letter lowered.
         EXPECT_EQ(e.Message(), "proc: start /nonexistent/dumpsys: no such file or directory");
       }},
      {"not executable", "", "", "data", seconds(30), kCap,
       [](const std::string& tool, const Error& e) {
         EXPECT_EQ(e.Message(), "proc: start " + tool + ": permission denied");
       }},
      {"relative path", "", "", "system/bin/getprop", seconds(30), kCap,
       [](const std::string&, const Error& e) {
         EXPECT_EQ(e.Message(), "proc: \"system/bin/getprop\" is not an absolute path");
       }},
      {"time limit", "sleep", "", "", milliseconds(500), kCap,
       [](const std::string& tool, const Error& e) {
         EXPECT_TRUE(errors::Is(e, ctx::DeadlineExceeded)) << e.Message();
         EXPECT_THAT(e.Message(),
                     StartsWith("proc: " + tool + ": ran past its time limit of 500 ms"));
       }},
      {"grandchild holds the pipe", "fork", "done\n", "", seconds(1), kCap,
       [](const std::string&, const Error& e) {
         // The grandchild keeps the pipe's write end open, so the read never meets end of file and
         // only the limit ends the run, even though "done" has been printed.
         EXPECT_TRUE(errors::Is(e, ctx::DeadlineExceeded)) << e.Message();
       }},
      {"output over the cap", "sleep", big, "", seconds(60), 64 * 1024,
       [](const std::string& tool, const Error& e) {
         EXPECT_TRUE(errors::Is(e, ErrOutputCap)) << e.Message();
         EXPECT_THAT(e.Message(), StartsWith("proc: " + tool + ": more than 65536 bytes"));
       }},
      {"one byte over the cap", "exit 0", big, "", seconds(60), big.size() - 1,
       [](const std::string&, const Error& e) {
         // The cap is 262143 for 262144 bytes, so the run fails on the last byte although the tool
         // would exit with status 0.
         EXPECT_TRUE(errors::Is(e, ErrOutputCap)) << e.Message();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tool = dir_.Path("tool");
    // Drops the previous case's record, which would otherwise be taken for this one's.
    faketool::ClearSeen(tool);
    if (!c.act.empty()) tool = Tool(c.out, c.act);
    // "data" is a marker, not a path: it stands for a plain file written without execute
    // permission.
    if (c.path == "data") {
      Result<std::string> data = dir_.Write("data", "not a program");
      ASSERT_TRUE(data);
      tool = *data;
    } else if (!c.path.empty()) {
      tool = c.path;
    }
    auto start = steady_clock::now();
    Result<std::string> out = proc::Run(ctx::Background(), tool, {}, kEnv, c.limit, c.cap);
    auto took = steady_clock::now() - start;
    ASSERT_FALSE(out) << "gave " << out->size() << " bytes";
    c.check(tool, out.error());
    // Two cases share the act "sleep": with kCap it is the limit that ends the run, with the 64
    // KiB cap it is the output. A "fork" run always ends by the limit.
    bool by_limit = c.act == "sleep" ? c.cap == kCap : c.act == "fork";
    if (by_limit) {
      // Returning sooner would mean something other than the limit ended the run: the 500 ms case
      // must take from 500 ms to under 5 s.
      EXPECT_GE(took, c.limit);
    }
    // Ten times the limit where the limit ends it; far below the limit otherwise.
    EXPECT_LT(took, by_limit ? c.limit * 10 : seconds(20));
    EXPECT_TRUE(NoChildLeft());
    // A tool ended by the limit may not have come as far as its record on a loaded machine.
    Result<faketool::Seen> seen = faketool::ReadSeen(tool);
    if (c.act.empty() || (by_limit && !seen)) continue;
    ASSERT_TRUE(seen) << seen.error().Message();
    if (c.act == "fork") {
      ASSERT_NE(seen->grandchild, 0);
      // Run reaps only its own child. The killed grandchild is reaped elsewhere and may linger a
      // moment, so this waits instead of checking once.
      EXPECT_TRUE(faketool::AwaitGone(seen->grandchild)) << "the grandchild outlived the run";
    }
  }
}

TEST_F(ProcTest, CancelEndsTheRun) {
  std::string tool = Tool("", "sleep");
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  Result<std::string> out = std::string();
  // out is written on this thread and read only after the join. The thread is declared after out
  // and tool, so an early return joins it before they are destroyed.
  std::jthread run([&, c = c] { out = proc::Run(c, tool, {}, kEnv, seconds(120), kCap); });
  // Waiting for the tool's record makes the cancel hit a running child; sooner, it could meet
  // Run's check before the start instead.
  Result<faketool::Seen> seen = faketool::AwaitSeen(tool);
  ASSERT_TRUE(seen) << seen.error().Message();
  auto start = steady_clock::now();
  cancel();
  run.join();
  // Far below the 120 s limit, so only the cancel can explain the return.
  EXPECT_LT(steady_clock::now() - start, seconds(10));
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ctx::Canceled)) << out.error().Message();
  // Run asks the caller's context first, so the message carries its error and not the time limit
  // text.
  EXPECT_EQ(out.error().Message(), "proc: " + tool + ": context canceled");
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ProcTest, NothingStartsOnAnEndedContext) {
  std::string tool = Tool("", "exit 0");
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  Result<std::string> out = proc::Run(c, tool, {}, kEnv, seconds(30), kCap);
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ctx::Canceled)) << out.error().Message();
  // The error alone would not tell a refused start from a child that was started and killed; the
  // count of runs does.
  EXPECT_EQ(faketool::Runs(tool), 0);
}

}  // namespace
}  // namespace velmar::proc
