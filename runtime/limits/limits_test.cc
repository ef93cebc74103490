/*
 * Tests the limits with a fake clock and a counters file in a temporary directory. A fixture test
 * first sets settings_, profile_ or path_ and then calls Make, which copies them, so later edits
 * reach only instances made afterwards. The clock is shared instead, and moving it changes the
 * time for instances that already exist. Most rules are checked by tables whose rows each build a
 * new Limits. Save and ApplyMemLimit are also tested for the cases where they must change nothing.
 */
#include "runtime/limits/limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "runtime/sysinfo/sysinfo.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::limits {
namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr int64_t kMiB = int64_t{1} << 20;

// 2026-12-17 at h:m UTC, after the clock floor.
system_clock::time_point Dec17(int h, int m) {
  return std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + hours(h) + minutes(m);
}

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    dir_ = tmp_.Path();
    // Just a name at this point: until a test writes the file or saves, Make finds nothing and
    // starts from zero counters.
    path_ = (fs::path(dir_) / kFileName).string();
    profile_ = platform::For("linux").value();
  }
  // Profile, settings and path are copied into the Options, while the clock pointer is shared with
  // the new object.
  std::unique_ptr<Limits> Make() { return Limits::New(Options{profile_, settings_, path_, fake_}); }
  // The temporary stream closes at the end of the statement, so the content is on disk before a
  // following Make loads it. Opening it this way also replaces earlier content.
  void WriteFile(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
  std::string ReadFile() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  tempdir::TempDir tmp_;
  std::string dir_, path_;
  platform::Profile profile_;
  settings::Settings settings_;
  std::shared_ptr<clock::FakeClock> fake_ = std::make_shared<clock::FakeClock>(Dec17(12, 0));
  // Refers to the object that fake_ owns, so it must be declared after fake_: members are
  // initialised in declaration order.
  clock::FakeClock& clock_ = *fake_;
};

TEST_F(LimitsTest, MaxConcurrencyIsTheSmallestPositive) {
  struct Case {
    int64_t profile, center;
    int32_t owner;
    int64_t want;
  };
  // Zero and negative entries drop out of the comparison, as in {16, -3, -1}, where the profile's
  // 16 remains. With no positive entry the answer is 1, so that a node can still run something.
  const Case cases[] = {
      {16, 0, 8, 8}, {0, 0, 0, 1}, {16, 4, 8, 4}, {4, 0, 0, 4}, {16, -3, -1, 16}, {0, 0, 3, 3},
  };
  for (const Case& c : cases) {
    profile_.default_max_concurrency = c.profile;
    settings_.max_concurrency = c.owner;
    auto l = Make();
    proto::NodeConfig cfg;
    cfg.max_concurrency = c.center;
    l->SetConfig(cfg);
    EXPECT_EQ(l->MaxConcurrency(), c.want) << c.profile << " " << c.center << " " << c.owner;
  }
}

TEST_F(LimitsTest, TrafficCapsUseTheSmallerOfOwnerAndCenter) {
  struct Case {
    int64_t owner_day, center_day, owner_month, center_month;
    int64_t add;
    std::string want;
  };
  // The first two rows sit on either side of the boundary: 50 MB is 50 * 1,048,576 = 52,428,800
  // bytes, and a count equal to the cap already limits.
  const Case cases[] = {
      {100, 50, 0, 0, 52'428'799, ""},
      {100, 50, 0, 0, 52'428'800, "traffic_day"},
      {0, 50, 0, 0, 52'428'800, "traffic_day"},
      {50, 0, 0, 0, 52'428'800, "traffic_day"},
      {0, 0, 0, 0, int64_t{1} << 50, ""},  // no cap at all
      {0, 0, 20, 10, 10 * kMiB, "traffic_month"},
      {0, 0, 20, 10, 10 * kMiB - 1, ""},
      {5, 0, 0, 10, 10 * kMiB, "traffic_day"},  // the day cap is tested first
      {-1, 0, 0, 0, 1, ""},                     // a negative cap is no cap
  };
  for (const Case& c : cases) {
    settings_.traffic_day_mb = c.owner_day;
    settings_.traffic_month_mb = c.owner_month;
    std::error_code ec;
    // Each row must start without stored counts. The error_code overload keeps a file that does
    // not exist from throwing.
    fs::remove(path_, ec);
    auto l = Make();
    proto::NodeConfig cfg;
    cfg.traffic_day_mb = c.center_day;
    cfg.traffic_month_mb = c.center_month;
    l->SetConfig(cfg);
    l->AddTraffic(c.add);
    EXPECT_EQ(l->LimitedBy(), c.want) << c.add;
    // No kind list is set, so Check gets past the kind tests, and its answer must match LimitedBy,
    // with the same word as the message.
    Verdict v = l->Check(proto::kKindPing);
    if (c.want.empty()) {
      EXPECT_TRUE(v.ok()) << v.message;
    } else {
      EXPECT_EQ(v.code, proto::kCodeNodeLimitReached);
      EXPECT_EQ(v.message, c.want);
    }
  }
}

