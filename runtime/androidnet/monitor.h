// The phone's current default network, kept up to date from the connectivity report, and the
// resolver steering that follows it.
//
// The report runs outside the lock, so Current never waits for the child process. The loop
// refreshes when the interfaces change, at least every Every, and soon after a lookup timed
// out (Invalidate); all of its times are on the monotonic clock, since phones set their wall
// clocks. A report that cannot be run or read keeps the last good network while its interface
// exists; "no default network" forgets it at once. Changes are logged, repeats are not.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "base/net/resolver.h"
#include "base/netip/netip.h"
#include "runtime/androidnet/connectivity.h"

namespace velmar::androidnet {

// "androidnet: the default network has no DNS server".
inline const Error& ErrNoDNS =
    errors::Sentinel("androidnet: the default network has no DNS server");

// The public resolvers the agent's own lookups use while the phone names none, in this order.
const std::vector<netip::AddrPort>& FallbackDNS();

struct Options {
  // The connectivity report's bytes; default RunDumpsys.
  std::function<Result<std::string>(const ctx::Context&)> dumpsys = {};
  // A text that changes when the interfaces change; default InterfaceFingerprint.
  std::function<std::string()> fingerprint = {};
  // Whether the interface of that name exists; default: if_nametoindex finds it.
  std::function<bool(std::string_view)> exists = {};
  // Default: log::Default().
  std::optional<log::Logger> log = {};
  // The longest time between two refreshes; 60 s when zero or less.
  std::chrono::nanoseconds every{};
  // The period of the background check; 3 s when zero or less.
  std::chrono::nanoseconds poll{};
  // The shortest time from the last refresh to one that Invalidate asks for; 10 s when zero or
  // less.
  std::chrono::nanoseconds retry_after{};
  // Default: the system clock.
  std::shared_ptr<const clock::Clock> clock = {};
};

struct Stats {
  std::uint64_t refreshes = 0;
  std::uint64_t exec_failures = 0;
  std::uint64_t parse_failures = 0;
  std::uint64_t no_default = 0;
  std::uint64_t fallbacks = 0;
  std::string last_error{};  // of the last refresh; empty after a success
  clock::Time last_ok{};     // of the last successful refresh
};

// Made only as a shared_ptr (New): the resolver steering holds it weakly.
class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  static std::shared_ptr<Monitor> New(Options o);

  // Reads the default network once. ErrNoDefault when the phone has none; a wrapped
  // ErrUnrecognized when the report does not parse; "androidnet: /system/bin/dumpsys
  // connectivity: <cause>" when it cannot be run; a run cut short by the end of c changes
  // nothing and logs nothing. Safe from several threads at once.
  Error Refresh(const ctx::Context& c);

  // The current network; nothing before the first good refresh and after it was forgotten.
  std::optional<Network> Current() const;

  Stats GetStats() const;

  // The background loop; returns when c ends. Refresh errors are only logged.
  void Run(const ctx::Context& c);

  // Asks the loop for an early refresh, never sooner than retry_after after the last one. Never
  // blocks; while one request waits, more add nothing.
  void Invalidate();

  // The first DNS server of the current network on port 53; ErrNoDNS when no network is known
  // or it names none.
  Result<netip::AddrPort> SystemDNS() const;

  // A steer that sends each lookup to the current network's DNS servers (port 53, in order);
  // while there are none, to fallback, logging that at most every 10 minutes; with an empty
  // fallback such a lookup fails with ErrNoDNS as the cause. A lookup that saw a time-out calls
  // Invalidate.
  std::shared_ptr<const net::Steer> SteerResolver(std::vector<netip::AddrPort> fallback);

  // A resolver of its own, steered without a fallback: the probe engine's.
  std::shared_ptr<net::SystemResolver> Resolver();

  // Tests only, before any steer is made: the address a steered socket really connects to.
  void SetDialForTest(
      std::function<netip::AddrPort(std::string_view network, const netip::AddrPort& server)> f);

 private:
  explicit Monitor(Options o);

  struct ServerList {
    std::vector<netip::AddrPort> list;
    bool fallback = false;
  };
  ServerList Servers(const std::vector<netip::AddrPort>& fallback) const;
  void NoteFallback(const std::vector<netip::AddrPort>& fallback);
  // Waits until the next tick or a request from Invalidate; true when one is pending.
  bool WaitTickOrKick(const ctx::Context& c, const clock::Time& next);

  const Options o_;

  mutable std::mutex mu_;
  std::optional<Network> cur_;  // guarded by mu_
  Stats stats_;                 // guarded by mu_
  clock::Time last_run_{};      // guarded by mu_; zero before the first attempt
  std::string fail_kind_;       // guarded by mu_: "exec", "none", "format" or empty
  clock::Time fall_log_{};      // guarded by mu_; zero before the first fallback log

  // The queue of one request: kick_ is set by Invalidate and cleared when its refresh starts;
  // wake_ ends the loop's current wait.
  std::mutex kick_mu_;
  bool kick_ = false;          // guarded by kick_mu_
  ctx::CancelFunc wake_ = {};  // guarded by kick_mu_

  std::function<netip::AddrPort(std::string_view, const netip::AddrPort&)> dial_for_test_;
};

// Runs "/system/bin/dumpsys connectivity --short" with only PATH=/system/bin in its environment,
// for at most 5 s under c and 16 MiB of output.
Result<std::string> RunDumpsys(const ctx::Context& c);

// For every interface that is up, one line per address ("wlan0 192.168.1.20/24") or the name
// alone when it has none; sorted, joined with "\n". "error: <text>" when they cannot be listed.
// Reads the calling thread's network namespace.
std::string InterfaceFingerprint();

}  // namespace velmar::androidnet
