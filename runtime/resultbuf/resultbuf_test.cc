/*
 * Checks the buffer's limits, order, sent marks and expiry, and the two free functions Expiry and
 * HelloSafe. The buffer tests build a Buffer on a fake clock that moves when a test advances it,
 * fill it with payloads and read the state back through calls such as Pending, Len and Bytes.
 * Since those calls purge first, moving the clock and then asking is enough to see an expiry;
 * nothing has to wait.
 */
#include "runtime/resultbuf/resultbuf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

namespace velmar::resultbuf {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BufferTest : public ::testing::Test {
 protected:
  std::unique_ptr<Buffer> Make(int64_t capacity) {
    return std::make_unique<Buffer>(capacity, fake_);
  }
  clock::Time In(std::chrono::nanoseconds d) { return clock_.Now().Add(d); }

  // Declared before clock_, which binds to the object it owns; members are initialised in this
  // order.
  std::shared_ptr<clock::FakeClock> fake_ = std::make_shared<clock::FakeClock>();
  clock::FakeClock& clock_ = *fake_;
};

// One byte over the capacity is refused before anything is evicted. At exactly the capacity the
// three 2-byte results must all go, as even one of them would put the total 2 bytes over.
TEST_F(BufferTest, PayloadOfExactlyTheCapacityEvictsEverythingElse) {
  constexpr int64_t kCap = 1'048'576;
  auto b = Make(kCap);
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(b->Add(id, "{}", {}).added);

  Added r = b->Add("big", std::string(kCap + 1, 'x'), {});
  EXPECT_FALSE(r.added);
  EXPECT_EQ(r.dropped, 0);
  EXPECT_EQ(b->Len(), 3);

  r = b->Add("full", std::string(kCap, 'x'), {});
  EXPECT_TRUE(r.added);
  EXPECT_EQ(r.dropped, 3);
  EXPECT_EQ(b->Len(), 1);
  EXPECT_EQ(b->Bytes(), kCap);
  EXPECT_THAT(b->Pending(1), ElementsAre("full"));
}

TEST_F(BufferTest, OverflowDropsTheOldestFirst) {
  auto b = Make(100);
  EXPECT_EQ(b->Add("a", std::string(40, 'a'), {}).dropped, 0);
  EXPECT_EQ(b->Add("b", std::string(40, 'b'), {}).dropped, 0);
  EXPECT_EQ(b->Add("c", std::string(20, 'c'), {}).dropped, 0);  // exactly full
  EXPECT_EQ(b->Bytes(), 100);
  // 40 + 40 + 20 + 30 = 130, and dropping "a" leaves 90, so one eviction is enough.
  EXPECT_EQ(b->Add("d", std::string(30, 'd'), {}).dropped, 1);
  EXPECT_THAT(b->Pending(1), ElementsAre("b", "c", "d"));
  // 90 + 95 = 185; without "b" it is 145, then without "c" 125, then without "d" 95, so three go.
  EXPECT_EQ(b->Add("e", std::string(95, 'e'), {}).dropped, 3);
  EXPECT_THAT(b->Pending(1), ElementsAre("e"));
  EXPECT_EQ(b->Bytes(), 95);
}

TEST_F(BufferTest, DuplicateIDKeepsTheFirstPayloadAndItsMark) {
  auto b = Make(1000);
  ASSERT_TRUE(b->Add("t1", "first", {}).added);
  ASSERT_NE(b->Claim("t1", 1), nullptr);
  Added r = b->Add("t1", "second, longer", {});
  EXPECT_TRUE(r.added);
  EXPECT_EQ(r.dropped, 0);
  EXPECT_EQ(b->Claim("t1", 1), nullptr) << "the sent mark stays";
  Payload p = b->Claim("t1", 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, "first");
  // The five bytes of "first": the second payload was not counted.
  EXPECT_EQ(b->Bytes(), 5);
}

TEST_F(BufferTest, ClaimOncePerGeneration) {
  auto b = Make(1000);
  b->Add("a", "A", {});
  b->Add("b", "B", {});
  b->Add("c", "C", {});
  EXPECT_EQ(b->Claim("missing", 1), nullptr);
  EXPECT_EQ(b->Claim("b", 0), nullptr) << "generation 0 is never a connection";

  ASSERT_NE(b->Claim("b", 1), nullptr);
  EXPECT_EQ(b->Claim("b", 1), nullptr);
  EXPECT_THAT(b->Pending(1), ElementsAre("a", "c"));

  // Generations may be skipped. The mark goes from 1 to 3, which shuts out 2 as well as 3.
  ASSERT_NE(b->Claim("b", 3), nullptr);
  EXPECT_EQ(b->Claim("b", 2), nullptr) << "an older generation gets nothing";
  EXPECT_THAT(b->Pending(3), ElementsAre("a", "c"));
  EXPECT_THAT(b->Pending(4), ElementsAre("a", "b", "c"));
}

TEST_F(BufferTest, ConcurrentClaimsInOneGenerationHandOutOnce) {
  auto b = Make(1000);
  b->Add("t", "payload", {});
  std::atomic<int> got{0};
  {
    // The threads join at the end of this block, so the count is final when it is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (b->Claim("t", 5)) ++got;
      });
    }
  }
  EXPECT_EQ(got.load(), 1);
}