TEST_F(LimitsTest, AddTrafficIgnoresNonPositiveCounts) {
  auto l = Make();
  l->AddTraffic(0);
  l->AddTraffic(-10);
  // An Error converts to true when there is one, so EXPECT_FALSE means that the save succeeded.
  // AddTraffic returned before rolling over, hence the version never moved.
  EXPECT_FALSE(l->Save());
  EXPECT_FALSE(fs::exists(path_)) << "nothing changed, nothing written";
}

TEST_F(LimitsTest, DayAndMonthRollOverInTheOwnersZone) {
  settings_.utc_offset_min = 120;  // +02:00
  // 21:59 UTC is 23:59 on the 17th for the owner.
  clock_.SetWall(Dec17(21, 59));
  auto l = Make();
  l->AddTraffic(100);
  EXPECT_EQ(l->Snapshot().day, "2026-12-17");

  clock_.Advance(minutes(1));  // owner midnight, still the 17th in UTC
  // Traffic has to come before Snapshot here: it performs the rollover, while Snapshot shows the
  // counters as they stand.
  TrafficCounts t = l->Traffic();
  EXPECT_EQ(t.day_bytes, 0);
  EXPECT_EQ(t.month_bytes, 100);
  EXPECT_EQ(l->Snapshot().day, "2026-12-18");

  // These bytes belong to the 18th and join the 100 already in the month, which gives the 107
  // expected below.
  l->AddTraffic(7);
  // 2026-12-31 22:00 UTC is the first second of 2027 for the owner.
  clock_.SetWall(std::chrono::sys_days{std::chrono::year{2026} / 12 / 31} + hours(21) +
                 minutes(59) + seconds(59));
  EXPECT_EQ(l->Traffic().month_bytes, 107);
  // One second takes the owner from 2026-12-31 23:59:59 to 2027-01-01, so the day and month keys
  // both become later and both counts restart.
  clock_.Advance(seconds(1));
  t = l->Traffic();
  EXPECT_EQ(t.day_bytes, 0);
  EXPECT_EQ(t.month_bytes, 0);
  Limits::Counters c = l->Snapshot();
  EXPECT_EQ(c.day, "2027-01-01");
  EXPECT_EQ(c.month, "2027-01");
}

TEST_F(LimitsTest, WestOfUTCTheDayEndsLater) {
  settings_.utc_offset_min = -300;  // -05:00
  clock_.SetWall(Dec17(23, 30));    // 18:30 on the 17th for the owner
  auto l = Make();
  l->AddTraffic(5);
  clock_.Advance(hours(4));  // 03:30 UTC on the 18th, 22:30 on the 17th for the owner
  EXPECT_EQ(l->Traffic().day_bytes, 5);
  // Now 05:30 UTC, which is 00:30 on the 18th for the owner, so the day has finally changed.
  clock_.Advance(hours(2));
  EXPECT_EQ(l->Traffic().day_bytes, 0);
}

TEST_F(LimitsTest, HostZoneWithoutAnOwnerOffset) {
  const char* old = ::getenv("TZ");
  // The value is copied because the pointer from getenv may not survive the setenv call below.
  std::string saved = old ? old : "";
  ::setenv("TZ", "<+03>-3", 1);  // three hours east of UTC
  ::tzset();
  clock_.SetWall(Dec17(20, 59));  // 23:59 on the host
  auto l = Make();
  l->AddTraffic(5);
  clock_.Advance(minutes(1));
  // Read while the changed zone is still in force, since this call does the rollover; the
  // expectations wait until TZ is restored, because the variable is shared by the whole process.
  const int64_t after_midnight = l->Traffic().day_bytes;
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(after_midnight, 0);
  // Snapshot does no zone conversion, so it can run after the restore and still show the day
  // stored under the test's zone.
  EXPECT_EQ(l->Snapshot().day, "2026-12-18");
}

