// Where a round's gateway list comes from: the center's answer (cached on disk), else the list
// remembered in memory, the cache file, and at last the settings' fallback URL alone.
#pragma once

#include <string>
#include <utility>

#include "base/ctx/ctx.h"
#include "base/log/log.h"
#include "proto/center.h"
#include "runtime/centerapi/centerapi.h"

namespace velmar::agent::detail {

class ListSource {
 public:
  struct Options {
    centerapi::Client* api = nullptr;              // absent: Fetch fails (LastKnown needs none)
    std::string platform, arch, version, channel;  // the query of the bootstrap request
    std::string cache_path;                        // the bootstrap cache file
    std::string fallback_url;                      // the settings' fallback
    log::Logger log;
  };

  explicit ListSource(Options o) : o_(std::move(o)) {}

  // One bootstrap request of at most 20 s; a list with gateways is cached, a missing fallback
  // is the settings' one, and a minimum version above this one without an offer is logged.
  Result<proto::Bootstrap> Fetch(const ctx::Context& c) const;
  // The round's list and its origin (kFrom* of list_follower.h): the center's list with
  // gateways, else LastKnown, keeping the center's fallback, minimum and offer when it answered.
  std::pair<proto::Bootstrap, int> WithFallbacks(const ctx::Context& c,
                                                 const proto::Bootstrap& remembered) const;
  // The last known list; a remembered or cached offer never counts again.
  std::pair<proto::Bootstrap, int> LastKnown(const proto::Bootstrap& remembered) const;

 private:
  Options o_;
};

}  // namespace velmar::agent::detail
