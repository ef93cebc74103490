// A stand-in for a system tool, for tests of code that runs one. Named <self> by the path it was
// started from, it
//   1. appends its pid to <self>.runs;
//   2. reads <self>.act, one word and an optional number: "exit N" (the default, N = 0),
//      "sleep" (stays until killed), "fork" (leaves a grandchild holding stdout, then exits 0),
//      "raise N" (ends by signal N);
//   3. writes what it was given to <self>.seen (complete once the file exists): its pid and
//      process group, argv, the environment, each open descriptor with its target, and the
//      blocked and ignored signals, one "key value" line each;
//   4. copies <self>.out (if any) to stdout, and then does as told.
// A stuck copy ends by itself after two minutes, so none can linger long on a shared machine.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Append(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, line);
  ::close(fd);
}

std::string Describe(int fd) {
  char target[512];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return "fd " + std::to_string(fd) + " " +
         (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
}

// From /proc when it is there; by probing every possible descriptor when a test's chroot lacks it.
std::string Descriptors() {
  std::string out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    std::vector<int> fds;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      if (fd != ::dirfd(d)) fds.push_back(fd);
    }
    ::closedir(d);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) out += Describe(fd);
    return out;
  }
  rlimit rl{};
  long top = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    top = static_cast<long>(rl.rlim_cur < 65536 ? rl.rlim_cur : 65536);
  }
  for (int fd = 0; fd < top; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) out += Describe(fd);
  }
  return out;
}

std::string Signals() {
  sigset_t blocked;
  sigemptyset(&blocked);
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  std::string b = "blocked", ign = "ignored";
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&blocked, sig) == 1) b += " " + std::to_string(sig);
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) {
      ign += " " + std::to_string(sig);
    }
  }
  return b + "\n" + ign + "\n";
}

void Linger() {
  // Two minutes at most, however often a signal interrupts it.
  for (unsigned left = 120; left > 0;) left = ::sleep(left);
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argc > 0 ? argv[0] : "";
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (self.empty() || self[0] != '/') {
    if (n <= 0) return 111;
    self.assign(exe, static_cast<size_t>(n));
  }
  Append(self + ".runs", std::to_string(::getpid()) + "\n");

  std::string act = ReadFile(self + ".act");
  std::string word = act.substr(0, act.find_first_of(" \n"));
  int code = 0;
  if (size_t sp = act.find(' '); sp != std::string::npos) code = atoi(act.c_str() + sp + 1);

  std::string seen =
      "pid " + std::to_string(::getpid()) + "\npgid " + std::to_string(::getpgrp()) + "\n";
  for (int i = 0; i < argc; ++i) seen += std::string("argv ") + argv[i] + "\n";
  for (char** e = environ; e && *e; ++e) seen += std::string("env ") + *e + "\n";
  seen += Descriptors();
  seen += Signals();
  if (word == "fork") {
    pid_t child = ::fork();
    if (child == 0) {
      Linger();
      _exit(0);
    }
    seen += "grandchild " + std::to_string(child) + "\n";
  }
  std::string tmp = self + ".seen.tmp";
  ::unlink(tmp.c_str());
  Append(tmp, seen);
  ::rename(tmp.c_str(), (self + ".seen").c_str());

  if (!WriteAll(1, ReadFile(self + ".out"))) return 112;
  if (word == "sleep") Linger();
  if (word == "raise") ::raise(code);
  if (word == "exit") return code;
  return 0;
}
