#include "testing/netlab/delay.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ctx/ctx.h"

namespace velmar::netlab {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHub = "/usr/bin/vde_switch";
constexpr const char* kFilter = "/usr/bin/wirefilter";
// Above every ordinary thread, and low among real-time ones.
constexpr int kLinkPriority = 1;

// Runs fork jobs on one thread that is never joined: a child's PR_SET_PDEATHSIG fires when the
// thread that forked it ends, and a caller's thread may end long before its children should.
class Forker {
 public:
  static Forker& Get() {
    // Never destroyed: the thread may still wait on it while the process exits.
    static Forker* f = new Forker;
    return *f;
  }

  pid_t Run(const std::function<pid_t()>& job) {
    std::lock_guard one(call_mu_);
    std::unique_lock l(mu_);
    job_ = &job;
    cv_.notify_all();
    cv_.wait(l, [this] { return job_ == nullptr; });
    return result_;
  }

 private:
  Forker() {
    std::thread([this] {
      std::unique_lock l(mu_);
      for (;;) {
        cv_.wait(l, [this] { return job_ != nullptr; });
        result_ = (*job_)();
        job_ = nullptr;
        cv_.notify_all();
      }
    }).detach();
  }

  std::mutex call_mu_;  // one job at a time
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<pid_t()>* job_ = nullptr;  // guarded by mu_
  pid_t result_ = -1;                            // guarded by mu_
};

pid_t SpawnChild(const Namespace& ns, const std::vector<std::string>& argv, int in_fd, int out_fd,
                 bool realtime) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = Forker::Get().Run([&] {
    const pid_t child = ::fork();
    if (child != 0) return child;
    // Only async-signal-safe calls between fork and exec: the parent has other threads.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(125);
    // The parent died before the death signal was set: nobody would end this child.
    if (::getppid() != parent) ::_exit(125);
    if (::setns(ns.FD(), CLONE_NEWNET) != 0) ::_exit(126);
    if (realtime) {
      const sched_param sp{.sched_priority = kLinkPriority};
      if (::sched_setscheduler(0, SCHED_FIFO, &sp) != 0) ::_exit(126);
    }
    ::dup2(in_fd >= 0 ? in_fd : devnull, 0);
    ::dup2(out_fd >= 0 ? out_fd : devnull, 1);
    ::dup2(devnull, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  });
  ::close(devnull);
  return pid;
}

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

// Whether the hub listens on its control socket: the wire filter plugs in through it.
bool Listens(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Whether pid, our child, has ended; reaps it then.
bool Reaped(pid_t pid) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  return got != 0;
}

// Ends our child pid: SIGTERM, and SIGKILL when it is still there after 10 s.
void End(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (const auto until = std::chrono::steady_clock::now() + 10s; !Reaped(pid);) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    ctx::Background().Wait(5ms);
  }
}

}  // namespace

pid_t Spawn(const Namespace& ns, const std::vector<std::string>& argv, int in_fd, int out_fd) {
  return SpawnChild(ns, argv, in_fd, out_fd, false);
}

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
  const std::string sock = l->dir_ + "/hub";
  // Each program with a pipe for its stdin, whose writing end the link keeps.
  auto start = [&](const std::vector<std::string>& argv, pid_t& pid, int& in) -> Error {
    std::array<int, 2> pipe{};
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0) return errors::New("netlab: no pipe");
    pid = SpawnChild(l->wire_, argv, pipe[0], -1, true);
    ::close(pipe[0]);
    in = pipe[1];
    return pid < 0 ? errors::New("netlab: cannot fork") : Error{};
  };
  if (Error e = start({kHub, "--hub", "--tap", tap_a, "--sock", sock}, l->hub_, l->hub_stdin_)) {
    return Fail(e);
  }
  // The filter plugs into the hub's control socket: wait until it listens (10 s at most).
  for (const auto until = std::chrono::steady_clock::now() + 10s; !Listens(sock + "/ctl");) {
    if (Reaped(l->hub_)) {
      l->hub_ = -1;
      return Fail(errors::New("netlab: vde_switch ended at its start"));
    }
    if (std::chrono::steady_clock::now() > until) {
      return Fail(errors::New("netlab: vde_switch does not listen after 10 s"));
    }
    ctx::Background().Wait(10ms);
  }
  if (Error e = start({kFilter, "-v", sock + ":tap://" + tap_b, "-d", std::to_string(delay_ms)},
                      l->filter_, l->filter_stdin_)) {
    return Fail(e);
  }
  for (const auto& [ns, dev] : {std::pair{&a, tap_a}, std::pair{&b, tap_b}}) {
    if (Error e = AwaitLink(l->wire_, dev)) return Fail(e);
    // A tap keeps working in another namespace: its frames still go to the program holding it.
    if (Error e = l->wire_.Run({"ip", "link", "set", dev, "netns", ns->Path()})) return Fail(e);
    if (Error e = ns->Ip("link set " + dev + " up")) return Fail(e);
  }
  return l;
}

DelayLink::~DelayLink() {
  End(filter_);
  if (filter_stdin_ >= 0) ::close(filter_stdin_);
  End(hub_);
  if (hub_stdin_ >= 0) ::close(hub_stdin_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace velmar::netlab
