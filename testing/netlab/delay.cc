#include "testing/netlab/delay.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/ctx/ctx.h"

namespace velmar::netlab {

pid_t Spawn(const Namespace& ns, const std::vector<std::string>& argv, int in_fd, int out_fd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(devnull);
    return pid;
  }
  // Only async-signal-safe calls between fork and exec: the parent has other threads.
  if (::setns(ns.FD(), CLONE_NEWNET) != 0) ::_exit(126);
  ::dup2(in_fd >= 0 ? in_fd : devnull, 0);
  ::dup2(out_fd >= 0 ? out_fd : devnull, 1);
  ::dup2(devnull, 2);
  ::execv(args[0], args.data());
  ::_exit(127);
}

namespace {

using namespace std::chrono_literals;

constexpr const char* kHub = "/usr/bin/vde_switch";
constexpr const char* kFilter = "/usr/bin/wirefilter";

// Waits (10 s at most: the programs make their taps within milliseconds) until dev shows up.
Error AwaitLink(const Namespace& ns, const std::string& dev) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (ns.Ip("link show " + dev)) {
    if (std::chrono::steady_clock::now() > until) {
      return errors::New("netlab: no interface " + dev + " after 10 s");
    }
    ctx::Background().Wait(20ms);
  }
  return {};
}

// Whether pid has ended: gone, or a zombie that its new parent has yet to reap.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || line.compare(close, 3, ") Z") == 0;
}

}  // namespace

std::string DelayLink::Missing() {
  for (const char* tool : {kHub, kFilter}) {
    if (::access(tool, X_OK) != 0) return tool;
  }
  return {};
}

Result<std::unique_ptr<DelayLink>> DelayLink::New(const Namespace& a, std::string_view dev_a,
                                                  const Namespace& b, std::string_view dev_b,
                                                  int delay_ms) {
  if (std::string tool = Missing(); !tool.empty()) {
    return Fail(errors::New("netlab: " + tool + " is missing"));
  }
  Result<Namespace> wire = Namespace::New();
  if (!wire) return Fail(wire.error());
  std::unique_ptr<DelayLink> l(new DelayLink(std::move(*wire)));
  const std::string tap_a(dev_a), tap_b(dev_b);
  char tmpl[] = "/tmp/netlab_wire.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail(errors::New("netlab: no temporary directory"));
  l->dir_ = tmpl;
  const std::string sock = l->dir_ + "/hub", pidfile = l->dir_ + "/hub.pid";
  const pid_t starter = Spawn(
      l->wire_, {kHub, "--daemon", "--hub", "--tap", tap_a, "--sock", sock, "--pidfile", pidfile});
  if (starter < 0) return Fail(errors::New("netlab: cannot fork"));
  int status = 0;
  while (::waitpid(starter, &status, 0) < 0 && errno == EINTR) {
  }
  // The daemon is up once its starter has exited.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(errors::New("netlab: vde_switch did not start"));
  }
  // The daemon writes its pid file after its starter has exited: wait for it (10 s at most).
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       l->hub_ <= 0 && std::chrono::steady_clock::now() < until;) {
    std::ifstream(pidfile) >> l->hub_;
    if (l->hub_ <= 0) ctx::Background().Wait(20ms);
  }
  if (l->hub_ <= 0) return Fail(errors::New("netlab: vde_switch wrote no pid file"));
  std::array<int, 2> pipe{};
  if (::pipe2(pipe.data(), O_CLOEXEC) != 0) return Fail(errors::New("netlab: no pipe"));
  l->filter_ = Spawn(
      l->wire_, {kFilter, "-v", sock + ":tap://" + tap_b, "-d", std::to_string(delay_ms)}, pipe[0]);
  ::close(pipe[0]);
  l->filter_stdin_ = pipe[1];
  if (l->filter_ < 0) return Fail(errors::New("netlab: cannot fork"));
  for (const auto& [ns, dev] : {std::pair{&a, tap_a}, std::pair{&b, tap_b}}) {
    if (Error e = AwaitLink(l->wire_, dev)) return Fail(e);
    // A tap keeps working in another namespace: its frames still go to the program holding it.
    if (Error e = l->wire_.Run({"ip", "link", "set", dev, "netns", ns->Path()})) return Fail(e);
    if (Error e = ns->Ip("link set " + dev + " up")) return Fail(e);
  }
  return l;
}

DelayLink::~DelayLink() {
  if (filter_ > 0) {
    ::kill(filter_, SIGTERM);
    while (::waitpid(filter_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (filter_stdin_ >= 0) ::close(filter_stdin_);
  if (hub_ > 0 && ::kill(hub_, SIGTERM) == 0) {
    // Not our child: wait for it by its pid, so that no hub outlives its link (10 s at most).
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !Ended(hub_) && std::chrono::steady_clock::now() < until;) {
      ctx::Background().Wait(10ms);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace velmar::netlab
