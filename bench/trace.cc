// Traces and MTR runs over a 5-hop chain the benchmark builds: agent -- 4 routers -- target,
// veth pairs except between hops 3 and 4, where a hub and a wire filter add 5 ms each way
// (netlab::DelayLink). Four figures, each printed with its target and "met" or "missed":
//
//   vs_traceroute/<protocol>: ten runs of ours and of traceroute (-I, -U, -T), ten probes per
//     hop each, one probe in flight, alternating which goes first: the same hop list, and each
//     hop's median RTT over all runs' probes within max(2 %, 100 us) of traceroute's;
//   silent/hop: router 2 sends no time exceeded (nft): a trace at the default 1 s time-out ends
//     within 1.2 s with hops 3-5 present, since the window keeps later TTLs in flight;
//   silent/target: the target drops everything: a 30-TTL trace ends within 4.2 s, hops 1-4 named;
//   mtr_rounds: 20 rounds at 200 ms each start within 5 ms of start + (i - 1) x interval; it
//     counts the waits begun past their instant (a round that overran: ours) apart from late
//     wakes (the machine's).
//
// Needs root, traceroute, nft, vde_switch and wirefilter; it says what is missing and skips.

#include "probe/traceprobe/trace.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/net/resolver.h"
#include "netguard/guard.h"
#include "testing/netlab/chain.h"
#include "testing/netlab/delay.h"
#include "testing/netlab/netlab.h"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kRouters = 4;
constexpr int kHops = kRouters + 1;
// Runs per protocol, and probes per hop per run. Each probe is one trace of one query (at one
// TTL at a time) by each tool, the tool that goes first alternating from probe to probe.
//
// One probe in flight: the wire filter re-arms its millisecond timer at every frame that comes
// in and lets out all that are due when it fires, so a frame's delay grows with the frames that
// follow it closely. Its system calls showed a lone frame held 5.2 ms, but a burst of three let
// out together 5.2 ms after the last came in, the first having waited 0.5 ms more.
// traceroute's burst lasts some 0.1 ms, ours (from threads that start apart on a loaded machine)
// up to milliseconds, which put ours up to 0.3 ms higher behind the filter than before it.
//
// Alternating probe by probe: on this loaded machine (a virtual one, with 10-20 % of its time
// taken by its host) the link has spells in which the hub and the filter are not run for
// milliseconds, at any priority; captures on both taps showed one-way quartiles of 5.2-5.5 ms
// in one second and 5.5-8 ms in the next. Runs of 100 ms each fell into different spells, so
// the medians swung by 0.5 ms between runs; probe by probe, the two tools share the spells.
constexpr int kRuns = 10;
constexpr int kProbes = 10;

// The benchmark judges nothing: every address may be contacted and no router is hidden.
class AllowAll final : public netguard::Checker {
 public:
  Error Check(const netip::Addr&) const override { return {}; }
};

std::string Target() { return netlab::Chain::V4(kHops); }

const char* Verdict(bool met) { return met ? "met" : "missed"; }

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The p-quantile (0..1) of v, nearest rank; -1 for none.
double Quantile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Missing() {
  if (::geteuid() != 0) return "needs root: namespaces, taps and raw sockets of its own";
  for (const char* tool : {"/usr/sbin/traceroute", "/usr/sbin/nft"}) {
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing: run scripts/setup";
  }
  if (std::string tool = netlab::DelayLink::Missing(); !tool.empty()) {
    return tool + " is missing: run scripts/setup";
  }
  return {};
}

// The chain, built by the first benchmark that needs it and shared by the others.
std::unique_ptr<netlab::Chain>& Lab() {
  static std::unique_ptr<netlab::Chain> lab;
  return lab;
}

