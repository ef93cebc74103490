// Peer processes for tests (servers we did not write: nginx, openssl s_server, dnsmasq, python
// peers), free loopback ports, and waiting until a process listens. A peer is stopped by its own
// pid, never looked up by name.
//
//   tempdir::TempDir dir;
//   std::uint16_t port = testpeers::FreePort();
//   Result<testpeers::Peer> peer = testpeers::Peer::Start(
//       {.argv = {"nghttpd", std::to_string(port), ...}, .stderr_file = dir.Path("peer.log")});
//   ASSERT_TRUE(peer) << peer.error().Message();
//   Error err = peer->WaitListening(testpeers::Proto::kTCP, testpeers::Loopback(port));
//   ASSERT_FALSE(err) << err.Message() << peer->Stderr();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/netip/netip.h"

namespace velmar::testpeers {

enum class Proto { kTCP, kUDP };

// 127.0.0.1:port.
netip::AddrPort Loopback(std::uint16_t port);

// A port on address that was free for both TCP and UDP a moment ago; 0 when none was found.
// Another process may take it before the peer binds it: where a peer can report the port it bound
// itself, prefer that.
std::uint16_t FreePort(std::string_view address = "127.0.0.1");

// Whether process pid holds a socket that listens (TCP) or is bound (UDP) on at, in pid's own
// network namespace (so this works for a peer inside a namespace the test made). A socket bound to
// the unspecified address counts: 0.0.0.0 or :: for an IPv4 at, :: for an IPv6 one. An error when
// the process is gone.
Result<bool> Listening(pid_t pid, Proto proto, const netip::AddrPort& at);

// Whether path names a file this process may execute: tests of an optional peer skip without it.
bool Executable(const std::string& path);

// Checks Listening until it holds, and fails when the process ends first or timeout passes.
Error WaitListening(pid_t pid, Proto proto, const netip::AddrPort& at,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct Options {
  // argv[0] is a path, or a name looked up in PATH.
  std::vector<std::string> argv{};
  // "NAME=value" entries set in the child over the test's own environment.
  std::vector<std::string> env{};
  // The child's working directory; empty: the test's.
  std::string dir{};
  // Standard error goes to this file (made or truncated); empty: to the test's own.
  std::string stderr_file{};
  // Standard output goes on a pipe that ReadLine reads; otherwise where standard error goes.
  bool stdout_pipe = false;
};

// A child process run for one test, stopped when the object goes. It is killed as well when the
// thread that started it ends or the test process dies, so that none outlives its test, even after
// a crash: start peers from the test's own thread or a suite's set-up, not from a short-lived one.
class Peer {
 public:
  // Fails when the program cannot be run (not found, not executable, bad working directory).
  static Result<Peer> Start(const Options& options);

  Peer(Peer&& o) noexcept;
  Peer& operator=(Peer&& o) noexcept;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  // -1 once it has ended and was reaped.
  pid_t Pid() const { return pid_; }

  // Sends SIGTERM and, when it has not ended within grace, SIGKILL. Gives its wait status (as
  // waitpid gives it), also when it had ended before.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Whether it has ended; then Status() says how.
  bool Exited();
  // The wait status once it has ended; nothing before.
  std::optional<int> Status() const { return pid_ > 0 ? std::nullopt : status_; }
  // Waits up to timeout for it to end by itself, reading its piped output meanwhile; its wait
  // status, or nothing when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Like the free WaitListening; when the peer ended first, the error gives its status.
  Error WaitListening(Proto proto, const netip::AddrPort& at,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The next line of piped standard output, without its newline; nothing at the end of the output
  // or after timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // What it has written to stderr_file so far.
  std::string Stderr() const;

 private:
  Peer() = default;
  void Reap(int wait_options);
  // Reads what the pipe holds now into buf_; false at its end.
  bool Drain();
  void CloseFds();

  std::string name_;
  std::string stderr_file_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::string buf_;
};

// Starts argv with standard error in stderr_file and waits until it listens on every TCP port of
// 127.0.0.1 given; fails when it cannot start or ends first.
Result<Peer> StartListening(std::vector<std::string> argv, const std::string& stderr_file,
                            std::initializer_list<std::uint16_t> ports);

// How a wait status reads in a message: "exit status 1", "signal 9".
std::string DescribeStatus(int status);

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes connections and nobody
// answers. Port() is 0 when it could not be made.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Addr() const;
  int FD() const { return fd_; }
  // Closes the socket, leaving a port where connections are refused.
  void Close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velmar::testpeers
