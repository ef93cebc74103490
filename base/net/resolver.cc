#include "base/net/resolver.h"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/net/socket.h"
#include "base/netip/sockaddr.h"

namespace velmar::net {

std::string DNSError::Text() const {
  std::string t = "lookup " + name;
  if (!server.empty()) t += " on " + server;
  t += ": ";
  t += err;
  return t;
}

Error LookupFailed(DNSError e, Error cause) {
  if (e.err.empty()) e.err = cause.Message();
  std::string text = e.Text();
  return errors::Typed(std::move(e), std::move(text), std::move(cause));
}

namespace {

Error AresError(std::string_view op, int status) {
  std::string text = ares_strerror(status);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return errors::Errorf("{}: {}", op, text);
}

// The first c-ares channel in the process initialises the library; later ones only count.
Error InitLibrary() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status == ARES_SUCCESS ? Error() : AresError("c-ares init", status);
}

// The socket hooks of every channel. They note a SERVFAIL answer; on a steered channel, where
// c-ares's server list has no scope ids, a zoned server also gets its zone back when c-ares
// connects to it, and a test's redirect connects elsewhere and reports the server as the source,
// since c-ares drops answers from any other address.
struct SockHooks {
  const Steer* steer = nullptr;
  std::vector<netip::AddrPort> servers{};  // with their zones
  struct Redirected {
    int fd;
    sockaddr_storage server;
    socklen_t len;
  };
  std::vector<Redirected> redirected;
  // A server answered SERVFAIL. c-ares 1.18 then asks the next server and, when none is left,
  // reports the same status as for servers it could not reach; this tells the two apart.
  bool servfail = false;

  // The configured server that a connect to ap (no zone) means, when there is one.
  const netip::AddrPort* ServerFor(const netip::AddrPort& ap) const {
    for (const netip::AddrPort& s : servers) {
      if (s.Port() == ap.Port() && s.Addr().WithZone("") == ap.Addr()) return &s;
    }
    return nullptr;
  }
};

ares_socket_t HookSocket(int domain, int type, int protocol, void* /*ud*/) {
  // With its own socket functions set, c-ares leaves the socket's flags to them.
  return ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int HookClose(ares_socket_t fd, void* ud) {
  auto* h = static_cast<SockHooks*>(ud);
  std::erase_if(h->redirected, [fd](const SockHooks::Redirected& r) { return r.fd == fd; });
  return ::close(fd);
}

int HookConnect(ares_socket_t fd, const sockaddr* sa, ares_socklen_t len, void* ud) {
  auto* h = static_cast<SockHooks*>(ud);
  Result<netip::AddrPort> to = netip::FromSockaddr(sa, len);
  // Port 0 is c-ares sorting its answers by source address: not a server, passed through.
  const netip::AddrPort* server = to && to->Port() != 0 ? h->ServerFor(*to) : nullptr;
  if (server == nullptr) return ::connect(fd, sa, len);
  sockaddr_storage want{};
  Result<socklen_t> want_len = netip::ToSockaddr(*server, &want);
  if (!want_len) {
    errno = EINVAL;
    return -1;
  }
  if (h->steer->redirect) {
    int type = 0;
    socklen_t tlen = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen);
    const netip::AddrPort target = h->steer->redirect(type == SOCK_STREAM ? "tcp" : "udp", *server);
    if (target != *server) {
      sockaddr_storage t{};
      Result<socklen_t> tl = netip::ToSockaddr(target, &t);
      if (!tl) {
        errno = EINVAL;
        return -1;
      }
      h->redirected.push_back({fd, want, *want_len});
      return ::connect(fd, reinterpret_cast<const sockaddr*>(&t), *tl);
    }
  }
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&want), *want_len);
}

ares_ssize_t HookRecvFrom(ares_socket_t fd, void* buf, std::size_t n, int flags, sockaddr* from,
                          ares_socklen_t* from_len, void* ud) {
  const ssize_t got = ::recvfrom(fd, buf, n, flags, from, from_len);
  // c-ares passes an address only for datagrams, each a whole message (TCP reads come in
  // pieces without one).
  if (got < 0 || from == nullptr || from_len == nullptr) return got;
  auto* h = static_cast<SockHooks*>(ud);
  const auto* msg = static_cast<const std::uint8_t*>(buf);
  if (got >= 4 && (msg[2] & 0x80) != 0 && (msg[3] & 0x0f) == 2) h->servfail = true;
  for (const SockHooks::Redirected& r : h->redirected) {
    if (r.fd != fd) continue;
    const socklen_t len = std::min<socklen_t>(*from_len, r.len);
    std::memcpy(from, &r.server, len);
    *from_len = r.len;
    break;
  }
  return got;
}

ares_ssize_t HookSendv(ares_socket_t fd, const iovec* iov, int n, void* /*ud*/) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<std::size_t>(n);
  // A server closing its TCP side must give EPIPE, never the signal.
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

