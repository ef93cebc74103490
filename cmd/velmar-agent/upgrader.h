// The upgrader the run command gives the agent: the engine of runtime/upgrade behind the
// interface the agent holds for its whole run.
#pragma once

#include <functional>
#include <memory>

#include "base/log/log.h"
#include "runtime/upgrade/upgrade.h"

namespace velmar::cmd {

using UpgraderFactory = std::function<Result<std::unique_ptr<upgrade::Upgrader>>(upgrade::Options)>;

// Builds the engine of upgrade::New for the options the agent fills. When New refuses them, the
// refusal is logged at error on log and the factory gives it back: the agent then runs with
// upgrades disabled rather than not at all.
UpgraderFactory NewUpgrader(log::Logger log);

}  // namespace velmar::cmd
