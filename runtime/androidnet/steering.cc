// The resolver steering: lookups follow the phone's current network.
#include <utility>

#include "runtime/androidnet/monitor.h"

namespace velmar::androidnet {
namespace {

using namespace std::chrono_literals;

constexpr auto kFallbackLogEvery = 10min;

}  // namespace

// Gives just the first server of the current network, on port 53. It takes mu_ itself, so the
// caller must not already hold it.
Result<netip::AddrPort> Monitor::SystemDNS() const {
  std::lock_guard lock(mu_);
  if (!cur_ || cur_->dns.empty()) return Fail(ErrNoDNS);
  return netip::AddrPort(cur_->dns.front(), 53);
}

Monitor::ServerList Monitor::Servers(const std::vector<netip::AddrPort>& fallback) const {
  std::optional<Network> n = Current();
  if (n && !n->dns.empty()) {
    ServerList out;
    for (const netip::Addr& a : n->dns) out.list.emplace_back(a, 53);
    return out;
  }
  // With an empty fallback the flag stays false, so a lookup that has no server at all is not
  // counted as a fallback.
  return ServerList{.list = fallback, .fallback = !fallback.empty()};
}

// Each call is counted, but a warning comes at most once per kFallbackLogEvery. Calls at 0, 3 and
// 10 minutes log twice, with counts 1 and 3. The count is copied under the lock so that the
// logging can happen after its release.
void Monitor::NoteFallback(const std::vector<netip::AddrPort>& fallback) {
  std::uint64_t count = 0;
  bool log_it = false;
  {
    std::lock_guard lock(mu_);
    count = ++stats_.fallbacks;
    const clock::Time now = o_.clock->Now();
    if (fall_log_.IsZero() || clock::Sub(now, fall_log_) >= kFallbackLogEvery) {
      fall_log_ = now;
      log_it = true;
    }
  }
  if (!log_it) return;
  std::vector<std::string> servers;
  for (const netip::AddrPort& ap : fallback) servers.push_back(ap.ToString());
  o_.log->Warn(
      "the phone's network names no DNS server: the agent's own lookups use the public fallback",
      "servers", servers, "fallback_lookups", count);
}

std::shared_ptr<const net::Steer> Monitor::SteerResolver(std::vector<netip::AddrPort> fallback) {
  auto steer = std::make_shared<net::Steer>();
  // Held weakly: a resolver left steered must not keep a finished run's monitor alive.
  std::weak_ptr<Monitor> weak = weak_from_this();
  steer->servers = [weak,
                    fallback = std::move(fallback)]() -> Result<std::vector<netip::AddrPort>> {
    // The lock keeps the monitor alive for this one lookup. Once it is gone, the fallback list is
    // used without being counted.
    std::shared_ptr<Monitor> m = weak.lock();
    ServerList s = m ? m->Servers(fallback) : ServerList{.list = fallback};
    if (s.list.empty()) return Fail(ErrNoDNS);
    if (m && s.fallback) m->NoteFallback(fallback);
    return std::move(s.list);
  };
  steer->on_timeout = [weak] {
    if (std::shared_ptr<Monitor> m = weak.lock()) m->Invalidate();
  };
  // Taken as it is now: SetDialForTest must be called before this to affect the returned steer.
  steer->redirect = dial_for_test_;
  return steer;
}

// Without a fallback, lookups fail with ErrNoDNS while no network names a server.
std::shared_ptr<net::SystemResolver> Monitor::Resolver() {
  auto r = std::make_shared<net::SystemResolver>();
  r->SetSteer(SteerResolver({}));
  return r;
}

void Monitor::SetDialForTest(
    std::function<netip::AddrPort(std::string_view network, const netip::AddrPort& server)> f) {
  dial_for_test_ = std::move(f);
}

}  // namespace velmar::androidnet
