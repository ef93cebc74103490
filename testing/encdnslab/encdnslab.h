// Encrypted-DNS servers we did not write, for tests: unbound serving DNS over TLS (and, with a
// port for it, DNS over HTTPS) from local data alone, and dnsdist in front of it. Their
// configurations reach nowhere: unbound has the root zone static, dnsdist polls no security
// status and checks its backend's health with a name of unbound's local zone. Start them from a
// thread inside a network namespace the test made (netlab::Enter), so that even a mistake in
// a configuration finds no way out.
//
//   Result<testpeers::Peer> ub = encdnslab::StartUnbound(dir, {.dns_port = p, .tls_port = q,
//                                                              .cert_file = c, .key_file = k});
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::encdnslab {

inline constexpr const char* kUnbound = "/usr/sbin/unbound";
inline constexpr const char* kDnsdist = "/usr/bin/dnsdist";

// The zone unbound answers from; everything else is NXDOMAIN.
inline constexpr const char* kZone = "zz.";
// Names of that zone: dot.zz. has A 192.0.2.53; health.zz. serves dnsdist's health check.
inline constexpr const char* kName = "dot.zz.";
inline constexpr const char* kNameAddr = "192.0.2.53";

struct UnboundOptions {
  std::string address = "127.0.0.1";
  std::uint16_t dns_port = 0;    // plain DNS over UDP and TCP
  std::uint16_t tls_port = 0;    // DNS over TLS; 0: none
  std::uint16_t https_port = 0;  // DNS over HTTPS (HTTP/2); 0: none
  std::string cert_file{};       // PEM chain, leaf first; needed for tls_port and https_port
  std::string key_file{};
  std::vector<std::string> local_data{};  // more records, in zone-file form
};

// unbound on the given ports, its files and log in dir; returns once it listens on each.
Result<testpeers::Peer> StartUnbound(const tempdir::TempDir& dir, const UnboundOptions& o);

struct DnsdistOptions {
  std::string address = "127.0.0.1";
  std::uint16_t tls_port = 0;    // DNS over TLS; 0: none
  std::uint16_t https_port = 0;  // DNS over HTTPS at /dns-query (HTTP/1.1 and HTTP/2); 0: none
  std::string backend{};         // "ip:port" of a plain DNS server (unbound's dns_port)
  std::string cert_file{};
  std::string key_file{};
  std::vector<std::string> acl = {"127.0.0.0/8", "::1/128"};  // clients it answers
};

// dnsdist on the given ports, its configuration and log in dir; returns once it listens.
Result<testpeers::Peer> StartDnsdist(const tempdir::TempDir& dir, const DnsdistOptions& o);

}  // namespace velmar::encdnslab
