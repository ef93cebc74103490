/*
 * Builds network namespaces that live as long as an open descriptor, and configures them by
 * running commands in forked children that switch into the namespace before exec. New unshares on
 * a helper thread and hands the descriptor to a Namespace, which closes it when destroyed. Run
 * does the forking, and Ip, Forward, Veth and the router lab all end in it. Enter is the other way
 * in: it switches the calling thread itself and switches back in its destructor, so it must be
 * destroyed on the thread that made it.
 */
#include "testing/netlab/netlab.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace velmar::netlab {
namespace {

// thread-self rather than self: the latter names the main thread's namespace, which can differ
// from the caller's once a thread has used unshare or setns.
constexpr const char* kThreadNet = "/proc/thread-self/ns/net";

Error Sys(std::string_view what, int err) {
  return errors::New(fmt::format("netlab: {}: {}", what, std::strerror(err)));
}

}  // namespace

Result<Namespace> Namespace::New() {
  int fd = -1;
  // errno belongs to the thread that failed, so the helper copies it here for the caller to read
  // after the join.
  int err = 0;
  // unshare moves only the calling thread; a helper thread that ends right after keeps the
  // caller where it was, and the descriptor alone keeps the namespace alive.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    fd = ::open(kThreadNet, O_RDONLY | O_CLOEXEC);
    if (fd < 0) err = errno;
  }).join();
  if (fd < 0) return std::unexpected(Sys("unshare(CLONE_NEWNET)", err));
  // From here ns owns fd, so the early return below closes it.
  Namespace ns(fd);
  if (Error e = ns.Ip("link set lo up")) return std::unexpected(e);
  return ns;
}

Result<Namespace> Namespace::Current() {
  int fd = ::open(kThreadNet, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Sys(fmt::format("open {}", kThreadNet), errno));
  return Namespace(fd);
}

Namespace::Namespace(Namespace&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

Namespace& Namespace::operator=(Namespace&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Namespace::~Namespace() {
  if (fd_ >= 0) ::close(fd_);
}

// Goes through this process's pid because the reader is a child such as ip, whose own copy of the
// descriptor is closed at exec. With pid 4321 and descriptor 7 the path is /proc/4321/fd/7.
std::string Namespace::Path() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_); }