constexpr ares_socket_functions kSockHooks = {HookSocket, HookClose, HookConnect, HookRecvFrom,
                                              HookSendv};

// How a channel is set up: the servers (empty: the system's), the sources when given ("f" hosts
// file, "b" DNS), and the steer when the lookup is steered (then resolv.conf is never read).
struct ChannelConfig {
  std::vector<netip::AddrPort> servers{};
  const char* lookups = nullptr;
  const Steer* steer = nullptr;
};

// One lookup's own channel: c-ares channels are not safe for concurrent use, and a fresh one
// reads the system's configuration as it stands now.
class Channel {
 public:
  ~Channel() {
    if (ch_ != nullptr) ares_destroy(ch_);
  }

  Error Init(const ChannelConfig& cfg) {
    if (Error err = InitLibrary()) return err;
    ares_options opts{};
    int mask = 0;
    const char* lookups = cfg.lookups;
    if (cfg.steer != nullptr) {
      // The steered servers are the whole configuration: asked in order, nothing appended.
      opts.resolvconf_path = const_cast<char*>("/dev/null");
      opts.ndots = 1;
      opts.ndomains = 0;
      opts.domains = nullptr;
      mask |= ARES_OPT_RESOLVCONF | ARES_OPT_NOROTATE | ARES_OPT_NDOTS | ARES_OPT_DOMAINS;
      if (lookups == nullptr) lookups = "fb";
    }
    if (lookups != nullptr) {
      opts.lookups = const_cast<char*>(lookups);
      mask |= ARES_OPT_LOOKUPS;
    }
    if (int st = ares_init_options(&ch_, &opts, mask); st != ARES_SUCCESS) {
      ch_ = nullptr;
      return AresError("resolver init", st);
    }
    if (cfg.steer != nullptr) {
      hooks_.steer = cfg.steer;
      hooks_.servers = cfg.servers;
    }
    ares_set_socket_functions(ch_, &kSockHooks, &hooks_);
    if (cfg.servers.empty()) return {};
    const std::vector<netip::AddrPort>& servers = cfg.servers;
    std::vector<ares_addr_port_node> nodes(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
      ares_addr_port_node& n = nodes[i];
      const netip::Addr& a = servers[i].Addr();
      if (a.Is4()) {
        n.family = AF_INET;
        std::array<std::uint8_t, 4> b = a.As4();
        std::memcpy(&n.addr.addr4, b.data(), b.size());
      } else {
        n.family = AF_INET6;
        std::memcpy(&n.addr.addr6, a.As16().data(), 16);
      }
      n.udp_port = servers[i].Port();
      n.tcp_port = servers[i].Port();
      n.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    if (int st = ares_set_servers_ports(ch_, nodes.data()); st != ARES_SUCCESS) {
      return AresError("resolver servers", st);
    }
    return {};
  }

  // The sources in the order the system's configuration gives them, such as "fb".
  std::string Lookups() const {
    ares_options opts{};
    int mask = 0;
    if (ares_save_options(ch_, &opts, &mask) != ARES_SUCCESS) return "fb";
    std::string lookups = opts.lookups != nullptr ? opts.lookups : "fb";
    ares_destroy_options(&opts);
    return lookups;
  }

  ares_channel Get() const { return ch_; }

  // Whether a query's timer ran out: c-ares does not count those of a cancelled query.
  bool TimedOut() const { return timed_out_; }

  // Whether a server answered SERVFAIL.
  bool SawServFail() const { return hooks_.servfail; }

  // The first server the channel asks, as "ip:port"; empty when it has none.
  std::string FirstServer() const {
    ares_addr_port_node* list = nullptr;
    if (ch_ == nullptr || ares_get_servers_ports(ch_, &list) != ARES_SUCCESS) return {};
    std::string out;
    if (list != nullptr) {
      std::optional<netip::Addr> a;
      if (list->family == AF_INET) {
        std::array<std::uint8_t, 4> b{};
        std::memcpy(b.data(), &list->addr.addr4, b.size());
        a = netip::Addr::From4(b);
      } else if (list->family == AF_INET6) {
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &list->addr.addr6, b.size());
        a = netip::Addr::From16(b);
      }
      const int port = list->udp_port != 0 ? list->udp_port : 53;
      if (a) out = netip::AddrPort(*a, static_cast<std::uint16_t>(port)).ToString();
    }
    ares_free_data(list);
    return out;
  }

