// The target guard: the judgement every measurement target and release download passes before a
// socket connects to it, and the cache of the host's own networks that all guards share.
//
//   auto guard = netguard::New(node_config.blocked_ranges, shared_cache);
//   if (!guard) return guard.error();
//   if (Error err = (*guard)->Check(addr)) ...   // errors::As<netguard::BlockedError>(err)
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/netip/netip.h"
#include "netguard/localnets.h"
#include "netguard/matcher.h"
#include "netguard/rules.h"

namespace velmar::netguard {

// Judges one address before it is contacted. Implementations are safe for concurrent use.
class Checker {
 public:
  virtual ~Checker() = default;

  // Nothing when addr may be contacted, else the refusal (as a rule a BlockedError).
  virtual Error Check(const netip::Addr& addr) const = 0;
};

// Tells whether an address lies in the host's own networks. Callers holding a Checker test for
// it with dynamic_cast.
class OwnNetworker {
 public:
  virtual ~OwnNetworker() = default;

  virtual bool OwnNetwork(const netip::Addr& addr) const = 0;
};

// Reads the host's networks; an error means they could not be read.
using Loader = std::function<Result<LocalNets>()>;

// The host's networks, read at most once per lifetime and shared by every guard of the process.
// The first Get loads under the lock (concurrent callers wait for it); later, a Get after the
// lifetime has passed starts one background reload and serves the previous value (or error)
// until the reload has stored its own. A failed load is cached like a successful one.
class LocalCache : public std::enable_shared_from_this<LocalCache> {
 public:
  // Use NewLocalCache.
  struct Private;
  LocalCache(const Private&, Loader fn, std::chrono::nanoseconds ttl,
             std::shared_ptr<const clock::Clock> clk);

  // The value of the last load, or the error of the last load.
  Result<std::shared_ptr<const LocalNets>> Get();

  // Blocks until no background reload is running. Reloads are not tracked by anyone; this lets
  // an orderly shutdown (and a test) wait for one that is under way.
  void WaitRefresh() const;

 private:
  friend class Guard;

  // A loaded value with its sets compiled for the checks.
  struct Entry {
    LocalNets nets;
    detail::PrefixSet prefixes;
    detail::AddrSet gateways;
  };

  static std::shared_ptr<const Entry> Compile(Result<LocalNets> r);
  // The entry of the last load (what Get gives, in the form the guard reads).
  Result<std::shared_ptr<const Entry>> Snapshot();
  void Refresh();
  // The clock's reading that lifetimes are measured with.
  clock::Time Reading() const;

  const Loader fn_;
  const std::chrono::nanoseconds ttl_;
  const std::shared_ptr<const clock::Clock> clock_;

  mutable std::mutex mu_;
  mutable std::condition_variable refreshed_;  // signalled when a reload ends
  bool loaded_ = false;
  bool refreshing_ = false;
  clock::Time at_{};
  std::shared_ptr<const Entry> val_;
  Error err_;
};

// A cache over fn (SystemLocalNets when empty) with values living ttl (30 s when zero or less),
// timed on clk (the system clock when null).
std::shared_ptr<LocalCache> NewLocalCache(
    Loader fn = nullptr, std::chrono::nanoseconds ttl = std::chrono::nanoseconds(0),
    std::shared_ptr<const clock::Clock> clk = nullptr);

// The standard Checker: the fixed rules, the node's block list and the host's own networks.
// Immutable after New; safe for concurrent use.
class Guard final : public Checker, public OwnNetworker {
 public:
  // Use New.
  struct Private;
  Guard(const Private&, std::vector<netip::Prefix> blocked, std::shared_ptr<LocalCache> local);

  // The fixed rules, then the block list (the address and any IPv4 address it embeds), then the
  // host's networks (unreadable: "local_nets_unavailable"; local NAT64 prefixes; own subnets,
  // on-link routes and next hops). A refusal is a BlockedError naming addr unchanged.
  Error Check(const netip::Addr& addr) const override;

  // True when addr (unmapped), or an IPv4 address it embeds, lies in the host's own networks;
  // false when they cannot be read. Neither the fixed rules nor the block list take part.
  bool OwnNetwork(const netip::Addr& addr) const override;

  // The block list as prefixes, in entry order.
  std::span<const netip::Prefix> BlockList() const { return blocked_; }
  const std::shared_ptr<LocalCache>& Cache() const { return local_; }

 private:
  const std::vector<netip::Prefix> blocked_;
  const detail::PrefixSet blocked_set_;
  const std::shared_ptr<LocalCache> local_;
};

// A guard over the block-list entries (addresses or CIDR prefixes) and the given cache, or a
// cache of its own from loader and ttl (see NewLocalCache). Loads the cache once so that the
// first Check does not. A bad entry fails with "netguard: blocklist entry \"...\": ...".
Result<std::shared_ptr<Guard>> New(std::span<const std::string> entries,
                                   std::shared_ptr<LocalCache> cache = nullptr,
                                   Loader loader = nullptr,
                                   std::chrono::nanoseconds ttl = std::chrono::nanoseconds(0));

// One block-list entry, trimmed, as the prefix it blocks.
Result<netip::Prefix> ParseBlockEntry(std::string_view entry);

}  // namespace velmar::netguard
