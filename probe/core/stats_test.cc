/*
 * Checks three helpers that probes share: the summary of round-trip samples with its millisecond
 * conversion, the carrying of a worker thread's exception back to the thread that joined it, and a
 * stream wrapper that reports the first bytes written. The statistics are compared against a table
 * of hand-computed results. The thread test forces an order on two workers, so the expected
 * exception does not depend on scheduling. The stream test scripts the inner stream's results, so
 * partial and failed writes come in a known order.
 */
#include "probe/core/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "probe/core/first_write.h"
#include "probe/core/panics.h"

namespace velmar::core {
namespace {

using namespace std::chrono_literals;

struct StatsCase {
  // want is filled by position: sent, received, loss, minimum, mean, maximum, jitter, then the
  // kept samples.
  std::string name;
  std::vector<double> samples;
  proto::RTTStats want;
};

// For {10, -1, 14} the loss is one in three, 33.333, and the jitter is |14 - 10| = 4: the lost
// probe between does not break the pair.
TEST(Stats, Table) {
  const std::vector<StatsCase> cases = {
      {"no samples", {}, {0, 0, 0, -1, -1, -1, -1, {}}},
      {"a lost sample between is skipped", {10, -1, 14}, {3, 2, 33.333, 10, 12, 14, 4, {}}},
      {"one received", {0.5, -1}, {2, 1, 50, 0.5, 0.5, 0.5, 0, {}}},
      {"all lost", {-1, -1}, {2, 0, 100, -1, -1, -1, -1, {}}},
      {"zero is received", {0}, {1, 1, 0, 0, 0, 0, 0, {}}},
      {"minima and maxima are not rounded",
       {1.0004, 2.0002},
       {2, 2, 0, 1.0004, 1.5, 2.0002, 1.0, {}}},
      {"small values", {0.0015, 0.0025}, {2, 2, 0, 0.0015, 0.002, 0.0025, 0.001, {}}},
      {"loss of two in three", {-1, 5, -1}, {3, 1, 66.667, 5, 5, 5, 0, {}}},
  };
  for (const StatsCase& tc : cases) {
    proto::RTTStats got = Stats(tc.samples, false);
    EXPECT_EQ(got.sent, tc.want.sent) << tc.name;
    EXPECT_EQ(got.received, tc.want.received) << tc.name;
    // The comparison allows a few units in the last place, so an unrounded 33.3333... would not
    // match 33.333.
    EXPECT_DOUBLE_EQ(got.loss_pct, tc.want.loss_pct) << tc.name;
    EXPECT_DOUBLE_EQ(got.min_ms, tc.want.min_ms) << tc.name;
    EXPECT_DOUBLE_EQ(got.avg_ms, tc.want.avg_ms) << tc.name;
    EXPECT_DOUBLE_EQ(got.max_ms, tc.want.max_ms) << tc.name;
    EXPECT_DOUBLE_EQ(got.jitter_ms, tc.want.jitter_ms) << tc.name;
    EXPECT_TRUE(got.rtts.empty()) << tc.name;
  }
}

TEST(Stats, KeepingTheSamplesCopiesThem) {
  std::vector<double> samples = {3, -1, 4};
  proto::RTTStats got = Stats(samples, true);
  // Changing the source after the call shows that rtts holds its own values.
  samples[0] = 99;
  EXPECT_EQ(got.rtts, (std::vector<double>{3, -1, 4}));
}

TEST(Ms, TruncatesToWholeMicroseconds) {
  EXPECT_DOUBLE_EQ(Ms(1234567ns), 1.234);
  // Truncation gives -1234 microseconds here, where rounding down would give -1235.
  EXPECT_DOUBLE_EQ(Ms(-1234567ns), -1.234);
  EXPECT_DOUBLE_EQ(Ms(999ns), 0);
  EXPECT_DOUBLE_EQ(Ms(2s), 2000);
}

TEST(Panics, TheFirstFaultIsRaisedAgain) {
  Panics none;
  EXPECT_NO_THROW(none.Rethrow());

  Panics p;
  std::atomic<bool> first_recorded = false;
  // The second worker faults only after the first one's fault is recorded, so "first" is known.
  std::jthread a([&] {
    // Do has to hold the exception back, since one that leaves a thread's function ends the
    // process.
    p.Do([] { throw std::runtime_error("first"); });
    first_recorded = true;
    first_recorded.notify_all();
  });
  std::jthread b([&] {
    // Returns at once if the flag is already true, so a notification sent before this wait is not
    // missed.
    first_recorded.wait(false);
    p.Do([] { throw std::logic_error("second"); });
  });
  a.join();
  b.join();
  try {
    p.Rethrow();
    // Reached if Rethrow returns normally; a logic_error would pass the handler below and fail the
    // test too.
    ADD_FAILURE() << "no fault raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  // Catch outside a catch block records nothing.
  Panics quiet;
  quiet.Catch();
  EXPECT_NO_THROW(quiet.Rethrow());
}

// A stream that writes as told: first nothing with an error, then a part with an error.
class ScriptedStream final : public tls::Stream {
 public:
  explicit ScriptedStream(std::vector<tls::Written> script) : script_(std::move(script)) {}
  Result<std::size_t> Read(const ctx::Context&, std::span<std::uint8_t>) override {
    return std::size_t{0};
  }
  tls::Written Write(const ctx::Context&, std::span<const std::uint8_t>) override {
    // at() throws once the script is used up, so a write too many shows as a failure.
    tls::Written w = script_.at(next_++);
    return w;
  }

 private:
  std::vector<tls::Written> script_;
  std::size_t next_ = 0;
};

TEST(OnFirstWrite, RunsOnceOnTheFirstWriteThatPutsBytesOut) {
  const Error broken = errors::New("x: broken pipe");
  auto inner = std::make_unique<ScriptedStream>(
      std::vector<tls::Written>{{0, broken}, {3, broken}, {8, Error()}});
  int calls = 0;
  std::unique_ptr<tls::Stream> s = OnFirstWrite(std::move(inner), [&] { ++calls; });
  const std::uint8_t data[8] = {};
  tls::Written w = s->Write(ctx::Background(), data);
  EXPECT_EQ(w.bytes, 0u);
  EXPECT_TRUE(w.err.SameAs(broken));
  EXPECT_EQ(calls, 0) << "nothing went out";
  w = s->Write(ctx::Background(), data);
  EXPECT_EQ(w.bytes, 3u);
  EXPECT_EQ(calls, 1) << "some bytes went out before the error";
  // The third scripted result covers all 8 bytes of data, so one inner write is enough.
  EXPECT_FALSE(s->WriteAll(ctx::Background(), data));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velmar::core
