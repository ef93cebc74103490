#include "netguard/guard.h"

#include <time.h>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text/ascii.h"
#include "base/text/quote.h"

namespace velmar::netguard {

struct LocalCache::Private {};
struct Guard::Private {};

namespace {

constexpr std::chrono::seconds kDefaultTTL(30);

// The loader's result; an unexpected fault of the loader becomes an error instead of ending the
// process, since the loader may be a caller's own code.
Result<LocalNets> SafeLoad(const Loader& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("netguard: reading local networks panicked: {}", e.what()));
  } catch (...) {
    return Fail(errors::New("netguard: reading local networks panicked: unknown exception"));
  }
}

// Where the IPv4 address sits under a NAT64 prefix of each length that RFC 6052 allows: four
// byte positions of the 16 (byte 8 is always skipped).
struct EmbedLayout {
  int bits;
  std::array<std::uint8_t, 4> pos;
};
constexpr EmbedLayout kEmbedLayouts[] = {
    {32, {4, 5, 6, 7}},   {40, {5, 6, 7, 9}},    {48, {6, 7, 9, 10}},
    {56, {7, 9, 10, 11}}, {64, {9, 10, 11, 12}}, {96, {12, 13, 14, 15}},
};

// The IPv4 address that addr carries under the first of the host's NAT64 prefixes that yields
// one.
std::optional<netip::Addr> LocalEmbedded4(const LocalNets& nets, const netip::Addr& addr) {
  if (!addr.Is6() || addr.Is4In6()) return std::nullopt;
  for (const netip::Prefix& p : nets.nat64) {
    if (!p.Addr().Is6() || !p.Contains(addr)) continue;
    for (const EmbedLayout& l : kEmbedLayouts) {
      if (l.bits != p.Bits()) continue;
      const auto& b = addr.As16();
      return netip::Addr::From4({b[l.pos[0]], b[l.pos[1]], b[l.pos[2]], b[l.pos[3]]});
    }
  }
  return std::nullopt;
}

using text::TrimSpace;

}  // namespace

// ---- LocalCache ----

LocalCache::LocalCache(const Private&, Loader fn, std::chrono::nanoseconds ttl,
                       std::shared_ptr<const clock::Clock> clk)
    : fn_(std::move(fn)), ttl_(ttl), clock_(std::move(clk)) {}

std::shared_ptr<LocalCache> NewLocalCache(Loader fn, std::chrono::nanoseconds ttl,
                                          std::shared_ptr<const clock::Clock> clk) {
  if (!fn) fn = SystemLocalNets;
  if (ttl <= std::chrono::nanoseconds(0)) ttl = kDefaultTTL;
  if (!clk) {
    // The system clock lives for the whole process; the handle owns nothing.
    clk = std::shared_ptr<const clock::Clock>(std::shared_ptr<void>(), &clock::SystemClock());
  }
  return std::make_shared<LocalCache>(LocalCache::Private{}, std::move(fn), ttl, std::move(clk));
}

std::shared_ptr<const LocalCache::Entry> LocalCache::Compile(Result<LocalNets> r) {
  LocalNets nets = r ? std::move(*r) : LocalNets{};
  auto e = std::make_shared<LocalCache::Entry>();
  e->prefixes = detail::PrefixSet(nets.prefixes);
  e->gateways = detail::AddrSet(nets.gateways);
  e->nets = std::move(nets);
  return e;
}

clock::Time LocalCache::Reading() const {
  if (clock_.get() == &clock::SystemClock()) {
    // Every check of every probe passes here. Lifetimes are tens of seconds, so the coarse
    // monotonic clock (milliseconds, read without a hardware counter) serves, at a fraction of
    // the cost of a full reading.
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0) {
      return clock::Time{
          {},
          std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                                std::chrono::nanoseconds(ts.tv_nsec))};
    }
  }
  return clock_->Now();
}

Result<std::shared_ptr<const LocalNets>> LocalCache::Get() {
  auto e = Snapshot();
  if (!e) return Fail(e.error());
  return std::shared_ptr<const LocalNets>(*e, &(*e)->nets);
}

Result<std::shared_ptr<const LocalCache::Entry>> LocalCache::Snapshot() {
  std::unique_lock lock(mu_);
  if (!loaded_) {
    // The first load runs under the lock so that every caller waits for a real answer.
    auto r = SafeLoad(fn_);
    err_ = r ? Error() : r.error();
    val_ = Compile(std::move(r));
    at_ = Reading();
    loaded_ = true;
  } else if (!refreshing_ && clock::Sub(Reading(), at_) >= ttl_) {
    refreshing_ = true;
    try {
      // The reload holds the cache alive; it is not tracked by anyone and ends on its own.
      std::thread([self = shared_from_this()] { self->Refresh(); }).detach();
    } catch (const std::system_error&) {
      // No thread could be started: keep serving the old value and try again on a later Get.
      refreshing_ = false;
    }
  }
  if (err_) return Fail(err_);
  return val_;
}

