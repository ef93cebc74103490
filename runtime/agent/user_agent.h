// The User-Agent of every request the agent makes.
#pragma once

#include <string>

#include "runtime/agent/agent.h"

namespace velmar::agent::detail {

// "Velmar-Agent/<version> (<platform>; <arch>)".
std::string UserAgent(const Config& c);

}  // namespace velmar::agent::detail