  // Drives the channel until *done or c ends. On the end of c the lookup is cancelled (its
  // callback runs with ARES_ECANCELLED) and c's error is returned.
  Error Run(const ctx::Context& c, const bool& done) {
    while (!done) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      std::size_t nfds = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events != 0) fds[nfds++] = pollfd{socks[i], events, 0};
      }
      timeval tv{};
      const timeval* next = ares_timeout(ch_, nullptr, &tv);
      if (nfds == 0 && next == nullptr) {
        ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        if (done) break;
        ares_cancel(ch_);
        return errors::New("resolver has nothing to wait for");
      }
      Error err;
      std::span<pollfd> wait(fds, nfds);
      if (next != nullptr) {
        auto d = std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec);
        auto [tc, cancel] = ctx::WithTimeout(c, d);
        err = ctx::Poll(tc, wait);
        cancel();
      } else {
        err = ctx::Poll(c, wait);
      }
      if (c.Done()) {
        ares_cancel(ch_);
        return c.Err();
      }
      if (err && !errors::Is(err, ctx::DeadlineExceeded)) {
        ares_cancel(ch_);
        return err;
      }
      if (err) {  // the channel's own timer: retries and server changes
        timed_out_ = true;
        ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (const pollfd& p : wait) {
        if (p.revents == 0) continue;
        const bool failed = (p.revents & (POLLERR | POLLHUP)) != 0;
        ares_process_fd(ch_, (p.revents & POLLIN) || failed ? p.fd : ARES_SOCKET_BAD,
                        (p.revents & POLLOUT) || failed ? p.fd : ARES_SOCKET_BAD);
      }
    }
    return {};
  }

 private:
  ares_channel ch_ = nullptr;
  bool timed_out_ = false;
  SockHooks hooks_;  // read by the channel's sockets until ares_destroy
};

struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  int timeouts = 0;  // of every query this answer took
  std::vector<netip::Addr> addrs;
};

void OnAnswer(void* arg, int status, int timeouts, ares_addrinfo* res) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  a->status = status;
  a->timeouts += timeouts;
  if (res == nullptr) return;
  for (const ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    Result<netip::AddrPort> ap = netip::FromSockaddr(n->ai_addr, n->ai_addrlen);
    if (!ap) continue;
    // One entry per address: several socket types or a repeated hosts line give the same one.
    if (std::find(a->addrs.begin(), a->addrs.end(), ap->Addr()) == a->addrs.end()) {
      a->addrs.push_back(ap->Addr());
    }
  }
  ares_freeaddrinfo(res);
}

// The error and the flags of a failed c-ares status.
Error StatusError(int status, DNSError* e) {
  switch (status) {
    case ARES_ENOTFOUND:
      e->is_not_found = true;
      return ErrNoSuchHost;
    case ARES_ENODATA:
      // The name exists; only the wanted records are missing.
      return ErrNoData;
    case ARES_ETIMEOUT:
      e->is_timeout = true;
      e->is_temporary = true;
      return ErrServerTimeout;
    case ARES_ESERVFAIL:
      e->is_temporary = true;
      return ErrServerMisbehaving;
    case ARES_ECONNREFUSED:
    case ARES_EREFUSED:
      e->is_temporary = true;
      return AresError("resolver", status);
    default:
      return AresError("resolver", status);
  }
}

bool FamilyOf(std::string_view network, int* family) {
  if (network == "ip") {
    *family = AF_UNSPEC;
  } else if (network == "ip4") {
    *family = AF_INET;
  } else if (network == "ip6") {
    *family = AF_INET6;
  } else {
    return false;
  }
  return true;
}

bool WantedFamily(int family, const netip::Addr& a) {
  return family == AF_UNSPEC || (family == AF_INET ? a.Is4() : a.Is6());
}

// Asks ch for name; an error only when c ended or the channel failed, the outcome in *out.
Error Query(const ctx::Context& c, Channel& ch, const std::string& name, int family, Answer* out) {
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  hints.ai_flags = ARES_AI_ENVHOSTS;
  ares_getaddrinfo(ch.Get(), name.c_str(), nullptr, &hints, OnAnswer, out);
  return ch.Run(c, out->done);
}

bool FallsThrough(int status) { return status == ARES_ENOTFOUND || status == ARES_ENODATA; }

// Resolves name through ch. c-ares matches hosts-file lines only against names without the final
// dot, while the dot is what keeps the search list away; an absolute name therefore gets its
// hosts-file lookup here, without the dot, in the configured order of the sources.
Error Lookup(const ctx::Context& c, Channel& ch, const Steer* steer, const std::string& name,
             int family, Answer* out) {
  const std::string lookups = ch.Lookups();
  const std::size_t file = lookups.find('f');
  if (name.size() < 2 || !name.ends_with('.') || file == std::string::npos) {
    return Query(c, ch, name, family, out);
  }
  // A file-only channel reports a miss as ARES_ECONNREFUSED (no further source); it sends nothing.
  auto from_file = [&](Answer* a) -> Error {
    Channel fc;
    if (Error err = fc.Init({.lookups = "f", .steer = steer})) return err;
    if (Error err = Query(c, fc, name.substr(0, name.size() - 1), family, a)) return err;
    if (a->status != ARES_SUCCESS) a->status = ARES_ENOTFOUND;
    return {};
  };
  const std::size_t dns = lookups.find('b');
  if (dns == std::string::npos || file < dns) {
    if (Error err = from_file(out)) return err;
    if (out->status == ARES_SUCCESS || dns == std::string::npos) return {};
    *out = Answer();
    return Query(c, ch, name, family, out);
  }
  if (Error err = Query(c, ch, name, family, out)) return err;
  if (!FallsThrough(out->status)) return {};
  Answer a;
  a.timeouts = out->timeouts;
  if (Error err = from_file(&a)) return err;
  if (a.status == ARES_SUCCESS) *out = std::move(a);
  return {};
}

}  // namespace