TEST_F(BufferTest, AckRemovesAndKeepsTheOthersInOrder) {
  auto b = Make(1000);
  b->Add("a", "aa", {});
  b->Add("b", "bbb", {});
  b->Add("c", "c", {});
  EXPECT_TRUE(b->Ack("b"));
  EXPECT_FALSE(b->Ack("b"));
  EXPECT_FALSE(b->Ack("zzz"));
  EXPECT_THAT(b->Pending(1), ElementsAre("a", "c"));
  // 2 + 3 + 1 bytes, less the 3 of "b".
  EXPECT_EQ(b->Bytes(), 3);
  EXPECT_EQ(b->Len(), 2);
  // The freed room is usable: no eviction for what now fits.
  auto small = Make(5);
  small->Add("x", "xxx", {});
  small->Ack("x");
  EXPECT_EQ(small->Add("y", "yyyyy", {}).dropped, 0);
}

TEST_F(BufferTest, ExpiredResultsAreRefusedAndVanish) {
  auto b = Make(1000);
  EXPECT_FALSE(b->Add("now", "x", clock_.Now()).added) << "an expiry of now is already past";
  EXPECT_FALSE(b->Add("past", "x", In(-seconds(1))).added);

  b->Add("a", "aaaa", In(seconds(10)));
  b->Add("b", "bb", In(seconds(5)));
  b->Add("never", "n", {});
  b->Add("d", "d", In(seconds(20)));
  ASSERT_NE(b->Claim("a", 1), nullptr);

  // "b" expires at exactly this moment and must be gone; the purge then notes the 10 seconds of
  // "a" as the next expiry.
  clock_.Advance(seconds(5));
  EXPECT_THAT(b->Pending(2), ElementsAre("a", "never", "d"));
  clock_.Advance(seconds(5));
  // Generation 2 would get "a", marked with 1, if it were still kept, so the nullptr comes from
  // the expiry.
  EXPECT_EQ(b->Claim("a", 2), nullptr);
  EXPECT_EQ(b->Len(), 2);
  EXPECT_EQ(b->Bytes(), 2);
  EXPECT_FALSE(b->Ack("a"));
  clock_.Advance(hours(24 * 365));
  EXPECT_THAT(b->Pending(2), ElementsAre("never"));
  EXPECT_THAT(b->TaskIDs(0), ElementsAre("never"));
}

// Ack leaves the noted next expiry at 5 seconds. The call at 6 seconds scans, removes nothing and
// notes 10 seconds, so that "late" goes on time.
TEST_F(BufferTest, AckOfTheEarliestDoesNotHideLaterExpiries) {
  auto b = Make(1000);
  b->Add("early", "e", In(seconds(5)));
  b->Add("late", "l", In(seconds(10)));
  b->Ack("early");
  clock_.Advance(seconds(6));
  EXPECT_EQ(b->Len(), 1);
  clock_.Advance(seconds(4));
  EXPECT_EQ(b->Len(), 0);
  // A later expiry added after an earlier one is still noticed on time, and vice versa.
  b->Add("x", "x", In(seconds(30)));
  // Brings the next expiry from 30 seconds forward to 3; without that step in Add, "y" would
  // outlive its time.
  b->Add("y", "y", In(seconds(3)));
  clock_.Advance(seconds(3));
  EXPECT_THAT(b->Pending(1), ElementsAre("x"));
}

