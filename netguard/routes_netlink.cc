// Routing tables read over netlink, and the parser of the dump's messages.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "base/net/socket.h"
#include "netguard/localnets.h"

namespace velmar::netguard {
namespace {

// Reads the kernel's routes over netlink and reduces them to gateway addresses and directly
// attached prefixes. NetlinkRoutes passes Dump and a loopback test to NetlinkRoutesFrom, which
// takes one dump per address family, splits the reply bytes into messages, parses these and merges
// the results. Message payloads are views into the reply, so the reply must outlive them. A
// failure at any step discards the routes gathered so far, except that a missing IPv6 family
// counts as no routes.
constexpr std::size_t kRtMsgSize = 12;      // the route header that starts a route message
constexpr std::size_t kRecvBuffer = 32768;  // the kernel never sends a dump part larger
constexpr std::chrono::seconds kRecvLimit(5);

Error DumpError(Error cause) { return errors::Errorf("netguard: netlink route dump: {}", cause); }

// The attributes of one route message that the guard reads; a later attribute of a type
// replaces an earlier one.
struct RouteAttrs {
  // Stays empty for a default route, which carries no RTA_DST.
  std::optional<netip::Addr> dst;
  std::optional<netip::Addr> gateway;
  std::optional<std::uint32_t> oif;
  std::optional<std::uint32_t> table;
};

Error ReadAttrs(std::span<const std::uint8_t> bytes, RouteAttrs& out) {
  // Headers are copied out, so the bytes need no alignment (hand-made buffers may have none).
  while (bytes.size() >= sizeof(nlattr)) {
    nlattr attr;
    std::memcpy(&attr, bytes.data(), sizeof attr);
    // The length counts the 4-byte header but not the padding, so a length of 8 means a 4-byte
    // value. The lower bound keeps the subtraction below from wrapping and makes sure the loop
    // advances.
    if (attr.nla_len < NLA_HDRLEN || attr.nla_len > bytes.size()) {
      return errors::New("invalid attribute length");
    }
    auto value = bytes.subspan(NLA_HDRLEN, attr.nla_len - NLA_HDRLEN);
    // Reads the value in host byte order. A value under 4 bytes gives nothing, and the cases below
    // then keep what an earlier attribute set.
    auto u32 = [&]() -> std::optional<std::uint32_t> {
      if (value.size() < 4) return std::nullopt;
      std::uint32_t v;
      std::memcpy(&v, value.data(), 4);
      return v;
    };
    // The mask strips the nested and byte-order flags, which share this field with the type.
    switch (attr.nla_type & NLA_TYPE_MASK) {
      case RTA_DST:
        out.dst = netip::Addr::FromBytes(value);
        break;
      case RTA_GATEWAY:
        out.gateway = netip::Addr::FromBytes(value);
        break;
      case RTA_OIF:
        if (auto v = u32()) out.oif = v;
        break;
      case RTA_TABLE:
        if (auto v = u32()) out.table = v;
        break;
      default:
        break;
    }
    // The last attribute may come without its padding: with length 5 and 5 bytes left, the aligned
    // step of 8 is cut to 5 and the loop ends.
    bytes = bytes.subspan(std::min<std::size_t>(NLA_ALIGN(attr.nla_len), bytes.size()));
  }
  return {};
}

// Closes the socket on every return path of Dump. A copy would close the same descriptor twice.
struct FdClose {
  int fd;
  ~FdClose() { ::close(fd); }
};

// Keeps the errno beside the error so that NetlinkRoutesFrom can recognise EAFNOSUPPORT; failures
// without an errno carry 0 there.
DumpReply SysFailure(int code) { return {{}, net::Errno(code), code}; }

// Atomic, so that dumps running at the same time take different numbers.
std::atomic<std::uint32_t> next_seq{
    static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())};

// The reply to an RTM_GETROUTE dump of one family, up to and including its NLMSG_DONE (or an
// NLMSG_ERROR, which the parser reports).
DumpReply Dump(std::uint8_t family) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return SysFailure(errno);
  FdClose close_at_end{fd};
  // Port id 0: the kernel assigns one, read back for the check of the replies.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  socklen_t local_len = sizeof local;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return SysFailure(errno);
  }
  if (local_len != sizeof local || local.nl_family != AF_NETLINK) return SysFailure(EINVAL);
  // The kernel answers at once; the limit only keeps a broken kernel from hanging the load.
  timeval tv{.tv_sec = kRecvLimit.count(), .tv_usec = 0};
  // The limit applies to each recvmsg, not to the whole dump; when it runs out, recvmsg fails with
  // EAGAIN and the dump with it.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return SysFailure(errno);
  }

  // Elements of 4 bytes give the buffer netlink's alignment; 8192 of them make up kRecvBuffer.
  std::vector<std::uint32_t> buf(kRecvBuffer / 4);
  struct {
    nlmsghdr h;
    rtmsg rtm;
  } req{};
  // The route header must follow the message header without a gap: 16 + 12 = 28 bytes.
  static_assert(sizeof req == NLMSG_LENGTH(sizeof(rtmsg)));
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  const std::uint32_t seq = next_seq.fetch_add(1);
  req.h.nlmsg_seq = seq;
  req.rtm.rtm_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return SysFailure(errno);
  }
  const std::uint32_t portid = local.nl_pid;

  std::vector<std::uint8_t> reply;
  for (;;) {
    iovec iov{.iov_base = buf.data(), .iov_len = kRecvBuffer};
    sockaddr_nl from{};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysFailure(errno);
    // A part cut to the buffer cannot be parsed; the kernel never sends one larger.
    if ((msg.msg_flags & MSG_TRUNC) != 0) return SysFailure(ENOSPC);
    if (msg.msg_namelen != sizeof from) return SysFailure(EINVAL);
    auto chunk =
        std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n));
    auto msgs = SplitNetlinkMessages(chunk);
    if (!msgs) return DumpReply{{}, msgs.error(), 0};
    // An empty datagram also ends the loop, since no end marker can be found in it.
    bool end = msgs->empty();
    for (const NetlinkMessage& m : *msgs) {
      if (m.seq != seq || m.pid != portid) {
        return DumpReply{{}, errors::New("message of another request"), 0};
      }
      // An error payload starts with a negated errno. Only EAFNOSUPPORT is turned into a failure
      // here, because the caller treats it specially; other codes stay in the reply for
      // ParseNetlinkRoutes to reject.
      if (m.type == NLMSG_ERROR && m.payload.size() >= sizeof(int)) {
        int code;
        std::memcpy(&code, m.payload.data(), sizeof code);
        if (-code == EAFNOSUPPORT) return SysFailure(EAFNOSUPPORT);
      }
      end = end || m.type == NLMSG_DONE || m.type == NLMSG_ERROR;
    }
    // Copied because the next recvmsg overwrites buf.
    reply.insert(reply.end(), chunk.begin(), chunk.end());
    if (end) return DumpReply{std::move(reply), {}, 0};
  }
}

}  // namespace

