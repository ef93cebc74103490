/*
 * Turns a network name plus an address or host into a connected, non-blocking socket. DialHost
 * builds a list of targets, from an IP literal or a lookup, and hands them to Dial one by one
 * until one connects. Dial checks the network, the address and the families before it makes a
 * socket, then runs the hook, binds and connects in that order, so a refusal from the hook comes
 * before any traffic. The context bounds the wait, and DialHost narrows it per target so that
 * later ones get their turn.
 */
#include "base/net/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "base/netip/sockaddr.h"

namespace velmar::net {
namespace {

struct Network {
  int type = SOCK_STREAM;
  int family = AF_UNSPEC;  // AF_UNSPEC: either
};

// Splits the name into a three-letter protocol and an optional digit: tcp4 gives SOCK_STREAM and
// AF_INET, tcp5 is refused. On false, out may be half written.
bool ParseNetwork(std::string_view name, Network* out) {
  if (name.starts_with("tcp")) {
    out->type = SOCK_STREAM;
  } else if (name.starts_with("udp")) {
    out->type = SOCK_DGRAM;
  } else {
    return false;
  }
  std::string_view rest = name.substr(3);
  if (rest.empty()) {
    out->family = AF_UNSPEC;
  } else if (rest == "4") {
    out->family = AF_INET;
  } else if (rest == "6") {
    out->family = AF_INET6;
  } else {
    return false;
  }
  return true;
}

bool FamilyFits(int family, const netip::Addr& a) {
  return family == AF_UNSPEC || (family == AF_INET ? a.Is4() : a.Is6());
}

int FamilyOf(const netip::Addr& a) { return a.Is4() ? AF_INET : AF_INET6; }

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  // Brackets keep the port apart from an IPv6 host's own colons: a:b and 80 give [a:b]:80.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Error UnknownNetwork(std::string_view network) {
  return OpFailed({.op = "dial",
                   .net = std::string(network),
                   .err = errors::Errorf("unknown network {:?}", network)});
}

// Waits for a non-blocking connect that is under way and gives its outcome.
Error AwaitConnect(const ctx::Context& c, int fd) {
  // A socket turns writable when its connect ends, whether well or badly, so SO_ERROR has to tell
  // the two apart.
  if (Error err = ctx::PollOne(c, fd, POLLOUT)) return err;
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return Errno("getsockopt", errno);
  return soerr == 0 ? Error() : Errno("connect", soerr);
}

// The time an attempt may take when `left` remains for `remaining` addresses.
std::chrono::nanoseconds AttemptShare(std::chrono::nanoseconds left, std::size_t remaining) {
  constexpr std::chrono::nanoseconds kSaneMinimum = std::chrono::seconds(2);
  std::chrono::nanoseconds share = left / static_cast<long>(remaining);
  // With 30 s left for 3 addresses the share is 10 s. With 3 s for 2 it would be 1.5 s and is
  // raised to 2 s, but not beyond what is left.
  if (share < kSaneMinimum) share = std::min(left, kSaneMinimum);
  return share;
}

}  // namespace

