/*
 * Ties Android's network state to the process and to its probes. Start refreshes a monitor once,
 * steers the process-wide default resolver through it, then keeps it running on a thread until the
 * AndroidRun is destroyed. The probe options and the network type callback read that same monitor
 * at each call, so they follow a change of network without being rebuilt.
 */
#include "cmd/velmar-agent/android.h"

#include <utility>

#include "base/net/resolver.h"
#include "netguard/localnets.h"
#include "runtime/androidnet/connectivity.h"

namespace velmar::cmd {

std::unique_ptr<AndroidRun> AndroidRun::Start(const ctx::Context& c, const log::Logger& log,
                                              AndroidHooks hooks) {
  std::unique_ptr<AndroidRun> run(new AndroidRun());
  androidnet::Options mo = std::move(hooks.monitor);
  mo.log = log;
  run->monitor_ = androidnet::Monitor::New(std::move(mo));
  // A failure leaves no network known: the loop keeps trying and lookups use the fallback.
  (void)run->monitor_->Refresh(c);
  net::DefaultResolver()->SetSteer(run->monitor_->SteerResolver(androidnet::FallbackDNS()));

  auto [loop_ctx, stop] = ctx::WithCancel(c);
  run->stop_ = std::move(stop);
  // The thread owns its share of the monitor and its context, so it never touches the AndroidRun
  // itself.
  run->loop_ = std::thread([m = run->monitor_, lc = loop_ctx] { m->Run(lc); });

  Result<androidnet::Props> props = hooks.props ? hooks.props(c) : androidnet::ReadProps(c);
  if (!props) {
    log.Warn("cannot read the Android properties; hello will not say whether this is an emulator",
             "err", props.error());
    // emulator_ stays unset here, which keeps "unknown" apart from "no"; the monitor runs on
    // regardless.
    return run;
  }
  run->emulator_ = androidnet::Emulator(*props);
  if (*run->emulator_) {
    log.Warn(
        "this Android build describes itself as an emulator; the center only records that: the "
        "node's type and rate follow the class of the network (ASN) of its address, as for every "
        "node");
  }
  return run;
}

AndroidRun::~AndroidRun() {
  // Cancel comes before join, or join would wait for the caller's context to end.
  if (stop_) stop_();
  if (loop_.joinable()) loop_.join();
  net::DefaultResolver()->SetSteer(nullptr);
}

probe::Options AndroidProbeOptions(const std::shared_ptr<androidnet::Monitor>& monitor,
                                   netguard::Loader load) {
  probe::Options o;
  if (!monitor) return o;
  // Without a fallback: a probe's lookup fails while the phone names no DNS server rather than
  // asking the public resolvers.
  o.resolver = monitor->Resolver();
  // Held weakly so these callbacks don't prolong the monitor's life: once it is gone, system_dns
  // fails with ErrNoDNS and local_nets returns the loaded nets unextended.
  std::weak_ptr<androidnet::Monitor> weak = monitor;
  o.system_dns = [weak]() -> Result<netip::AddrPort> {
    std::shared_ptr<androidnet::Monitor> m = weak.lock();
    if (!m) return Fail(androidnet::ErrNoDNS);
    return m->SystemDNS();
  };
  if (!load) load = netguard::SystemLocalNetsAllTables;
  o.local_nets = [weak, load = std::move(load)]() -> Result<netguard::LocalNets> {
    Result<netguard::LocalNets> nets = load();
    if (!nets) return nets;
    // The guard then knows the NAT64 prefix in use, a network-specific one included.
    if (std::shared_ptr<androidnet::Monitor> m = weak.lock()) {
      if (std::optional<androidnet::Network> n = m->Current(); n && n->nat64) {
        nets->nat64.push_back(*n->nat64);
      }
    }
    return nets;
  };
  return o;
}

// The monitor must not be null; the returned function shares ownership of it.
std::function<std::string()> AndroidNetType(std::shared_ptr<androidnet::Monitor> monitor) {
  return [m = std::move(monitor)]() -> std::string {
    std::optional<androidnet::Network> n = m->Current();
    return n ? n->transport : "other";
  };
}

}  // namespace velmar::cmd
