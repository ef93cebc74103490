// Network namespaces for tests: labs of namespaces joined by veth pairs, with their own
// addresses and routes, so that tests can send real traffic that never leaves the machine.
//
// A namespace is held only by a descriptor: nothing is named or mounted, so a crashed test leaves
// nothing behind. Commands (iproute2's `ip`) run in a child process that enters the namespace;
// a thread enters one for a scope with Enter, and sockets it opens there stay there.
//
//   Result<netlab::Namespace> a = netlab::Namespace::New();   // needs root
//   ASSERT_FALSE(a->Ip("addr add 11.0.0.1/32 dev lo"));
//   { netlab::Enter in(*a); ... socket(...) ... }              // the socket lives in a
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace velmar::netlab {

class Namespace {
 public:
  // A fresh network namespace with its loopback up. Made on a helper thread, so the caller's
  // own namespace never changes. Fails without the right to make one (not root).
  static Result<Namespace> New();
  // The calling thread's own namespace, as it is (a test that isolated itself joins others to
  // it); nothing about it is changed.
  static Result<Namespace> Current();

  Namespace(Namespace&& o) noexcept;
  Namespace& operator=(Namespace&& o) noexcept;
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;
  ~Namespace();

  // The descriptor that holds the namespace (close-on-exec).
  int FD() const { return fd_; }
  // A path that names the namespace while this object lives, for commands that take one.
  std::string Path() const;

  // Runs argv[0] (looked up in PATH) inside the namespace and waits for it; an error with its
  // output when it cannot run or exits other than 0.
  Error Run(const std::vector<std::string>& argv) const;
  // `ip` with the arguments, split at spaces.
  Error Ip(std::string_view args) const;
  // Turns on IPv4 and IPv6 forwarding: the namespace becomes a router.
  Error Forward() const;

 private:
  explicit Namespace(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A veth pair: name_a in a, name_b in b, both up.
Error Veth(const Namespace& a, std::string_view name_a, const Namespace& b,
           std::string_view name_b);

// Three namespaces in a line: agent (11.0.0.1 on "va") -- router (11.255.0.254 on "ra",
// 12.255.0.254 on "rb", forwarding) -- peer (12.0.0.2 on "vb"). The router answers 13.0.0.0/8
// as unreachable. Public-looking /32 addresses with routes via the router, so that the target
// guard counts neither end as the agent's own subnet. The same in IPv6: agent 2a00:11::1,
// router 2a00:11::fe and 2a00:12::fe, peer 2a00:12::2, unreachable 2a00:13::/32. The router
// sends its ICMP errors without the kernel's rate limit.
struct RouterLab {
  Namespace agent, router, peer;

  static Result<RouterLab> New();
};

// Moves the calling thread into ns for the life of the object and back afterwards.
class Enter {
 public:
  explicit Enter(const Namespace& ns);
  Enter(const Enter&) = delete;
  Enter& operator=(const Enter&) = delete;
  ~Enter();
  // Set when the thread could not enter (it then stayed where it was).
  const Error& Err() const { return err_; }

 private:
  int back_ = -1;
  Error err_;
};

}  // namespace velmar::netlab
