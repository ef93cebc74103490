// A process for one Launch, as the run command makes it: the hand-over's tests start it as a
// child so that a real execve replaces this process and not the test.
//
//   launch_helper bin=DIR version=V self=PATH now=UNIX_MS [pin=FILE] [platform=P] [ro=DIR]
//                 [signals=run|pending] -- ARGS...
//
// ro=DIR first moves into a mount namespace of its own where DIR is a read-only bind mount of
// itself (files read, nothing written). The log goes to standard output; when Launch returns,
// the last line is "launch returned: " and the error's text, or "none".
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/upgrade/launch.h"

namespace {

int Fail(const char* what, const std::string& arg) {
  std::fprintf(stdout, "launch_helper: %s %s: %s\n", what, arg.c_str(), std::strerror(errno));
  return 2;
}

// A private read-only view of dir for this process alone.
int ReadOnly(const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return Fail("unshare", "");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("mount", "/");
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return Fail("bind", dir);
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return Fail("remount", dir);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmar;
  std::map<std::string, std::string> opt;
  std::vector<std::string> args;
  int i = 1;
  for (; i < argc && std::string(argv[i]) != "--"; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stdout, "launch_helper: bad argument %s\n", a.c_str());
      return 2;
    }
    opt[a.substr(0, eq)] = a.substr(eq + 1);
  }
  for (++i; i < argc; ++i) args.emplace_back(argv[i]);
  if (opt.contains("ro")) {
    if (int status = ReadOnly(opt["ro"])) return status;
  }
  // The run command's own signal set-up: SIGPIPE ignored, SIGINT and SIGTERM blocked; "pending"
  // also leaves a SIGTERM waiting, as a stop asked for during the start would.
  if (opt.contains("signals")) {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    if (opt["signals"] == "pending") ::kill(::getpid(), SIGTERM);
  }
  log::Options lo;
  lo.err_out = stdout;
  upgrade::LaunchOptions o{
      .bin_dir = opt["bin"],
      .pin_file = opt["pin"],
      .platform = proto::Platform{opt.contains("platform") ? opt["platform"] : "linux"},
      .self = {.version = opt["version"], .path = opt["self"]},
      .args = args,
      .now = clock::Time::FromUnixMillis(std::stoll(opt["now"])),
      .log = log::Logger(lo),
  };
  Error err = upgrade::Launch(o);
  std::fprintf(stdout, "launch returned: %s\n", err ? err.Message().c_str() : "none");
  std::fflush(stdout);
  return 0;
}
