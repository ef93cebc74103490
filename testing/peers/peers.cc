/*
 * Starts child programs for tests, waits until they serve on an address and stops them again.
 * Peer::Start forks and learns through a pipe whether the exec worked; the Peer then owns the pid,
 * a pidfd and the read end of a stdout pipe, and its destructor stops and reaps the child.
 * Listening is seen from outside, by matching the socket inodes in /proc/PID/fd against the
 * kernel's socket tables, so no test connection reaches the child. pid_ becomes -1 once the child
 * is reaped, and the other methods take that as ended.
 */
#include "testing/peers/peers.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "base/netip/sockaddr.h"

extern char** environ;

namespace velmar::testpeers {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the socket tables are read again while waiting: the kernel gives no event when a
// process starts to listen.
constexpr milliseconds kPollEvery(10);

// A pidfd turns readable when its process ends, so one poll can wait for the exit, for output and
// for a timeout together.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Rounded up, so that a wait of that long never ends before the deadline.
int MillisLeft(Clock::time_point deadline, milliseconds cap = milliseconds::max()) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  // The lower bound matters because poll takes a negative timeout as no limit; the upper one keeps
  // the count within an int.
  return static_cast<int>(
      std::clamp(left, milliseconds(0), std::min(cap, milliseconds(1 << 30))).count());
}

// argv[0] as execve wants it: a name without a slash is looked up in PATH here, before the fork,
// where that may allocate.
std::string Resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH means the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// An inherited variable is dropped when an override has the same name, because getenv would find
// the first of two entries. With the override "HOME=/tmp", "HOME=/root" goes; names are compared
// whole, so "HOMEDIR=x" stays.
std::vector<std::string> Environment(const std::vector<std::string>& overrides) {
  auto name_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                [&](const std::string& o) { return name_of(o) == name_of(entry); });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// The pointers borrow the strings' storage: the vector must stay alive and unchanged until execve
// has used them. The null at the end is how execve finds the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What the child failed at before it could run the program.
enum Step : int { kRedirect, kChdir, kExec };

// In the child: only async-signal-safe calls until execve. A failure is reported as {step, errno}
// on report, which execve closes when it succeeds.
[[noreturn]] void RunChild(pid_t parent, int report, int err, int out, const char* dir,
                           const char* path, char** argv, char** envp) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after prctl. If it died between fork and
  // prctl, the child already has another parent and must leave by itself.
  if (::getppid() != parent) ::_exit(127);
  // The test may block or ignore signals for its own threads; the peer must be stoppable.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  int failed[2] = {kRedirect, 0};
  // The copies dup2 makes do not carry close-on-exec, so they survive execve while the originals
  // are closed by it.
  if ((err >= 0 && ::dup2(err, STDERR_FILENO) < 0) ||
      (out >= 0 && ::dup2(out, STDOUT_FILENO) < 0)) {
    failed[1] = errno;
  } else if (dir != nullptr && ::chdir(dir) != 0) {
    failed[0] = kChdir;
    failed[1] = errno;
  } else {
    // The test's own descriptors (sockets, listeners) stay with the test.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path, argv, envp);
    // Reached only when execve failed, since on success it does not return.
    failed[0] = kExec;
    failed[1] = errno;
  }
  ssize_t unused = ::write(report, failed, sizeof failed);
  (void)unused;  // nothing more can be told
  ::_exit(127);
}

