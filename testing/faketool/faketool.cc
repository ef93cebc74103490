/*
 * Installs copies of a helper program and talks to them through files beside each copy. Install,
 * SetOut and SetAct write <path>.out and <path>.act, which the copy reads when it runs; the copy
 * leaves <path>.seen and <path>.runs, which ReadSeen and Runs parse. Because these files are the
 * only channel, waiting means polling through Until. Call ClearSeen before a new run if AwaitSeen
 * must not return the previous record.
 */
#include "testing/faketool/faketool.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/ctx/ctx.h"

namespace velmar::faketool {
namespace {

Error WriteText(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  // The stream is closed before this test so that an error while flushing buffered data is
  // reported too.
  if (!f) return errors::New("faketool: cannot write " + path);
  return {};
}

// Gives 0 when the text does not start with a number, and ignores whatever follows the digits.
int Int(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::vector<int> Ints(std::istringstream& in) {
  std::vector<int> out;
  for (int v; in >> v;) out.push_back(v);
  return out;
}

// Waits for a condition on the file system or /proc, which nothing can signal to us.
template <class F>
bool Until(std::chrono::milliseconds timeout, F done) {
  auto end = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  // The condition is tested before the deadline, so even a zero timeout checks it once. Pauses
  // grow 1, 2, 4, 8, 16 and then stay at 20 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    (void)ctx::Background().Wait(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

std::string BinaryPath() { return VELMAR_FAKETOOL_BIN; }

Result<std::string> Install(const std::string& path, std::string_view out, std::string_view act) {
  std::error_code ec;
  std::filesystem::copy_file(BinaryPath(), path, std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec) return Fail(errors::New("faketool: copy to " + path + ": " + ec.message()));
  if (::chmod(path.c_str(), 0755) != 0) return Fail(errors::New("faketool: chmod " + path));
  if (Error e = SetOut(path, out)) return Fail(e);
  if (Error e = SetAct(path, act)) return Fail(e);
  return path;
}

Error SetOut(const std::string& path, std::string_view out) {
  return WriteText(path + ".out", out);
}
Error SetAct(const std::string& path, std::string_view act) {
  return WriteText(path + ".act", act);
}

Result<Seen> ReadSeen(const std::string& path) {
  std::ifstream f(path + ".seen");
  if (!f) return Fail(errors::New("faketool: no record of a run of " + path));
  Seen s;
  for (std::string line; std::getline(f, line);) {
    // Only the first space separates key and value, so "argv a b" keeps "a b" as one argument.
    std::size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::istringstream in(rest);
    if (key == "pid") s.pid = Int(rest);
    if (key == "pgid") s.pgid = Int(rest);
    if (key == "argv") s.argv.push_back(rest);
    if (key == "env") s.env.push_back(rest);
    if (key == "blocked") s.blocked = Ints(in);
    if (key == "ignored") s.ignored = Ints(in);
    if (key == "grandchild") s.grandchild = Int(rest);
    if (key == "fd") {
      // The rest is split once more: "1 pipe:[7]" stores "pipe:[7]" under descriptor 1.
      std::size_t sp2 = rest.find(' ');
      s.fds[Int(rest.substr(0, sp2))] = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
    }
  }
  return s;
}

void ClearSeen(const std::string& path) { ::unlink((path + ".seen").c_str()); }

Result<Seen> AwaitSeen(const std::string& path, std::chrono::milliseconds timeout) {
  std::string file = path + ".seen";
  // Existence is enough, because the tool writes a temporary file and renames it to this name when
  // complete.
  if (!Until(timeout, [&] { return ::access(file.c_str(), F_OK) == 0; })) {
    return Fail(errors::New("faketool: " + path + " did not run"));
  }
  return ReadSeen(path);
}

int Runs(const std::string& path) {
  std::ifstream f(path + ".runs");
  int n = 0;
  for (std::string line; std::getline(f, line);) ++n;
  return n;
}

bool Gone(pid_t pid) {
  // Signal 0 delivers nothing and only probes. Any error but ESRCH, such as EPERM, means the
  // process may exist, so its state is looked up in /proc.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  // "pid (comm) S ...": the state follows the last ')'.
  std::size_t close = stat.rfind(')');
  // The name in parentheses may itself contain ')', hence the search from the end. The state
  // letter comes two characters later, after the space; Z is a zombie and X is dead.
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

bool AwaitGone(pid_t pid, std::chrono::milliseconds timeout) {
  return Until(timeout, [&] { return Gone(pid); });
}

}  // namespace velmar::faketool
