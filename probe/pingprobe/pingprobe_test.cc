// The runners and small rules of the ping kinds, over a scripted probe form.
#include "probe/pingprobe/pingprobe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmar::pingprobe {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A probe form whose every echo runs fn; it remembers the sequence numbers and timeouts given.
class Scripted final : public Echoer {
 public:
  using Fn = std::function<double(const ctx::Context&, long seq)>;
  explicit Scripted(Fn fn) : fn_(std::move(fn)) {}

  double Echo(const ctx::Context& c, long seq, nanoseconds timeout) override {
    {
      std::lock_guard l(mu_);
      seqs_.push_back(seq);
      timeouts_.push_back(timeout);
      cv_.notify_all();
    }
    return fn_(c, seq);
  }

  // Waits (up to 10 s) until n echoes have begun.
  bool AwaitStarted(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return seqs_.size() >= n; });
  }
  std::vector<long> Seqs() {
    std::lock_guard l(mu_);
    return seqs_;
  }
  std::vector<nanoseconds> Timeouts() {
    std::lock_guard l(mu_);
    return timeouts_;
  }

 private:
  Fn fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<long> seqs_;
  std::vector<nanoseconds> timeouts_;
};

TEST(RunCount, ProbesOverlapWhenAnswersTakeLongerThanTheInterval) {
  // Every echo holds its answer until all three have begun: only overlapping probes finish.
  Scripted* self = nullptr;
  Scripted e([&](const ctx::Context&, long seq) {
    return self->AwaitStarted(3) ? static_cast<double>(seq) : -1.0;
  });
  self = &e;
  EXPECT_EQ(RunCount(ctx::Background(), e, 3, 1ms, 2s), (std::vector<double>{1, 2, 3}));
}

TEST(RunCount, AProbeThatEndedInTimeLeavesItsThreadToTheNext) {
  // Quick answers and 100 ms between probes: one thread runs them all, as a new thread per
  // probe would cost more CPU than a short connect.
  std::mutex mu;
  std::set<std::thread::id> threads;
  Scripted e([&](const ctx::Context&, long) {
    std::lock_guard l(mu);
    threads.insert(std::this_thread::get_id());
    return 1.0;
  });
  EXPECT_EQ(RunCount(ctx::Background(), e, 4, 100ms, 2s), (std::vector<double>(4, 1.0)));
  EXPECT_EQ(e.Seqs(), (std::vector<long>{1, 2, 3, 4}));
  std::lock_guard l(mu);
  EXPECT_EQ(threads.size(), 1u);
}

TEST(RunCount, AFaultInAProbeIsRaisedAfterEveryProbeEnded) {
  std::mutex mu;
  std::vector<long> finished;
  Scripted e([&](const ctx::Context&, long seq) -> double {
    if (seq == 2) throw std::runtime_error("probe 2 broke");
    std::lock_guard l(mu);
    finished.push_back(seq);
    return 1;
  });
  EXPECT_THROW(RunCount(ctx::Background(), e, 3, 1ms, 2s), std::runtime_error);
  std::lock_guard l(mu);
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (std::vector<long>{1, 3}));
}

TEST(RunCount, AnEndedContextStartsNoFurtherProbe) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  Scripted e([&cancel = cancel](const ctx::Context&, long seq) {
    if (seq == 1) cancel();
    return 5.0;
  });
  // An hour between probes: only the cancellation ends the wait for the second.
  EXPECT_EQ(RunCount(c, e, 5, 1h, 2s), (std::vector<double>{5}));
  EXPECT_EQ(e.Seqs(), (std::vector<long>{1}));
}

TEST(RunStream, EachEchoWaitsTheSmallerOfIntervalAndTimeout) {
  struct Case {
    nanoseconds interval, timeout, want;
  };
  for (const Case& tc : {Case{1ms, 1s, 1ms}, Case{1s, 1ms, 1ms}}) {
    Scripted e([](const ctx::Context&, long) { return 1.0; });
    // With an interval of 1 s the second probe would wait for it: one probe is enough.
    std::vector<proto::Sample> s = RunStream(ctx::Background(), e, 1, tc.interval, tc.timeout, {});
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(e.Timeouts(), std::vector<nanoseconds>{tc.want});
  }
}