// The inodes of the sockets pid holds open.
Result<std::set<unsigned long>> SocketInodes(pid_t pid) {
  std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return Fail(errors::Errorf("testpeers: process {}: {}", pid, std::strerror(errno)));
  }
  std::set<unsigned long> inodes;
  while (dirent* e = ::readdir(d)) {
    std::array<char, 64> target{};
    std::string link = dir + "/" + e->d_name;
    // readlink adds no terminator; the byte held back keeps the zeroed array a valid C string for
    // sscanf.
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    unsigned long inode = 0;
    // A link such as "socket:[12345]" yields 12345; regular files, pipes and the "." and ".."
    // entries do not match and are passed over.
    if (n > 0 && std::sscanf(target.data(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  ::closedir(d);
  return inodes;
}

// An address as /proc/net/{tcp,udp}{,6} print it: each 32-bit word of it as the kernel reads it
// from memory, in hex. That is the kernel's byte order, which under a user-mode emulator of the
// other order (a big-endian target on a little-endian host) is not this process's: swapped reads
// the words in the other order. The port column is a number in host order either way.
std::optional<netip::Addr> ParseTableAddr(std::string_view hex, bool swapped) {
  // Eight hex digits are an IPv4 address, 32 an IPv6 one.
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t w = 0; w < hex.size() / 8; ++w) {
    std::uint32_t word = 0;
    std::string part(hex.substr(w * 8, 8));
    char* end = nullptr;
    word = static_cast<std::uint32_t>(std::strtoul(part.c_str(), &end, 16));
    if (end != part.c_str() + 8) return std::nullopt;
    if (swapped) word = std::byteswap(word);
    std::memcpy(bytes.data() + w * 4, &word, 4);
  }
  if (hex.size() == 8) return netip::Addr::From4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return netip::Addr::From16(bytes);
}

bool Serves(const netip::Addr& bound, const netip::Addr& at) {
  if (bound == at || bound.IsUnspecified()) return true;
  return at.Is4() && bound.Is4In6() && bound.Unmap() == at;
}

// Whether a line of table names a socket of inodes on at, in a state that means it serves.
bool Matches(const std::string& line, Proto proto, const netip::AddrPort& at,
             const std::set<unsigned long>& inodes) {
  std::istringstream in(line);
  std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
  unsigned long inode = 0;
  // The queue sizes and the timer are each a pair joined by a colon and read as one word, so the
  // tenth field is the inode. A line with fewer fields does not match.
  if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode)) {
    return false;
  }
  constexpr std::string_view kListen = "0A";  // TCP_LISTEN
  // UDP has no listening state, so there a bound socket is enough.
  if (proto == Proto::kTCP && state != kListen) return false;
  std::size_t colon = local.find(':');
  if (colon == std::string::npos || !inodes.contains(inode)) return false;
  // In "0100007F:1F90" the part after the colon is 8080.
  unsigned long port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
  if (port != at.Port()) return false;
  // Either byte order, since this process cannot tell the kernel's: a false match needs a socket
  // of the process on the same port bound to the byte-swapped twin of at (1.0.0.127 for
  // 127.0.0.1), which no peer binds.
  for (bool swapped : {false, true}) {
    std::optional<netip::Addr> addr =
        ParseTableAddr(std::string_view(local).substr(0, colon), swapped);
    if (addr && Serves(*addr, at.Addr())) return true;
  }
  return false;
}

}  // namespace

netip::AddrPort Loopback(std::uint16_t port) {
  return netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), port);
}

// Returns a port that was free for both TCP and UDP on address, or 0 on failure. Nothing is held
// afterwards, so another process can take the port before the caller's program binds it.
std::uint16_t FreePort(std::string_view address) {
  Result<netip::Addr> addr = netip::ParseAddr(address);
  if (!addr) return 0;
  auto bind_to = [&](int type, std::uint16_t port) {
    sockaddr_storage ss{};
    Result<socklen_t> len = netip::ToSockaddr(netip::AddrPort(*addr, port), &ss);
    int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
    if (!len || fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), *len) != 0) {
      if (fd >= 0) ::close(fd);
      return std::pair<int, std::uint16_t>(-1, 0);
    }
    socklen_t got = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got);
    // After a bind to port 0 the number the kernel chose is known only through getsockname.
    Result<netip::AddrPort> bound = netip::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), got);
    return std::pair<int, std::uint16_t>(fd, bound ? bound->Port() : 0);
  };
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto [tcp, port] = bind_to(SOCK_STREAM, 0);
    if (tcp < 0) return 0;
    // The TCP socket stays open while UDP tries the same number, so the port is held for TCP until
    // both are known to work. If UDP has it in use, the next round asks for a new one.
    auto [udp, same] = bind_to(SOCK_DGRAM, port);
    ::close(tcp);
    if (udp >= 0) ::close(udp);
    if (udp >= 0 && port != 0) return port;
  }
  return 0;
}

Result<bool> Listening(pid_t pid, Proto proto, const netip::AddrPort& at) {
  Result<std::set<unsigned long>> inodes = SocketInodes(pid);
  if (!inodes) return Fail(inodes.error());
  std::string kind = proto == Proto::kTCP ? "tcp" : "udp";
  // The IPv6 table is read for an IPv4 address too, because a dual-stack socket that accepts IPv4
  // is listed only there. Reading under /proc/PID/net shows the network namespace of that process,
  // which need not be the caller's.
  std::vector<std::string> tables = {kind + "6"};
  if (at.Addr().Is4()) tables.push_back(kind);
  for (const std::string& table : tables) {
    // A table is missing where the kernel lacks that family.
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      if (Matches(line, proto, at, *inodes)) return true;
    }
  }
  return false;
}

