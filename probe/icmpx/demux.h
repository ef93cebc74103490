// The reply demultiplexer: one reader thread per ICMP socket that probes one target. It parses
// every arriving message, drops what does not concern the target, and hands each remaining one
// to the probe registered under its key, through a one-slot queue that never blocks the reader.
//
//   std::unique_ptr<Demux> d = NewDemux(std::move(conn), target, Parse);
//   std::shared_ptr<Waiter> w = d->Register(d->EchoKey(seq));   // before the send
//   Result<clock::Time> sent = d->SendEcho(seq, 0, payload);
//   Result<Packet> p = w->Receive(probe_ctx);
//   d->Unregister(d->EchoKey(seq));
//   ...
//   Error e = d->Close();   // after the probes; raises again a fault the reader met
//
// Sync waits until every message queued on the socket when it was called has been handed on, so
// that a probe can tell "no ICMP error came" from "one is still in the queue".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/netip/netip.h"
#include "probe/core/panics.h"
#include "probe/icmpx/conn.h"
#include "probe/icmpx/packet.h"

namespace velmar::icmpx {

// The parser a Demux hands each message to: Parse, or a test's stand-in.
using Parser = std::function<std::optional<Packet>(int family, std::span<const std::uint8_t> msg,
                                                   const netip::Addr& from, const clock::Time& at)>;

// The receiving end of a one-slot packet queue. Safe for concurrent use.
class Waiter {
 public:
  // Waits for the packet until c ends or `until` passes: c's error, or ctx::DeadlineExceeded at
  // `until`.
  Result<Packet> Receive(const ctx::Context& c,
                         std::optional<std::chrono::steady_clock::time_point> until = {});
  // The packet when one is there, without waiting.
  std::optional<Packet> TryReceive();

  // The reader's end: false (and p dropped) when the slot is full.
  bool Offer(Packet p);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Packet> slot_;  // guarded by mu_
};

struct DropCount {
  std::uint32_t seen = 0;  // the highest drop count the socket reported
  bool known = false;      // the socket has reported one at least once
};

struct DemuxOptions {
  // The longest a Sync waits, whatever its caller's context says.
  std::chrono::nanoseconds sync_cap = std::chrono::seconds(2);
};

class Demux {
 public:
  // Use NewDemux.
  Demux(std::unique_ptr<Conn> c, netip::Addr target, Parser parse, DemuxOptions o);
  Demux(const Demux&) = delete;
  Demux& operator=(const Demux&) = delete;
  // Closes when Close was not called; a fault of the reader is then dropped.
  ~Demux();

  // A new one-slot queue for the packets of key; it replaces an earlier waiter of the key.
  std::shared_ptr<Waiter> Register(const Key& key);
  void Unregister(const Key& key);

  // Conn::SendEcho towards the target. The EPERM pause ends with c, or with Close when c can
  // never end. ErrClosed after Close.
  Result<clock::Time> SendEcho(std::int64_t seq, int ttl, std::span<const std::uint8_t> payload,
                               const ctx::Context& c = ctx::Background());

  // The key of the echo request with the sequence: on a datagram socket the kernel chose the
  // identifier, so it is 0 there (and in the keys of what arrives on one).
  Key EchoKey(std::int64_t seq) const;

  DropCount Drops() const;

  // Waits until every message queued on the socket at the call has been handed to its waiter,
  // or a message that arrived after the call was handed on (messages leave the queue in order;
  // trusted only while the wall clock was not stepped). Ends after the sync cap at the latest.
  // Errors: ErrClosed once the reader has ended, one matching ErrQueueUnknown when the kernel
  // cannot tell what is queued, c's (or the cap's ctx::DeadlineExceeded) when it ends first.
  Error Sync(const ctx::Context& c);

  // Stops the reader, waits for it, then closes the socket and answers the close error; raises
  // again a fault that the reader met (a throwing parser). Once; later calls answer nothing.
  Error Close();

  Conn& Connection() { return *c_; }

 private:
  friend std::unique_ptr<Demux> NewDemux(std::unique_ptr<Conn>, netip::Addr, Parser, DemuxOptions);

  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };

  void Start();
  void ReadLoop();
  void Hand(std::span<const std::uint8_t> msg, const ReadResult& r);
  void ReceiveEnded();
  void Parked();
  Result<std::size_t> Queued();
  bool ClockSteady();
  Error Shut();

  const std::unique_ptr<Conn> c_;
  const netip::Addr target_;
  const Parser parse_;
  const DemuxOptions opts_;
  core::Panics pan_;

  std::mutex mu_;
  std::unordered_map<Key, std::shared_ptr<Waiter>, KeyHash> waiters_;  // guarded by mu_

  // tick_mu_ guards the three below; tick_cv_ wakes Sync (a tick, the reader's end, its
  // context) and NewDemux (the reader parked or ended).
  std::mutex tick_mu_;
  std::condition_variable tick_cv_;
  std::uint64_t tick_ = 0;  // one more each time a receive attempt ends while a Sync waits
  bool done_ = false;       // the reader has ended (its fault, if any, is in pan_)
  bool started_ = false;    // the reader found the socket empty and waits
  std::atomic<bool> started_seen_{false};  // the reader's own note that it set started_

  std::atomic<std::uint64_t> begun_{0};  // receive attempts started
  std::atomic<std::uint64_t> ended_{0};  // attempts that took nothing, datagrams handed on
  std::atomic<std::int32_t> syncers_{0};
  std::atomic<std::int64_t> arrival_handed_{0};  // latest kernel arrival stamp handed on
  std::atomic<std::uint32_t> drops_seen_{0};
  std::atomic<bool> drops_known_{false};

  // Ends with Close: the reader's retry pause and a send's EPERM pause wait on it.
  ctx::Context life_;
  ctx::CancelFunc end_life_;

  // Shared by the callers that touch the descriptor (Sync, SendEcho), exclusive for closing it,
  // so no call ever reaches a closed (and maybe reused) descriptor number.
  std::shared_mutex sock_mu_;
  bool closed_ = false;  // guarded by sock_mu_

  std::atomic<bool> close_called_{false};
  std::thread reader_;
};

// Starts the reader on c's socket, for messages about target, and answers once the reader waits
// for the first message, or after about 100 ms when it does not get there (a probe that sends
// right after then almost always finds it waiting).
std::unique_ptr<Demux> NewDemux(std::unique_ptr<Conn> c, netip::Addr target, Parser parse,
                                DemuxOptions o = {});

}  // namespace velmar::icmpx
