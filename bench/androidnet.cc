// The Android parsers on outsized inputs: a connectivity report of 200 networks whose default is
// the last one (the parser scans every line twice), and a property list of 2,000 lines. Run on
// one core (taskset -c 0); the figures to hold are under 1 ms and under 0.5 ms per parse.
//
// BM_Refresh is the monitor's refresh without the monitor: the report printed by a fake dumpsys
// through proc::Run, then parsed. Its counters give the CPU of this process and of the child per
// refresh apart ("self_cpu_us", "child_cpu_us").
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "base/proc/proc.h"
#include "runtime/androidnet/connectivity.h"
#include "runtime/androidnet/props.h"
#include "testing/faketool/faketool.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::androidnet {
namespace {

std::string Report(int networks) {
  std::string r = "NetworkProviders for:\n  WifiNetworkFactory\n\nActive default network: " +
                  std::to_string(100 + networks - 1) + "\n\nCurrent Networks:\n";
  for (int i = 0; i < networks; ++i) {
    std::string id = std::to_string(100 + i);
    std::string n = std::to_string(i % 250);
    r += "  NetworkAgentInfo{network{" + id + "}  handle{43290242" + id +
         "}  ni{WIFI CONNECTED extra: } Score(60 ; Policies : IS_VALIDATED&IS_UNMETERED)  "
         "created{2026-12-19T09:12:40.221Z}  lp{{InterfaceName: wlan" +
         n + " LinkAddresses: [ fe80::a8bb:ccff:fedd:" + id + "/64,192.168." + n +
         ".23/24 ]  DnsAddresses: [ /192.168." + n + ".1,/2001:db8:" + id +
         "::53 ] Domains: lan MTU: 1500 ServerAddress: /192.168." + n +
         ".1 TcpBufferSizes: 524288,1048576,2097152,262144,524288,1048576 Routes: [ fe80::/64 -> "
         ":: wlan0 mtu 0,0.0.0.0/0 -> 192.168." +
         n +
         ".1 wlan0 mtu 0 ] UsePrivateDns: true PrivateDnsServerName: dns.example.net "
         "Nat64Prefix: 64:ff9b::/96 Stacked: [ [ {InterfaceName: v4-wlan0 LinkAddresses: [ "
         "192.0.0.4/32 ]} ] ] }}  nc{[ Transports: WIFI Capabilities: NOT_METERED&INTERNET&"
         "NOT_RESTRICTED&TRUSTED&NOT_VPN&VALIDATED LinkUpBandwidth>=20000Kbps "
         "LinkDnBandwidth>=40000Kbps SignalStrength: -54 SSID: \"net-" +
         id + "\"]}  factorySerialNumber=3}\n";
  }
  return r;
}

std::string PropList(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += "[ro.vendor.build.fingerprint." + std::to_string(i) +
           "]: [google/panther/panther:14/UQ1A.240205.004/11269751:user/release-keys]\n";
  }
  return out;
}

void BM_ParseConnectivity200(benchmark::State& state) {
  const std::string report = Report(200);
  for (auto _ : state) {
    Result<Network> n = ParseConnectivity(report);
    if (!n) state.SkipWithError(n.error().Message().c_str());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * report.size()));
}
BENCHMARK(BM_ParseConnectivity200)->Unit(benchmark::kMicrosecond);

void BM_ParseProps2000(benchmark::State& state) {
  const std::string list = PropList(2000);
  for (auto _ : state) {
    Props p = ParseProps(list);
    if (!p.Find("ro.vendor.build.fingerprint.1999")) state.SkipWithError("lost properties");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_ParseProps2000)->Unit(benchmark::kMicrosecond);

double CPUMicros(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// A phone's usual report: a handful of networks.
void BM_Refresh(benchmark::State& state) {
  tempdir::TempDir dir;
  Result<std::string> tool = faketool::Install(dir.Path("dumpsys"), Report(4), "exit 0");
  if (!tool) {
    state.SkipWithError(tool.error().Message().c_str());
    return;
  }
  double self0 = CPUMicros(RUSAGE_SELF), child0 = CPUMicros(RUSAGE_CHILDREN);
  for (auto _ : state) {
    Result<std::string> out = proc::Run(ctx::Background(), *tool, {"connectivity", "--short"},
                                        {"PATH=/system/bin"}, std::chrono::seconds(5), 16 << 20);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    Result<Network> n = ParseConnectivity(*out);
    benchmark::DoNotOptimize(n);
  }
  double runs = static_cast<double>(state.iterations());
  state.counters["self_cpu_us"] = (CPUMicros(RUSAGE_SELF) - self0) / runs;
  state.counters["child_cpu_us"] = (CPUMicros(RUSAGE_CHILDREN) - child0) / runs;
}
BENCHMARK(BM_Refresh)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmar::androidnet

BENCHMARK_MAIN();
