// The task manager's whole path for tasks whose runner returns at once: admission, one thread
// per task, stamping, the size test, the result buffer and the send. Nobody acknowledges the
// results, so the buffer fills to its 8 MiB cap and then evicts the oldest; the peak resident
// memory shows what that costs the process.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock/clock.h"
#include "base/log/log.h"
#include "proto/messages.h"
#include "runtime/limits/limits.h"
#include "runtime/resultbuf/resultbuf.h"
#include "runtime/tasks/tasks.h"

namespace {

using namespace velmar;

// Used both as the manager's limit and as the feeder's window, so the two stay equal.
constexpr int64_t kConcurrency = 16;
constexpr int64_t kBufferBytes = 8 << 20;

// Counts results and lets the feeder wait for a free slot.
class CountingSender : public tasks::Sender {
 public:
  // Stands in for the session. Returning an empty Error reports each frame as sent; results are
  // counted under mu_, while refused_ is atomic because acks are counted without the lock.
  Error Send(const proto::FrameType& type, std::string_view payload) override {
    if (type == proto::kFrameAck) {
      // An accepted ack carries "accepted":true.
      if (payload.find("\"accepted\":true") == std::string_view::npos) refused_++;
      return {};
    }
    if (type != proto::kFrameResult) return {};
    std::lock_guard l(mu_);
    ++results_;
    bytes_ += static_cast<int64_t>(payload.size());
    cv_.notify_all();
    return {};
  }

  // Waits until fewer than n of the first handed tasks lack a result.
  void AwaitBelow(int64_t handed, int64_t n) {
    // With 20 handed and n = 16 it waits for the fifth result; with n = 1 it waits for all of
    // them. Only result frames move the count and there is no timeout, so each task handed over
    // has to produce one.
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return handed - results_ < n; });
  }

  int64_t Results() {
    std::lock_guard l(mu_);
    return results_;
  }
  int64_t Bytes() {
    std::lock_guard l(mu_);
    return bytes_;
  }
  int64_t Refused() const { return refused_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t results_ = 0;
  int64_t bytes_ = 0;
  std::atomic<int64_t> refused_{0};
};

// Returns at once with a record the size of a small ping result.
class InstantRunner : public tasks::Runner {
 public:
  tasks::Verdict Check(const proto::Task&, const proto::NodeConfig&) override { return {}; }
  proto::Result Run(const ctx::Context&, const proto::Task&, const proto::NodeConfig&,
                    const tasks::Emit&) override {
    return proto::Result{.status = proto::kStatusOk, .data = json::Raw{data_}};
  }

 private:
  // Built once and never changed, so task threads sharing this runner can read it without a lock,
  // and building the text adds nothing to each task's cost.
  const std::string data_ = R"({"resolved_ip":"192.0.2.1","sent":4,"received":4,"rtt_ms":[)" +
                            std::string(R"(12.345,12.346,12.347,12.348,)") +
                            R"(12.349],"stats":{"min":12.345,)" +
                            R"("avg":12.347,"max":12.349,"stddev":0.001,"loss_pct":0},"pad":")" +
                            std::string(300, 'p') + R"("})";
};

// Linux gives ru_maxrss in KiB, hence the factor. It is the high-water mark of the whole process
// life and never falls.
int64_t PeakRSSBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<int64_t>(u.ru_maxrss) * 1024;
}

// The first two fields of statm are total and resident size in pages, so the second is multiplied
// by the page size. If the file cannot be read, the result is 0.
int64_t CurrentRSSBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void BM_AdmitRunDeliver(benchmark::State& state) {
  const int64_t kTasks = state.range(0);
  const double mib = 1024.0 * 1024.0;
  for (auto _ : state) {
    state.PauseTiming();
    // Taken before the limits, buffer and manager exist, so the growth reported below includes
    // them.
    const int64_t rss_before = CurrentRSSBytes();
    platform::Profile profile;
    profile.default_max_concurrency = kConcurrency;
    limits::Options lo;
    lo.profile = profile;
    lo.store_path = "/nonexistent-velmar-bench/traffic.json";
    auto lim = std::make_shared<limits::Limits>(lo);
    auto buf = std::make_shared<resultbuf::Buffer>(kBufferBytes);
    auto sender = std::make_shared<CountingSender>();
    tasks::Manager mgr(
        {.runner = std::make_shared<InstantRunner>(),
         .traffic = [](const proto::Task&, const proto::Result&) -> int64_t { return 600; },
         .limits = lim,
         .buffer = buf,
         .load1 = [] { return 0.5; },
         .log = log::Discard()});
    mgr.SetSender(sender);
    // One hour ahead (3,600,000 ms), far enough that no task should expire during the run.
    const int64_t deadline = clock::SystemClock().Now().UnixMillis() + 3'600'000;
    state.ResumeTiming();

    for (int64_t i = 0; i < kTasks; ++i) {
      // Lets task i go only when at most 15 earlier ones lack a result, so this one makes at most
      // 16, the manager's limit. The first 16 pass without waiting.
      sender->AwaitBelow(i, kConcurrency);
      mgr.Handle(proto::Task{.task_id = "task-" + std::to_string(i),
                             .test_id = "bench",
                             .kind = proto::kKindPing,
                             .deadline_unix_ms = deadline});
    }
    // Inside the timed part, so that the time covers the last result and not just the last
    // hand-over.
    sender->AwaitBelow(kTasks, 1);

    // Reading the counters and /proc is kept out of the measured time.
    state.PauseTiming();
    state.counters["results"] = static_cast<double>(sender->Results());
    state.counters["refused"] = static_cast<double>(sender->Refused());
    state.counters["result_bytes_mb"] = static_cast<double>(sender->Bytes()) / mib;
    state.counters["buffer_mb"] = static_cast<double>(buf->Bytes()) / mib;
    state.counters["rss_before_mb"] = static_cast<double>(rss_before) / mib;
    state.counters["rss_after_mb"] = static_cast<double>(CurrentRSSBytes()) / mib;
    state.counters["peak_rss_mb"] = static_cast<double>(PeakRSSBytes()) / mib;
    // The peak dates from process start while rss_before is from this iteration, so the difference
    // is this run's growth only if nothing earlier peaked higher.
    state.counters["peak_growth_mb"] = static_cast<double>(PeakRSSBytes() - rss_before) / mib;
    state.ResumeTiming();
  }
  state.counters["tasks_per_sec"] =
      benchmark::Counter(static_cast<double>(kTasks) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
// A single iteration, because the peak cannot be reset and a second one would inherit the first
// one's. Real time, because the work is done on the task threads and not on the one being timed.
BENCHMARK(BM_AdmitRunDeliver)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