// The chain, or a reason to skip.
netlab::Chain* LabOrSkip(benchmark::State& state) {
  if (std::string why = Missing(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return nullptr;
  }
  if (!Lab()) {
    Result<netlab::Chain> ch = netlab::Chain::New(kRouters, {.delayed_link = 4, .delay_ms = 5});
    if (!ch) {
      state.SkipWithError(ch.error().Message().c_str());
      return nullptr;
    }
    Lab() = std::make_unique<netlab::Chain>(std::move(*ch));
  }
  return Lab().get();
}

// The output of argv (an absolute path first) run in ns; stdout only.
std::string Output(const netlab::Namespace& ns, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::array<int, 2> out{};
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return {};
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the parent has other threads.
    if (::setns(ns.FD(), CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(devnull, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(devnull);
  ::close(out[1]);
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (pid > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return text;
}

// One trace: each hop's first answering address ("" for none) and its RTTs in ms (lost ones
// left out).
struct Hops {
  std::vector<std::string> ips;
  std::vector<std::vector<double>> rtts;
};

// traceroute -n's report: "ttl  addr  0.045 ms  0.021 ms  *  ..." per line after the heading;
// an address can appear again before a later probe's time, and !H-style notes follow a time.
Hops ParseTraceroute(const std::string& text) {
  Hops h;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.empty()) continue;
    std::string ip;
    std::vector<double> rtts;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i] == "*" || w[i] == "ms" || w[i][0] == '!') continue;
      if (i + 1 < w.size() && w[i + 1] == "ms") {
        rtts.push_back(std::stod(w[i]));
      } else if (ip.empty()) {
        ip = w[i];
      }
    }
    h.ips.push_back(ip);
    h.rtts.push_back(rtts);
  }
  return h;
}

traceprobe::Env BenchEnv() {
  return traceprobe::Env{
      .guard = std::make_shared<AllowAll>(), .resolver = net::DefaultResolver(), .family = 4};
}

// For the comparison with traceroute (-N 1): one TTL in flight (see kRuns).
traceprobe::Env CompareEnv() {
  traceprobe::Env e = BenchEnv();
  e.parallel = 1;
  return e;
}

proto::TraceParams TraceTo(const std::string& protocol, long port, long max_hops) {
  proto::TraceParams p;
  p.host = Target();
  p.protocol = protocol;
  p.port = port;
  p.max_hops = max_hops;
  p.queries = 3;
  return p;
}

struct Timed {
  std::optional<proto::TraceResult> res;
  double seconds = 0;
};

Timed OurTrace(netlab::Chain& lab, const proto::TraceParams& p, const traceprobe::Env& env) {
  netlab::Enter in(lab.Agent());
  const auto t0 = Steady::now();
  auto [res, err] = traceprobe::Trace(ctx::Background(), env, p, nullptr);
  Timed t{.res = std::nullopt, .seconds = Seconds(Steady::now() - t0)};
  if (!err) t.res = std::move(res);
  return t;
}

Hops FromResult(const proto::TraceResult& r) {
  Hops h;
  for (const proto::TraceHop& hop : r.hops) {
    h.ips.push_back(hop.ip);
    std::vector<double> rtts;
    for (double v : hop.rtts) {
      if (v >= 0) rtts.push_back(v);
    }
    h.rtts.push_back(rtts);
  }
  return h;
}

std::string Joined(const std::vector<std::string>& ips) {
  std::string s;
  for (const std::string& ip : ips) s += (s.empty() ? "" : " ") + (ip.empty() ? "*" : ip);
  return s;
}

struct Protocol {
  std::string name;
  long port;
  std::vector<std::string> flags;  // traceroute's
};

