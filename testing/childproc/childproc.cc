/*
 * Spawns a process and collects its output through pipes. The constructor starts the child and
 * then a reader thread, which polls both streams and a wake pipe, runs the callbacks and appends
 * to the buffers under mu_. The waiting methods sleep on cv_ until the reader reports new text or
 * a closed stream. The owner's thread steers the reader by single bytes on the wake pipe, so
 * descriptors are not closed while being polled. Reaping sets pid_ to -1, after which signals and
 * waits do nothing.
 */
#include "testing/childproc/childproc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace velmar::childproc {

Child::Child(Options o) : o_(std::move(o)) {
  int out[2], err[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of the new program; the copies that dup2 makes as 1 and
  // 2 lack the flag and survive.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  if (!o_.merge_err) {
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  }
  EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, o_.merge_err ? out[1] : err[1], 2);
  if (!o_.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o_.dir.c_str());
  // posix_spawnp wants mutable, null-terminated arrays, so the pointers refer to these copies,
  // which must not change before the call.
  std::vector<std::string> args = o_.argv, env = o_.env;
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t every, none;
  sigfillset(&every);
  sigemptyset(&none);
  // Ignored signals and the blocked mask survive exec, so both have to be reset explicitly.
  posix_spawnattr_setsigdefault(&attr, &every);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // posix_spawnp returns the error number itself rather than setting errno.
  const int rc =
      args.empty() ? EINVAL : ::posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  EXPECT_EQ(rc, 0) << (args.empty() ? "no program" : args[0]);
  if (rc != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // With a write end still open here, the reader would not see end of file when the child exits.
  if (err[1] >= 0) ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  out_open_ = true;
  err_open_ = err_fd_ >= 0;
  // Started even after a failed spawn: with no writer left, the reader meets end of file at once,
  // so on_end runs and waits return.
  reader_ = std::thread([this] { Read(); });
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Reap();
  }
  // Needed even after the kill, since the reader otherwise keeps polling the wake pipe after both
  // streams have ended.
  Wake('s');
  if (reader_.joinable()) reader_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void Child::Wake(char what) {
  while (::write(wake_[1], &what, 1) < 0 && errno == EINTR) {
  }
}

void Child::Read() {
  char buf[4096];
  for (;;) {
    // poll skips negative descriptors, so a closed or merged stream simply drops out.
    pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      char what = 0;
      if (::read(wake_[0], &what, 1) == 1 && what == 's') break;
      if (what == 'e' && err_fd_ >= 0) {
        ::close(err_fd_);
        err_fd_ = -1;
        if (out_fd_ < 0 && o_.on_end) o_.on_end();
        std::lock_guard lock(mu_);
        err_open_ = false;
        cv_.notify_all();
      }
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd_ : err_fd_;
      // A hang-up without data also sets revents; the read then returns 0 and closes the stream.
      if (fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // The callbacks run before the Child shows the same, so that whoever waited on the
      // Child finds them done.
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        if (out_fd_ < 0 && err_fd_ < 0 && o_.on_end) o_.on_end();
      } else if (o_.on_output) {
        o_.on_output(std::string_view(buf, static_cast<std::size_t>(n)));
      }
      std::lock_guard lock(mu_);
      if (n <= 0) {
        (i == 0 ? out_open_ : err_open_) = false;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
      cv_.notify_all();
    }
  }
  // Stopped with a stream still open (a process of the child's may hold it).
  if ((out_fd_ >= 0 || err_fd_ >= 0) && o_.on_end) o_.on_end();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  out_fd_ = err_fd_ = -1;
  std::lock_guard lock(mu_);
  out_open_ = err_open_ = false;
  cv_.notify_all();
}

// pred runs with mu_ held, so it must not call Out or Err. It is evaluated once more after the
// wait, to tell a match from ended streams or a timeout.
bool Child::WaitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
                    Duration limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return pred(out_, err_) || (!out_open_ && !err_open_); });
  return pred(out_, err_);
}

bool Child::WaitForErr(std::string_view text, Duration limit) {
  return WaitFor([&](const std::string&,
                     const std::string& err) { return err.find(text) != std::string::npos; },
                 limit);
}

bool Child::WaitForLine(std::initializer_list<std::string_view> parts, Duration limit) {
  return WaitFor([&](const std::string& out, const std::string&) { return HasLine(out, parts); },
                 limit);
}

std::string Child::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Child::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// Returns once the reader has closed the descriptor, so later writes by the child find no reader
// here. With merged streams err_open_ is false from the start and there is no wait.
void Child::CloseErr() {
  Wake('e');
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !err_open_; });
}

// The check matters: kill with pid -1 would signal every process this one may signal.
bool Child::Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

// Exit code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
int Child::Reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Child::Wait(Duration limit) {
  if (pid_ <= 0) return -1;
  {
    std::unique_lock lock(mu_);
    // The limit applies to the streams' end, not to the exit. If a descendant holds a stream open
    // after the child exited with 0, the limit passes, the kill does nothing to the unreaped
    // child, and the result is still 0.
    if (!cv_.wait_for(lock, limit, [&] { return !out_open_ && !err_open_; })) {
      ::kill(pid_, SIGKILL);  // ran out of time
    }
  }
  return Reap();
}

// Parts may come in any order but must share one line: "a=1" and "b=2" do not match "a=1\nb=2". A
// last line without a newline counts, so output still being written can match.
bool Child::HasLine(std::string_view text, std::initializer_list<std::string_view> parts) {
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (std::string_view p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

}  // namespace velmar::childproc