TEST_F(LimitsTest, NoRolloverBeforeTheClockFloor) {
  // Forty days below the floor leaves room for the three-day step: the clock is then still 37 days
  // short of it.
  clock_.SetWall(sysinfo::TimeFloor - days(40));
  auto l = Make();
  l->AddTraffic(10);
  clock_.Advance(days(3));
  l->AddTraffic(10);
  TrafficCounts t = l->Traffic();
  // Three days passed between the two additions, yet both are in the same count because no
  // rollover took place.
  EXPECT_EQ(t.day_bytes, 20);
  EXPECT_EQ(t.month_bytes, 20);
  EXPECT_EQ(l->Snapshot().day, "");
  // Once the clock is set, the first operation starts the real day.
  clock_.SetWall(Dec17(12, 0));
  // The empty key sorts before "2026-12-17", so the 20 bytes counted under it are dropped.
  EXPECT_EQ(l->Traffic().day_bytes, 0);
}

TEST_F(LimitsTest, ClockSetBackKeepsTheLaterDay) {
  settings_.utc_offset_min = 0;
  auto l = Make();
  l->AddTraffic(42);
  // The wall clock now reads the 16th, whose key is smaller than the stored one. The next byte
  // therefore joins the 42 already counted instead of starting a day again.
  clock_.AdvanceWall(-days(1));
  l->AddTraffic(1);
  EXPECT_EQ(l->Traffic().day_bytes, 43);
  EXPECT_EQ(l->Snapshot().day, "2026-12-17");
}

// Each row sets one instant and asks whether the owner's and the center's windows both admit it,
// each read in its own zone.
TEST_F(LimitsTest, ActiveWindows) {
  using W = proto::TimeWindow;
  struct Case {
    std::string name;
    std::vector<W> owner;
    std::optional<int> owner_offset;
    std::vector<W> center;
    long center_offset;
    system_clock::time_point at;
    bool off;
  };
  // A start greater than the end wraps past midnight. At 22:30 UTC with offset 60 the minute is
  // 1410, at or after 1320 and so inside; at 05:00 UTC it is 360, and the end itself is outside.
  const std::vector<W> night = {{1320, 360}};  // 22:00-06:00
  // The huge offset is a million whole days plus 60 minutes, so it must act just like 60. In the
  // row with an invalid window beside a valid one, minute 180 is outside 60 to 120, and the
  // invalid entry does not open the node.
  const Case cases[] = {
      {"center 23:30 in a window across midnight", {}, {}, night, 60, Dec17(22, 30), false},
      {"center 05:59", {}, {}, night, 60, Dec17(4, 59), false},
      {"center 06:00 ends the window", {}, {}, night, 60, Dec17(5, 0), true},
      {"center 22:00 starts it", {}, {}, night, 60, Dec17(21, 0), false},
      {"center 12:00 outside", {}, {}, night, 60, Dec17(11, 0), true},
      {"the center's offset counts, not UTC", {}, {}, night, 0, Dec17(5, 30), false},
      {"negative center offset", {}, {}, night, -120, Dec17(7, 0), false},
      {"huge center offset", {}, {}, night, 1440L * 1000000 + 60, Dec17(22, 30), false},
      {"start equal to end is the whole day", {}, {}, {{600, 600}}, 0, Dec17(3, 0), false},
      {"invalid only: no limit", {}, {}, {{0, 1440}, {-1, 5}}, 0, Dec17(3, 0), false},
      {"invalid beside valid", {}, {}, {{0, 1440}, {60, 120}}, 0, Dec17(3, 0), true},
      {"owner window in the owner's zone", {{480, 1020}}, 60, {}, 0, Dec17(7, 0), false},
      {"owner window excludes", {{480, 1020}}, 60, {}, 0, Dec17(6, 59), true},
      {"owner excludes first", {{480, 1020}}, 0, {{0, 0}}, 0, Dec17(3, 0), true},
      {"both allow", {{0, 720}}, 0, {{0, 720}}, 0, Dec17(3, 0), false},
  };
  for (const Case& c : cases) {
    settings_.active_windows = c.owner;
    // An owner offset is always set, so the zone of the machine running the test has no influence.
    settings_.utc_offset_min = c.owner_offset.value_or(0);
    clock_.SetWall(c.at);
    auto l = Make();
    proto::NodeConfig cfg;
    cfg.active_windows = c.center;
    cfg.window_utc_offset_min = c.center_offset;
    l->SetConfig(cfg);
    EXPECT_EQ(l->LimitedBy(), c.off ? "off_hours" : "") << c.name;
  }
}

