// The parts of the hello that the agent shapes: the announced capabilities and the upgrade
// report cut to the hello's limits (the status file shows the same cut report).
#pragma once

#include <optional>
#include <vector>

#include "proto/messages.h"

namespace velmar::agent::detail {

// The capabilities to announce: without the encrypted-DNS and TLS capabilities of kinds that
// the owner's allowed kinds exclude.
std::vector<proto::Capability> HelloCaps(const std::vector<proto::Capability>& caps,
                                         const std::optional<std::vector<proto::Kind>>& allowed);

// A copy of the report with its texts cut to the hello's limits.
std::optional<proto::UpgradeReport> HelloReport(const std::optional<proto::UpgradeReport>& r);

}  // namespace velmar::agent::detail
