// The status file that a running agent keeps, as a reader could find it. Besides memory errors it
// traps when an accepted status, written by the agent's own writer, does not read back equal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/scratch_dir.h"
#include "runtime/agent/agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmar;
  auto require = [](bool ok) {
    if (!ok) __builtin_trap();
  };
  Result<agent::Status> st =
      agent::ParseStatus(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!st) return 0;
  const std::string path = fuzz::ScratchDir() + "/status.json";
  require(!agent::WriteStatus(path, *st));
  Result<agent::Status> back = agent::ReadStatus(path);
  require(back.has_value() && *back == *st);
  return 0;
}
