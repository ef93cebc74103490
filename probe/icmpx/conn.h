// An open ICMP or ICMPv6 socket with its echo identifier: the connection the probes send echo
// requests on and the demultiplexer reads.
//
//   Result<std::unique_ptr<Conn>> c = Listen(4, true);   // datagram when allowed, else raw
//   Result<clock::Time> sent = (*c)->SendEcho(dst, seq, ttl, payload);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/netip/netip.h"
#include "probe/icmpx/sock.h"

namespace velmar::icmpx {

class Conn {
 public:
  // Over s, of the family, with the identifier id (1 to 65534).
  Conn(std::unique_ptr<Sock> s, int family, Mode mode, std::uint16_t id);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Stops the readers of the socket, then closes it. The caller has joined its readers between
  // the two when it reads on another thread: see Sock::Stop.
  Error Close();
  // Turns on kernel receive stamps; true when the kernel accepted them.
  bool EnableRxStamps();
  int Family() const { return family_; }
  Mode ConnMode() const { return mode_; }
  std::uint16_t ID() const { return id_; }
  Sock& Socket() { return *s_; }

  // Sends an echo request with the sequence (modulo 65536) and payload to dst, with the TTL or
  // hop limit when ttl > 0; answers the send instant. The TTL and the send happen under one
  // lock, so concurrent probes of different TTLs never send with each other's. A datagram
  // socket that refuses with EPERM (the kernel's ping rate limit) gets one more send after a
  // 50 ms pause, which c cuts short: then c's error, and no second send.
  Result<clock::Time> SendEcho(const netip::Addr& dst, std::int64_t seq, int ttl,
                               std::span<const std::uint8_t> payload,
                               const ctx::Context& c = ctx::Background());

 private:
  std::unique_ptr<Sock> s_;
  const int family_;
  const Mode mode_;
  const std::uint16_t id_;
  std::mutex mu_;  // the send lock
};

// Opens an ICMP socket of the family (4 or 6): a datagram one when datagram_ok and the host
// allows it, else a raw one. The identifier comes from the secure random source.
Result<std::unique_ptr<Conn>> Listen(int family, bool datagram_ok);
// Listen without the datagram attempt.
Result<std::unique_ptr<Conn>> ListenRaw(int family);

}  // namespace velmar::icmpx