TEST(RunStream, ALateProbeDelaysTheNextAndTheScheduleStaysAnchored) {
  std::vector<proto::Sample> reported;
  Scripted e([](const ctx::Context& c, long seq) {
    if (seq == 1) c.Wait(300ms);  // three intervals late
    return static_cast<double>(seq);
  });
  std::vector<proto::Sample> s = RunStream(ctx::Background(), e, 4, 100ms, 1s,
                                           [&](const proto::Sample& x) { reported.push_back(x); });
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(reported, s);
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].seq, static_cast<long>(i) + 1);
    EXPECT_EQ(s[i].rtt_ms, static_cast<double>(i) + 1);
  }
  EXPECT_GE(s[1].offset_ms, 300);  // waited for the late probe
  EXPECT_GE(s[2].offset_ms, 300);
  EXPECT_GE(s[3].offset_ms, 300);  // due at 300 ms from the start, not 100 ms after probe 3
  // Probes 2 to 4 were all overdue when probe 1 returned, so they ran back to back (microseconds
  // apart); pacing from the end of each probe would put 200 ms between them.
  EXPECT_LT(s[3].offset_ms - s[1].offset_ms, 100);
}

TEST(RunStream, TheProbeRunningWhenTheContextEndsIsNotRecorded) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  int reported = 0;
  Scripted e([&cancel = cancel](const ctx::Context&, long seq) {
    if (seq == 3) cancel();
    return 1.0;
  });
  std::vector<proto::Sample> s =
      RunStream(c, e, 10, 1ms, 1s, [&](const proto::Sample&) { ++reported; });
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(reported, 2);
  EXPECT_EQ(e.Seqs(), (std::vector<long>{1, 2, 3}));
}

TEST(ClampToDeadline, LeavesTheTaskTimeToReport) {
  EXPECT_EQ(ClampToDeadline(ctx::Background(), 10s), 10s);
  {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 1h);
    EXPECT_EQ(ClampToDeadline(c, 10s), 10s);  // the deadline is far
  }
  {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 1s);
    const nanoseconds t = ClampToDeadline(c, 10s);
    EXPECT_LE(t, 800ms);  // 200 ms before the deadline
    EXPECT_GE(t, 1ms);
  }
  {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 100ms);
    EXPECT_EQ(ClampToDeadline(c, 10s), 1ms);  // past the margin already: the smallest wait
  }
}

TEST(Payload, IsTheAlphabetOverAndOver) {
  EXPECT_TRUE(Payload(0).empty());
  const std::vector<std::uint8_t> p = Payload(56);
  const std::string s(p.begin(), p.end());
  EXPECT_EQ(s, "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcd");
}

TEST(Env, IntervalIsOneSecondUnlessSet) {
  EXPECT_EQ(Env{}.Interval(), 1s);
  EXPECT_EQ(Env{.interval = -5ms}.Interval(), 1s);
  EXPECT_EQ(Env{.interval = 50ms}.Interval(), 50ms);
}

TEST(StreamRecord, KeepsTheSamplesAndLeavesTheRTTListOut) {
  const proto::StreamResult r = StreamRecord(
      "12.0.0.2",
      {{.seq = 1, .offset_ms = 0, .rtt_ms = 2}, {.seq = 2, .offset_ms = 1000, .rtt_ms = -1}});
  EXPECT_EQ(r.resolved_ip, "12.0.0.2");
  EXPECT_EQ(r.samples.size(), 2u);
  EXPECT_EQ(r.stats.sent, 2);
  EXPECT_EQ(r.stats.received, 1);
  EXPECT_EQ(r.stats.loss_pct, 50);
  EXPECT_TRUE(r.stats.rtts.empty());
}

}  // namespace
}  // namespace velmar::pingprobe
