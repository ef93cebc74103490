// Name resolution: the Resolver interface every layer shares, and the system resolver over
// c-ares.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/netip/netip.h"

namespace velmar::net {

// Looks up the addresses of a host. Implementations are safe for concurrent use.
class Resolver {
 public:
  virtual ~Resolver() = default;

  // network is "ip" (both families), "ip4" or "ip6". Returns when c ends, with c's error
  // wrapped.
  virtual Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context& c,
                                                       std::string_view network,
                                                       std::string_view host) const = 0;
};

// The name does not exist (NXDOMAIN, or no hosts-file entry and no DNS answer).
inline const Error& ErrNoSuchHost = errors::Sentinel("no such host");
// The name exists but has no address of the wanted family.
inline const Error& ErrNoData = errors::Sentinel("no address of the wanted family");
// No server answered within the resolver's own retries.
inline const Error& ErrServerTimeout = errors::Sentinel("no answer from the name servers");
// A server answered SERVFAIL. Its text is what callers test for a failing server, so it is
// fixed here rather than left to c-ares.
inline const Error& ErrServerMisbehaving = errors::Sentinel("server misbehaving");

// A failed lookup, reachable with errors::As<DNSError>. Its text is exactly Text(), since the
// probes rewrite the server out of it before a message leaves the node.
struct DNSError {
  std::string err{};     // the error text
  std::string name{};    // the name looked up
  std::string server{};  // the server asked ("ip:port"); empty when none was
  bool is_timeout = false;
  bool is_temporary = false;
  bool is_not_found = false;

  // "lookup " name, " on " server when there is one, ": " err.
  std::string Text() const;
};

// The error value of e: text e.Text(), cause wrapped (so Is finds ErrNoSuchHost, the context's
// errors, ...). An empty e.err takes the cause's text.
Error LookupFailed(DNSError e, Error cause = {});

// Lookups that follow servers chosen elsewhere (the phone's current network) instead of the
// system's configuration. Every function is called on the lookup's own thread and must not block.
struct Steer {
  // Called once per lookup, before any channel exists: the servers to ask, in this order (the
  // second only after the first timed out or failed), zones allowed ("[fe80::1%wlan0]:53"). An
  // error fails the lookup as "dial udp: " and its text, wrapped; so does an empty list.
  std::function<Result<std::vector<netip::AddrPort>>()> servers;
  // Called once after a lookup in which a server did not answer in time (also when another one
  // answered afterwards).
  std::function<void()> on_timeout;
  // Tests only: the address a socket to server really connects to (network "udp" or "tcp");
  // answers read from it are reported as coming from server. Empty: server itself.
  std::function<netip::AddrPort(std::string_view network, const netip::AddrPort& server)> redirect;
};

// A steered lookup found no server to ask (an empty list).
inline const Error& ErrNoServers = errors::Sentinel("net: no name server to ask");

// The system's resolver: reads /etc/resolv.conf (servers, search list, ndots) and the hosts file
// (/etc/hosts, or the file that the environment variable CARES_HOSTS names) on every lookup, so
// changes apply without a restart. A name with a final dot is absolute: the search list is not
// applied, and it still matches the hosts file. A literal IP address is returned as itself (an
// error when it is not of the wanted family). The environment variables LOCALDOMAIN and
// RES_OPTIONS ("ndots:", "retrans:" in milliseconds, "retry:") override resolv.conf. Errors
// are DNSErrors ("lookup <host> on <first server>: ...") that wrap ErrNoSuchHost (not found),
// ErrNoData (no flag: the name exists), ErrServerTimeout (timeout and temporary),
// ErrServerMisbehaving (SERVFAIL, temporary) or the context's error (a deadline is a timeout)
// where those apply; a refusing server is temporary too. An answer without addresses of the
// wanted family that c-ares reports as a success is an empty list.
class SystemResolver final : public Resolver {
 public:
  SystemResolver() = default;

  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context& c, std::string_view network,
                                               std::string_view host) const override;

  // Replaces the configured name servers by these "ip:port" texts ("[v6]:port" for IPv6; no
  // zones), asked in this order; an empty list returns to the system's configuration. Lookups
  // already running keep the servers they started with. On an error nothing changes.
  Error SetServers(std::span<const std::string> servers);

  // The servers set by SetServers; empty when the system's configuration is in use.
  std::vector<netip::AddrPort> Servers() const;

  // While a steer is set, each lookup asks the servers it gives in their order: no resolv.conf,
  // no rotation, no search list (LOCALDOMAIN is ignored), ndots 1, the hosts file before DNS;
  // RES_OPTIONS' "retrans" and "retry" still apply. Its servers take the place of SetServers'. Null
  // returns to the servers of SetServers. Lookups already running keep the steer they started with.
  void SetSteer(std::shared_ptr<const Steer> steer);

 private:
  mutable std::mutex mu_;
  std::vector<netip::AddrPort> servers_;  // guarded by mu_
  std::shared_ptr<const Steer> steer_;    // guarded by mu_
};

// The process-wide system resolver, shared so that steering its servers reaches every user.
std::shared_ptr<SystemResolver> DefaultResolver();

}  // namespace velmar::net
