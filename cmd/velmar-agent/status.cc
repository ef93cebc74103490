// The status command: the running agent's status file, as it stands, and whether it is
// connected.
#include <fmt/format.h>

#include "cmd/velmar-agent/agent_link.h"
#include "cmd/velmar-agent/cli.h"

namespace velmar::cmd {

int CmdStatus(std::span<const std::string> args, const Getenv& getenv, std::FILE* out,
              std::FILE* err) {
  flags::FlagSet fs("status");
  DirFlags dirs;
  DefineStatusFlags(fs, dirs);
  ParseOutcome parsed = Parse(fs, args, err);
  if (!parsed.proceed) return parsed.status;

  Result<platform::Profile> profile = ProfileFor(dirs, getenv);
  if (!profile) {
    fmt::print(err, "{}\n", profile.error().Message());
    return kExitConfig;
  }
  Result<agent::Status> st =
      ReadAgentStatus(profile->run_dir + "/" + std::string(agent::kStatusFile));
  // A failed read passes its error on, so a missing file and a failed encoding share the one
  // message and exit status below.
  Result<std::string> text = st ? json::EncodeIndented(*st) : Fail(st.error());
  if (!text) {
    fmt::print(err, "no status (agent not running?): {}\n", text.error().Message());
    return kExitNoStatus;
  }
  std::fwrite(text->data(), 1, text->size(), out);
  std::fflush(out);
  // Text exists only if the read succeeded, so st holds a value here. A disconnected agent still
  // has its status printed; only the exit status differs.
  return st->connected ? kExitOK : kExitNotConnected;
}

}  // namespace velmar::cmd
