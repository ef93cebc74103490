/*
 * These tests pin down the line grammar of the parser, the emulator rules one property at a time,
 * and the way the tool is run. The first two are tables that need no process: text goes through
 * ParseProps, or a handmade Props goes straight to Emulator. The rest install a fake tool in a
 * temporary directory and pass its path to ReadPropsFrom, so the outcome depends on the output and
 * the ending that the test chose for it.
 */
#include "runtime/androidnet/props.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc/proc.h"
#include "testing/faketool/faketool.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::androidnet {
namespace {

using ::testing::ElementsAre;

// Results are compared as maps, so a case shows which value survives for a name but not how many
// entries were stored or in what order.
TEST(ParsePropsTest, Lines) {
  struct Case {
    std::string name;
    std::string out;
    std::map<std::string, std::string> want;
  };
  // "[big]: [" is 8 characters and the closing bracket 1, so 9 fewer v's make the line exactly
  // kMaxPropLine long, the greatest length still read. The matching case takes the value back out
  // from position 8.
  const std::string line_64k = "[big]: [" + std::string(kMaxPropLine - 9, 'v') + "]";
  // The over-long case puts a good line on each side of the long one: "a" must survive and "b"
  // must be absent, which tells stopping apart from merely skipping the line.
  const Case cases[] = {
      {"one property", "[ro.kernel.qemu]: [1]\n", {{"ro.kernel.qemu", "1"}}},
      {"no final newline", "[a]: [1]\n[b]: [2]", {{"a", "1"}, {"b", "2"}}},
      {"surrounding white space and CR",
       "  \t[a]: [1]  \r\n[b]: [2]\r\n",
       {{"a", "1"}, {"b", "2"}}},
      {"without brackets", "ro.kernel.qemu: 1\n[a]: [1]\n", {{"a", "1"}}},
      {"value without its closing bracket", "[a]: [1\n[b]: [2]\n", {{"b", "2"}}},
      {"name without its opening bracket", "a]: [1]\n", {}},
      {"the cut is the first", "[a]: [b]: [c]\n", {{"a", "b]: [c"}}},
      {"empty value and name", "[a]: []\n[]: [x]\n", {{"a", ""}, {"", "x"}}},
      {"blanks inside stay",
       "[ro.product.model]: [Android SDK built for x86 ]\n",
       {{"ro.product.model", "Android SDK built for x86 "}}},
      {"a later line wins", "[a]: [1]\n[a]: [2]\n", {{"a", "2"}}},
      {"a line of exactly 64 KiB",
       line_64k + "\n[b]: [2]\n",
       {{"big", line_64k.substr(8, kMaxPropLine - 9)}, {"b", "2"}}},
      {"a longer line ends the reading",
       "[a]: [1]\n[long]: [" + std::string(kMaxPropLine, 'v') + "]\n[b]: [2]\n",
       {{"a", "1"}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseProps(c.out).ToMap(), c.want);
  }
}

// Most rows hold a single property, so a true result can come from one rule alone. The near
// misses, such as "10", " 1", "Ranchu" and "emulators", fix where a rule wants the exact value,
// and the Genymotion rows show the one comparison that ignores case.
TEST(EmulatorTest, Rules) {
  struct Case {
    Props props;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{{"ro.kernel.qemu", "1"}}, true},
      {{{"ro.kernel.qemu", "0"}}, false},
      {{{"ro.kernel.qemu", "10"}}, false},
      {{{"ro.kernel.qemu", " 1"}}, false},
      {{{"ro.boot.qemu", "1"}}, true},
      {{{"ro.hardware", "ranchu"}}, true},
      {{{"ro.hardware", "goldfish"}}, true},
      {{{"ro.hardware", "qcom"}}, false},
      {{{"ro.hardware", "Ranchu"}}, false},
      {{{"ro.boot.hardware", "cutf_cvm"}}, true},
      {{{"ro.boot.hardware", "vbox86"}}, true},
      {{{"ro.boot.hardware", "redroid"}}, true},
      {{{"ro.product.model", "sdk_gphone64_x86_64"}}, true},
      {{{"ro.product.model", "Android SDK built for arm64"}}, true},
      {{{"ro.product.model", "Pixel 8 (sdk_gphone)"}}, false},
      {{{"ro.product.manufacturer", "Genymotion"}}, true},
      {{{"ro.product.manufacturer", "genymotion"}}, true},
      {{{"ro.product.manufacturer", "GENYMOTION"}}, true},
      {{{"ro.product.manufacturer", "Genymotion Ltd"}}, false},
      {{{"ro.build.characteristics", "default,emulator"}}, true},
      {{{"ro.build.characteristics", "default, emulator"}}, true},
      {{{"ro.build.characteristics", " emulator "}}, true},
      {{{"ro.build.characteristics", "default,nosdcard"}}, false},
      {{{"ro.build.characteristics", "emulators"}}, false},
      {{{"ro.kernel.qemu", "1"}, {"ro.kernel.qemu", "0"}}, false},  // the last line wins
      {{{"ro.kernel.qemu", "0"}, {"ro.kernel.qemu", "1"}}, true},
      {{{"ro.boot.redroid_gpu", "auto"}}, true},
      {{{"ro.boot.redroid", ""}}, true},
      {{{"ro.boot.redroi", "x"}, {"ro.boot.redroie", "x"}}, false},
      {{{"ro.boot.redroid_gpu", ""}, {"ro.boot.redroia", "x"}, {"ro.boot.redroi", "x"}}, true},
      // A realistic phone.
      {{{"ro.hardware", "qcom"},
        {"ro.product.model", "Pixel 7"},
        {"ro.product.manufacturer", "Google"},
        {"ro.build.characteristics", "nosdcard"},
        {"ro.boot.hardware", "panther"}},
       false},
  };
  for (const Case& c : cases) {
    std::string trace;
    // The trace goes through ToMap, so a row with a repeated name shows just its last value, and
    // the names appear sorted rather than in row order.
    for (const auto& [k, v] : c.props.ToMap()) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(Emulator(c.props), c.want);
  }
}

// Checks the parsed result and also what the tool itself was given when it ran.
TEST(ReadPropsTest, RunsTheToolAlone) {
  tempdir::TempDir dir;
  Result<std::string> tool = faketool::Install(
      dir.Path("getprop"), "[ro.kernel.qemu]: [1]\n[ro.product.model]: [Pixel 7]\n", "exit 0");
  ASSERT_TRUE(tool) << tool.error().Message();
  Result<Props> props = ReadPropsFrom(ctx::Background(), *tool);
  ASSERT_TRUE(props) << props.error().Message();
  EXPECT_EQ(props->ToMap(), (std::map<std::string, std::string>{{"ro.kernel.qemu", "1"},
                                                                {"ro.product.model", "Pixel 7"}}));
  Result<faketool::Seen> seen = faketool::ReadSeen(*tool);
  ASSERT_TRUE(seen) << seen.error().Message();
  // The path is the sole element of argv, so no argument was passed. The next check likewise fails
  // if any variable of the test's own environment leaks through.
  EXPECT_THAT(seen->argv, ElementsAre(*tool));
  EXPECT_THAT(seen->env, ElementsAre("PATH=/system/bin"));
}

// Three ways to fail share one directory: too much output, a non-zero exit, and a tool that cannot
// be started. In each, the error of the run must come through without added context.
TEST(ReadPropsTest, FailuresComeBackUnchanged) {
  tempdir::TempDir dir;
  // The value alone fills kMaxPropsOutput, so the brackets and the name push the output over the
  // cap.
  std::string big = "[a]: [" + std::string(kMaxPropsOutput, 'v') + "]\n";
  Result<std::string> tool = faketool::Install(dir.Path("getprop"), big, "exit 0");
  ASSERT_TRUE(tool) << tool.error().Message();
  Result<Props> props = ReadPropsFrom(ctx::Background(), *tool);
  ASSERT_FALSE(props);
  EXPECT_TRUE(errors::Is(props.error(), proc::ErrOutputCap)) << props.error().Message();

  // The output is made small and well formed first, which leaves the exit status as the one reason
  // for the next failure: readable properties from a failed run are not returned.
  ASSERT_FALSE(faketool::SetAct(*tool, "exit 1"));
  ASSERT_FALSE(faketool::SetOut(*tool, "[a]: [1]\n"));
  props = ReadPropsFrom(ctx::Background(), *tool);
  ASSERT_FALSE(props);
  EXPECT_EQ(props.error().Message(), "proc: " + *tool + ": exit status 1");

  props = ReadPropsFrom(ctx::Background(), dir.Path("missing"));
  ASSERT_FALSE(props);
  EXPECT_EQ(props.error().Message(),
            "proc: start " + dir.Path("missing") + ": no such file or directory");
}

// The background context brings no deadline of its own, so the limit that ends this run is
// kGetpropLimit. The test therefore takes at least those 5 seconds of real time.
TEST(ReadPropsTest, StopsAtItsTimeLimit) {
  tempdir::TempDir dir;
  Result<std::string> tool = faketool::Install(dir.Path("getprop"), "[a]: [1]\n", "sleep");
  ASSERT_TRUE(tool) << tool.error().Message();
  auto start = std::chrono::steady_clock::now();
  Result<Props> props = ReadPropsFrom(ctx::Background(), *tool);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(props);
  EXPECT_TRUE(errors::Is(props.error(), ctx::DeadlineExceeded)) << props.error().Message();
  EXPECT_GE(took, kGetpropLimit);
  // The upper bound is loose, 50 seconds, so that a slow machine does not fail the test while a
  // run that is never stopped in time still does.
  EXPECT_LT(took, kGetpropLimit * 10);
}

}  // namespace
}  // namespace velmar::androidnet
