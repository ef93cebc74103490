// The answer a TCP connection attempt gets from its peer, timed by the kernel: a raw TCP socket,
// filtered on the attempt's port pair, that keeps a copy of the peer's SYN-ACK or RST with its
// arrival stamp. The kernel hands raw sockets their copy before TCP sees the segment, so once
// connect has ended the copy is queued.
//
//   std::optional<SegmentTap> tap = SegmentTap::Open(dst, 80, local_port);   // before connect
//   ... connect ends ...
//   std::optional<clock::Time> at = tap->Answer();
#pragma once

#include <optional>
#include <span>

#include "base/clock/clock.h"
#include "base/net/socket.h"
#include "base/netip/netip.h"

namespace velmar::traceprobe {

class SegmentTap {
 public:
  // None without a raw socket (no CAP_NET_RAW) or without receive stamps.
  static std::optional<SegmentTap> Open(const netip::Addr& peer, int peer_port, int local_port);

  // The arrival of the first SYN-ACK or RST from the peer queued so far, as a local instant;
  // none when none is queued.
  std::optional<clock::Time> Answer();

 private:
  SegmentTap(net::Socket s, netip::Addr peer, int peer_port, int local_port);

  net::Socket s_;
  netip::Addr peer_;
  int peer_port_ = 0;
  int local_port_ = 0;
};

// Whether a TCP segment (from its TCP header on) is a SYN-ACK or an RST from peer_port to
// local_port.
bool IsAnswer(std::span<const std::uint8_t> segment, int peer_port, int local_port);

}  // namespace velmar::traceprobe