// The two unfit ids are the oldest, yet the limit of 256 is filled by t0 to t255, as skipped ids
// take no place. Zero and negative limits mean no limit.
TEST_F(BufferTest, TaskIDsListsHelloSafeIDsOldestFirst) {
  auto b = Make(1 << 20);
  b->Add(std::string(41, 'a'), "x", {});
  b->Add("has.dot", "x", {});
  for (int i = 0; i < 300; ++i) b->Add("t" + std::to_string(i), "x", {});
  std::vector<std::string> ids = b->TaskIDs(256);
  ASSERT_EQ(ids.size(), 256u);
  EXPECT_EQ(ids.front(), "t0");
  EXPECT_EQ(ids.back(), "t255");
  EXPECT_EQ(b->TaskIDs(0).size(), 300u);
  EXPECT_EQ(b->TaskIDs(-1).size(), 300u);
  EXPECT_EQ(b->Len(), 302) << "unfit ids are still buffered and sent";
}

TEST(HelloSafeTest, Table) {
  struct Case {
    std::string id;
    bool want;
  };
  const Case cases[] = {
      {"abc-DEF_019", true},
      {std::string(40, 'z'), true},
      {std::string(41, 'z'), false},
      {"", false},
      {"a.b", false},
      {"a b", false},
      {"ä", false},
      {"a/b", false},
      {"a\nb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HelloSafe(c.id), c.want) << c.id;
}

// The clocks differ by a day and a second, and none of that may show in the result: the center's
// clock serves to measure how far off the deadline is, and that span is added to the local time.
TEST(ExpiryTest, TenMinutesAfterTheDeadlineAtMostSeventyAfterDelivery) {
  clock::FakeClock local;
  const clock::Time now = local.Now();
  // The center runs a day and a second ahead of the local clock.
  const clock::Time center = clock::Time::FromWall(now.wall + hours(24) + seconds(1));
  const int64_t c_ms = center.UnixMillis();
  struct Case {
    std::string name;
    int64_t deadline_ms;
    std::chrono::nanoseconds want;  // after now
  };
  const Case cases[] = {
      {"no deadline", 0, minutes(10)},
      {"negative deadline", -5, minutes(10)},
      {"deadline 30 min ahead", c_ms + 30 * 60'000, minutes(40)},
      {"deadline exactly an hour ahead", c_ms + 3'600'000, minutes(70)},
      {"deadline 3 h ahead", c_ms + 3 * 3'600'000, minutes(70)},
      {"largest deadline", std::numeric_limits<int64_t>::max(), minutes(70)},
      {"deadline 11 min past", c_ms - 11 * 60'000, -minutes(1)},
      {"deadline long ago", 1, minutes(10) - std::chrono::milliseconds(c_ms - 1)},
  };
  for (const Case& c : cases) {
    clock::Time e = Expiry(now, center, c.deadline_ms);
    EXPECT_EQ(clock::Sub(e, now), c.want) << c.name;
    EXPECT_EQ(e.wall - now.wall, c.want) << c.name;
  }
}

TEST_F(BufferTest, ExpiryFollowsTheMonotonicClock) {
  auto b = Make(1000);
  const clock::Time now = clock_.Now();
  ASSERT_TRUE(b->Add("t", "x", Expiry(now, now, 0)).added);
  clock_.AdvanceWall(hours(48));  // the wall clock is set; no time has passed
  EXPECT_EQ(b->Len(), 1);
  clock_.Advance(minutes(10) - seconds(1));
  EXPECT_EQ(b->Len(), 1);
  clock_.Advance(seconds(1));
  EXPECT_EQ(b->Len(), 0);

  // A deadline that passed more than ten minutes ago cannot be buffered.
  const clock::Time later = clock_.Now();
  // 601 seconds past plus ten minutes gives an expiry one second before now.
  EXPECT_FALSE(b->Add("late", "x", Expiry(later, later, later.UnixMillis() - 601'000)).added);
}

}  // namespace
}  // namespace velmar::resultbuf