// Cuts the buffer into messages whose payloads point into it. A message of length 29 has a 13-byte
// payload, and the next one starts at offset 32. A tail shorter than a header is ignored, while a
// length below the header size or past the end fails the whole call.
Result<std::vector<NetlinkMessage>> SplitNetlinkMessages(std::span<const std::uint8_t> buf) {
  std::vector<NetlinkMessage> out;
  while (buf.size() >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, buf.data(), sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > buf.size()) {
      return Fail(errors::New("invalid message length"));
    }
    out.push_back(NetlinkMessage{h.nlmsg_type, h.nlmsg_flags, h.nlmsg_seq, h.nlmsg_pid,
                                 buf.subspan(sizeof h, h.nlmsg_len - sizeof h)});
    buf = buf.subspan(std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), buf.size()));
  }
  return out;
}

Result<Routes> ParseNetlinkRoutes(std::span<const NetlinkMessage> msgs,
                                  const LoopbackTest& is_loopback) {
  Routes out;
  for (const NetlinkMessage& m : msgs) {
    if (m.type == NLMSG_ERROR)
      return Fail(errors::New("netguard: netlink route dump: error message"));
    if (m.type == NLMSG_DONE) break;
    if (m.type != RTM_NEWROUTE) continue;
    if (m.payload.size() < kRtMsgSize) {
      return Fail(errors::New("netguard: netlink route dump: short message"));
    }
    // Byte offsets follow rtmsg: family 0, destination length 1, table 4, type 7, flags 8 to 11.
    // The size check above covers them all.
    const std::uint8_t family = m.payload[0];
    const int dst_len = m.payload[1];
    std::uint32_t table = m.payload[4];
    const std::uint8_t type = m.payload[7];
    std::uint32_t flags;
    std::memcpy(&flags, m.payload.data() + 8, 4);
    RouteAttrs a;
    if (Error err = ReadAttrs(m.payload.subspan(NLMSG_ALIGN(kRtMsgSize)), a)) {
      return Fail(DumpError(err));
    }
    // The header's table field is one byte, so ids above 255 arrive only in the attribute.
    if (a.table) table = *a.table;
    if (table == RT_TABLE_LOCAL || type != RTN_UNICAST || (flags & RTM_F_CLONED)) continue;

    // A route with a gateway gives only that gateway, never its destination, which lies beyond the
    // next hop.
    if (a.gateway) {
      netip::Addr gw = a.gateway->Unmap();
      if (!gw.IsUnspecified() &&
          std::find(out.gateways.begin(), out.gateways.end(), gw) == out.gateways.end()) {
        out.gateways.push_back(gw);
      }
      continue;
    }
    // An empty is_loopback skips no interface.
    if (a.oif && is_loopback && is_loopback(*a.oif)) continue;
    if (!a.dst) continue;
    netip::Addr dst = a.dst->Unmap();
    bool counts =
        (family == AF_INET && dst.Is4() && dst_len >= 16 && dst_len <= 32) ||
        (family == AF_INET6 && dst.Is6() && dst_len >= 32 && dst_len <= 128 && !dst.IsMulticast());
    if (counts) out.prefixes.push_back(netip::PrefixFrom(dst, dst_len).Masked());
  }
  return out;
}

