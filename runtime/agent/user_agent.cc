/*
 * Builds the agent's User-Agent from its version, platform and architecture, leaving the format to
 * centerapi.
 */
#include "runtime/agent/user_agent.h"

#include "runtime/centerapi/centerapi.h"

namespace velmar::agent::detail {

std::string UserAgent(const Config& c) {
  return centerapi::UserAgent(c.self.version, c.profile.platform.view(), c.arch.view());
}

}  // namespace velmar::agent::detail
