// Running a helper program of the host (a system tool) and taking its standard output.
//
// The child is started with posix_spawn, never through a shell: stdin and stderr are /dev/null,
// stdout is a pipe, every other descriptor is closed, the signal mask is empty and every signal
// has its default action, and the child leads a process group of its own. Whatever ends the run
// early (the time limit, the caller's context, too much output) kills that whole group, so a
// grandchild that still holds the pipe cannot keep the caller waiting.
//
//   Result<std::string> out = proc::Run(c, "/system/bin/getprop", {}, {"PATH=/system/bin"},
//                                       std::chrono::seconds(5), 1 << 20);
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"

namespace velmar::proc {

// Wrapped by the error of a run whose output went past its cap.
inline const Error& ErrOutputCap = errors::Sentinel("proc: output over its cap");

// A child that ended other than with exit status 0, reachable with errors::As<ExitError>.
struct ExitError {
  int status = 0;  // the exit status when it exited, else 0
  int signal = 0;  // the signal that ended it, else 0
};

// Runs the program at path (absolute: no search) with argv path followed by args and exactly the
// environment env ("NAME=value" entries), and gives its standard output once it has closed it and
// exited with status 0. The run may take at most limit (and ends sooner with c).
//
// Errors, every one beginning "proc: " and naming path:
// - path not absolute, or the program cannot be started (the cause posix_spawn gives);
// - the child exited with another status or was killed: carries ExitError;
// - the limit passed (wraps ctx::DeadlineExceeded) or c ended (wraps c's error);
// - more than max_output bytes of output (wraps ErrOutputCap).
// Nothing is started when c has already ended. When the run ends early the child's process group
// is killed; the child is always reaped before Run returns. Members of its group still alive when
// it exits are killed too.
Result<std::string> Run(const ctx::Context& c, const std::string& path,
                        const std::vector<std::string>& args, const std::vector<std::string>& env,
                        std::chrono::nanoseconds limit, std::size_t max_output);

}  // namespace velmar::proc
