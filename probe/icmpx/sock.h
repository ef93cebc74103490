// The socket under an ICMP connection: an interface, so that tests can drive a fake, and the
// Linux implementation over raw or datagram ICMP and ICMPv6 sockets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/netip/netip.h"

namespace velmar::icmpx {

inline const Error& ErrQueueUnknown =
    errors::Sentinel("icmpx: the socket cannot tell whether a message is queued for it");
// A read ended because the socket was stopped.
inline const Error& ErrClosed = errors::Sentinel("icmpx: socket closed");

enum class Mode : std::uint8_t { kDatagram = 1, kRaw = 2 };

// Callbacks the reading thread gets around each receive attempt; each may be unset.
struct ReadHooks {
  std::function<void()> park;   // before waiting for readiness
  std::function<void()> begin;  // before each attempt
  std::function<void()> none;   // after an attempt that got nothing
};

// Facts about the last datagram read.
struct ReadInfo {
  std::int64_t arrival = 0;  // kernel arrival stamp, Unix nanoseconds; 0 when none
  std::uint32_t drops = 0;   // the kernel's drop counter that came with it
  bool drops_known = false;
};

struct ReadResult {
  std::size_t n = 0;
  netip::Addr from;
  clock::Time at;       // best receive instant
  clock::Time user_at;  // when the receive call returned
  bool kernel = false;  // at came from a kernel stamp
};

class Sock {
 public:
  virtual ~Sock() = default;
  // False once the wall clock may have been stepped since the socket opened; sticky.
  virtual bool ClockSteady() = 0;
  // Closes the socket. Call Stop first and wait for every reader to return.
  virtual Error Close() = 0;
  virtual bool EnableStamps(int mode) = 0;
  virtual void Hook(ReadHooks h) = 0;
  virtual ReadInfo LastRead() const = 0;
  // Bytes the kernel has queued for reading, or ErrQueueUnknown (wrapped) when it cannot tell.
  virtual Result<std::size_t> Queued() = 0;
  // Waits for one message (an ICMP message, its IPv4 header stripped) and reads it into buf.
  // Ends with ErrClosed once Stop was called.
  virtual Result<ReadResult> Read(std::span<std::uint8_t> buf) = 0;
  virtual Error SetTTL(int family, int ttl) = 0;
  virtual Error WriteTo(std::span<const std::uint8_t> b, const netip::Addr& to) = 0;
  // Wakes every Read and makes later ones end with ErrClosed; the descriptor stays open, so a
  // reader never touches a number that was reused.
  virtual void Stop() = 0;
};

// Wall time minus the monotonic time since a reference instant, in nanoseconds: moves only when
// the wall clock is set.
std::int64_t ClockOffset();

// Opens an ICMP socket of the family (4 or 6), datagram or raw, non-blocking and close-on-exec.
// offset measures the clock offset (ClockOffset when unset).
Result<std::unique_ptr<Sock>> OpenSock(int family, Mode mode,
                                       std::function<std::int64_t()> offset = {});

// ClockSteady's decision on the offsets: a move of more than 100 µs either way is a step.
bool OffsetSteady(std::int64_t at_open, std::int64_t now);

// Builds, from one entry of a datagram socket's error queue, the ICMP error message Parse
// reads: type and code of the entry, a quoted header of the family naming dst and protocol
// 1 or 58, then the returned echo header. Answers the length written into out (0 when out is
// too small or echo is shorter than 8 bytes).
std::size_t ErrorMessage(int family, std::uint8_t type, std::uint8_t code, const netip::Addr& dst,
                         std::span<const std::uint8_t> echo, std::span<std::uint8_t> out);

}  // namespace velmar::icmpx
