#include "base/proc/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/text/quote.h"

namespace velmar::proc {
namespace {

using std::chrono::milliseconds;

std::string Description(int code) {
  char buf[128];
  // The GNU strerror_r gives a pointer that may or may not be buf.
  const char* s = ::strerror_r(code, buf, sizeof buf);
  std::string out(s);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Both ends of the pipe at 3 or above, so the child's dup2 onto 1 never meets its own source.
Error MakePipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errors::New("proc: pipe: " + Description(errno));
  Fd a(p[0]), b(p[1]);
  int r = ::fcntl(a.Get(), F_DUPFD_CLOEXEC, 3);
  int w = r < 0 ? -1 : ::fcntl(b.Get(), F_DUPFD_CLOEXEC, 3);
  if (r < 0 || w < 0) {
    int code = errno;
    if (r >= 0) ::close(r);
    return errors::New("proc: pipe: " + Description(code));
  }
  read_end.Reset(r);
  write_end.Reset(w);
  if (::fcntl(r, F_SETFL, O_NONBLOCK) != 0) return errors::New("proc: pipe: " + Description(errno));
  return {};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or the errno value of the first step that failed.
  int Prepare(int stdout_fd) {
    int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, stdout_fd, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    // Descriptors made by libraries that set close-on-exec only after creating them (c-ares
    // sockets) would otherwise leak into the child.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The run command blocks SIGINT and SIGTERM in every thread, and a mask is inherited.
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attr_, flags);
    return rc;
  }

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::vector<char*> CStrings(const std::vector<std::string>& v, const std::string* first) {
  std::vector<char*> out;
  out.reserve(v.size() + 2);
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits for pid to end without reaping it; false when c ended first. Without pidfd_open (missing
// on older kernels) there is nothing to poll for a child's exit, so this checks with a growing
// pause; it only runs once the child has closed its output, which a tool does as it exits.
bool AwaitExit(const ctx::Context& c, pid_t pid) {
  auto pause = milliseconds(1);
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc != 0 && errno == EINTR) continue;
    if (rc != 0 || info.si_pid != 0) return true;
    if (c.Wait(pause)) return false;
    pause = std::min(pause * 2, milliseconds(50));
  }
}

// Reaps pid, which has exited or was sent SIGKILL.
int Reap(pid_t pid) {
  auto pause = milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t rc = ::waitpid(pid, &status, WNOHANG);
    if (rc == pid) return status;
    if (rc < 0 && errno != EINTR) return 0;
    if (rc == 0) {
      // SIGKILL ends it soon; Background's Wait is a plain pause.
      (void)ctx::Background().Wait(pause);
      pause = std::min(pause * 2, milliseconds(50));
    }
  }
}

Error Ended(const ctx::Context& parent, const std::string& path, std::chrono::nanoseconds limit) {
  if (Error e = parent.Err()) return errors::Errorf("proc: {}: {}", path, e);
  return errors::Errorf("proc: {}: ran past its time limit of {} ms: {}", path,
                        std::chrono::duration_cast<milliseconds>(limit).count(),
                        ctx::DeadlineExceeded);
}

Error ExitStatus(const std::string& path, int status) {
  if (WIFEXITED(status)) {
    return errors::Typed(ExitError{.status = WEXITSTATUS(status)},
                         fmt::format("proc: {}: exit status {}", path, WEXITSTATUS(status)));
  }
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return errors::Typed(ExitError{.signal = sig},
                       fmt::format("proc: {}: killed by signal {}", path, sig));
}

}  // namespace

Result<std::string> Run(const ctx::Context& c, const std::string& path,
                        const std::vector<std::string>& args, const std::vector<std::string>& env,
                        std::chrono::nanoseconds limit, std::size_t max_output) {
  if (!path.starts_with('/')) {
    return Fail(errors::New("proc: " + text::Quote(path) + " is not an absolute path"));
  }
  if (c.Done()) return Fail(Ended(c, path, limit));
  Fd out, child_out;
  if (Error e = MakePipe(out, child_out)) return Fail(e);
  SpawnSetup setup;
  if (int rc = setup.Prepare(child_out.Get()); rc != 0) {
    return Fail(errors::New(fmt::format("proc: start {}: {}", path, Description(rc))));
  }
  std::vector<char*> argv = CStrings(args, &path);
  std::vector<char*> envp = CStrings(env, nullptr);
  pid_t pid = -1;
  // glibc reports a failed exec here (and reaps that child), not as an exit status of 127.
  int rc =
      ::posix_spawn(&pid, path.c_str(), setup.Actions(), setup.Attr(), argv.data(), envp.data());
  if (rc != 0) return Fail(errors::New(fmt::format("proc: start {}: {}", path, Description(rc))));
  child_out.Close();

  auto [run, cancel] = ctx::WithTimeout(c, limit);
  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    out.Close();
    Reap(pid);
  };

  std::string output;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(out.Get(), buf, sizeof buf);
    if (n > 0) {
      if (output.size() + static_cast<std::size_t>(n) > max_output) {
        kill_group();
        return Fail(errors::Errorf("proc: {}: more than {} bytes of output: {}", path, max_output,
                                   ErrOutputCap));
      }
      output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      int code = errno;
      kill_group();
      return Fail(errors::New(fmt::format("proc: {}: read: {}", path, Description(code))));
    }
    if (Error e = ctx::PollOne(run, out.Get(), POLLIN)) {
      kill_group();
      if (run.Done()) return Fail(Ended(c, path, limit));
      return Fail(errors::Errorf("proc: {}: {}", path, e));
    }
  }
  out.Close();
  if (!AwaitExit(run, pid)) {
    kill_group();
    return Fail(Ended(c, path, limit));
  }
  // The child is a zombie now, so its pid (the group's id) cannot be taken by another process:
  // whatever is left in its group is its own and goes with it.
  ::kill(-pid, SIGKILL);
  int status = Reap(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  return Fail(ExitStatus(path, status));
}

}  // namespace velmar::proc