void BM_VsTraceroute(benchmark::State& state, const Protocol& pr) {
  netlab::Chain* lab = LabOrSkip(state);
  if (lab == nullptr) return;
  proto::TraceParams params = TraceTo(pr.name, pr.port, 30);
  params.queries = 1;
  std::vector<std::string> argv = {"/usr/sbin/traceroute", "-n", "-q", "1", "-N", "1", "-w", "2"};
  argv.insert(argv.end(), pr.flags.begin(), pr.flags.end());
  argv.push_back(Target());

  // Neighbour entries along the chain are made before the runs that count.
  OurTrace(*lab, params, CompareEnv());
  Output(lab->Agent(), argv);

  std::vector<std::vector<double>> ours(kHops), ref(kHops);
  bool same_hops = true, all_ran = true;
  std::vector<std::string> want;
  for (int i = 1; i <= kHops; ++i) want.push_back(netlab::Chain::V4(i));
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      for (int probe = 0; probe < kProbes; ++probe) {
        // The order alternates so that neither side always runs on a machine just woken up.
        std::optional<Hops> o, r;
        for (int side = 0; side < 2; ++side) {
          if ((side == 0) == ((run + probe) % 2 == 0)) {
            Timed t = OurTrace(*lab, params, CompareEnv());
            if (t.res) o = FromResult(*t.res);
          } else {
            r = ParseTraceroute(Output(lab->Agent(), argv));
          }
        }
        if (!o || !r) {
          all_ran = false;
          continue;
        }
        if (o->ips != r->ips || o->ips != want) {
          same_hops = false;
          fmt::print("trace {} run {} probe {}: ours {} / traceroute {}\n", pr.name, run + 1,
                     probe + 1, Joined(o->ips), Joined(r->ips));
        }
        for (std::size_t h = 0; h < std::min<std::size_t>(kHops, o->rtts.size()); ++h) {
          ours[h].insert(ours[h].end(), o->rtts[h].begin(), o->rtts[h].end());
        }
        for (std::size_t h = 0; h < std::min<std::size_t>(kHops, r->rtts.size()); ++h) {
          ref[h].insert(ref[h].end(), r->rtts[h].begin(), r->rtts[h].end());
        }
      }
    }
  }
  if (!all_ran) state.SkipWithError("bench: a trace did not run");
  same_hops = same_hops && all_ran;
  fmt::print("trace {}: the same hop list as traceroute in {} runs ({}): {}\n", pr.name, kRuns,
             Joined(want), Verdict(same_hops));
  bool rtts_met = true;
  double worst_us = 0;
  for (int h = 0; h < kHops; ++h) {
    const auto at = static_cast<std::size_t>(h);
    const double mo = Median(ours[at]), mr = Median(ref[at]);
    const double bound = std::max(0.02 * mr, 0.1);
    const bool met = mo >= 0 && mr >= 0 && std::abs(mo - mr) <= bound;
    rtts_met = rtts_met && met;
    worst_us = std::max(worst_us, std::abs(mo - mr) * 1000);
    fmt::print(
        "trace {} hop {}: median RTT {:.3f} ms (ours, {} answers, quartiles {:.3f}-{:.3f}) vs "
        "{:.3f} ms (traceroute, {}, {:.3f}-{:.3f}), diff {:+.0f} us, bound {:.0f} us: {}\n",
        pr.name, h + 1, mo, ours[at].size(), Quantile(ours[at], 0.25), Quantile(ours[at], 0.75), mr,
        ref[at].size(), Quantile(ref[at], 0.25), Quantile(ref[at], 0.75), (mo - mr) * 1000,
        bound * 1000, Verdict(met));
    state.counters[fmt::format("hop{}_ours_ms", h + 1)] = mo;
    state.counters[fmt::format("hop{}_ref_ms", h + 1)] = mr;
  }
  state.counters["same_hops"] = same_hops ? 1 : 0;
  state.counters["rtts_met"] = rtts_met ? 1 : 0;
  state.counters["worst_diff_us"] = worst_us;
}

const Protocol kICMP{"icmp", 0, {"-I"}};
const Protocol kUDP{"udp", 33434, {"-U", "-p", "33434"}};
const Protocol kTCP{"tcp", 80, {"-T", "-p", "80"}};

// Runs rules (an nft script) in ns for the scope and flushes its ruleset after.
class Rules {
 public:
  Rules(const netlab::Namespace& ns, const std::string& script) : ns_(ns) {
    err_ = ns_.Run({"nft", "flush ruleset"});
    if (!err_) err_ = ns_.Run({"nft", script});
  }
  ~Rules() {
    if (Error e = ns_.Run({"nft", "flush ruleset"})) fmt::print("{}\n", e.Message());
  }
  Rules(const Rules&) = delete;
  Rules& operator=(const Rules&) = delete;
  const Error& Err() const { return err_; }

 private:
  const netlab::Namespace& ns_;
  Error err_;
};

// A node kept quiet by nft rules, and what a trace through it must give.
struct Silence {
  std::string what;
  int node;  // the index in the chain of the namespace given the rules
  std::string rules;
  double limit_s;                 // the trace ends within this
  std::vector<std::string> want;  // its hop list
  bool reached;
};

void BM_Silent(benchmark::State& state, const Silence& si) {
  netlab::Chain* lab = LabOrSkip(state);
  if (lab == nullptr) return;
  Rules silent(lab->nodes[static_cast<std::size_t>(si.node)], si.rules);
  if (silent.Err()) {
    state.SkipWithError(silent.Err().Message().c_str());
    return;
  }
  Timed t;
  for (auto _ : state) t = OurTrace(*lab, TraceTo("icmp", 0, 30), BenchEnv());
  if (!t.res) {
    state.SkipWithError("bench: the trace failed");
    return;
  }
  const std::vector<std::string> ips = FromResult(*t.res).ips;
  const bool present = ips == si.want && t.res->reached == si.reached;
  fmt::print("{}: a trace ended in {:.3f} s (target <= {} s): {}; hops {}, reached {}: {}\n",
             si.what, t.seconds, si.limit_s, Verdict(t.seconds <= si.limit_s), Joined(ips),
             t.res->reached, Verdict(present));
  state.counters["seconds"] = t.seconds;
  state.counters["hops_present"] = present ? 1 : 0;
}

