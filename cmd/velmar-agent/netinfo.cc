// The netinfo command. The phone's default network comes from Android's connectivity report,
// which only Android has; elsewhere the report cannot be had.
#include <fmt/format.h>

#include "cmd/velmar-agent/cli.h"

namespace velmar::cmd {

int CmdNetinfo(std::FILE*, std::FILE* err) {
  fmt::print(err,
             "androidnet: dumpsys connectivity: the connectivity report exists only on "
             "Android\n");
  std::fflush(err);
  return kExitUnreadable;
}

}  // namespace velmar::cmd
