// Guarded resolution and dial hooks: the two steps by which a measurement target or a release
// download reaches the network. Resolve turns a host text into one address the checker allows;
// the dial hook checks the address each socket actually connects to, so redirects, second
// connections and fallbacks cannot get past the guard.
//
//   Result<netip::Addr> ip = netguard::Resolve(c, *guard, *resolver, host, 0);
//   net::Dialer d = netguard::Dialer(guard);               // every connect passes the guard
//   if (netguard::IsBlocked(err)) ...
//
// Nothing here keeps state; all of it may be called from many threads at once as long as the
// checker and the resolver may.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/net/dial.h"
#include "base/net/resolver.h"
#include "base/netip/netip.h"
#include "netguard/guard.h"

namespace velmar::netguard {

// The wanted address family of a target: 0 either (IPv4 preferred), 4 IPv4 only, 6 IPv6 only.
using Family = int;

// Looks up the addresses of a host; the same interface as the dialer's.
using Resolver = net::Resolver;

// The cause of a resolution that found addresses, but none of the requested family.
inline const Error& ErrNoAddress = errors::Sentinel("no address of the requested family");

// A failed resolution, reached with errors::As<ResolveError>; the error unwraps to err, so
// errors::Is and errors::As see the cause (a resolver error, ErrNoAddress, a BlockedError).
struct ResolveError {
  std::string host{};  // the host as passed to Resolve
  Error err{};         // the cause

  // "netguard: resolve " + host + ": " + the cause's text.
  std::string Text() const;
};

// The error value of a failed resolution of host, wrapping cause.
Error ResolveFailed(std::string host, Error cause);

// One address for host that the checker allows, of the wanted family. Literal addresses (with
// or without brackets) are checked, never resolved; hosts written as bare numbers in other forms
// (127.1, 0x7f000001) are refused as "numeric_host". A name is asked of the resolver for both
// families; one answer that the checker refuses refuses the whole name, unless it lies in the
// host's own network (the checker being an OwnNetworker), in which case it is passed over and
// refuses the name only when no other answer of a wanted family remains. Refusals are
// BlockedErrors naming host; other failures are ResolveErrors.
Result<netip::Addr> Resolve(const ctx::Context& c, const Checker& checker, const Resolver& resolver,
                            std::string_view host, Family family);

// r behind a filter that refuses empty and local names ("invalid", "local_name") without asking
// r, and asks for every other name fully qualified (with a trailing dot).
std::shared_ptr<const Resolver> PublicNames(std::shared_ptr<const Resolver> r);

// The dial hook of checker: refuses an "ip:port" text that does not read or has port 0
// ("invalid", the text as host) and otherwise gives checker's answer for the dialled address.
net::Control Control(std::shared_ptr<const Checker> checker);

// A dialer whose only setting is the hook Control(checker).
net::Dialer Dialer(std::shared_ptr<const Checker> checker);

// A dialer whose hook lets tcp and udp connections to exactly resolver (address, zone and
// port) through without asking checker, and treats every other address like Control.
net::Dialer SystemResolverDialer(std::shared_ptr<const Checker> checker,
                                 const netip::AddrPort& resolver);

// True when err is or wraps a BlockedError.
bool IsBlocked(const Error& err);

}  // namespace velmar::netguard
