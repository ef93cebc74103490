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

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/net/socket.h"
#include "testing/netlab/netlab.h"
#include "testing/peers/peers.h"

namespace velmar::dnslab {

// dnsmasq in ns on address port 53 (UDP and TCP), answering the --host-record entries given
// ("name,addr[,addr...]"); returns once it listens. Start it from the test's own thread (a peer
// ends with the thread that started it). Its log goes to log_file.
Result<testpeers::Peer> StartDnsmasq(const netlab::Namespace& ns, std::string_view address,
                                     const std::vector<std::string>& host_records,
                                     const std::string& log_file);

// A UDP socket in ns bound to address port 53 that nobody reads.
Result<net::Socket> SilentUDP(const netlab::Namespace& ns, std::string_view address);

}  // namespace velmar::dnslab
