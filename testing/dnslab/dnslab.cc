#include "testing/dnslab/dnslab.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include "base/netip/netip.h"
#include "base/netip/sockaddr.h"

namespace velmar::dnslab {

Result<testpeers::Peer> StartDnsmasq(const netlab::Namespace& ns, std::string_view address,
                                     const std::vector<std::string>& host_records,
                                     const std::string& log_file) {
  Result<netip::Addr> addr = netip::ParseAddr(address);
  if (!addr) return Fail(addr.error());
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
  Result<testpeers::Peer> peer = [&]() -> Result<testpeers::Peer> {
    netlab::Enter in(ns);
    if (in.Err()) return Fail(in.Err());
    return testpeers::Peer::Start({.argv = argv, .stderr_file = log_file});
  }();
  if (!peer) return peer;
  const netip::AddrPort at(*addr, 53);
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
  netlab::Enter in(ns);
  if (in.Err()) return Fail(in.Err());
  net::Socket s(::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.IsValid()) return Fail(net::Errno("dnslab: socket", errno));
  if (::bind(s.FD(), reinterpret_cast<const sockaddr*>(&ss), *len) != 0) {
    return Fail(net::Errno("dnslab: bind", errno));
  }
  return s;
}

}  // namespace velmar::dnslab
