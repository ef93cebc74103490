// Conversions between address values and the socket layer's address records.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/netip/netip.h"

namespace velmar::netip {

// The socket address of ap in *out (sockaddr_in for IPv4, sockaddr_in6 for IPv6, an
// IPv4-mapped address staying IPv6) and the length to pass with it. Fails for the empty address
// and for a zone that names no interface.
Result<socklen_t> ToSockaddr(const AddrPort& ap, sockaddr_storage* out);

// The IPv4 socket address of ap; fails unless ap holds an IPv4 address.
Result<sockaddr_in> ToSockaddrIn(const AddrPort& ap);

// The IPv6 socket address of ap, its zone as the scope id; fails unless ap holds an IPv6
// address (IPv4 is not mapped silently: unmapped and mapped addresses are judged differently).
Result<sockaddr_in6> ToSockaddrIn6(const AddrPort& ap);

// The address and port of an AF_INET or AF_INET6 socket address of len bytes; a scope id becomes
// the zone. Fails for other families and for a length too short for the family.
Result<AddrPort> FromSockaddr(const sockaddr* sa, socklen_t len);
AddrPort FromSockaddrIn(const sockaddr_in& sin);
AddrPort FromSockaddrIn6(const sockaddr_in6& sin6);

// The scope id of a zone: the index of the interface of that name, else the zone read as a
// decimal number; 0 for no zone. Fails for a zone that is neither.
Result<std::uint32_t> ScopeID(std::string_view zone);

// The zone of a scope id: the interface's name, or the number in decimal when no interface has
// that index; empty for 0.
std::string ZoneName(std::uint32_t scope_id);

}  // namespace velmar::netip
