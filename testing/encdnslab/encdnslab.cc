/*
 * Writes a configuration file for unbound or dnsdist, starts the program on it and returns once
 * its TCP ports listen. Both starters go the same way: build the text, write it to the directory,
 * start a Peer, then call WaitTCP for each port. A failure while waiting carries the program's
 * stderr along. dnsdist's health check asks for the health name that StartUnbound puts into its
 * local data, so such an unbound can serve as its backend.
 */
#include "testing/encdnslab/encdnslab.h"

#include <fmt/format.h>

#include <utility>

#include "base/netip/netip.h"

namespace velmar::encdnslab {
namespace {

// Port 0 means that the service is not wanted and counts as ready, so callers can pass all their
// ports unchecked. Only TCP is waited for, also on the plain DNS port.
Error WaitTCP(testpeers::Peer& peer, const std::string& address, std::uint16_t port) {
  if (port == 0) return {};
  Result<netip::Addr> a = netip::ParseAddr(address);
  if (!a) return a.error();
  return peer.WaitListening(testpeers::Proto::kTCP, netip::AddrPort(*a, port));
}

}  // namespace

Result<testpeers::Peer> StartUnbound(const tempdir::TempDir& dir, const UnboundOptions& o) {
  // Without daemonizing, the process started stays the one that serves; without a chroot, the file
  // paths keep their meaning. With syslog off and no logfile, messages go to stderr, which ends up
  // in unbound.log. The zone's SOA is there for its negative answers.
  std::string conf = fmt::format(
      "server:\n"
      "  port: {port}\n"
      "  interface: {addr}@{port}\n"
      "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"{dir}\"\n"
      "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  num-threads: 1\n"
      "  module-config: \"iterator\"\n  do-ip6: yes\n"
      "  access-control: 0.0.0.0/0 allow\n  access-control: ::/0 allow\n"
      // Local data only: nothing is ever asked of another server.
      "  local-zone: \".\" static\n  local-zone: \"{zone}\" static\n"
      "  local-data: \"{zone} 60 IN SOA ns.{zone} h.{zone} 1 60 60 60 60\"\n"
      "  local-data: \"{name} 60 IN A {name_addr}\"\n"
      "  local-data: \"health.{zone} 60 IN A 192.0.2.1\"\n",
      fmt::arg("port", o.dns_port), fmt::arg("addr", o.address), fmt::arg("dir", dir.Path()),
      fmt::arg("zone", kZone), fmt::arg("name", kName), fmt::arg("name_addr", kNameAddr));
  // The server: clause is still open, so these records and the port settings below can simply be
  // appended.
  for (const std::string& rr : o.local_data) conf += "  local-data: \"" + rr + "\"\n";
  if (o.tls_port != 0 || o.https_port != 0) {
    conf += fmt::format("  tls-service-key: \"{}\"\n  tls-service-pem: \"{}\"\n", o.key_file,
                        o.cert_file);
  }
  if (o.tls_port != 0) {
    conf += fmt::format("  interface: {}@{}\n  tls-port: {}\n", o.address, o.tls_port, o.tls_port);
  }
  if (o.https_port != 0) {
    conf += fmt::format("  interface: {}@{}\n  https-port: {}\n", o.address, o.https_port,
                        o.https_port);
  }
  Result<std::string> path = dir.Write("unbound.conf", conf);
  if (!path) return Fail(path.error());
  Result<testpeers::Peer> peer = testpeers::Peer::Start(
      {.argv = {kUnbound, "-d", "-c", *path}, .stderr_file = dir.Path("unbound.log")});
  if (!peer) return peer;
  for (std::uint16_t port : {o.dns_port, o.tls_port, o.https_port}) {
    if (Error err = WaitTCP(*peer, o.address, port)) {
      return Fail(errors::Errorf("encdnslab: unbound: {}: {}", err, peer->Stderr()));
    }
  }
  return peer;
}

Result<testpeers::Peer> StartDnsdist(const tempdir::TempDir& dir, const DnsdistOptions& o) {
  // An IPv6 address needs brackets to set it off from the port: ::1 with 8853 becomes [::1]:8853.
  auto listen = [&](std::uint16_t port) {
    return o.address.find(':') != std::string::npos ? fmt::format("[{}]:{}", o.address, port)
                                                    : fmt::format("{}:{}", o.address, port);
  };
  // No security polling (a DNS query to the outside), the health check under unbound's local
  // zone (the default asks for a name outside it), and the clients' addresses allowed
  // explicitly (the default ACL holds private ranges only).
  std::string conf =
      "setSecurityPollSuffix('')\n"
      "setACL({})\n";
  // The braces of setACL above are Lua's empty table, not a format field, as that text is never
  // formatted.
  for (const std::string& a : o.acl) conf += fmt::format("addACL('{}')\n", a);
  // Doubled braces come out as single ones, which make the Lua table; checkName becomes health.zz.
  // here.
  conf += fmt::format("newServer({{address='{}', checkName='health.{}', checkType='A'}})\n",
                      o.backend, kZone);
  if (o.tls_port != 0) {
    conf +=
        fmt::format("addTLSLocal('{}', '{}', '{}')\n", listen(o.tls_port), o.cert_file, o.key_file);
  }
  if (o.https_port != 0) {
    conf += fmt::format("addDOHLocal('{}', '{}', '{}', '/dns-query')\n", listen(o.https_port),
                        o.cert_file, o.key_file);
  }
  Result<std::string> path = dir.Write("dnsdist.conf", conf);
  if (!path) return Fail(path.error());
  Result<testpeers::Peer> peer =
      testpeers::Peer::Start({.argv = {kDnsdist, "--supervised", "--disable-syslog", "-C", *path},
                              .stderr_file = dir.Path("dnsdist.log")});
  if (!peer) return peer;
  for (std::uint16_t port : {o.tls_port, o.https_port}) {
    if (Error err = WaitTCP(*peer, o.address, port)) {
      return Fail(errors::Errorf("encdnslab: dnsdist: {}: {}", err, peer->Stderr()));
    }
  }
  return peer;
}

}  // namespace velmar::encdnslab
