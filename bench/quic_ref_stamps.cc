// Preloaded into gtlsclient by bench_quic, so that its handshake is timed the way ours is, to
// the microsecond: from its first UDP datagram out (sendmsg) to the return of the
// ngtcp2_conn_read_pkt call that completed its handshake (having read the server's flight and
// written its Finished into ngtcp2's buffers). Its own log stamps only say in which whole
// millisecond that read began, before any of its work on the flight. Once the handshake
// completed, "<first send> <handshake done>" (CLOCK_MONOTONIC nanoseconds) is written to the
// file named by VELMAR_QUIC_STAMPS. The wrappers add two clock readings to the path they time.
#include <dlfcn.h>
#include <fcntl.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

std::int64_t Now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::int64_t first_send = 0;
bool written = false;

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void Write(std::int64_t done) {
  written = true;
  const char* path = std::getenv("VELMAR_QUIC_STAMPS");
  if (path == nullptr) return;
  char line[64];
  int n = std::snprintf(line, sizeof line, "%lld %lld\n", static_cast<long long>(first_send),
                        static_cast<long long>(done));
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t w = ::write(fd, line, static_cast<std::size_t>(n));
  ::close(fd);
}

}  // namespace

extern "C" {

ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  using Fn = ssize_t (*)(int, const msghdr*, int);
  static Fn next = Next<Fn>("sendmsg");
  if (first_send == 0 && msg != nullptr && msg->msg_name != nullptr &&
      msg->msg_namelen >= sizeof(sa_family_t)) {
    const sa_family_t family = static_cast<const sockaddr*>(msg->msg_name)->sa_family;
    if (family == AF_INET || family == AF_INET6) first_send = Now();
  }
  return next(fd, msg, flags);
}

int ngtcp2_conn_read_pkt_versioned(ngtcp2_conn* conn, const ngtcp2_path* path, int pkt_info_version,
                                   const ngtcp2_pkt_info* pi, const std::uint8_t* pkt,
                                   std::size_t pktlen, ngtcp2_tstamp ts) {
  using Fn = int (*)(ngtcp2_conn*, const ngtcp2_path*, int, const ngtcp2_pkt_info*,
                     const std::uint8_t*, std::size_t, ngtcp2_tstamp);
  static Fn next = Next<Fn>("ngtcp2_conn_read_pkt_versioned");
  // From the library the program loaded: this module links none.
  using Done = int (*)(ngtcp2_conn*);
  static Done completed = Next<Done>("ngtcp2_conn_get_handshake_completed");
  int rv = next(conn, path, pkt_info_version, pi, pkt, pktlen, ts);
  if (!written && completed(conn) != 0) Write(Now());
  return rv;
}

}  // extern "C"
