#include "base/memlimit/memlimit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace velmar::memlimit {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

TEST(ParseStatmTest, ReadsTheResidentField) {
  struct Case {
    std::string_view text;
    int64_t want;  // -1: an error
  };
  const Case cases[] = {
      {"2617 523 401 5 0 169 0\n", 523 * 4096},
      {"100 0 0 0 0 0 0", 0},
      {"  12   34 5", 34 * 4096},
      {"2617", -1},
      {"2617 x 401", -1},
      {"2617 -5 401", -1},
      {"", -1},
      {"1 99999999999999999999 1", -1},
      {"1 4503599627370496 1", -1},  // pages * page size beyond 64 bits
  };
  for (const Case& c : cases) {
    Result<int64_t> r = ParseStatm(c.text, 4096);
    if (c.want < 0) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(ParseStatmTest, OwnProcessIsReadable) {
  // The checker relies on this reading on every Linux host.
  EXPECT_GT(ReadResidentBytes(), 0);
}

TEST(ParseOverrideTest, MebibytesOrAnError) {
  EXPECT_EQ(ParseOverride("64").value(), 64 * kMiB);
  EXPECT_EQ(ParseOverride("0").value(), 0);
  EXPECT_EQ(ParseOverride("99999999999999999999999").value(), (int64_t{1} << 40) * kMiB);
  for (std::string_view bad : {"", "-1", "64MB", " 64", "1.5", "off"}) {
    Result<int64_t> r = ParseOverride(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("memlimit: invalid "
                                                           "VLM_MEMLIMIT_OVERRIDE_MB"));
  }
}

// A controller with a settable resident reading and a counting trimmer.
class ControllerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Controller> Make(std::map<std::string, std::string> env = {},
                                   bool bursts = false) {
    Options o;
    o.resident = [this] { return resident_.load(); };
    if (bursts) o.free_heap = [this] { return free_.load(); };
    o.trim = [this] {
      std::lock_guard l(mu_);
      ++trims_;
      cv_.notify_all();
    };
    o.getenv = [env](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    log::Options lo;
    lo.err_out = nullptr;
    lo.sink = sink_;
    o.log = log::Logger(lo);
    return std::make_unique<Controller>(std::move(o));
  }
  int Trims() {
    std::lock_guard l(mu_);
    return trims_;
  }
  bool AwaitTrims(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return trims_ >= n; });
  }

  std::atomic<int64_t> resident_{100 * kMiB};
  std::atomic<int64_t> free_{10 * kMiB};
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::mutex mu_;
  std::condition_variable cv_;
  int trims_ = 0;
};

TEST_F(ControllerTest, TrimsOnlyAboveTheCurrentLimit) {
  auto c = Make();
  EXPECT_EQ(c->Limit(), 0);
  EXPECT_FALSE(c->CheckNow()) << "no limit, no trim";

  c->SetLimit(64 * kMiB);
  EXPECT_EQ(c->Limit(), 64 * kMiB);
  EXPECT_TRUE(c->CheckNow());
  EXPECT_EQ(Trims(), 1);

  c->SetLimit(100 * kMiB);  // resident equal to the limit is not above it
  EXPECT_FALSE(c->CheckNow());

  c->SetLimit(200 * kMiB);
  EXPECT_FALSE(c->CheckNow());
  resident_ = 201 * kMiB;
  EXPECT_TRUE(c->CheckNow());

  c->SetLimit(-5);  // removed
  EXPECT_EQ(c->Limit(), 0);
  EXPECT_FALSE(c->CheckNow());
  EXPECT_EQ(Trims(), 2);

  Controller::Stats s = c->GetStats();
  EXPECT_EQ(s.trims, 2u);
  EXPECT_EQ(s.last_resident, 201 * kMiB);
}

TEST_F(ControllerTest, UnknownResidentMemoryNeverTrims) {
  auto c = Make();
  c->SetLimit(1);
  resident_ = -1;
  EXPECT_FALSE(c->CheckNow());
  EXPECT_EQ(Trims(), 0);
}

