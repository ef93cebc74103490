/*
 * Runs short /bin/sh scripts as child processes and checks what Child reports about them. Shell
 * wraps a script in Options, Child starts it, and Wait gives one number: the exit status, or 128
 * plus the signal number when a signal ended the child. Scripts that loop forever stop only by a
 * signal or by a wait that runs out.
 */
#include "testing/childproc/childproc.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>

namespace velmar::childproc {
namespace {

using std::chrono::seconds;

// An upper bound for a hang; a wait that succeeds returns as soon as its condition holds.
constexpr auto kLimit = seconds(30);

Options Shell(std::string script, std::vector<std::string> env = {}) {
  return Options{.argv = {"/bin/sh", "-c", std::move(script)}, .env = std::move(env)};
}

TEST(ChildTest, StatusAndOutput) {
  struct Case {
    std::string name;
    Options o;
    int status;
    std::string out, err;
  };
  Options merged = Shell("echo a; echo b >&2; echo c");
  merged.merge_err = true;
  Options in_dir = Shell("pwd");
  in_dir.dir = "/usr";
  const Case cases[] = {
      {"exit status and both streams", Shell("echo out; echo err >&2; exit 3"), 3, "out\n",
       "err\n"},
      {"merged streams in order", merged, 0, "a\nb\nc\n", ""},
      {"only the given environment", Shell("echo \"$X|$HOME\"", {"X=1"}), 0, "1|\n", ""},
      {"standard input is empty", Shell("cat; echo end"), 0, "end\n", ""},
      {"working directory", in_dir, 0, "/usr\n", ""},
      {"ended by a signal", Shell("kill -TERM $$"), 128 + SIGTERM, "", ""},
      {"default signal actions", Shell("trap - INT; kill -INT $$"), 128 + SIGINT, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.o);
    EXPECT_EQ(child.Wait(kLimit), c.status);
    EXPECT_EQ(child.Out(), c.out);
    EXPECT_EQ(child.Err(), c.err);
  }
}

TEST(ChildTest, WaitsOnOutputAndSignals) {
  // Declared before the child, so they outlive it and the callbacks that refer to them.
  std::atomic<int> pieces{0}, ends{0};
  Options o = Shell("echo 'level=INFO msg=ready'; echo started >&2; while :; do sleep 1; done");
  o.on_output = [&](std::string_view) { ++pieces; };
  o.on_end = [&] { ++ends; };
  Child child(o);
  EXPECT_TRUE(child.WaitForLine({"level=INFO", "msg=ready"}, kLimit)) << child.Out();
  EXPECT_TRUE(child.WaitForErr("started", kLimit)) << child.Err();
  // No line carries both parts, so this wait has to run out; the limit is short for that reason.
  EXPECT_FALSE(child.WaitForLine({"level=INFO", "msg=other"}, std::chrono::milliseconds(1)));
  // One piece or more from each of the two streams; how the reads split the output is not fixed.
  EXPECT_GE(pieces.load(), 2);
  EXPECT_TRUE(child.Signal(SIGTERM));
  EXPECT_EQ(child.Wait(kLimit), 128 + SIGTERM);
  EXPECT_FALSE(child.Signal(SIGTERM)) << "reaped";
  EXPECT_FALSE(child.WaitForErr("never", kLimit)) << "ended streams end the wait";
  EXPECT_EQ(ends.load(), 1);
}

TEST(ChildTest, ClosedErrorStreamAndDeadline) {
  // With its standard error closed, the child's next write there gets SIGPIPE.
  Child writer(Shell("echo ready >&2; while :; do echo x >&2; done"));
  ASSERT_TRUE(writer.WaitForErr("ready", kLimit));
  writer.CloseErr();
  EXPECT_EQ(writer.Wait(kLimit), 128 + SIGPIPE);

  // A child that outlives the wait is killed.
  Child sleeper(Shell("exec sleep 600"));
  // The exec in the script puts sleep in the shell's place, so the kill reaches sleep itself and
  // leaves no grandchild behind.
  EXPECT_EQ(sleeper.Wait(std::chrono::milliseconds(50)), 128 + SIGKILL);
}

TEST(ChildTest, AProgramThatDoesNotStart) {
  EXPECT_NONFATAL_FAILURE(Child child(Options{.argv = {"/nonexistent/program"}}),
                          "/nonexistent/program");
}

}  // namespace
}  // namespace velmar::childproc
