// The executable's start-up: from exec to the agent's first blocking phase ("need_token": no
// install token, so nothing is dialled) beside /bin/true in the same run, and the size of the
// stripped executable. The agent runs in a fresh temporary directory for every iteration with
// the center and gateway on loopback; it is stopped with SIGTERM once the phase is logged.
// The whole program first moves into a network namespace of its own with loopback alone, so the
// agent's capability detection at start finds no route and sends nothing; without one the
// agent is not started at all.
//
// The executable is found beside this program's build directory
// (../cmd/velmar-agent/velmar-agent) or at $VELMAR_AGENT_EXE.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/netns/netns.h"

namespace {

namespace fs = std::filesystem;

std::string AgentPath() {
  if (const char* p = std::getenv("VELMAR_AGENT_EXE")) return p;
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
          "cmd/velmar-agent/velmar-agent")
      .string();
}

// Spawns argv with standard error on a pipe (standard output to /dev/null); -1 on failure.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            int* err_fd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args, e = env;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, a[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  *err_fd = p[0];
  return pid;
}

// Reads fd until text appears (true) or the stream ends or 10 s pass (false).
bool ReadUntil(int fd, const std::string& text) {
  std::string got;
  char buf[4096];
  while (got.find(text) == std::string::npos) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void BM_TrueStartup(benchmark::State& state) {
  for (auto _ : state) {
    int fd = -1;
    pid_t pid = Spawn({"/bin/true"}, {}, &fd);
    if (pid < 0) {
      state.SkipWithError("cannot start /bin/true");
      return;
    }
    ::waitpid(pid, nullptr, 0);
    ::close(fd);
  }
}
BENCHMARK(BM_TrueStartup)->Unit(benchmark::kMillisecond);

// Set by main when the program could not leave the host's network.
std::string isolation_error;

void BM_AgentToNeedToken(benchmark::State& state) {
  if (!isolation_error.empty()) {
    state.SkipWithError(isolation_error.c_str());
    return;
  }
  std::string exe = AgentPath();
  if (!fs::exists(exe)) {
    state.SkipWithError(("no executable at " + exe).c_str());
    return;
  }
  char tmpl[] = "/tmp/velmar-bench-startup.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("cannot make a temporary directory");
    return;
  }
  std::string dir = tmpl;
  const std::vector<std::string> env = {"VLM_CENTER=https://127.0.0.1:9",
                                        "VLM_FALLBACK_URL=wss://127.0.0.1:9/v1/ws",
                                        "VLM_PLATFORM=linux", "PATH=/usr/bin:/bin"};
  int n = 0;
  for (auto _ : state) {
    std::string run = dir + "/" + std::to_string(n++);
    int fd = -1;
    pid_t pid =
        Spawn({exe, "run", "--platform", "linux", "--config-dir", run + "/conf", "--state-dir",
               run + "/state", "--run-dir", run + "/run", "--bin-dir", run + "/bin"},
              env, &fd);
    bool reached = pid > 0 && ReadUntil(fd, "need_token");
    state.PauseTiming();
    if (pid > 0) {
      ::kill(pid, reached ? SIGTERM : SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(fd);
    fs::remove_all(run);
    state.ResumeTiming();
    if (!reached) {
      state.SkipWithError("the agent did not reach need_token");
      break;
    }
  }
  fs::remove_all(dir);

  // The stripped size, from a copy so the build's executable keeps its symbols.
  std::string stripped = dir + ".stripped";
  int fd = -1;
  pid_t pid = Spawn({"/usr/bin/strip", "-o", stripped, exe}, {}, &fd);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  ::close(fd);
  struct stat st {};
  if (::stat(stripped.c_str(), &st) == 0) {
    state.counters["stripped_bytes"] = static_cast<double>(st.st_size);
  }
  if (::stat(exe.c_str(), &st) == 0)
    state.counters["built_bytes"] = static_cast<double>(st.st_size);
  ::unlink(stripped.c_str());
}
BENCHMARK(BM_AgentToNeedToken)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Before the benchmark library starts any thread: unshare needs a single-threaded process
  // for the user namespace a non-root run takes.
  if (velmar::Error e = velmar::netns::Isolate()) isolation_error = e.Message();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