Result<Socket> Dialer::Dial(const ctx::Context& c, std::string_view network,
                            const netip::AddrPort& address) const {
  // The local address is known once the socket is bound (with the port the kernel chose).
  std::string source;
  // source is captured by reference, so failures after the bind name the local address and earlier
  // ones leave it empty.
  auto fail = [&](const Error& cause) {
    return Fail(OpFailed({.op = "dial",
                          .net = std::string(network),
                          .source = source,
                          .addr = address.ToString(),
                          .err = cause}));
  };
  Network net;
  if (!ParseNetwork(network, &net)) return Fail(UnknownNetwork(network));
  const netip::Addr& ip = address.Addr();
  if (!ip.IsValid()) return fail(errors::New("no address"));
  if (!FamilyFits(net.family, ip)) {
    return fail(errors::New(net.family == AF_INET ? "address is not IPv4" : "address is not IPv6"));
  }
  if (local_addr && FamilyOf(local_addr->Addr()) != FamilyOf(ip)) {
    return fail(errors::Errorf("local address {} is of the other family", *local_addr));
  }
  sockaddr_storage remote{};
  Result<socklen_t> remote_len = netip::ToSockaddr(address, &remote);
  if (!remote_len) return fail(remote_len.error());

  // Non-blocking, so that the wait for the connection can end with the context.
  Socket s(::socket(FamilyOf(ip), net.type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.IsValid()) return fail(Errno("socket", errno));
  if (net.type == SOCK_STREAM) {
    // Request-response protocols (TLS, HTTP, WebSocket) ride on these sockets; the hook may undo.
    int one = 1;
    ::setsockopt(s.FD(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (control) {
    if (Error err = control(network, address.ToString(), s.FD())) return fail(err);
  }
  if (local_addr) {
    sockaddr_storage local{};
    Result<socklen_t> local_len = netip::ToSockaddr(*local_addr, &local);
    if (!local_len) return fail(local_len.error());
    if (::bind(s.FD(), reinterpret_cast<const sockaddr*>(&local), *local_len) != 0) {
      return fail(Errno("bind", errno));
    }
    Result<netip::AddrPort> bound = s.LocalAddr();
    source = bound ? bound->ToString() : local_addr->ToString();
  }
  // connect can succeed at once without any wait on c, so an ended context has to be caught here.
  if (c.Done()) return fail(c.Err());
  if (::connect(s.FD(), reinterpret_cast<const sockaddr*>(&remote), *remote_len) != 0) {
    // An interrupted non-blocking connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return fail(Errno("connect", errno));
    if (Error err = AwaitConnect(c, s.FD())) return fail(err);
  }
  return s;
}

Result<Socket> Dialer::DialHost(const ctx::Context& c, std::string_view network,
                                std::string_view host, std::uint16_t port) const {
  Network net;
  if (!ParseNetwork(network, &net)) return Fail(UnknownNetwork(network));
  int family = net.family;
  // An explicit digit in the network wins; a local address of the other family then fails in Dial.
  if (family == AF_UNSPEC && local_addr) family = FamilyOf(local_addr->Addr());

  std::vector<netip::AddrPort> targets;
  std::string_view literal = host;
  // The size test keeps a lone bracket from matching both ends.
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  if (Result<netip::Addr> ip = netip::ParseAddr(literal); ip) {
    targets.emplace_back(*ip, port);
  } else {
    const Resolver& r = resolver ? *resolver : *DefaultResolver();
    std::string_view ipnet = family == AF_INET ? "ip4" : family == AF_INET6 ? "ip6" : "ip";
    Result<std::vector<netip::Addr>> addrs = r.LookupNetIP(c, ipnet, host);
    if (!addrs) return Fail(addrs.error());
    for (const netip::Addr& a : *addrs) {
      // A resolver may answer with both families whatever was asked, and Dial would fail on the
      // wrong one.
      if (FamilyFits(family, a)) targets.emplace_back(a, port);
    }
    if (targets.empty()) {
      return Fail(OpFailed({.op = "dial",
                            .net = std::string(network),
                            .addr = JoinHostPort(host, port),
                            .err = ErrNoData}));
    }
  }

  Error first;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    ctx::Context attempt = c;
    ctx::CancelFunc cancel;
    // The last target keeps c's full deadline. The share is worked out anew each round, so time
    // saved by a quick failure goes to the rest.
    if (std::optional<std::chrono::steady_clock::time_point> d = c.Deadline();
        d && i + 1 < targets.size()) {
      auto left = *d - std::chrono::steady_clock::now();
      std::tie(attempt, cancel) = ctx::WithTimeout(c, AttemptShare(left, targets.size() - i));
    }
    Result<Socket> s = Dial(attempt, network, targets[i]);
    if (cancel) cancel();
    if (s) return s;
    if (!first) first = s.error();
    // Tests c, not attempt: a target that used up its share must not stop the loop.
    if (c.Done()) break;
  }
  return Fail(first);
}

}  // namespace velmar::net
