// The hand-over at start of a release on probation, up to the exec (a seam that records the path
// and reports the hand-over done): the state read with 32 blocks, its start counted and saved,
// the bin directory pruned and its paths checked. The bin directory lies under /dev/shm, so the
// figure is the hand-over's own work, not a disk's flush. Target under 1 ms on one core.
#include "runtime/upgrade/launch.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/upgrade/state.h"

namespace velmar::upgrade {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

void BM_LaunchOnProbation(benchmark::State& bs) {
  char tmpl[] = "/dev/shm/velmar-bench-launch-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    bs.SkipWithError("cannot make a directory under /dev/shm");
    return;
  }
  const std::string dir = tmpl;
  ::chmod(dir.c_str(), 0755);
  const std::string release = dir + "/velmar-agent-1.1.0";
  std::ofstream(release) << "#!/bin/sh\n";
  ::chmod(release.c_str(), 0755);

  const clock::Time now = clock::Time::FromUnixMillis(kNow);
  State s;
  s.format = 1;
  s.current = Binary{.version = "1.1.0", .path = release};
  s.previous = Binary{.version = "1.0.0", .path = "/usr/sbin/velmar-agent"};
  s.pending = Pending{.version = "1.1.0",
                      .from_version = "1.0.0",
                      .sha256 = std::string(64, 'a'),
                      .url = "https://center.example/dl/velmar-agent-1.1.0",
                      .deadline_unix_ms = kNow + 120'000,
                      .starts = 0};
  for (int i = 0; i < 32; ++i) {
    s.BlockURL("0.9." + std::to_string(i),
               "https://center.example/dl/velmar-agent-0.9." + std::to_string(i), now,
               std::chrono::hours(24));
  }

  std::FILE* devnull = std::fopen("/dev/null", "w");
  log::Options lo;
  lo.err_out = devnull;
  std::string started;
  LaunchOptions o{.bin_dir = dir,
                  .platform = proto::Platform{"linux"},
                  .self = *s.previous,
                  .args = {"/usr/sbin/velmar-agent", "run"},
                  .now = now,
                  .log = log::Logger(lo),
                  .exec = [&](const std::string& path, const std::vector<std::string>&,
                              const std::vector<std::string>&) {
                    started = path;
                    return Error();
                  }};
  for (auto _ : bs) {
    bs.PauseTiming();
    if (SaveState(dir, s)) bs.SkipWithError("cannot write the state");
    started.clear();
    bs.ResumeTiming();
    benchmark::DoNotOptimize(Launch(o));
    if (started != release) bs.SkipWithError("no hand-over");
  }
  std::fclose(devnull);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LaunchOnProbation)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmar::upgrade

BENCHMARK_MAIN();
