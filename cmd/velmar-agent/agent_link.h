// The one place where the executable reaches into the agent runtime.
#pragma once

#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "runtime/agent/agent.h"

namespace velmar::cmd {

// agent::Run on the calling thread.
Error RunAgent(const ctx::Context& c, agent::Config cfg);

// agent::ReadStatus.
Result<agent::Status> ReadAgentStatus(const std::string& path);

}  // namespace velmar::cmd
