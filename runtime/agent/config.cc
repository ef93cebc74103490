// The defaults of the agent's configuration and the random draws of its loops.

#include "runtime/agent/config.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "netguard/guard.h"
#include "runtime/backoff/backoff.h"
#include "runtime/gwprobe/gwprobe.h"
#include "runtime/gwselect/gwselect.h"
#include "runtime/tasks/tasks.h"

namespace velmar::agent::detail {

namespace {

void DefaultIfNotPositive(Duration& d, Duration def) {
  if (d <= Duration::zero()) d = def;
}

void DefaultIfZero(Duration& d, Duration def) {
  if (d == Duration::zero()) d = def;
}

void FillTimings(Timings& t) {
  const Timings def;
  DefaultIfNotPositive(t.backoff_min, def.backoff_min);
  DefaultIfNotPositive(t.backoff_max, def.backoff_max);
  DefaultIfNotPositive(t.long_wait, def.long_wait);
  DefaultIfNotPositive(t.disabled_wait, def.disabled_wait);
  DefaultIfNotPositive(t.drain_timeout, def.drain_timeout);
  DefaultIfNotPositive(t.status_every, def.status_every);
  DefaultIfNotPositive(t.park_round_budget, def.park_round_budget);
  DefaultIfNotPositive(t.chain_refresh_every, def.chain_refresh_every);
  DefaultIfNotPositive(t.migrate_max_delay, def.migrate_max_delay);
  DefaultIfNotPositive(t.switch_max_delay, def.switch_max_delay);
  DefaultIfNotPositive(t.refresh_every, def.refresh_every);
  DefaultIfNotPositive(t.probe_every, def.probe_every);
  DefaultIfZero(t.probe_spacing, def.probe_spacing);
  DefaultIfZero(t.probe_settle, def.probe_settle);
  if (t.probe_idle_below < 1) t.probe_idle_below = def.probe_idle_below;
  DefaultIfNotPositive(t.probe_busy_retry, def.probe_busy_retry);
  DefaultIfZero(t.perf_first, def.perf_first);
  DefaultIfNotPositive(t.perf_every, def.perf_every);
  DefaultIfNotPositive(t.perf_busy_retry, def.perf_busy_retry);
  DefaultIfNotPositive(t.perf_max_postpone, def.perf_max_postpone);
  // The spread after a welcomed session follows the backoff ceiling unless set.
  if (t.reconnect_spread <= Duration::zero()) {
    t.reconnect_spread = std::min<Duration>(t.backoff_max, std::chrono::seconds(5));
  }
}

void FillHooks(TestHooks& h, const std::shared_ptr<const tls::Config>& tls) {
  if (!h.getenv) {
    h.getenv = [](std::string_view name) {
      const char* v = std::getenv(std::string(name).c_str());
      return v ? std::string(v) : std::string();
    };
  }
  // A prober set alone serves both rankings.
  if (!h.connect_prober) h.connect_prober = h.prober;
  if (!h.prober) h.prober = gwselect::TLSProber(tls, 2, std::chrono::seconds(5));
  if (!h.connect_prober) h.connect_prober = gwselect::TLSProber(tls, 1, std::chrono::seconds(5));
  if (!h.probe_gateway) h.probe_gateway = gwprobe::Probe;
}

}  // namespace

Result<Config> WithDefaults(Config c) {
  if (!c.tls) return Fail(errors::New("agent: Config.TLS is required"));
  if (c.settings.center_url.empty() || c.settings.fallback_url.empty()) {
    return Fail(errors::New("agent: center and fallback URLs are required"));
  }
  FillTimings(c.timings);
  DefaultIfNotPositive(c.settings.upgrade_health, std::chrono::minutes(2));
  DefaultIfNotPositive(c.profile.traffic_save_every, std::chrono::minutes(5));
  FillHooks(c.test, c.tls);

  if (!c.rand) c.rand = backoff::UniformRandom;
  if (!c.log) c.log = log::Default();
  c.clock = clock::OrSystem(std::move(c.clock));
  if (!c.runner) c.runner = std::make_shared<tasks::Unsupported>();
  if (!c.upgrade_checker) {
    Result<std::shared_ptr<netguard::Guard>> g = netguard::New({});
    if (!g) return Fail(errors::Errorf("agent: upgrade download guard: {}", g.error()));
    c.upgrade_checker = *std::move(g);
  }
  return c;
}

std::string Channel(const Config& c) {
  return c.settings.channel.empty() ? std::string("stable") : c.settings.channel;
}

double Rand(const RandFunc& rand) {
  double r = rand ? rand() : backoff::UniformRandom();
  if (!(r >= 0)) return 0;  // also NaN
  return r > 1 ? 1 : r;
}

Duration RandUpTo(const RandFunc& rand, Duration d) {
  if (d <= Duration::zero()) return Duration::zero();
  return Duration(static_cast<int64_t>(static_cast<double>(d.count()) * Rand(rand)));
}

Duration Spread(const RandFunc& rand, Duration d, double lo, double span) {
  return Duration(static_cast<int64_t>(static_cast<double>(d.count()) * (lo + span * Rand(rand))));
}

}  // namespace velmar::agent::detail
