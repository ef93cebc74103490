// A fake system tool for tests of code that runs one (see faketool_main.cc for what it does).
//
//   tempdir::TempDir dir;
//   Result<std::string> tool = faketool::Install(dir.Path("dumpsys"), "report text\n", "exit 0");
//   ... run *tool ...
//   Result<faketool::Seen> seen = faketool::ReadSeen(*tool);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace velmar::faketool {

// The built tool.
std::string BinaryPath();

// Copies the tool to path (mode 0755; its directory must exist) and sets what it prints and what
// it then does ("exit N", "sleep", "fork" or "raise N"). Gives path.
Result<std::string> Install(const std::string& path, std::string_view out,
                            std::string_view act = "exit 0");

// Replace what an installed tool prints or does on its next run.
Error SetOut(const std::string& path, std::string_view out);
Error SetAct(const std::string& path, std::string_view act);

// What the tool's last run recorded.
struct Seen {
  pid_t pid = 0;
  pid_t pgid = 0;
  std::vector<std::string> argv{};
  std::vector<std::string> env{};
  std::map<int, std::string> fds{};  // descriptor -> what it refers to ("/dev/null", "pipe:[..]")
  std::vector<int> blocked{};
  std::vector<int> ignored{};
  pid_t grandchild = 0;  // only after "fork"
};

// The record of the last run; an error when there is none yet.
Result<Seen> ReadSeen(const std::string& path);

// Removes the record, so that a later ReadSeen or AwaitSeen sees only a new run.
void ClearSeen(const std::string& path);

// Waits until a run has written its record (for a run that goes on in another thread).
Result<Seen> AwaitSeen(const std::string& path,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// How many times the tool has started.
int Runs(const std::string& path);

// True when no process pid exists or it has ended (also an unreaped zombie).
bool Gone(pid_t pid);

// Waits until Gone(pid); false when timeout passed first.
bool AwaitGone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velmar::faketool
