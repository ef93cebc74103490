// The socket, errno and ICMP constants the probes and the netlink code use, checked against the
// target's own ABI. Several of them differ between architectures (MIPS numbers SOL_SOCKET, most
// SO_ options, SOCK_STREAM/SOCK_DGRAM and many errno values its own way), so a literal copied
// from x86, or host headers leaking into a cross build, fails here: at compile time against the
// kernel's per-architecture values, and at run time against what the (emulated) kernel answers.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "gtest/gtest.h"

namespace {

// The kernel's values per architecture family (arch/mips/include/uapi against asm-generic).
#if defined(__mips__)
static_assert(SOL_SOCKET == 0xffff);
static_assert(SOCK_STREAM == 2 && SOCK_DGRAM == 1 && SOCK_RAW == 3);
static_assert(SO_REUSEADDR == 0x0004 && SO_LINGER == 0x0080 && SO_TYPE == 0x1008 &&
              SO_ERROR == 0x1007 && SO_RCVBUF == 0x1002 && SO_SNDBUF == 0x1001);
static_assert(EAGAIN == 11 && ECONNREFUSED == 146 && EHOSTUNREACH == 148 && ENETUNREACH == 128 &&
              EADDRINUSE == 125 && EMSGSIZE == 97 && EINPROGRESS == 150 && ETIMEDOUT == 145);
#else
static_assert(SOL_SOCKET == 1);
static_assert(SOCK_STREAM == 1 && SOCK_DGRAM == 2 && SOCK_RAW == 3);
static_assert(SO_REUSEADDR == 2 && SO_LINGER == 13 && SO_TYPE == 3 && SO_ERROR == 4 &&
              SO_RCVBUF == 8 && SO_SNDBUF == 7);
static_assert(EAGAIN == 11 && ECONNREFUSED == 111 && EHOSTUNREACH == 113 && ENETUNREACH == 101 &&
              EADDRINUSE == 98 && EMSGSIZE == 90 && EINPROGRESS == 115 && ETIMEDOUT == 110);
#endif
// The same on every architecture Linux has (parisc aside, which no router runs).
static_assert(SO_TIMESTAMPNS_OLD == 35 && SO_TIMESTAMPNS_NEW == 64 && SO_RXQ_OVFL == 40);
static_assert(IP_TTL == 2 && IP_RECVERR == 11 && IPV6_RECVERR == 25 && IPV6_UNICAST_HOPS == 16);
static_assert(ICMP_FILTER == 1 && ICMP6_FILTER == 1 && SOL_RAW == 255);
static_assert(ICMP_ECHO == 8 && ICMP_ECHOREPLY == 0 && ICMP_DEST_UNREACH == 3 &&
              ICMP_TIME_EXCEEDED == 11 && ICMP_PORT_UNREACH == 3);
static_assert(ICMP6_ECHO_REQUEST == 128 && ICMP6_ECHO_REPLY == 129 && ICMP6_DST_UNREACH == 1 &&
              ICMP6_TIME_EXCEEDED == 3);
static_assert(SO_EE_ORIGIN_ICMP == 2 && SO_EE_ORIGIN_ICMP6 == 3);

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

TEST(TargetAbi, SocketOptionsAreTheKernels) {
  struct Case {
    int type;
    int protocol;
  };
  for (Case c : {Case{SOCK_DGRAM, IPPROTO_UDP}, Case{SOCK_STREAM, IPPROTO_TCP}}) {
    Fd s{socket(AF_INET, c.type, c.protocol)};
    ASSERT_GE(s.fd, 0) << std::strerror(errno);
    int type = -1;
    socklen_t len = sizeof type;
    ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_TYPE, &type, &len), 0) << std::strerror(errno);
    EXPECT_EQ(type, c.type);
    int buf = 65536;
    ASSERT_EQ(setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf), 0) << std::strerror(errno);
    int got = 0;
    len = sizeof got;
    ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &got, &len), 0) << std::strerror(errno);
    EXPECT_GE(got, buf);  // the kernel doubles it for its bookkeeping
    int ttl = 7;
    ASSERT_EQ(setsockopt(s.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), 0) << std::strerror(errno);
    len = sizeof got;
    ASSERT_EQ(getsockopt(s.fd, IPPROTO_IP, IP_TTL, &got, &len), 0) << std::strerror(errno);
    EXPECT_EQ(got, ttl);
  }
}

// A datagram to a loopback port nobody has bound comes back as an ICMP port unreachable: as
// ECONNREFUSED on the socket, and with IP_RECVERR as an extended error the probes read.
TEST(TargetAbi, PortUnreachableArrivesAsTheTargetsErrors) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    // A port free a moment ago: bound, read back, released.
    Fd probe{socket(AF_INET, SOCK_DGRAM, 0)};
    ASSERT_GE(probe.fd, 0);
    ASSERT_EQ(bind(probe.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    socklen_t len = sizeof to;
    ASSERT_EQ(getsockname(probe.fd, reinterpret_cast<sockaddr*>(&to), &len), 0);
  }
  for (bool recverr : {false, true}) {
    SCOPED_TRACE(recverr ? "IP_RECVERR" : "plain");
    Fd s{socket(AF_INET, SOCK_DGRAM, 0)};
    ASSERT_GE(s.fd, 0);
    int one = 1;
    if (recverr) {
      ASSERT_EQ(setsockopt(s.fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one), 0);
    }
    ASSERT_EQ(connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(send(s.fd, "x", 1, 0), 1) << std::strerror(errno);
    pollfd p{s.fd, 0, 0};  // POLLERR is reported whatever the events asked
    ASSERT_EQ(poll(&p, 1, 30'000), 1) << "no error within 30 s";
    ASSERT_TRUE(p.revents & POLLERR);
    if (!recverr) {
      int err = 0;
      socklen_t len = sizeof err;
      ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len), 0);
      EXPECT_EQ(err, ECONNREFUSED) << std::strerror(err);
      continue;
    }
    char data[16];
    alignas(cmsghdr) char control[256];
    iovec iov{data, sizeof data};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ASSERT_GE(recvmsg(s.fd, &m, MSG_ERRQUEUE), 0) << std::strerror(errno);
    const sock_extended_err* ee = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
        ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
      }
    }
    ASSERT_NE(ee, nullptr) << "no IP_RECVERR message";
    EXPECT_EQ(ee->ee_errno, static_cast<std::uint32_t>(ECONNREFUSED));
    EXPECT_EQ(ee->ee_origin, SO_EE_ORIGIN_ICMP);
    EXPECT_EQ(ee->ee_type, ICMP_DEST_UNREACH);
    EXPECT_EQ(ee->ee_code, ICMP_PORT_UNREACH);
  }
}

}  // namespace