// At noon both reasons hold, as the window ends at 01:00 and 2 MB exceeds the cap of 1 MB, so the
// result shows which is tested first.
TEST_F(LimitsTest, OffHoursComeBeforeTrafficCaps) {
  settings_.traffic_day_mb = 1;
  settings_.active_windows = {{0, 60}};
  settings_.utc_offset_min = 0;
  auto l = Make();
  l->AddTraffic(2 * kMiB);
  EXPECT_EQ(l->LimitedBy(), "off_hours");
}

TEST_F(LimitsTest, AllowedKinds) {
  using K = std::vector<proto::Kind>;
  const std::string center = "kind not allowed by the center";
  const std::string owner = "kind disabled by the node owner";
  struct Case {
    std::string name;
    K center;
    // Optional because a missing owner list and an empty one differ: nullopt restricts nothing,
    // K{} disables every kind.
    std::optional<K> owner;
    proto::Kind kind;
    std::string want_message;  // empty: allowed
  };
  // Kinds are compared as exact text, so a center list holding "HTTP" does not admit kKindHTTP.
  // Where both lists would refuse, the message shows that the center's was consulted first.
  const Case cases[] = {
      {"no lists", {}, std::nullopt, proto::kKindHTTP, ""},
      {"center list holds it", {proto::kKindHTTP}, std::nullopt, proto::kKindHTTP, ""},
      {"center list lacks it", {proto::kKindPing}, std::nullopt, proto::kKindHTTP, center},
      {"exact text only", {"HTTP"}, std::nullopt, proto::kKindHTTP, center},
      {"owner list lacks it", {}, K{proto::kKindPing}, proto::kKindHTTP, owner},
      {"empty owner list", {}, K{}, proto::kKindPing, owner},
      {"the center is asked first", {proto::kKindDNS}, K{}, proto::kKindPing, center},
      {"both allow", {proto::kKindPing}, K{proto::kKindPing}, proto::kKindPing, ""},
  };
  for (const Case& c : cases) {
    settings_.allowed_kinds = c.owner;
    auto l = Make();
    proto::NodeConfig cfg;
    cfg.allowed_kinds = c.center;
    l->SetConfig(cfg);
    Verdict v = l->Check(c.kind);
    if (c.want_message.empty()) {
      EXPECT_TRUE(v.ok()) << c.name << ": " << v.message;
    } else {
      EXPECT_EQ(v.code, proto::kCodeUnsupported) << c.name;
      EXPECT_EQ(v.message, c.want_message) << c.name;
    }
  }
}

// Noon is outside the one-minute window and the owner's list is empty, so both refusals apply and
// the kind has to win.
TEST_F(LimitsTest, KindRefusalComesBeforeLimits) {
  settings_.active_windows = {{0, 1}};
  settings_.utc_offset_min = 0;
  settings_.allowed_kinds = std::vector<proto::Kind>{};
  auto l = Make();
  EXPECT_EQ(l->Check(proto::kKindPing).message, "kind disabled by the node owner");
  // Changes the fixture's settings only; l keeps its own copy, which is why a new instance is made
  // for the next check.
  settings_.allowed_kinds.reset();
  EXPECT_EQ(Make()->Check(proto::kKindPing).code, proto::kCodeNodeLimitReached);
}

TEST_F(LimitsTest, MemLimitBytes) {
  struct Case {
    bool router;
    int64_t profile_default, center;
    int32_t owner;
    int64_t want_mb;
  };
  // With a router default of 48, a center value of 300 meets the cap of 4 * 48 = 192, while 1 is
  // raised to 32. For a default of 2000, four times is 8000, so the general cap of 4096 applies.
  // The owner's 20 and 8000 stand although they lie outside those bounds.
  const Case cases[] = {
      {false, 0, 16, 0, 32},       {false, 0, 10000, 0, 4096}, {true, 48, 300, 0, 192},
      {true, 48, 100, 0, 100},     {true, 0, 10000, 0, 4096},  {false, 0, 300, 20, 20},
      {false, 0, 0, 0, 0},         {true, 48, 0, 0, 48},       {true, 48, -5, 0, 48},
      {false, -7, 0, 0, 0},        {true, 48, 1, 0, 32},       {false, 512, 0, 8000, 8000},
      {true, 2000, 9000, 0, 4096},
  };
  for (const Case& c : cases) {
    profile_.router = c.router;
    profile_.default_mem_limit_mb = c.profile_default;
    settings_.mem_limit_mb = c.owner;
    auto l = Make();
    proto::NodeConfig cfg;
    cfg.mem_limit_mb = c.center;
    l->SetConfig(cfg);
    EXPECT_EQ(l->MemLimitBytes(), c.want_mb * kMiB)
        << c.router << " " << c.profile_default << " " << c.center << " " << c.owner;
  }
  profile_.router = false;
  profile_.default_mem_limit_mb = 0;
  // The largest owner value is about 2^31 MB, far below the 2^40 clamp in MBToBytes, so it must
  // come through exactly.
  settings_.mem_limit_mb = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(Make()->MemLimitBytes(), int64_t{std::numeric_limits<int32_t>::max()} * kMiB);
}

