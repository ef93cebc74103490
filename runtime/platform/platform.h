// The five platforms the agent runs on, and for each a profile: where the agent keeps its files
// and which defaults suit the device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "proto/vocab.h"

namespace velmar::platform {

struct Profile {
  proto::Platform platform;
  // A home router: the agent waits for a plausible clock before it registers, and the limits
  // cap the center's memory limit at four times the router's default.
  bool router = false;
  std::string config_dir;    // identity.json
  std::string settings_dir;  // agent.conf
  std::string state_dir;     // bootstrap.json, traffic.json, the release key chain
  std::string run_dir;       // status.json
  std::string bin_dir;       // installed releases and the upgrade state
  // Tasks that may run at once unless the owner or the center sets fewer.
  int64_t default_max_concurrency = 0;
  int64_t result_buffer_bytes = 0;
  // Default memory limit in MB; 0 sets none.
  int64_t default_mem_limit_mb = 0;
  // How often the traffic counters are saved.
  std::chrono::nanoseconds traffic_save_every{0};
};

// The profile of a platform name (exact, letter case included), or
// "platform: unknown platform %q".
Result<Profile> For(std::string_view name);

// Reads an environment variable; empty when unset.
using Getenv = std::function<std::string(std::string_view name)>;

// The platform of the host whose file system starts at root: VLM_PLATFORM when it names a known
// platform, else by marker files (docker, openwrt, merlin, android), else "linux".
proto::Platform Detect(const std::string& root, const Getenv& getenv);

}  // namespace velmar::platform