Result<std::vector<netip::Addr>> SystemResolver::LookupNetIP(const ctx::Context& c,
                                                             std::string_view network,
                                                             std::string_view host) const {
  DNSError e{.name = std::string(host)};
  auto fail = [&e](Error cause) {
    if (errors::Is(cause, ctx::DeadlineExceeded)) e.is_timeout = true;
    return Fail(LookupFailed(std::move(e), std::move(cause)));
  };
  int family = AF_UNSPEC;
  if (!FamilyOf(network, &family)) return fail(errors::Errorf("unknown network {:?}", network));
  if (Result<netip::Addr> lit = netip::ParseAddr(host); lit) {
    if (!WantedFamily(family, *lit)) return fail(ErrNoData);
    return std::vector<netip::Addr>{*lit};
  }
  // c-ares takes a C string: an embedded NUL would silently ask for a shorter name.
  if (host.empty() || host.find('\0') != std::string_view::npos) {
    e.is_not_found = true;
    return fail(ErrNoSuchHost);
  }
  if (c.Done()) return fail(c.Err());

  ChannelConfig cfg;
  std::shared_ptr<const Steer> steer;
  {
    std::lock_guard lock(mu_);
    steer = steer_;
    if (!steer) cfg.servers = servers_;
  }
  if (steer) {
    // Before any channel: a lookup with nowhere to go fails as a dial would.
    Result<std::vector<netip::AddrPort>> servers =
        steer->servers ? steer->servers() : Result<std::vector<netip::AddrPort>>();
    if (servers && servers->empty()) servers = Fail(ErrNoServers);
    if (!servers)
      return fail(OpFailed(OpError{.op = "dial", .net = "udp", .err = servers.error()}));
    cfg.servers = std::move(*servers);
    for (netip::AddrPort& ap : cfg.servers) {
      if (ap.Port() == 0) ap = netip::AddrPort(ap.Addr(), 53);
    }
    cfg.steer = steer.get();
  }

  Channel ch;
  if (Error err = ch.Init(cfg)) return fail(err);
  e.server = steer ? cfg.servers.front().ToString() : ch.FirstServer();
  Answer answer;
  Error err = Lookup(c, ch, steer.get(), std::string(host), family, &answer);
  const bool timed_out = answer.timeouts > 0 || ch.TimedOut();
  if (timed_out && steer && steer->on_timeout) steer->on_timeout();
  if (err) return fail(err);
  if (answer.status != ARES_SUCCESS) {
    if (answer.status == ARES_ECONNREFUSED && ch.SawServFail()) answer.status = ARES_ESERVFAIL;
    Error cause = StatusError(answer.status, &e);
    return fail(cause);
  }
  std::erase_if(answer.addrs, [family](const netip::Addr& a) { return !WantedFamily(family, a); });
  return std::move(answer.addrs);
}

Error SystemResolver::SetServers(std::span<const std::string> servers) {
  std::vector<netip::AddrPort> parsed;
  parsed.reserve(servers.size());
  for (const std::string& s : servers) {
    Result<netip::AddrPort> ap = netip::ParseAddrPort(s);
    if (!ap) return errors::Errorf("net: name server {:?}: {}", s, ap.error());
    if (!ap->Addr().Zone().empty()) {
      return errors::Errorf("net: name server {:?}: zones are not supported", s);
    }
    if (ap->Port() == 0) return errors::Errorf("net: name server {:?}: port 0", s);
    parsed.push_back(*ap);
  }
  std::lock_guard lock(mu_);
  servers_ = std::move(parsed);
  return {};
}

void SystemResolver::SetSteer(std::shared_ptr<const Steer> steer) {
  std::lock_guard lock(mu_);
  steer_ = std::move(steer);
}

std::vector<netip::AddrPort> SystemResolver::Servers() const {
  std::lock_guard lock(mu_);
  return servers_;
}

std::shared_ptr<SystemResolver> DefaultResolver() {
  static const std::shared_ptr<SystemResolver> r = std::make_shared<SystemResolver>();
  return r;
}

}  // namespace velmar::net