TEST_F(LimitsTest, SaveWritesCompactCountersOnlyWhenChanged) {
  settings_.utc_offset_min = 0;
  auto l = Make();
  l->AddTraffic(1234);
  ASSERT_FALSE(l->Save());
  // An exact comparison, so it also fixes the field order given by JSONFields and the absence of
  // spaces.
  EXPECT_EQ(ReadFile(),
            R"({"day":"2026-12-17","day_bytes":1234,"month":"2026-12","month_bytes":1234})");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Save goes by its version numbers and does not look at the file, so deleting it reveals whether
  // the next call writes.
  fs::remove(path_);
  ASSERT_FALSE(l->Save());
  EXPECT_FALSE(fs::exists(path_)) << "an unchanged save writes nothing";
  l->AddTraffic(1);
  ASSERT_FALSE(l->Save());
  EXPECT_THAT(ReadFile(), ::testing::HasSubstr(R"("day_bytes":1235)"));

  // A new process on the same day goes on from the file.
  auto again = Make();
  // The stored day equals the clock's day, so this call does not roll over and leaves no change
  // for the save below.
  TrafficCounts t = again->Traffic();
  EXPECT_EQ(t.day_bytes, 1235);
  EXPECT_EQ(t.month_bytes, 1235);
  fs::remove(path_);
  EXPECT_FALSE(again->Save());
  EXPECT_FALSE(fs::exists(path_)) << "loading is no change";
}

// Only the day key is older than the clock's date; the month key matches, so the 900 bytes must
// survive.
TEST_F(LimitsTest, LoadedCountersRollOverOnTheNextDay) {
  settings_.utc_offset_min = 0;
  WriteFile(R"({"day":"2026-12-16","day_bytes":50,"month":"2026-12","month_bytes":900})");
  auto l = Make();
  TrafficCounts t = l->Traffic();
  EXPECT_EQ(t.day_bytes, 0);
  EXPECT_EQ(t.month_bytes, 900);
}

TEST_F(LimitsTest, DamagedFilesGiveZeroCounters) {
  settings_.utc_offset_min = 0;
  struct Case {
    std::string name;
    std::string content;
    Limits::Counters want;
  };
  // A file that fails to decode is dropped whole, even if its day was good. One that decodes is
  // repaired field by field: negative counts become 0 under their keys, and a malformed key is
  // emptied while its bytes stay until the next rollover.
  const Case cases[] = {
      {"not JSON", "{\"day\":", {}},
      {"empty", "", {}},
      {"an array", "[1,2]", {}},
      {"a wrong type", R"({"day":"2026-12-17","day_bytes":"lots","month":"2026-12"})", {}},
      {"a fraction", R"({"day":"2026-12-17","day_bytes":1.5})", {}},
      {"out of range", R"({"day":"2026-12-17","day_bytes":99999999999999999999})", {}},
      {"trailing data", R"({"day":"2026-12-17","day_bytes":5} x)", {}},
      {"negative counts",
       R"({"day":"2026-12-17","day_bytes":-5,"month":"2026-12","month_bytes":-1})",
       {"2026-12-17", 0, "2026-12", 0}},
      {"other letter case and unknown keys",
       R"({"DAY":"2026-12-17","Day_Bytes":7,"x":[1],"month":"2026-12","month_bytes":9})",
       {"2026-12-17", 7, "2026-12", 9}},
      {"a key that is no date is dropped",
       R"({"day":"garbage","day_bytes":7,"month":"2026-12x","month_bytes":9})",
       {"", 7, "", 9}},
  };
  for (const Case& c : cases) {
    WriteFile(c.content);
    auto l = Make();
    // Snapshot does not roll over, so it shows exactly what loading produced.
    EXPECT_EQ(l->Snapshot(), c.want) << c.name;
  }
  // A dropped key rolls over at once instead of freezing the counters.
  WriteFile(R"({"day":"zzz","day_bytes":7,"month":"2026-12","month_bytes":9})");
  // "zzz" would sort after any date and never roll. Emptied on load, it gives way to the current
  // day, while the valid month key keeps its 9 bytes.
  TrafficCounts t = Make()->Traffic();
  EXPECT_EQ(t.day_bytes, 0);
  EXPECT_EQ(t.month_bytes, 9);
}