Error Namespace::Run(const std::vector<std::string>& argv) const {
  if (argv.empty()) return errors::New("netlab: nothing to run");
  // Built before the fork, since filling a vector allocates and the child must not. The pointers
  // refer into argv, which stays alive throughout.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Sys("pipe2", errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Sys("fork", e);
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the parent has other threads.
    if (::setns(fd_, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Reads to the end before waiting for the child: one that fills the pipe would block on its
  // write and never exit. The end comes only when no write end is open, which is why the parent
  // has just closed its own.
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string cmd;
  for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  // A child killed by a signal counts as failed too. The message carries the raw wait status, so
  // exit code 1 shows as 256 and 127 (exec failed) as 32512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errors::New(fmt::format("netlab: {}: status {}: {}", cmd, status, text));
  }
  return {};
}

Error Namespace::Ip(std::string_view args) const {
  std::vector<std::string> argv = {"ip"};
  // "link set lo up" is cut at 0, 5, 9 and 12. Repeated spaces add no empty argument; an argument
  // that itself contains a space has to go through Run.
  for (std::size_t at = 0; at < args.size();) {
    std::size_t end = args.find(' ', at);
    if (end == std::string_view::npos) end = args.size();
    if (end > at) argv.emplace_back(args.substr(at, end - at));
    at = end + 1;
  }
  return Run(argv);
}

Error Namespace::Forward() const {
  // The shell is there for the redirections, and && makes a failed first write the status that Run
  // sees.
  return Run({"sh", "-c",
              "echo 1 > /proc/sys/net/ipv4/ip_forward && "
              "echo 1 > /proc/sys/net/ipv6/conf/all/forwarding"});
}

Error Veth(const Namespace& a, std::string_view name_a, const Namespace& b,
           std::string_view name_b) {
  if (Error e = a.Run({"ip", "link", "add", std::string(name_a), "type", "veth", "peer", "name",
                       std::string(name_b), "netns", b.Path()})) {
    return e;
  }
  if (Error e = a.Ip(fmt::format("link set {} up", name_a))) return e;
  return b.Ip(fmt::format("link set {} up", name_b));
}

Enter::Enter(const Namespace& ns) {
  back_ = ::open(kThreadNet, O_RDONLY | O_CLOEXEC);
  if (back_ < 0) {
    err_ = Sys(fmt::format("open {}", kThreadNet), errno);
    return;
  }
  if (::setns(ns.FD(), CLONE_NEWNET) != 0) {
    err_ = Sys("setns", errno);
    ::close(back_);
    // -1 tells the destructor that the thread never moved and there is nothing to undo.
    back_ = -1;
  }
}

Enter::~Enter() {
  if (back_ < 0) return;
  // A thread left in a test's namespace would send the rest of the run's traffic there.
  if (::setns(back_, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "netlab: cannot return to the original namespace: %s\n",
                 std::strerror(errno));
    std::abort();
  }
  ::close(back_);
}

Result<RouterLab> RouterLab::New() {
  Result<Namespace> a = Namespace::New();
  if (!a) return Fail(a.error());
  Result<Namespace> r = Namespace::New();
  if (!r) return Fail(r.error());
  Result<Namespace> b = Namespace::New();
  if (!b) return Fail(b.error());
  // Without duplicate address detection the link-local addresses are usable at once, so the
  // first neighbour solicitation does not wait seconds for them.
  for (const Namespace* ns : {&*a, &*r, &*b}) {
    if (Error e = ns->Run({"sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0",
                           "net.ipv6.conf.all.accept_dad=0"})) {
      return Fail(e);
    }
  }
  // The pairs come after the sysctl above, because a new interface takes its settings from
  // conf.default when it is created.
  if (Error e = Veth(*a, "va", *r, "ra")) return Fail(e);
  if (Error e = Veth(*r, "rb", *b, "vb")) return Fail(e);
  if (Error e = r->Forward()) return Fail(e);
  // The router answers every expired or refused probe: a test that sends several in a row
  // must not meet the kernel's limit on ICMPv6 errors.
  if (Error e = r->Run({"sysctl", "-q", "-w", "net.ipv6.icmp.ratelimit=0"})) {
    return Fail(e);
  }
  // Every command runs, in this order, while the list is built; only then is the first error
  // looked for. The order matters: a gateway needs its on-link route before a route via it is
  // accepted.
  for (const Error& e : {
           a->Ip("addr add 11.0.0.1/32 dev va"),
           a->Ip("route add 11.255.0.254/32 dev va"),
           a->Ip("route add 12.0.0.0/8 via 11.255.0.254 dev va"),
           a->Ip("route add 13.0.0.0/8 via 11.255.0.254 dev va"),
           r->Ip("addr add 11.255.0.254/32 dev ra"),
           r->Ip("addr add 12.255.0.254/32 dev rb"),
           r->Ip("route add 11.0.0.1/32 dev ra"),
           r->Ip("route add 12.0.0.2/32 dev rb"),
           r->Ip("route add unreachable 13.0.0.0/8"),
           b->Ip("addr add 12.0.0.2/32 dev vb"),
           b->Ip("route add 12.255.0.254/32 dev vb"),
           b->Ip("route add 11.0.0.0/8 via 12.255.0.254 dev vb"),
           // The same in IPv6; nodad makes each address usable at once.
           a->Ip("addr add 2a00:11::1/128 dev va nodad"),
           a->Ip("route add 2a00:11::fe/128 dev va"),
           a->Ip("route add 2a00:12::/32 via 2a00:11::fe dev va"),
           a->Ip("route add 2a00:13::/32 via 2a00:11::fe dev va"),
           r->Ip("addr add 2a00:11::fe/128 dev ra nodad"),
           r->Ip("addr add 2a00:12::fe/128 dev rb nodad"),
           r->Ip("route add 2a00:11::1/128 dev ra"),
           r->Ip("route add 2a00:12::2/128 dev rb"),
           r->Ip("route add unreachable 2a00:13::/32"),
           b->Ip("addr add 2a00:12::2/128 dev vb nodad"),
           b->Ip("route add 2a00:12::fe/128 dev vb"),
           b->Ip("route add 2a00:11::/32 via 2a00:12::fe dev vb"),
       }) {
    if (e) return Fail(e);
  }
  return RouterLab{std::move(*a), std::move(*r), std::move(*b)};
}

}  // namespace velmar::netlab
