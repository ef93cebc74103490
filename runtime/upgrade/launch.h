// The hand-over at the start of the run command: when the upgrade state names an installed release
// newer than the running executable, the process image is replaced with it, the same arguments
// passed and VLM_LAUNCHED=1 added so that the new process does not hand over again. On the way it
// counts the starts of a release on probation and rolls it back after a crash loop, a late start
// or a failed hand-over.
//
// It runs once, on the run command's thread, before any other thread and before any upgrader
// exists; it takes no lock. Every descriptor it opens is close-on-exec, so the new image starts
// with the run command's standard streams alone.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "proto/vocab.h"
#include "runtime/upgrade/upgrade.h"

namespace velmar::upgrade {

// Replaces the process image with the executable at path; returns only on failure. argv is path
// followed by args without its first element; env is the whole environment.
using ExecFunc = std::function<Error(const std::string& path, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env)>;

struct LaunchOptions {
  std::string bin_dir{};
  std::string pin_file{};  // empty: none
  proto::Platform platform{};
  Binary self{};
  std::vector<std::string> args{};  // the process's arguments, the program name first
  clock::Time now{};                // one reading serves the whole hand-over
  log::Logger log{};
  // Null: Execve. A replacement (tests, benchmarks) that returns no error counts as a completed
  // hand-over and Launch returns at once.
  ExecFunc exec{};
};

// Returns only when no hand-over took place (or a replacing exec reported one). The error is that
// of a failed process replacement, after its rollback was recorded; every other outcome is logged
// and gives none. When the state cannot record a start of the release on probation, nothing is
// handed over: the crash-loop count would otherwise never grow.
Error Launch(const LaunchOptions& o);

// The real replacement: execve(2) after undoing the run command's own signal set-up, so that the
// new image starts with what a process manager gives it:
// - SIGPIPE, which the executable ignores for itself, goes back to its default action;
// - SIGINT and SIGTERM, which the run command blocks while it starts, are unblocked, unless one
//   of them is pending: then both stay blocked so that the stop reaches the new image, which
//   takes it as a stop at its own start instead of dying here half-way through the hand-over.
// Everything else of the mask and every other ignored signal stays as the process found it.
// On failure the mask and SIGPIPE are restored and the error carries fsutil::PathError.
Error Execve(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env);

// The environment of a launched release: env without any entry beginning "VLM_LAUNCHED=",
// followed by "VLM_LAUNCHED=1".
std::vector<std::string> LaunchEnvFrom(const std::vector<std::string>& env);
// The same over the process environment.
std::vector<std::string> LaunchEnv();

}  // namespace velmar::upgrade
