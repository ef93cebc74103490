// Kernel receive timestamps and the kernel's TCP round-trip time: two measurements the kernel
// takes more exactly than the program can.
//
// A kernel stamp is a clock::Time with only a wall-clock reading; it enters an RTT only after
// Adjust (or Use) gives it a monotonic one, so an RTT measured from a local send instant stays
// on the monotonic clock.
//
//   rxstamp::Enable(fd, 0);
//   ... recvmsg(fd, &msg, 0) ...
//   std::optional<clock::Time> k = rxstamp::Parse(control, msg.msg_flags);
//   auto [at, kernel] = k ? rxstamp::Use(read_start, now, *k) : std::pair{now, false};
//   clk.Add(kernel);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock/clock.h"

namespace velmar::rxstamp {

// Which stamp options Enable tries: 0 the 64-bit option (SO_TIMESTAMPNS_NEW) and, when the
// kernel refuses it, the old one (SO_TIMESTAMPNS_OLD); 1 only the old one. Callers pass 0.
using Mode = int;

// Stamps before 2020-01-01 00:00:00 UTC are implausible.
inline constexpr std::int64_t kStampFloorSeconds = 1577836800;

// Room for the control data of one stamp, for receive calls.
inline constexpr std::size_t kControlBytes = 64;

// Turns on nanosecond receive stamps on socket fd; true when one option was accepted.
bool Enable(int fd, Mode mode);

// The kernel receive stamp of one datagram, from the control data and the flags of its receive
// call: the first well-formed stamp message at level SOL_SOCKET. None when the control data was
// cut (MSG_CTRUNC), is empty or malformed, holds no stamp, or the stamp is before the floor or
// has nanoseconds outside [0, 1e9).
std::optional<clock::Time> Parse(std::span<const std::uint8_t> control, int flags);

// The receive time of a datagram read by a call that began at read_start and returned at
// user_now, given its kernel stamp: the stamp (through Adjust) when it is strictly before
// read_start on the wall clock, since only then did the kernel take it at arrival; else
// (user_now, false).
std::pair<clock::Time, bool> Use(const clock::Time& read_start, const clock::Time& user_now,
                                 const clock::Time& kernel);

// The kernel stamp as a local instant: user_now moved back by the lag between them (wall clock
// = the stamp, monotonic = user_now's less the lag), when 0 <= lag <= 10 s; else
// (user_now, false).
std::pair<clock::Time, bool> Adjust(const clock::Time& user_now, const clock::Time& kernel);

// "kernel" with kernel samples only, "user" with user samples only, "mixed" with both, empty
// with none (the result then leaves rx_clock out). Counts of 0 or less are none.
std::string ClockName(std::int64_t kernel, std::int64_t user);

// Counts the samples of one probe run by the clock that timed them. Safe for concurrent use.
class Clock {
 public:
  void Add(bool kernel_timed) { (kernel_timed ? kernel_ : user_).fetch_add(1); }
  std::string Name() const { return ClockName(kernel_.load(), user_.load()); }
  std::int32_t Kernel() const { return kernel_.load(); }
  std::int32_t User() const { return user_.load(); }

 private:
  std::atomic<std::int32_t> kernel_{0};
  std::atomic<std::int32_t> user_{0};
};

// True when the release text reads "<major>.<minor>..." with at least the given numbers.
bool ReleaseAtLeast(std::string_view release, int major, int minor);

// The kernel's smoothed RTT of a freshly connected TCP socket fd in microseconds, when the
// kernel is 3.15 or later and RTTFromInfo accepts what TCP_INFO reports.
std::optional<std::int64_t> ConnectRTT(int fd, std::chrono::nanoseconds measured);

// The decision of ConnectRTT on TCP_INFO's figures: none for an RTT of 0, after any
// retransmission, or above the measured connect time rounded up to whole microseconds.
std::optional<std::int64_t> RTTFromInfo(std::uint32_t rtt_us, std::uint32_t total_retrans,
                                        std::chrono::nanoseconds measured);

}  // namespace velmar::rxstamp
