#include "testing/netlab/netlab.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/netip/sockaddr.h"
#include "probe/icmpx/packet.h"

namespace velmar::netlab {
namespace {

using namespace std::chrono_literals;

ino_t ThreadNamespace() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// Sends one echo request from a raw ICMP socket in ns to dst and waits (at most 10 s, far
// beyond a veth round trip) for the reply that matches it.
Result<icmpx::Packet> Ping(const Namespace& ns, const netip::Addr& dst, std::uint16_t id,
                           std::uint16_t seq) {
  int fd = -1;
  {
    Enter in(ns);
    if (in.Err()) return std::unexpected(in.Err());
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  }
  if (fd < 0) return std::unexpected(errors::New("netlab test: raw ICMP socket refused"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::array<std::uint8_t, 4> payload = {'l', 'a', 'b', '!'};
  std::vector<std::uint8_t> req = icmpx::EchoRequest(4, id, seq, payload);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  const auto b = dst.As4();
  std::memcpy(&to.sin_addr, b.data(), b.size());
  if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(req.size())) {
    return std::unexpected(errors::New(fmt::format("netlab test: sendto: {}", errno)));
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::array<std::uint8_t, 1500> buf{};
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    ::poll(&p, 1, 100);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    std::size_t m = icmpx::StripIPv4(buf, static_cast<std::size_t>(n));
    std::array<std::uint8_t, 4> src{};
    std::memcpy(src.data(), &from.sin_addr, src.size());
    std::optional<icmpx::Packet> pkt =
        icmpx::Parse(4, {buf.data(), m}, netip::Addr::From4(src), clock::Time{});
    if (pkt && pkt->kind == icmpx::Kind::kEchoReply && pkt->id == id && pkt->seq == seq) {
      return *pkt;
    }
  }
  return std::unexpected(errors::New("netlab test: no echo reply within 10 s"));
}

TEST(NetlabTest, TwoNamespacesOnAVethPairPingEachOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and raw sockets need root";
  Result<Namespace> a = Namespace::New();
  if (!a) GTEST_SKIP() << a.error().Message();
  Result<Namespace> b = Namespace::New();
  ASSERT_TRUE(b) << b.error().Message();
  // Public-looking host addresses with on-link routes much wider than the addresses, as the
  // probes' targets look from the agent.
  ASSERT_FALSE(Veth(*a, "va", *b, "vb")) << "veth";
  for (const Error& e :
       {a->Ip("addr add 11.0.0.1/32 dev va"), a->Ip("route add 12.0.0.0/8 dev va"),
        b->Ip("addr add 12.0.0.2/32 dev vb"), b->Ip("route add 11.0.0.0/8 dev vb")}) {
    ASSERT_FALSE(e) << e.Message();
  }

  const ino_t home = ThreadNamespace();
  {
    Enter in(*a);
    ASSERT_FALSE(in.Err()) << in.Err().Message();
    EXPECT_NE(ThreadNamespace(), home);
  }
  EXPECT_EQ(ThreadNamespace(), home) << "leaving the scope returns the thread to its namespace";

  Result<icmpx::Packet> ab = Ping(*a, *netip::ParseAddr("12.0.0.2"), 0x1111, 1);
  ASSERT_TRUE(ab) << ab.error().Message();
  EXPECT_EQ(ab->from, *netip::ParseAddr("12.0.0.2"));
  EXPECT_EQ(ab->dst, ab->from);
  EXPECT_EQ(ab->proto, IPPROTO_ICMP);

  Result<icmpx::Packet> ba = Ping(*b, *netip::ParseAddr("11.0.0.1"), 0x2222, 65535);
  ASSERT_TRUE(ba) << ba.error().Message();
  EXPECT_EQ(ba->from, *netip::ParseAddr("11.0.0.1"));
  EXPECT_EQ(ThreadNamespace(), home);
}

TEST(NetlabTest, ACommandThatFailsReportsItsOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Result<Namespace> a = Namespace::New();
  if (!a) GTEST_SKIP() << a.error().Message();
  Error e = a->Ip("link set nosuchdev up");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("nosuchdev"), std::string::npos) << e.Message();
}

}  // namespace
}  // namespace velmar::netlab
