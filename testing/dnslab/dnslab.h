// Name servers for tests inside a network namespace the test made: dnsmasq bound to one address
// (no upstream, no recursion: it answers its own records and refuses every other name), and a
// UDP socket that takes queries and never answers. Addresses that look public are safe here only
// because nothing in such a namespace leads out of it.
//
//   Result<netlab::Namespace> ns = netlab::Namespace::New();
//   ASSERT_FALSE(ns->Ip("addr add 192.0.2.1/32 dev lo"));
//   Result<testpeers::Peer> dns = dnslab::StartDnsmasq(*ns, "192.0.2.1", {"which.test,10.0.0.1"},
//                                                       dir.Path("dns1.log"));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/net/socket.h"
#include "testing/netlab/netlab.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::dnslab {

// dnsmasq in ns on address port 53 (UDP and TCP), answering the --host-record entries given
// ("name,addr[,addr...]"); returns once it listens. Start it from the test's own thread (a peer
// ends with the thread that started it). Its log goes to log_file.
Result<testpeers::Peer> StartDnsmasq(const netlab::Namespace& ns, std::string_view address,
                                     const std::vector<std::string>& host_records,
                                     const std::string& log_file);

// A UDP socket in ns bound to address port 53 that nobody reads.
Result<net::Socket> SilentUDP(const netlab::Namespace& ns, std::string_view address);

// The lab of the resolver-steering tests: in the namespace client, dnsmasq answers "which.test"
// with an address of its own on 192.0.2.1 (10.0.0.1), 192.0.2.2 (10.0.0.2, beside 40 A records
// of "big.test", more than a 512-byte UDP answer holds), 223.5.5.5 (10.0.0.5) and 1.1.1.1
// (10.0.0.6); 192.0.2.3 refuses every name; nothing listens on 192.0.2.4 (port unreachable);
// 192.0.2.9 takes queries and never answers (silent); fe80::53 answers 10.0.0.53 at the far end
// of the veth "va" (the namespace far).
struct SteerLab {
  tempdir::TempDir dir;
  std::optional<netlab::Namespace> client, far;
  std::vector<testpeers::Peer> peers;
  std::optional<net::Socket> silent;

  // Makes the namespaces, addresses and servers; started from the test's own thread.
  Error Build();
};

}  // namespace velmar::dnslab
