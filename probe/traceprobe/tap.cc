/*
 * Times a TCP peer's answer to one connection attempt by reading copies of the incoming segments
 * from a raw socket beside the connecting one. Open has to run before the connect, with the local
 * port already chosen, since a raw socket queues just what arrives while it is open. Answer does
 * not wait, so it is of use once the attempt has ended: it drains the queue up to the first
 * matching segment and gives that segment's kernel receive time.
 */
#include "probe/traceprobe/tap.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "probe/icmpx/packet.h"
#include "probe/rxstamp/rxstamp.h"

namespace velmar::traceprobe {
namespace {

constexpr std::uint8_t kRST = 0x04;
constexpr std::uint8_t kSYN = 0x02;
constexpr std::uint8_t kACK = 0x10;

// Network byte order: 0x00 0x50 gives 80. The caller makes sure that at + 1 is inside b.
std::uint16_t Port16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Keeps the segments from peer_port to local_port in the kernel, so that a busy host's other
// TCP traffic never reaches the queue. A raw IPv4 socket's filter sees the IPv4 header (the
// source address is checked there too), a raw IPv6 one's begins at the TCP header.
std::vector<sock_filter> Filter(const netip::Addr& peer, int peer_port, int local_port) {
  const auto rport = static_cast<std::uint32_t>(peer_port);
  const auto lport = static_cast<std::uint32_t>(local_port);
  if (peer.Is4()) {
    const std::array<std::uint8_t, 4> a = peer.As4();
    const std::uint32_t src = std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 |
                              std::uint32_t{a[2]} << 8 | std::uint32_t{a[3]};
    // IPv4 options move the ports, so MSH puts the header length in X (a first byte of 0x45 gives
    // 5 * 4 = 20) and the ports are read at X + 0 and X + 2.
    return {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 12),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, src, 0, 5),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rport, 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, lport, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
  }
  // Jump counts start at the next instruction: a wrong peer port skips 3, to the final return of
  // 0, which drops the segment. Recount them when adding a line.
  return {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rport, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 2), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, lport, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffff),     BPF_STMT(BPF_RET | BPF_K, 0),
  };
}

}  // namespace

bool IsAnswer(std::span<const std::uint8_t> segment, int peer_port, int local_port) {
  if (segment.size() < 20) return false;
  if (Port16(segment, 0) != peer_port || Port16(segment, 2) != local_port) return false;
  const std::uint8_t flags = segment[13];
  // A reset counts with or without ACK, but SYN and ACK must come together: 0x12 passes, while
  // 0x10, as on later data, does not.
  return (flags & kRST) != 0 || (flags & (kSYN | kACK)) == (kSYN | kACK);
}

SegmentTap::SegmentTap(net::Socket s, netip::Addr peer, int peer_port, int local_port)
    : s_(std::move(s)), peer_(std::move(peer)), peer_port_(peer_port), local_port_(local_port) {}

std::optional<SegmentTap> SegmentTap::Open(const netip::Addr& peer, int peer_port, int local_port) {
  const int family = peer.Is4() ? AF_INET : AF_INET6;
  net::Socket s(::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!s.IsValid()) return std::nullopt;
  std::vector<sock_filter> code = Filter(peer, peer_port, local_port);
  const sock_fprog prog{.len = static_cast<unsigned short>(code.size()), .filter = code.data()};
  // The kernel copies the program, so code may go when Open returns.
  if (::setsockopt(s.FD(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    return std::nullopt;
  }
  if (!rxstamp::Enable(s.FD(), 0)) return std::nullopt;
  return SegmentTap(std::move(s), peer, peer_port, local_port);
}

std::optional<clock::Time> SegmentTap::Answer() {
  // Segments queued before the filter was attached may be anyone's: each is checked again.
  for (;;) {
    // Room for the longest IPv4 header (60 bytes) and the 20 bytes IsAnswer needs; the cut-off
    // rest is not missed.
    std::array<std::uint8_t, 256> buf{};
    std::array<std::uint8_t, rxstamp::kControlBytes> control{};
    sockaddr_storage from{};
    iovec iov{.iov_base = buf.data(), .iov_len = buf.size()};
    msghdr msg = net::OneBufferMessage(iov, control, &from);
    const ssize_t n = ::recvmsg(s_.FD(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    const clock::Time now = clock::SystemClock().Now();
    Result<netip::AddrPort> src =
        netip::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), msg.msg_namelen);
    if (!src || !(src->Addr().Unmap() == peer_)) continue;
    std::size_t len = std::min(static_cast<std::size_t>(n), buf.size());
    // Raw IPv4 sockets deliver the IP header too, raw IPv6 ones do not.
    if (peer_.Is4()) len = icmpx::StripIPv4(buf, len);
    if (!IsAnswer(std::span(buf.data(), len), peer_port_, local_port_)) continue;
    std::optional<clock::Time> k =
        rxstamp::Parse(std::span(control.data(), msg.msg_controllen), msg.msg_flags);
    if (!k) return std::nullopt;
    auto [at, kernel] = rxstamp::Adjust(now, *k);
    // A time without a kernel stamp is withheld, though the answer has already left the queue.
    if (!kernel) return std::nullopt;
    return at;
  }
}

}  // namespace velmar::traceprobe
