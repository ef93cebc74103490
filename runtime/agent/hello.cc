/*
 * Shapes two parts of the hello, filtering the capabilities by the allowed kinds and shortening
 * the upgrade report's texts; both functions work on copies and leave their input unchanged.
 */
#include "runtime/agent/hello.h"

#include <algorithm>
#include <string>

#include "proto/budget.h"
#include "runtime/tasks/tasks.h"

namespace velmar::agent::detail {

std::vector<proto::Capability> HelloCaps(const std::vector<proto::Capability>& caps,
                                         const std::optional<std::vector<proto::Kind>>& allowed) {
  // An absent list means no restriction, whereas a present but empty one excludes all four kinds
  // below.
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
  // The new string is built before the assignment, so a cut result that points into the old text
  // is still valid while it is copied.
  out.from_version = std::string(tasks::CutUTF8(out.from_version, 64));
  out.to_version = std::string(tasks::CutUTF8(out.to_version, 64));
  out.outcome = std::string(tasks::CutUTF8(out.outcome, 32));
  out.reason = std::string(tasks::CutUTF8(out.reason, 64));
  return out;
}

}  // namespace velmar::agent::detail
