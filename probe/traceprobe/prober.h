// Trace probers: single probes with a chosen TTL towards one target, each answering who replied,
// after how long, and whether the target was reached or declared unreachable by a router.
//
//   Result<std::shared_ptr<Prober>> p = NewProberHook()("tcp", dst, 80, guard);
//   Reply r = (*p)->Probe(c, ttl, std::chrono::seconds(1));   // from many threads at once
//   (*p)->Close();   // also while probes are in flight: they then answer lost replies
//
// A prober is always held by shared_ptr: the threads of probes still in flight after Close keep
// it (and its reply demultiplexer) alive until they return.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/net/dial.h"
#include "base/netip/netip.h"
#include "netguard/guard.h"
#include "probe/icmpx/demux.h"
#include "probe/icmpx/packet.h"
#include "probe/traceprobe/counters.h"

namespace velmar::traceprobe {

// What one probe found.
struct Reply {
  netip::Addr from{};    // who answered; none when nobody did or the address is hidden
  double rtt = -1;       // milliseconds with microsecond resolution; -1 when lost
  bool kernel = false;   // the RTT ends at a kernel receive stamp
  bool reached = false;  // the target answered
  bool stop = false;     // a router reported the target unreachable
  Error err{};           // set only when the guard refused the probe's destination
};

class Prober {
 public:
  virtual ~Prober() = default;
  // Ends the prober; probes in flight then fail or end with lost replies.
  virtual void Close() = 0;
  // One probe with the TTL (hop limit), waiting at most timeout for its answer. Safe for
  // concurrent use.
  virtual Reply Probe(const ctx::Context& c, int ttl, std::chrono::nanoseconds timeout) = 0;
};

inline const Error& ErrPortHeld =
    errors::Sentinel("traceprobe: the local port is still held by an earlier probe");

// The payload of ICMP echo requests and UDP probes.
std::span<const std::uint8_t> Payload();

// A lost reply; its err is e when e is or wraps a guard refusal.
Reply LostOrBlocked(const Error& e);

// The reply of p to a probe sent at sent, to target.
Reply FromPacket(const icmpx::Packet& p, const clock::Time& sent, const netip::Addr& target);

// The part of the reply demultiplexer that the probers use, so that a test can stand in for
// it (a capped sync, rising drops).
class Replies {
 public:
  virtual ~Replies() = default;
  virtual std::shared_ptr<icmpx::Waiter> Register(const icmpx::Key& key) = 0;
  virtual void Unregister(const icmpx::Key& key) = 0;
  virtual Error Sync(const ctx::Context& c) = 0;
  virtual icmpx::DropCount Drops() const = 0;
  virtual icmpx::Key EchoKey(std::int64_t seq) const = 0;
  virtual Result<clock::Time> SendEcho(std::int64_t seq, int ttl,
                                       std::span<const std::uint8_t> payload,
                                       const ctx::Context& c) = 0;
  virtual Error Close() = 0;
};

// A Replies over a real demultiplexer.
std::shared_ptr<Replies> DemuxReplies(std::unique_ptr<icmpx::Demux> d);

// What all three probers share.
struct Base {
  std::shared_ptr<Replies> d;
  netip::Addr dst;
  int port = 0;  // 0 for ICMP
  std::shared_ptr<const netguard::Checker> guard;
  std::function<void()> release;  // gives back the receive-stamp hold
};

// The probers over b, for "tcp", "udp" and anything else (ICMP). For tests and NewProber.
std::shared_ptr<Prober> MakeProber(std::string_view protocol, Base b);

// The TCP prober's dial, replaceable by a test that holds a local port on purpose: run the
// attempt to address with the hook (called with the new socket before it connects).
using TCPDialFunc = std::function<Error(const ctx::Context& c, const netip::AddrPort& address,
                                        const net::Control& hook)>;
// As MakeProber("tcp", b), dialing through dial.
std::shared_ptr<Prober> MakeTCPProber(Base b, TCPDialFunc dial);

// Opens a raw ICMP socket for dst's family with its demultiplexer and gives the prober of the
// protocol. No raw socket: failed, "unsupported", the socket error as cause.
Result<std::shared_ptr<Prober>> NewProber(std::string_view protocol, const netip::Addr& dst,
                                          int port, std::shared_ptr<const netguard::Checker> guard);

using NewProberFunc = std::function<Result<std::shared_ptr<Prober>>(
    std::string_view protocol, const netip::Addr& dst, int port,
    std::shared_ptr<const netguard::Checker> guard)>;
// The constructor the runs call: NewProber unless a test put another in its place (set it
// only while no run is under way).
NewProberFunc& NewProberHook();

// Hides the answering routers that the guard refuses: their from is cleared, RTT and flags
// kept. The target's own address is never hidden.
std::shared_ptr<Prober> HideLocalHops(std::shared_ptr<Prober> p,
                                      std::shared_ptr<const netguard::Checker> guard,
                                      netip::Addr dst);

}  // namespace velmar::traceprobe
