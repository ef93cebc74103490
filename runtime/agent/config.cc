// Configuration defaults and the small helpers every agent loop shares.

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/ctx/ctx.h"
#include "base/net/resolver.h"
#include "base/net/socket.h"
#include "netguard/guard.h"
#include "proto/budget.h"
#include "runtime/agent/internal.h"
#include "runtime/backoff/backoff.h"
#include "runtime/centerapi/centerapi.h"
#include "runtime/session/session.h"
#include "runtime/tasks/tasks.h"

namespace velmar::agent::detail {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

void DefaultIfNotPositive(Duration& d, Duration def) {
  if (d <= Duration::zero()) d = def;
}

void DefaultIfZero(Duration& d, Duration def) {
  if (d == Duration::zero()) d = def;
}

}  // namespace

Result<Config> WithDefaults(Config c) {
  if (!c.tls) return Fail(errors::New("agent: Config.TLS is required"));
  if (c.settings.center_url.empty() || c.settings.fallback_url.empty()) {
    return Fail(errors::New("agent: center and fallback URLs are required"));
  }
  DefaultIfNotPositive(c.backoff_min, seconds(1));
  DefaultIfNotPositive(c.backoff_max, minutes(5));
  DefaultIfNotPositive(c.long_wait, minutes(10));
  DefaultIfNotPositive(c.disabled_wait, minutes(30));
  DefaultIfNotPositive(c.drain_timeout, minutes(2));
  DefaultIfNotPositive(c.status_every, seconds(5));
  DefaultIfNotPositive(c.settings.upgrade_health, minutes(2));
  DefaultIfNotPositive(c.profile.traffic_save_every, minutes(5));
  DefaultIfNotPositive(c.migrate_max_delay, minutes(10));
  DefaultIfNotPositive(c.switch_max_delay, hours(1));
  DefaultIfNotPositive(c.refresh_every, hours(6));
  DefaultIfNotPositive(c.probe_every, hours(6));
  DefaultIfZero(c.probe_spacing, seconds(2));
  DefaultIfZero(c.probe_settle, minutes(5));
  if (c.probe_idle_below < 1) c.probe_idle_below = 2;
  DefaultIfNotPositive(c.probe_busy_retry, minutes(10));
  DefaultIfZero(c.perf_first, minutes(1));
  DefaultIfNotPositive(c.perf_every, hours(1));
  DefaultIfNotPositive(c.perf_busy_retry, minutes(1));
  DefaultIfNotPositive(c.perf_max_postpone, minutes(15));
  DefaultIfNotPositive(c.chain_refresh_every, hours(24));

  if (!c.rand) c.rand = backoff::UniformRandom;
  if (!c.log) c.log = log::Default();
  if (!c.now) c.now = [] { return clock::SystemClock().Now(); };
  if (!c.getenv) {
    c.getenv = [](std::string_view name) {
      const char* v = std::getenv(std::string(name).c_str());
      return v ? std::string(v) : std::string();
    };
  }

  if (!c.connect_prober) c.connect_prober = c.prober;
  if (!c.prober) c.prober = gwselect::TLSProber(c.tls, 2, seconds(5));
  if (!c.connect_prober) c.connect_prober = gwselect::TLSProber(c.tls, 1, seconds(5));

  if (c.reconnect_spread <= Duration::zero()) {
    c.reconnect_spread = std::min<Duration>(c.backoff_max, seconds(5));
  }
  if (!c.runner) c.runner = std::make_shared<tasks::Unsupported>();
  if (!c.probe_gateway) c.probe_gateway = gwprobe::Probe;
  if (!c.upgrade_checker) {
    Result<std::shared_ptr<netguard::Guard>> g = netguard::New({});
    if (!g) return Fail(errors::Errorf("agent: upgrade download guard: {}", g.error()));
    c.upgrade_checker = *std::move(g);
  }
  return c;
}

std::string UserAgent(const Config& c) {
  return centerapi::UserAgent(c.self.version, c.profile.platform.view(), c.arch.view());
}

std::string Channel(const Config& c) {
  return c.settings.channel.empty() ? std::string("stable") : c.settings.channel;
}

double Rand(const Config& c) {
  double r = c.rand ? c.rand() : backoff::UniformRandom();
  if (!(r >= 0)) return 0;  // also NaN
  return r > 1 ? 1 : r;
}

Duration RandUpTo(const Config& c, Duration d) {
  if (d <= Duration::zero()) return Duration::zero();
  return Duration(static_cast<int64_t>(static_cast<double>(d.count()) * Rand(c)));
}

