// A child process for tests that run executables: started with every signal at its default
// action and none blocked (as a process manager starts it, whatever the test process has set),
// standard input from /dev/null, standard output and error read on a thread of their own so
// that a chatty child never blocks on a full pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmar::childproc {

using Duration = std::chrono::steady_clock::duration;

struct Options {
  // argv[0] is the program: a path, or a name looked up in the PATH of this process.
  std::vector<std::string> argv{};
  std::vector<std::string> env{};  // "NAME=value" each: the child's whole environment
  std::string dir{};               // the working directory; empty: this process's
  bool merge_err = false;          // standard error into standard output's pipe
  // Each piece of output as read (both streams when merged), then once the end of both; on the
  // reader thread.
  std::function<void(std::string_view)> on_output{};
  std::function<void()> on_end{};
};

class Child {
 public:
  // Starts the child; a failure to start is a test failure, and the child then counts as ended.
  explicit Child(Options o);
  // Kills (SIGKILL) and reaps a child not yet waited for.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until pred(out, err) holds; false when both streams ended or limit passed first.
  bool WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& pred,
               Duration limit);
  bool WaitForErr(std::string_view text, Duration limit);
  // Waits until standard output (with standard error when merged) holds a line with every part.
  bool WaitForLine(std::initializer_list<std::string_view> parts, Duration limit);

  std::string Out() const;
  std::string Err() const;

  // Closes the reading end of standard error, as a log reader that went away would.
  void CloseErr();

  // Sends sig; false when the child is already reaped or kill fails.
  bool Signal(int sig);

  // Reads both streams to their end and reaps the child; SIGKILL when limit passes first. The
  // exit status, or 128 + the signal that ended it.
  int Wait(Duration limit);

  // True when text has a line holding every part.
  static bool HasLine(std::string_view text, std::initializer_list<std::string_view> parts);

 private:
  void Read();
  void Wake(char what);
  int Reap();

  Options o_;
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;  // owned by the reader thread once it runs
  int wake_[2] = {-1, -1};         // tells the reader thread to close err ('e') or stop ('s')
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;                     // guarded by mu_
  bool out_open_ = false, err_open_ = false;  // guarded by mu_
  std::thread reader_;
};

}  // namespace velmar::childproc