Result<Routes> NetlinkRoutesFrom(const RouteDumper& dump, const LoopbackTest& is_loopback) {
  Routes out;
  // IPv4 comes first, so the break below still returns its routes.
  for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    DumpReply reply = dump(family);
    if (reply.err) {
      // A kernel without IPv6 has no IPv6 routes to add.
      if (family == AF_INET6 && reply.sys_errno == EAFNOSUPPORT) break;
      return Fail(DumpError(reply.err));
    }
    auto msgs = SplitNetlinkMessages(reply.bytes);
    if (!msgs) return Fail(DumpError(msgs.error()));
    auto routes = ParseNetlinkRoutes(*msgs, is_loopback);
    if (!routes) return Fail(routes.error());
    for (const netip::Addr& gw : routes->gateways) {
      if (std::find(out.gateways.begin(), out.gateways.end(), gw) == out.gateways.end()) {
        out.gateways.push_back(gw);
      }
    }
    // Unlike gateways, prefixes may repeat.
    out.prefixes.insert(out.prefixes.end(), routes->prefixes.begin(), routes->prefixes.end());
  }
  return out;
}

Result<Routes> NetlinkRoutes() {
  const std::vector<std::uint32_t> loopback = LoopbackIndexes();
  return NetlinkRoutesFrom(Dump, [&](std::uint32_t idx) {
    return std::find(loopback.begin(), loopback.end(), idx) != loopback.end();
  });
}

}  // namespace velmar::netguard