// Loading has no way to report an error, so failed reads must show up as plain zero counters.
TEST_F(LimitsTest, UnreadablePathsGiveZeroCounters) {
  fs::create_directory(path_);  // a directory where the file should be
  EXPECT_EQ(Make()->Snapshot(), Limits::Counters{});
  fs::remove(path_);
  fs::create_symlink("/etc/hostname", path_);
  EXPECT_EQ(Make()->Snapshot(), Limits::Counters{});
}

TEST_F(LimitsTest, FailedSaveIsReportedAndRetried) {
  // The parent directory does not exist, so the load finds nothing and the first save fails.
  path_ = (fs::path(dir_) / "missing" / kFileName).string();
  auto l = Make();
  l->AddTraffic(9);
  Error err = l->Save();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("limits: save traffic counters: "));
  fs::create_directory(fs::path(dir_) / "missing");
  // The failure left saved_ at 0 while ver_ stands at 3, from the day rollover, the month rollover
  // and the added bytes, so this call writes without any new traffic.
  ASSERT_FALSE(l->Save());
  EXPECT_THAT(ReadFile(), ::testing::HasSubstr(R"("day_bytes":9)"));
}

// Four threads add 500 single bytes each while a fifth saves 50 times, so copies are taken in the
// middle of counting. The total must be 2000 in memory and in the file.
TEST_F(LimitsTest, ConcurrentCountingAndSavingLoseNothing) {
  settings_.utc_offset_min = 0;
  auto l = Make();
  constexpr int kThreads = 4, kEach = 500;
  {
    // The jthread destructors join, so the end of this block waits for all threads before the
    // final save.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < kEach; ++j) l->AddTraffic(1);
      });
    }
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) EXPECT_FALSE(l->Save());
    });
  }
  // Covers additions that came after the saving thread's last copy.
  ASSERT_FALSE(l->Save());
  EXPECT_EQ(l->Traffic().day_bytes, kThreads * kEach);
  EXPECT_EQ(Make()->Traffic().day_bytes, kThreads * kEach) << "the last save holds every count";
}

TEST(ApplyMemLimitTest, OverrideVariableLeavesTheLimitAlone) {
  // Builds a lookup from a map. The inner lambda holds its own copy, so it stays valid after this
  // call returns.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](std::string_view name) {
      auto it = m.find(std::string(name));
      return it == m.end() ? std::string() : it->second;
    };
  };
  // The stubs report no resident memory and make trimming do nothing, and the empty lookup gives
  // the controller itself no override. What remains under test is the lookup passed to
  // ApplyMemLimit.
  memlimit::Options o;
  o.resident = [] { return int64_t{0}; };
  o.trim = [] {};
  o.getenv = env({});
  // A local controller, so the limit of the test process is not touched.
  memlimit::Controller c(std::move(o));
  EXPECT_TRUE(ApplyMemLimit(64 * kMiB, env({}), c));
  EXPECT_EQ(c.Limit(), 64 * kMiB);

  // The override's value is not read as a number here: its presence alone makes the call return
  // false and leaves 64 MB in place.
  EXPECT_FALSE(ApplyMemLimit(128 * kMiB, env({{"VLM_MEMLIMIT_OVERRIDE_MB", "10"}}), c));
  EXPECT_EQ(c.Limit(), 64 * kMiB);

  EXPECT_TRUE(ApplyMemLimit(128 * kMiB, env({{"VLM_MEMLIMIT_OVERRIDE_MB", ""}}), c));
  EXPECT_EQ(c.Limit(), 128 * kMiB);

  EXPECT_TRUE(ApplyMemLimit(0, env({}), c));
  EXPECT_EQ(c.Limit(), 0);
  // Negative sizes reach the controller as 0, the value for no limit.
  EXPECT_TRUE(ApplyMemLimit(-1, env({}), c));
  EXPECT_EQ(c.Limit(), 0);
}

}  // namespace
}  // namespace velmar::limits
