// Processor time of the handshake and the parse, on a worker thread of low priority.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include "runtime/perf/internal.h"

namespace velmar::perf::detail {
namespace {

constexpr int kWorkerNice = 10;

// The calling thread's processor time in nanoseconds, or the wall clock when that cannot be read.
std::int64_t ThreadCPU() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0 && clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    return 0;
  }
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Puts the calling thread at nice 10 unless it already runs at that or lower. The thread is
// never given back to other work (it ends with its measurement), so nothing needs restoring.
void LowerPriority() {
  const pid_t tid = gettid();
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice == -1 && errno != 0) return;
  if (nice >= kWorkerNice) return;
  // Failing leaves the thread at its priority; the figures are still meaningful.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kWorkerNice);
}

struct Job {
  const ctx::Context& c;
  const Options& options;
  const Hooks& hooks;
  const Fixture& fixture;
};

Result<CPUFigures> RunWorker(const Job& job);

Result<CPUFigures> Work(const Job& job) {
  // A thread started here is never the main thread; the check keeps it that way should the
  // worker ever be started differently.
  if (gettid() == getpid()) return RunWorker(job);
  LowerPriority();
  if (job.hooks.on_cpu_worker) job.hooks.on_cpu_worker();
  Result<std::int64_t> tls = Best(
      job.c, job.options, [&] { return job.fixture.Handshake(); }, job.hooks);
  if (!tls) return Fail(tls.error());
  Result<std::int64_t> parse = Best(
      job.c, job.options, [] { return ParseHeader(); }, job.hooks);
  if (!parse) return Fail(parse.error());
  return CPUFigures{.tls = *tls, .parse = *parse};
}

// Runs the job on a new thread and waits for its answer. The job watches the context itself, so
// this wait does not.
Result<CPUFigures> RunWorker(const Job& job) {
  Result<CPUFigures> answer = Fail(errors::New("perf: worker gave no answer"));
  try {
    std::thread worker([&] { answer = Work(job); });
    worker.join();
  } catch (const std::system_error& e) {
    return Fail(errors::Errorf("perf: cannot start the measurement thread: {}", e.what()));
  }
  return answer;
}

}  // namespace

Result<std::int64_t> Best(const ctx::Context& c, const Options& options, const Step& step,
                          const Hooks& hooks) {
  const auto cpu = [&] { return hooks.thread_cpu ? hooks.thread_cpu() : ThreadCPU(); };
  if (Error err = step()) return Fail(err);
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;
  for (int run = 0; run < options.cpu_runs; ++run) {
    if (c.Done()) return Fail(c.Err());
    if (run >= 2 && total >= options.cpu_budget.count()) break;
    const std::int64_t start = cpu();
    Error err = step();
    const std::int64_t took = cpu() - start;
    if (err) return Fail(err);
    best = std::min(best, took);
    total += took;
  }
  if (best == std::numeric_limits<std::int64_t>::max()) best = 0;  // no timed run
  return std::max<std::int64_t>(best / 1000, 1);
}

Result<CPUFigures> MeasureCPU(const ctx::Context& c, const Options& options, const Hooks& hooks) {
  Result<Fixture> fixture = LoadFixture();
  if (!fixture) return Fail(fixture.error());
  return RunWorker(Job{c, options, hooks, *fixture});
}

}  // namespace velmar::perf::detail
