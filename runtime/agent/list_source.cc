/*
 * Asks the center for a bootstrap and, when that brings no gateways, falls back on lists kept from
 * earlier. WithFallbacks calls Fetch first and LastKnown after it, and the cache file that Fetch
 * writes is what LastKnown can read in a later round. No list is held here: the caller passes the
 * remembered one in, and the origin returned with the result lets NextBootstrap weigh it against a
 * refreshed list.
 */
#include "runtime/agent/list_source.h"

#include <chrono>

#include "runtime/agent/list_follower.h"
#include "version/version.h"

namespace velmar::agent::detail {

namespace {

constexpr std::chrono::nanoseconds kFetchLimit = std::chrono::seconds(20);

}  // namespace

Result<proto::Bootstrap> ListSource::Fetch(const ctx::Context& c) const {
  if (!o_.api) return Fail(errors::New("agent: no center client"));
  auto [fc, cancel] = ctx::WithTimeout(c, kFetchLimit);
  Result<proto::Bootstrap> b = o_.api->Bootstrap(fc, o_.platform, o_.arch, o_.version, o_.channel);
  cancel();
  if (!b) return b;
  // Filled in before the save, so the cache file carries the fallback too.
  if (b->fallback_url.empty()) b->fallback_url = o_.fallback_url;
  // An answer without gateways is not cached, since it would overwrite the last usable list.
  if (!b->gateways.empty()) {
    if (Error err = centerapi::SaveCache(o_.cache_path, *b)) {
      o_.log.Warn("cannot cache bootstrap", "err", err);
    }
  }
  if (!b->min_agent_version.empty() && !b->upgrade) {
    Result<int> cmp = version::Compare(o_.version, b->min_agent_version);
    if (cmp && *cmp < 0) {
      o_.log.Warn("this agent is older than the minimum version and no upgrade is offered", "min",
                  b->min_agent_version);
    }
  }
  return b;
}

std::pair<proto::Bootstrap, int> ListSource::WithFallbacks(
    const ctx::Context& c, const proto::Bootstrap& remembered) const {
  Result<proto::Bootstrap> fetched = Fetch(c);
  if (fetched && !fetched->gateways.empty()) return {*std::move(fetched), kFromCenter};
  // Once c has ended a failed fetch is expected, so nothing is logged; the last known list is
  // still returned.
  if (!c.Done()) {
    if (!fetched) {
      o_.log.Warn("bootstrap failed, using the last known gateway list", "err", fetched.error());
    } else {
      o_.log.Warn("bootstrap lists no gateways, using the last known gateway list");
    }
  }
  std::pair<proto::Bootstrap, int> last = LastKnown(remembered);
  // Without an answer the origin stays that of the last known list. With an empty answer, the old
  // gateways travel with the center's new fields, and the separate origin lets NextBootstrap pass
  // the minimum version on.
  if (!fetched) return last;
  proto::Bootstrap out = std::move(last.first);
  out.fallback_url = fetched->fallback_url;
  out.min_agent_version = fetched->min_agent_version;
  out.upgrade = fetched->upgrade;
  return {std::move(out), kFromCenterEmpty};
}

std::pair<proto::Bootstrap, int> ListSource::LastKnown(const proto::Bootstrap& remembered) const {
  // The remembered offer never counts again: only the fields of the list are taken.
  proto::Bootstrap mem;
  mem.gateways = remembered.gateways;
  mem.fallback_url = remembered.fallback_url;
  mem.min_agent_version = remembered.min_agent_version;
  if (!mem.gateways.empty()) return {std::move(mem), kFromMemory};
  Result<proto::Bootstrap> cached = centerapi::LoadCache(o_.cache_path);
  // A cache without gateways is worth taking only when memory has no fallback URL either;
  // otherwise the remembered fallback is returned below.
  if (cached && (!cached->gateways.empty() || mem.fallback_url.empty())) {
    cached->upgrade.reset();
    if (cached->fallback_url.empty()) {
      cached->fallback_url = mem.fallback_url.empty() ? o_.fallback_url : mem.fallback_url;
    }
    return {*std::move(cached), kFromCache};
  }
  if (!mem.fallback_url.empty()) return {std::move(mem), kFromMemory};
  proto::Bootstrap only;
  only.fallback_url = o_.fallback_url;
  return {std::move(only), kFromFallback};
}

}  // namespace velmar::agent::detail
