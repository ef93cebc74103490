#include "runtime/upgrade/launch.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "runtime/fsutil/fsutil.h"
#include "runtime/upgrade/engine.h"
#include "runtime/upgrade/paths.h"
#include "runtime/upgrade/state.h"

extern char** environ;

namespace velmar::upgrade {
namespace {

constexpr std::string_view kLaunchedVar = "VLM_LAUNCHED";
constexpr std::string_view kLaunchedEntry = "VLM_LAUNCHED=";

// The decision counted a start of the release on probation: raised its starts, or ended its
// probation with a rollback (which also records a report).
bool CountedStart(const State& before, const State& after) {
  if (!before.pending) return false;
  if (after.pending) return after.pending->starts > before.pending->starts;
  return after.report != before.report;
}

void Save(const std::string& dir, const State& state, const log::Logger& log) {
  if (Error err = SaveState(dir, state)) log.Warn("cannot save upgrade state", "err", err);
}

}  // namespace

std::vector<std::string> LaunchEnvFrom(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const std::string& e : env) {
    if (!e.starts_with(kLaunchedEntry)) out.push_back(e);
  }
  out.push_back(std::string(kLaunchedEntry) + "1");
  return out;
}

std::vector<std::string> LaunchEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return LaunchEnvFrom(env);
}

Error Execve(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  sigset_t old_mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &old_mask);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  sigset_t mask = old_mask;
  if (sigismember(&pending, SIGINT) != 1 && sigismember(&pending, SIGTERM) != 1) {
    sigdelset(&mask, SIGINT);
    sigdelset(&mask, SIGTERM);
  }
  struct sigaction old_pipe {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, &old_pipe);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);

  // Whatever stdio still holds would go with this image.
  std::fflush(nullptr);
  ::execve(path.c_str(), argv.data(), envp.data());
  int code = errno;

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  return fsutil::PathErr("execve", path, code, "upgrade");
}

Error Launch(const LaunchOptions& o) {
  const char* launched = std::getenv(std::string(kLaunchedVar).c_str());
  if (launched != nullptr && std::string_view(launched) == "1") return {};

  const log::Logger& log = o.log;
  std::string_view android_root = o.platform == proto::kPlatformAndroid ? "/data" : "";
  Result<std::string> dir = SafeDir(o.bin_dir, android_root);
  Error unsafe = dir ? SafeStateFile(*dir) : dir.error();
  if (unsafe) {
    // No bin directory yet: nothing was ever installed.
    if (fsutil::IsNotExist(unsafe)) return {};
    log.Error("not starting an upgraded binary: the bin directory is not safe", "dir", o.bin_dir,
              "err", unsafe);
    return {};
  }
  Result<State> loaded = LoadState(*dir);
  if (!loaded) {
    log.Warn("ignoring unreadable upgrade state", "dir", *dir, "err", loaded.error());
    return {};
  }
  const ExecFunc& exec = o.exec ? o.exec : ExecFunc(Execve);

  State state = std::move(*loaded);
  Error failed;
  for (int pass = 0; pass < 2; ++pass) {
    LaunchDecision d = DecideLaunch(state, o.self, o.now, fsutil::Exists);
    if (d.save) {
      if (Error err = SaveState(*dir, d.state)) {
        // A start that is not recorded is not counted: a release that crashes at once would be
        // started for ever and the crash-loop rollback never come. The file stays as it was, so
        // nothing is pruned either.
        if (CountedStart(state, d.state)) {
          log.Error("not starting an upgraded binary: cannot record its start", "dir", *dir, "err",
                    err);
          return failed;
        }
        log.Warn("cannot save upgrade state", "err", err);
      }
      Prune(*dir, d.state);
    }
    if (d.state.report && d.state.report != state.report) {
      log.Warn("upgrade rolled back by the launcher", "to", d.state.report->to_version, "reason",
               d.state.report->reason);
      RemovePinFile(o.pin_file, d.state.report->to_version, log);
    }
    state = std::move(d.state);
    if (d.exec.empty()) return failed;

    Result<std::string> path = SafeExec(*dir, d.exec);
    Error err;
    if (path) {
      log.Info("starting upgraded binary", "path", *path);
      err = exec(*path, o.args, LaunchEnv());
      if (!err) return {};
    } else {
      err = path.error();
    }
    // Counted as a crash loop at once, so the next start does not try the same release again.
    log.Error("cannot start the upgraded binary, rolling it back", "path", d.exec, "err", err);
    Rollback(state, "crash_loop", o.now);
    Save(*dir, state, log);
    Prune(*dir, state);
    if (state.report) RemovePinFile(o.pin_file, state.report->to_version, log);
    if (path) failed = err;
  }
  return failed;
}

}  // namespace velmar::upgrade
