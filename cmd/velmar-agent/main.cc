// velmar-agent: the network measurement agent's executable.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/memlimit/memlimit.h"
#include "cmd/velmar-agent/cli.h"
#include "cmd/velmar-agent/signals.h"

int main(int argc, char** argv) {
  // Sockets send with MSG_NOSIGNAL; this covers the standard streams.
  velmar::cmd::IgnoreSIGPIPE();
  velmar::memlimit::FewerArenas();
  std::vector<std::string> args(argv, argv + argc);
  auto getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v != nullptr ? v : "");
  };
  int status = velmar::cmd::RealMain(args, getenv, stdout, stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