std::vector<proto::Capability> HelloCaps(const std::vector<proto::Capability>& caps,
                                         const std::optional<std::vector<proto::Kind>>& allowed) {
  if (!allowed) return caps;
  std::vector<proto::Capability> drop;
  for (const char* kind : {"doh", "dot", "doq", "tls"}) {
    if (std::find(allowed->begin(), allowed->end(), proto::Kind(kind)) != allowed->end()) continue;
    for (proto::Capability& need : proto::RequiredCapabilities(proto::Kind(kind), 0, nullptr)) {
      drop.push_back(std::move(need));
    }
  }
  std::vector<proto::Capability> out;
  for (const proto::Capability& cap : caps) {
    if (std::find(drop.begin(), drop.end(), cap) == drop.end()) out.push_back(cap);
  }
  return out;
}

std::optional<proto::UpgradeReport> HelloReport(const std::optional<proto::UpgradeReport>& r) {
  if (!r) return std::nullopt;
  proto::UpgradeReport out = *r;
  out.from_version = std::string(tasks::CutUTF8(out.from_version, 64));
  out.to_version = std::string(tasks::CutUTF8(out.to_version, 64));
  out.outcome = std::string(tasks::CutUTF8(out.outcome, 32));
  out.reason = std::string(tasks::CutUTF8(out.reason, 64));
  return out;
}

Duration RemoteWait(const Config& c, const Error& err) {
  const session::RemoteError* re = errors::As<session::RemoteError>(err);
  if (!re) return Duration::zero();
  if (re->code == "auth_failed" || re->code == "protocol_version" ||
      re->code == "duplicate_session") {
    return c.long_wait;
  }
  if (re->code == "node_disabled") return c.disabled_wait;
  return Duration::zero();
}

bool NetworkFailure(const Error& err) {
  if (!err) return false;
  if (errors::As<net::SysError>(err)) return true;
  if (errors::Is(err, ctx::DeadlineExceeded)) return true;
  // Among the resolver's failures only the one that reports a timeout is a network failure.
  return errors::Is(err, net::ErrServerTimeout);
}

std::string RankKey(const proto::Bootstrap& b) {
  std::string key;
  for (const proto::GatewayInfo& g : b.gateways) {
    key += g.id;
    key += '\0';
    key += g.url;
    key += '\0';
    key += g.cert_pin;
    key += '\0';
    for (size_t i = 0; i < g.addrs.size(); ++i) {
      if (i > 0) key += ',';
      key += g.addrs[i];
    }
    key += '\x01';
  }
  key += b.fallback_url;
  return key;
}

std::vector<gwselect::Candidate> RankCache::Candidates(const ctx::Context& c,
                                                       const proto::Bootstrap& boot,
                                                       const RankFunc& rank,
                                                       const std::function<clock::Time()>& now) {
  std::string key = RankKey(boot);
  if (key == key_ && !at_.IsZero() && clock::Sub(now(), at_) < kLife) return list_;
  std::vector<gwselect::Candidate> ranked = rank(c, boot);
  if (c.Done()) {
    Clear();
    return ranked;
  }
  bool answered = std::any_of(ranked.begin(), ranked.end(),
                              [](const gwselect::Candidate& x) { return !x.fallback && !x.err; });
  key_ = std::move(key);
  list_ = ranked;
  const clock::Time ranked_at = now();
  at_ = answered ? ranked_at : ranked_at.Add(-kNoneAnsweredAge);
  return ranked;
}

void RankCache::Unreachable(const gwselect::Candidate& cand, const Error& err) {
  if (cand.fallback || !NetworkFailure(err)) return;
  auto it = std::find_if(list_.begin(), list_.end(), [&](const gwselect::Candidate& x) {
    return x.url == cand.url && x.pin == cand.pin;
  });
  if (it == list_.end() || it->err) return;
  it->err = err;
  auto group = [](const gwselect::Candidate& x) {
    return x.fallback ? 2 : (x.pin.empty() ? 0 : 1);
  };
  std::stable_sort(list_.begin(), list_.end(),
                   [&](const gwselect::Candidate& a, const gwselect::Candidate& b) {
                     int ga = group(a), gb = group(b);
                     if (ga != gb) return ga < gb;
                     return !a.err && b.err;
                   });
}

void RankCache::Clear() {
  key_.clear();
  at_ = clock::Time{};
  list_.clear();
}

}  // namespace velmar::agent::detail
