/*
 * Starts name servers inside network namespaces and builds the two-namespace lab from them. Each
 * helper enters the namespace just to create its process or socket, which then stays there when
 * the calling thread has left. Addresses have to exist before the servers, since every server
 * binds to one address; Build keeps that order and stores what it makes in the lab, which owns it.
 */
#include "testing/dnslab/dnslab.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include "base/netip/netip.h"
#include "base/netip/sockaddr.h"

namespace velmar::dnslab {

Result<testpeers::Peer> StartDnsmasq(const netlab::Namespace& ns, std::string_view address,
                                     const std::vector<std::string>& host_records,
                                     const std::string& log_file) {
  // Parsed first, so a bad address fails before a process is started.
  Result<netip::Addr> addr = netip::ParseAddr(address);
  if (!addr) return Fail(addr.error());
  // --bind-interfaces binds the one address and not the wildcard, which lets several servers share
  // port 53 in one namespace. --conf-file=/dev/null and --no-hosts keep the machine's own setup
  // out of the answers. The log goes to standard error, which ends up in log_file.
  std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                   "--no-daemon",
                                   "--port=53",
                                   fmt::format("--listen-address={}", address),
                                   "--bind-interfaces",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--no-negcache",
                                   "--conf-file=/dev/null",
                                   "--pid-file=",
                                   "--log-facility=-",
                                   "--log-queries"};
  for (const std::string& r : host_records) argv.push_back("--host-record=" + r);
  // The lambda bounds the life of Enter: the process starts inside ns, and the thread is out again
  // before the wait below.
  Result<testpeers::Peer> peer = [&]() -> Result<testpeers::Peer> {
    netlab::Enter in(ns);
    if (in.Err()) return Fail(in.Err());
    return testpeers::Peer::Start({.argv = argv, .stderr_file = log_file});
  }();
  if (!peer) return peer;
  const netip::AddrPort at(*addr, 53);
  // TCP is awaited too, because a client turns to it when a UDP answer comes back truncated.
  for (testpeers::Proto proto : {testpeers::Proto::kUDP, testpeers::Proto::kTCP}) {
    if (Error err = peer->WaitListening(proto, at)) {
      return Fail(errors::Errorf("dnslab: dnsmasq on {}: {}\n{}", address, err, peer->Stderr()));
    }
  }
  return peer;
}

Result<net::Socket> SilentUDP(const netlab::Namespace& ns, std::string_view address) {
  Result<netip::Addr> addr = netip::ParseAddr(address);
  if (!addr) return Fail(addr.error());
  sockaddr_storage ss{};
  Result<socklen_t> len = netip::ToSockaddr(netip::AddrPort(*addr, 53), &ss);
  if (!len) return Fail(len.error());
  // Entered before the socket is made: a socket belongs to the namespace it was created in,
  // whatever the thread does later.
  netlab::Enter in(ns);
  if (in.Err()) return Fail(in.Err());
  net::Socket s(::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.IsValid()) return Fail(net::Errno("dnslab: socket", errno));
  if (::bind(s.FD(), reinterpret_cast<const sockaddr*>(&ss), *len) != 0) {
    return Fail(net::Errno("dnslab: bind", errno));
  }
  return s;
}

// Stops at the first error and leaves what was made so far in the members, to be released with the
// lab.
Error SteerLab::Build() {
  Result<netlab::Namespace> c = netlab::Namespace::New();
  if (!c) return c.error();
  client.emplace(std::move(*c));
  Result<netlab::Namespace> f = netlab::Namespace::New();
  if (!f) return f.error();
  far.emplace(std::move(*f));
  for (const char* a : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.9",
                        "223.5.5.5", "1.1.1.1"}) {
    if (Error err = client->Ip(fmt::format("addr add {}/32 dev lo", a))) return err;
  }
  if (Error err = netlab::Veth(*client, "va", *far, "vb")) return err;
  // nodad skips duplicate address detection; until that ends, the address would be tentative and a
  // bind to it would fail.
  if (Error err = client->Ip("addr add fe80::1/64 dev va nodad")) return err;
  if (Error err = far->Ip("addr add fe80::53/64 dev vb nodad")) return err;
  struct Server {
    const netlab::Namespace* ns;
    const char* addr;
    std::vector<std::string> records;
  };
  std::vector<std::string> big;
  for (int i = 1; i <= 40; ++i) big.push_back(fmt::format("big.test,10.1.0.{}", i));
  big.push_back("which.test,10.0.0.2");
  const Server servers[] = {
      {&*client, "192.0.2.1", {"which.test,10.0.0.1"}},
      {&*client, "192.0.2.2", big},
      {&*client, "192.0.2.3", {}},
      {&*client, "223.5.5.5", {"which.test,10.0.0.5"}},
      {&*client, "1.1.1.1", {"which.test,10.0.0.6"}},
      {&*far, "fe80::53", {"which.test,10.0.0.53"}},
  };
  for (const Server& s : servers) {
    Result<testpeers::Peer> p =
        StartDnsmasq(*s.ns, s.addr, s.records, dir.Path(fmt::format("{}.log", s.addr)));
    if (!p) return p.error();
    peers.push_back(std::move(*p));
  }
  Result<net::Socket> s = SilentUDP(*client, "192.0.2.9");
  if (!s) return s.error();
  silent.emplace(std::move(*s));
  return {};
}

}  // namespace velmar::dnslab