void LocalCache::Refresh() {
  auto r = SafeLoad(fn_);
  Error err = r ? Error() : r.error();
  auto entry = Compile(std::move(r));
  {
    std::lock_guard lock(mu_);
    val_ = std::move(entry);
    err_ = std::move(err);
    at_ = Reading();
    refreshing_ = false;
  }
  refreshed_.notify_all();
}

void LocalCache::WaitRefresh() const {
  std::unique_lock lock(mu_);
  refreshed_.wait(lock, [&] { return !refreshing_; });
}

// ---- Guard ----

Result<netip::Prefix> ParseBlockEntry(std::string_view entry) {
  if (entry.find('/') == std::string_view::npos) {
    auto a = netip::ParseAddr(entry);
    if (!a) return Fail(a.error());
    netip::Addr u = a->Unmap().WithZone({});
    return netip::PrefixFrom(u, u.BitLen());
  }
  auto p = netip::ParsePrefix(entry);
  if (!p) return Fail(p.error());
  if (p->Addr().Is4In6()) {
    if (p->Bits() < 96) return Fail(errors::New("IPv4-mapped prefix shorter than /96"));
    return netip::PrefixFrom(p->Addr().Unmap(), p->Bits() - 96).Masked();
  }
  return p->Masked();
}

Result<std::shared_ptr<Guard>> New(std::span<const std::string> entries,
                                   std::shared_ptr<LocalCache> cache, Loader loader,
                                   std::chrono::nanoseconds ttl) {
  std::vector<netip::Prefix> blocked;
  blocked.reserve(entries.size());
  for (const std::string& raw : entries) {
    std::string_view entry = TrimSpace(raw);
    auto p = ParseBlockEntry(entry);
    if (!p) {
      return Fail(
          errors::Errorf("netguard: blocklist entry {}: {}", text::Quote(entry), p.error()));
    }
    blocked.push_back(*p);
  }
  if (!cache) cache = NewLocalCache(std::move(loader), ttl);
  // The first load happens here rather than in the first Check; its failure is served later.
  (void)cache->Get();
  return std::make_shared<Guard>(Guard::Private{}, std::move(blocked), std::move(cache));
}

Guard::Guard(const Private&, std::vector<netip::Prefix> blocked, std::shared_ptr<LocalCache> local)
    : blocked_(std::move(blocked)), blocked_set_(blocked_), local_(std::move(local)) {}

Error Guard::Check(const netip::Addr& addr) const {
  if (Reason r = Static(addr); !r.empty()) return Blocked({}, addr, r);

  // Past the fixed rules the address is valid and has no zone.
  const detail::U128 bits = detail::Bits(addr);
  const bool is4 = addr.Is4();
  const std::optional<Embedded> embedded = Embedded4(addr);
  const detail::U128 embedded_bits = embedded ? detail::Bits(embedded->v4) : detail::U128{};
  if (blocked_set_.Contains(bits, is4) ||
      (embedded && blocked_set_.Contains(embedded_bits, true))) {
    return Blocked({}, addr, kReasonBlocklist);
  }

  auto entry = local_->Snapshot();
  if (!entry) return Blocked({}, addr, kReasonLocalNetsUnavailable);
  const LocalCache::Entry& e = **entry;

  const std::optional<netip::Addr> local4 = LocalEmbedded4(e.nets, addr);
  if (local4) {
    if (!Static(*local4).empty()) return Blocked({}, addr, kReasonNAT64Embedded);
    if (blocked_set_.Contains(*local4)) return Blocked({}, addr, kReasonBlocklist);
  }

  auto judge = [&](const detail::U128& b, bool b_is4) -> Reason {
    if (e.prefixes.Contains(b, b_is4)) return kReasonLocalSubnet;
    if (e.gateways.Contains(b, b_is4)) return kReasonDefaultGateway;
    return {};
  };
  Reason r = judge(bits, is4);
  if (r.empty() && embedded) r = judge(embedded_bits, true);
  if (r.empty() && local4) r = judge(detail::Bits(*local4), true);
  if (!r.empty()) return Blocked({}, addr, r);
  return {};
}

bool Guard::OwnNetwork(const netip::Addr& addr) const {
  auto entry = local_->Snapshot();
  if (!entry) return false;
  const LocalCache::Entry& e = **entry;
  const netip::Addr a = addr.Unmap();
  auto own = [&](const netip::Addr& c) { return e.prefixes.Contains(c) || e.gateways.Contains(c); };
  if (own(a)) return true;
  if (auto emb = Embedded4(a); emb && own(emb->v4)) return true;
  if (auto l = LocalEmbedded4(e.nets, a); l && own(*l)) return true;
  return false;
}

}  // namespace velmar::netguard