TEST_F(ControllerTest, OverrideWinsOverTheAgent) {
  auto c = Make({{std::string(kOverrideEnv), "50"}});
  EXPECT_TRUE(c->Overridden());
  EXPECT_EQ(c->Limit(), 50 * kMiB);
  c->SetLimit(500 * kMiB);
  EXPECT_EQ(c->AgentLimit(), 500 * kMiB);
  EXPECT_EQ(c->Limit(), 50 * kMiB);
  EXPECT_TRUE(c->CheckNow()) << "100 MiB resident is above the override's 50 MiB";

  auto off = Make({{std::string(kOverrideEnv), "0"}});
  off->SetLimit(1);
  EXPECT_EQ(off->Limit(), 0);
  EXPECT_FALSE(off->CheckNow());
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(ControllerTest, UnreadableOverrideMeansNoLimitAndWarns) {
  auto c = Make({{std::string(kOverrideEnv), "lots"}});
  EXPECT_TRUE(c->Overridden());
  c->SetLimit(1);
  EXPECT_EQ(c->Limit(), 0);
  EXPECT_FALSE(c->CheckNow());
  EXPECT_TRUE(sink_->Has({"level=WARN", "memory limit override ignored", "lots"}));
}

TEST_F(ControllerTest, CheckerThreadTrimsAndStops) {
  auto c = Make();
  c->StartChecker(std::chrono::milliseconds(1));
  c->SetLimit(10 * kMiB);
  ASSERT_TRUE(AwaitTrims(3)) << "the checker keeps checking while above the limit";
  c->StopChecker();
  const int after = Trims();
  c->CheckNow();  // a manual check still works once the thread is gone
  EXPECT_EQ(Trims(), after + 1);
  c->StartChecker(std::chrono::milliseconds(1));  // stopped for good
  c.reset();
}

TEST_F(ControllerTest, CheckerIdlesWithoutALimitAndWakesOnANewOne) {
  auto c = Make();
  // A period far beyond the test's length: only the change of the limit can wake it.
  c->StartChecker(std::chrono::hours(1));
  c->SetLimit(1);
  ASSERT_TRUE(AwaitTrims(1));
  c.reset();  // the destructor joins an idle checker
}

// Memory that a burst's threads freed stays with the allocator until something trims; one trim
// per burst, with or without a limit.
TEST_F(ControllerTest, TrimsOnceAfterEachBurst) {
  auto c = Make({}, /*bursts=*/true);
  struct Step {
    int64_t free_kib;
    bool trims;
  };
  const Step steps[] = {
      {10240, false},                  // the first reading is the low mark
      {11264, false}, {12287, false},  // 1 KiB short of 2 MiB above it
      {12288, true},  {13312, false},  // the trim left the pages counted as free: a new low mark
      {8192, false},  {10239, false}, {10240, true}, {-1, false},  // unknown
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.free_kib);
    free_ = s.free_kib * 1024;
    EXPECT_EQ(c->CheckNow(), s.trims);
  }
  EXPECT_EQ(Trims(), 2);
  EXPECT_EQ(c->Limit(), 0);

  // The checker looks periodically without a limit too.
  c->StartChecker(std::chrono::milliseconds(1));
  free_ = 64 * kMiB;
  ASSERT_TRUE(AwaitTrims(3));
  c.reset();

  auto without = Make();  // no free readings: nothing to trim without a limit
  free_ = 1024 * kMiB;
  EXPECT_FALSE(without->CheckNow());
}

TEST(ProcessTest, LimitTakesEffectAndCanBeRemoved) {
  Controller& p = Process();
  EXPECT_EQ(&p, &Process());
  if (p.Overridden()) GTEST_SKIP() << kOverrideEnv << " is set in this environment";
  p.SetLimit(int64_t{1} << 50);  // far above this process, so nothing is trimmed
  EXPECT_EQ(p.Limit(), int64_t{1} << 50);
  p.SetLimit(0);
  EXPECT_EQ(p.Limit(), 0);
}

}  // namespace
}  // namespace velmar::memlimit