Error WaitListening(pid_t pid, Proto proto, const netip::AddrPort& at,
                    std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const char* what = proto == Proto::kTCP ? "TCP" : "UDP";
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) return errors::Errorf("testpeers: process {}: {}", pid, std::strerror(errno));
  Error err;
  for (;;) {
    // Checked before the deadline, so even a zero timeout gets one look at the tables.
    Result<bool> up = Listening(pid, proto, at);
    if (!up) {
      err = up.error();
      break;
    }
    if (*up) break;
    if (Clock::now() >= deadline) {
      err = errors::Errorf("testpeers: process {} does not listen on {} {} after {} ms", pid, what,
                           at, timeout.count());
      break;
    }
    pollfd p{pidfd, POLLIN, 0};
    // Sleeps for at most 10 ms, but wakes at once when the process ends. A timeout or an
    // interrupted poll just leads to another look.
    if (::poll(&p, 1, MillisLeft(deadline, kPollEvery)) > 0) {
      err = errors::Errorf("testpeers: process {} ended before listening on {} {}", pid, what, at);
      break;
    }
  }
  ::close(pidfd);
  return err;
}

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

Result<Peer> StartListening(std::vector<std::string> argv, const std::string& stderr_file,
                            std::initializer_list<std::uint16_t> ports) {
  Result<Peer> peer = Peer::Start({.argv = std::move(argv), .stderr_file = stderr_file});
  for (std::uint16_t port : ports) {
    if (!peer) break;
    // The ports are waited for in turn, each with a full timeout of its own. Returning the error
    // destroys peer, which stops the program.
    if (Error err = peer->WaitListening(Proto::kTCP, Loopback(port))) return Fail(err);
  }
  return peer;
}

// Takes the raw status from waitpid: 768 (3 << 8) reads "exit status 3", and 9 reads "signal 9".
std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

Result<Peer> Peer::Start(const Options& options) {
  if (options.argv.empty()) return Fail(errors::New("testpeers: no program to start"));
  Peer peer;
  peer.name_ = options.argv[0];
  peer.stderr_file_ = options.stderr_file;
  // Whatever allocates is done before the fork: another thread may hold the allocator's lock at
  // that moment, and in the child nobody would release it.
  std::string path = Resolve(options.argv[0]);
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = Environment(options.env);
  std::vector<char*> argv_p = Pointers(argv);
  std::vector<char*> env_p = Pointers(env);

  int err = -1;
  if (!options.stderr_file.empty()) {
    err = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) {
      return Fail(
          errors::Errorf("testpeers: open {}: {}", options.stderr_file, std::strerror(errno)));
    }
  }
  int out[2] = {-1, -1};
  int report[2] = {-1, -1};
  // Close-on-exec on the report pipe is what signals success: execve closes the child's write end
  // and the parent reads end of file.
  if ((options.stdout_pipe && ::pipe2(out, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {err, out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return Fail(errors::Errorf("testpeers: pipe: {}", std::strerror(e)));
  }
  // Without a pipe, stdout goes to the stderr file as well. With neither, both are -1 and the
  // child keeps the test's own streams.
  const int child_out = options.stdout_pipe ? out[1] : err;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    RunChild(parent, report[1], err, child_out, options.dir.empty() ? nullptr : options.dir.c_str(),
             path.c_str(), argv_p.data(), env_p.data());
  }
  const int fork_errno = errno;
  // The parent must drop its write ends: with report[1] open the read below would never see end of
  // file after a successful exec, and with out[1] open the child's output would never end.
  for (int fd : {err, out[1], report[1]}) {
    if (fd >= 0) ::close(fd);
  }
  peer.out_ = out[0];
  if (pid < 0) {
    ::close(report[0]);
    return Fail(errors::Errorf("testpeers: fork for {}: {}", path, std::strerror(fork_errno)));
  }
  peer.pid_ = pid;
  int failed[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], failed, sizeof failed);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // Zero bytes mean the program is running. Otherwise failed holds the step and its errno, and the
  // child is about to exit, so the blocking Reap is short.
  if (n > 0) {
    peer.Reap(0);
    const char* reason = std::strerror(failed[1]);
    switch (failed[0]) {
      case kRedirect:
        return Fail(errors::Errorf("testpeers: start {}: redirect output: {}", path, reason));
      case kChdir:
        return Fail(errors::Errorf("testpeers: start {}: chdir {}: {}", path, options.dir, reason));
      default:
        return Fail(errors::Errorf("testpeers: start {}: {}", path, reason));
    }
  }
  peer.pidfd_ = PidfdOpen(pid);
  if (peer.pidfd_ < 0) {
    return Fail(errors::Errorf("testpeers: pidfd for {}: {}", path, std::strerror(errno)));
  }
  return peer;
}

// The source is left with -1 for the pid and both descriptors, so its destructor neither signals
// the child nor closes what now belongs here.
Peer::Peer(Peer&& o) noexcept
    : name_(std::move(o.name_)),
      stderr_file_(std::move(o.stderr_file_)),
      pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      out_(std::exchange(o.out_, -1)),
      status_(o.status_),
      buf_(std::move(o.buf_)) {}

