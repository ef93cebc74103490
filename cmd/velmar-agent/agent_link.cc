/*
 * Forwards the executable's calls to the agent runtime, handing the config over by move.
 */
#include "cmd/velmar-agent/agent_link.h"

#include <utility>

namespace velmar::cmd {

Error RunAgent(const ctx::Context& c, agent::Config cfg) { return agent::Run(c, std::move(cfg)); }

Result<agent::Status> ReadAgentStatus(const std::string& path) { return agent::ReadStatus(path); }

}  // namespace velmar::cmd
