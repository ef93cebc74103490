#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "runtime/sysinfo/sysinfo.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::sysinfo {
namespace {

namespace fs = std::filesystem;

TEST(ParseLoadAvg, Cases) {
  struct Case {
    std::string text;
    double want;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"0.52 0.58 0.59 1/123 4567\n", 0.52, ""},
      {"  3\t1 1", 3, ""},
      {"+1.5 0 0", 1.5, ""},
      {"0", 0, ""},
      {"", 0, "sysinfo: empty loadavg"},
      {" \n\t ", 0, "sysinfo: empty loadavg"},
      {"NaN 1 1", 0, "sysinfo: loadavg out of range"},
      {"-1 0 0", 0, "sysinfo: loadavg out of range"},
      {"inf", 0, "sysinfo: loadavg out of range"},
      {"abc 1 1", 0, R"(sysinfo: invalid loadavg "abc")"},
      {"0.5x", 0, R"(sysinfo: invalid loadavg "0.5x")"},
      {"+-1", 0, R"(sysinfo: invalid loadavg "+-1")"},
      {"1e999", 0, R"(sysinfo: invalid loadavg "1e999")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<double> got = ParseLoadAvg(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_DOUBLE_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ParseMemInfo, Cases) {
  struct Case {
    std::string text;
    int64_t total, avail;
    bool ok;
  };
  const int64_t big = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {"MemTotal: 2048 kB\nMemFree: 1 kB\nMemAvailable: 1023 kB\n", 2, 0, true},
      {"MemTotal:       16384000 kB\nMemFree: 1024 kB\nBuffers: 2048 kB\nCached: 3072 kB\n", 16000,
       6, true},
      {"MemTotal: 4096 kB\nMemFree: 2048 kB\n", 4, 2, true},
      {"MemTotal: 4096 kB\nMemTotal: 8192 kB\n", 8, 0, true},
      {"garbage\nMemTotal: x kB\nMemTotal:\n : 5\nMemTotal: 1024 kB\nCached: -\n", 1, 0, true},
      {"  MemTotal  :  3072\n", 3, 0, true},
      {fmt::format("MemTotal: {0}\nMemFree: {0}\nBuffers: {0}\nCached: {0}\n", big), big / 1024, 0,
       true},
      {"MemFree: 1024 kB\n", 0, 0, false},
      {"", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<MemInfo> got = ParseMemInfo(c.text);
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "sysinfo: no MemTotal");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->total_mb, c.total);
    EXPECT_EQ(got->available_mb, c.avail);
  }
}

TEST(SanitizeCPUModel, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  Intel(R)   Core(TM)  i7  ", "Intel(R) Core(TM) i7"},
      {"ARM\tv7 \x01rev\x7f 1", "ARMv7 rev 1"},
      {"caf\xc3\xa9 \xff\xfe ok", "caf\xc3\xa9 ok"},
      {"over\xc0\xaflong", "overlong"},
      {"sur\xed\xa0\x80rogate", "surrogate"},
      {"trunc\xe2\x82", "trunc"},
      {"\xf0\x9f\x98\x80 emoji", "\xf0\x9f\x98\x80 emoji"},
      {"non\xc2\xa0"
       "breaking",
       "non\xc2\xa0"
       "breaking"},
      {" \t ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeCPUModel(c.in), c.want);
  }
}

TEST(SanitizeCPUModel, CutsOnCharacterBoundary) {
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "\xc3\xa9";  // 200 bytes
  EXPECT_EQ(SanitizeCPUModel(two_byte).size(), 128u);

  std::string odd = "x" + two_byte;  // a cut at 128 would split a character
  std::string got = SanitizeCPUModel(odd);
  EXPECT_EQ(got.size(), 127u);
  EXPECT_EQ(got, odd.substr(0, 127));

  std::string spaced = std::string(127, 'a') + " b" + std::string(50, 'c');
  EXPECT_EQ(SanitizeCPUModel(spaced), std::string(127, 'a'));
}

TEST(ParseCPUModel, Priority) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"Hardware\t: BCM2835\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n",
       "ARMv7 Processor rev 4 (v7l)"},
      {"model name : \t  \nmodel name : second\n", "second"},
      {"model name : \t \nHardware : MT7621\n", "MT7621"},
      {"Model Name : wrong case\nsystem type : MediaTek MT7621 ver:1 eco:3\n",
       "MediaTek MT7621 ver:1 eco:3"},
      {"processor : 0\nuarch : sifive,u74\nisa : rv64imafdc\n", "sifive,u74"},
      {"isa: rv64\nModel: Raspberry Pi 4\n", "Raspberry Pi 4"},
      {"no colon here\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCPUModel(c.text), c.want);
  }
  // A very long line is handled and cut, not kept whole.
  EXPECT_EQ(ParseCPUModel("model name: " + std::string(10 << 20, 'z')), std::string(128, 'z'));
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    root_ = tmp_.Path();
    fs::create_directory(fs::path(root_) / "proc");
  }
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(fs::path(root_) / "proc" / name) << text;
  }
  tempdir::TempDir tmp_;
  std::string root_;
};

TEST_F(ReaderTest, ReadsUnderRoot) {
  Put("loadavg", "1.25 0.5 0.1 2/300 999\n");
  Put("meminfo", "MemTotal: 1048576 kB\nMemAvailable: 262144 kB\n");
  Put("cpuinfo", "processor : 0\nmodel name : Test  CPU\n");
  Reader r{root_};
  EXPECT_DOUBLE_EQ(r.Load1(), 1.25);
  EXPECT_EQ(r.MemTotalMB(), 1024);
  EXPECT_EQ(r.MemUsedMB(), 768);
  EXPECT_EQ(r.CPUModel(), "Test CPU");
}

TEST_F(ReaderTest, UnreadableOrMalformedGiveZero) {
  Reader r{root_};
  EXPECT_EQ(r.Load1(), 0);
  EXPECT_EQ(r.MemTotalMB(), 0);
  EXPECT_EQ(r.MemUsedMB(), 0);
  EXPECT_EQ(r.CPUModel(), "");

  Put("loadavg", "NaN");
  Put("meminfo", "MemTotal: 1024 kB\nMemAvailable: 4096 kB\n");
  EXPECT_EQ(r.Load1(), 0);
  EXPECT_EQ(r.MemTotalMB(), 1);
  EXPECT_EQ(r.MemUsedMB(), 0);  // available above total

  fs::remove(fs::path(root_) / "proc" / "loadavg");
  fs::create_directory(fs::path(root_) / "proc" / "loadavg");
  EXPECT_EQ(r.Load1(), 0);
}

TEST_F(ReaderTest, EmptyRootIsTheHost) {
  Reader r;
  EXPECT_GE(r.Load1(), 0);
  EXPECT_GT(r.MemTotalMB(), 0);
}

}  // namespace
}  // namespace velmar::sysinfo