// Router 2 still forwards; it only keeps its time exceeded messages to itself. The window keeps
// later TTLs in flight, so hops 3-5 answer within the one time-out hop 2 takes.
const Silence kSilentHop{
    .what = "silent hop 2",
    .node = 2,
    .rules =
        "add table ip b; add chain ip b out { type filter hook output priority 0; };"
        " add rule ip b out icmp type time-exceeded drop",
    .limit_s = 1.2,
    .want = {netlab::Chain::V4(1), "", netlab::Chain::V4(3), netlab::Chain::V4(4), Target()},
    .reached = true};

// The routers answer; from the target on, every TTL up to 30 is silent.
Silence SilentTarget() {
  Silence s{.what = "silent target (30 TTLs)",
            .node = kHops,
            .rules =
                "add table ip b; add chain ip b in { type filter hook input priority 0; "
                "policy drop; };",
            .limit_s = 4.2,
            .want = {},
            .reached = false};
  for (int h = 1; h <= 30; ++h) s.want.push_back(h < kHops ? netlab::Chain::V4(h) : "");
  return s;
}
const Silence kSilentTarget = SilentTarget();

void BM_MTRRounds(benchmark::State& state) {
  netlab::Chain* lab = LabOrSkip(state);
  if (lab == nullptr) return;
  constexpr long kRounds = 20;
  constexpr auto kInterval = 200ms;
  // The run asks to wait for round i's instant, start + (i - 1) x interval; the wake after it
  // is when the round's probes go out. Round 1 starts at start itself.
  std::vector<double> late_ms;
  std::optional<Steady::time_point> second;
  bool planned = true;
  // Rounds whose wait began after their instant: the round before ran late (our own doing);
  // any other lateness is the wake from the wait (the machine's).
  int overran = 0;
  traceprobe::SleepUntilFunc saved = traceprobe::SleepUntilHook();
  traceprobe::SleepUntilHook() = [&](const ctx::Context& c, Steady::time_point t) {
    if (Steady::now() >= t) ++overran;
    const bool ok = traceprobe::SleepUntil(c, t);
    late_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t).count());
    if (!second) second = t;
    const auto i = static_cast<long>(late_ms.size());  // the round after the second
    planned = planned && t - *second == (i - 1) * kInterval;
    return ok;
  };
  proto::MTRParams p;
  p.host = Target();
  p.protocol = "icmp";
  p.max_hops = 30;
  p.rounds = kRounds;
  traceprobe::Env env = BenchEnv();
  env.round_interval = kInterval;
  std::optional<proto::MTRResult> res;
  for (auto _ : state) {
    netlab::Enter in(lab->Agent());
    auto [r, err] = traceprobe::MTR(ctx::Background(), env, p, nullptr);
    if (!err) res = std::move(r);
  }
  traceprobe::SleepUntilHook() = saved;
  if (!res || res->rounds != kRounds) {
    state.SkipWithError("bench: the MTR run failed");
    return;
  }
  double worst = 0;
  for (double v : late_ms) worst = std::max(worst, std::abs(v));
  const bool met = planned && late_ms.size() == kRounds - 1 && worst <= 5;
  fmt::print(
      "mtr: {} rounds at 200 ms, rounds 2-{} started at most {:.3f} ms after their "
      "instant (median {:.3f} ms; target <= 5 ms): {}; instants on the plan: {}; waits begun "
      "past their instant: {}\n",
      kRounds, kRounds, worst, Median(late_ms), Verdict(met), planned, overran);
  state.counters["worst_late_ms"] = worst;
  state.counters["median_late_ms"] = Median(late_ms);
  state.counters["overran"] = overran;
}

BENCHMARK_CAPTURE(BM_VsTraceroute, icmp, kICMP)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_VsTraceroute, udp, kUDP)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_VsTraceroute, tcp, kTCP)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Silent, hop, kSilentHop)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Silent, target, kSilentTarget)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_MTRRounds)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace velmar

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The chain goes before exit: its hub and wire filter are ended by pid, not left running.
  velmar::Lab().reset();
  benchmark::Shutdown();
  return 0;
}