Peer& Peer::operator=(Peer&& o) noexcept {
  if (this != &o) {
    // The child held so far must be stopped before its pid is overwritten, or nothing would stop
    // and reap it.
    Stop();
    CloseFds();
    name_ = std::move(o.name_);
    stderr_file_ = std::move(o.stderr_file_);
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    out_ = std::exchange(o.out_, -1);
    status_ = o.status_;
    buf_ = std::move(o.buf_);
  }
  return *this;
}

Peer::~Peer() {
  Stop();
  CloseFds();
}

void Peer::CloseFds() {
  for (int* fd : {&pidfd_, &out_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// The one place that collects the child. With WNOHANG a child still running gives 0 and changes
// nothing. Clearing pid_ afterwards keeps later calls from signalling a pid the kernel may have
// given to another process.
void Peer::Reap(int wait_options) {
  if (pid_ <= 0) return;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, wait_options);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) {
    status_ = status;
    pid_ = -1;
  } else if (got < 0) {
    pid_ = -1;  // not ours to wait for any more
  }
}

// Asks with SIGTERM, then kills when grace runs out. The result is the raw wait status, so exit
// code 3 comes back as 768, and -1 means none is known. On a child already reaped it just returns
// the stored status.
int Peer::Stop(std::chrono::milliseconds grace) {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    pollfd p{pidfd_, POLLIN, 0};
    const Clock::time_point deadline = Clock::now() + grace;
    int ready;
    do {
      // A poll can end with 0 before the deadline because MillisLeft caps one wait, hence the
      // second look at the clock.
      ready = ::poll(&p, 1, MillisLeft(deadline));
    } while ((ready < 0 && errno == EINTR) || (ready == 0 && Clock::now() < deadline));
    if (ready <= 0) ::kill(pid_, SIGKILL);
    Reap(0);
  }
  return status_.value_or(-1);
}

bool Peer::Exited() {
  Reap(WNOHANG);
  return pid_ <= 0;
}

// Moves what the pipe holds now into buf_ without blocking, since each read follows a poll that
// found something. False means end of file or a read error, after which the callers close out_.
bool Peer::Drain() {
  char chunk[4096];
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<int> Peer::Wait(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (pid_ > 0) {
    // A child blocked on a full pipe would never end: keep reading it.
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {out_, POLLIN, 0}};
    // Once out_ is closed only the pidfd is polled, and fds[1].revents stays 0.
    int ready = ::poll(fds, out_ >= 0 ? 2 : 1, MillisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    // A child may close its stdout and run on. The pipe would then report a hang-up at every poll
    // and this loop would spin, so out_ is closed.
    if (fds[1].revents != 0 && !Drain()) {
      ::close(out_);
      out_ = -1;
    }
    if (fds[0].revents != 0) Reap(0);
  }
  return status_;
}

Error Peer::WaitListening(Proto proto, const netip::AddrPort& at,
                          std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return errors::Errorf("testpeers: {} is not running", name_);
  Error err = testpeers::WaitListening(pid_, proto, at, timeout);
  // The failure may be due to the child's end; reaping it here lets the message give its exit
  // status or signal.
  if (err && Exited()) {
    return errors::Errorf("testpeers: {} ended ({}) before listening on {} {}", name_,
                          DescribeStatus(status_.value_or(0)), proto == Proto::kTCP ? "TCP" : "UDP",
                          at);
  }
  return err;
}

// Returns the next line without its newline, or nothing on timeout or end of output. Text without
// a newline stays in buf_: from "a\nb" the first call gives "a", and "b" waits for the rest of its
// line.
std::optional<std::string> Peer::ReadLine(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (std::size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // Tested after the buffer, so full lines read before the pipe closed are still handed out.
    if (out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int ready = ::poll(&p, 1, MillisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    if (!Drain()) {
      ::close(out_);
      out_ = -1;
    }
  }
}

std::string Peer::Stderr() const {
  if (stderr_file_.empty()) return "";
  std::ifstream in(stderr_file_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Listens on a loopback port the kernel picks, with no accept here: the kernel itself completes
// the handshake, so a client connects and then hears nothing. port_ is set only when every step
// has worked.
SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = *netip::ToSockaddrIn(Loopback(0));
  socklen_t len = sizeof a;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 8) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = netip::FromSockaddrIn(a).Port();
  }
}

SilentListener::~SilentListener() { Close(); }

std::string SilentListener::Addr() const { return Loopback(port_).ToString(); }

void SilentListener::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close harmless: the destructor calls it again, and by then the number may
  // belong to another descriptor.
  fd_ = -1;
}

}  // namespace velmar::testpeers
