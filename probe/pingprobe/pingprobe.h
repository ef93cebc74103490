// Ping and TCP ping: a counted series of ICMP or ICMPv6 echo requests, or of TCP connection
// set-ups to one port, and their streaming forms that run one probe per interval and report each
// sample while they run.
//
//   pingprobe::Env env{.guard = g, .resolver = r, .family = 0};
//   auto [record, err] = pingprobe::Ping(c, env, params);       // record empty: nothing measured
//   auto [stream, serr] = pingprobe::PingStream(c, env, sp, [](const proto::Sample& s) { ... });
//
// Both forms share one shape: an Echoer sends one probe and waits for its answer; RunCount runs
// the counted kinds (a thread to each probe while it runs, so slow answers overlap later
// probes), RunStream the streaming kinds (one probe after the other on the caller's thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/net/dial.h"
#include "base/netip/netip.h"
#include "netguard/guard.h"
#include "netguard/resolve.h"
#include "probe/icmpx/demux.h"
#include "probe/rxstamp/holder.h"
#include "probe/rxstamp/rxstamp.h"
#include "proto/params.h"
#include "proto/results.h"

namespace velmar::pingprobe {

// The settings the executor passes.
struct Env {
  std::shared_ptr<const netguard::Checker> guard{};
  std::shared_ptr<const netguard::Resolver> resolver{};
  netguard::Family family = 0;
  // Pacing of tcping and of both stream kinds; 1 s when not positive.
  std::chrono::nanoseconds interval{0};

  std::chrono::nanoseconds Interval() const;
};

// Called on the task's thread once per recorded sample, right after it was recorded.
using OnSample = std::function<void(const proto::Sample&)>;

// A counted kind's answer: the record (none when nothing was measured) and the error, together.
template <class R>
struct Outcome {
  std::optional<R> record{};
  Error err{};
};

// A stream's answer: the record always, with the error.
struct StreamOutcome {
  proto::StreamResult record{};
  Error err{};
};

Outcome<proto::PingResult> Ping(const ctx::Context& c, const Env& env, const proto::PingParams& p);
StreamOutcome PingStream(const ctx::Context& c, const Env& env, const proto::PingStreamParams& p,
                         const OnSample& on_sample);
Outcome<proto::TCPingResult> TCPing(const ctx::Context& c, const Env& env,
                                    const proto::TCPingParams& p);
StreamOutcome TCPingStream(const ctx::Context& c, const Env& env,
                           const proto::TCPingStreamParams& p, const OnSample& on_sample);

// ---- the pieces, for the kinds above and their tests ----

// One probe form. Echo may be called from several threads at once.
class Echoer {
 public:
  virtual ~Echoer() = default;
  // The round-trip time of probe seq in milliseconds with microsecond resolution, or -1 when no
  // answer came before timeout passed or c ended.
  virtual double Echo(const ctx::Context& c, long seq, std::chrono::nanoseconds timeout) = 0;
};

// The ICMP form: an echo socket bound to one target, with its reply demultiplexer.
class ICMPEcho final : public Echoer {
 public:
  ICMPEcho(std::unique_ptr<icmpx::Demux> d, netip::Addr dst, std::vector<std::uint8_t> payload,
           rxstamp::ReleaseFunc release);
  ICMPEcho(const ICMPEcho&) = delete;
  ICMPEcho& operator=(const ICMPEcho&) = delete;
  // Closes when Close was not called.
  ~ICMPEcho() override;

  double Echo(const ctx::Context& c, long seq, std::chrono::nanoseconds timeout) override;

  // Closes the demultiplexer (and so the socket), then releases the stamp holder. Once.
  void Close();

  // The failure of a run of count probes without any reply.
  Error NoReply(long count) const;

  const netip::Addr& Dst() const { return dst_; }
  std::string ClockName() const { return clock_.Name(); }

 private:
  std::unique_ptr<icmpx::Demux> d_;
  const netip::Addr dst_;
  const std::vector<std::uint8_t> payload_;
  std::atomic<std::int32_t> unreachable_{0};
  rxstamp::Clock clock_;
  rxstamp::ReleaseFunc release_;
  bool closed_ = false;
};

// Resolves host through the guard, opens an ICMP socket of the address's family (datagram when
// the host allows it, else raw) with kernel receive stamps, and starts its demultiplexer. A
// socket that will not open fails "unsupported".
Result<std::unique_ptr<ICMPEcho>> OpenICMP(const ctx::Context& c,
                                           std::shared_ptr<const netguard::Checker> guard,
                                           const netguard::Resolver& resolver,
                                           netguard::Family family, std::string_view host,
                                           long size_bytes);

// size bytes, byte i being 'a' + i % 26.
std::vector<std::uint8_t> Payload(long size);

// The TCP form: one connection set-up per probe, closed at once.
class TCPEcho final : public Echoer {
 public:
  TCPEcho(std::shared_ptr<const netguard::Checker> guard, netip::AddrPort addr);

  double Echo(const ctx::Context& c, long seq, std::chrono::nanoseconds timeout) override;

  // Makes room for the kernel's RTT of n probes, all -1 (none).
  void RecordKernelRTT(long n);
  // The first n kernel RTTs in microseconds, or an empty list when none of them is known.
  std::vector<std::int64_t> KernelRTTs(long n) const;
  // The first error the guard raised at dial time, or none.
  Error Blocked() const;
  // Called once, when the first blocked error is stored. Set before the probes run.
  void OnBlock(std::function<void()> f) { on_block_ = std::move(f); }

  // The failure of a run of count probes without any connection.
  Error NoConnect(long count) const;

  std::string Addr() const { return addr_.ToString(); }
  const netip::AddrPort& AddrPort() const { return addr_; }

 private:
  const net::Dialer dialer_;
  const netip::AddrPort addr_;
  std::atomic<std::int32_t> refused_{0};
  std::atomic<std::int32_t> unreachable_{0};
  std::atomic<std::int32_t> timed_out_{0};
  mutable std::mutex blocked_mu_;
  Error blocked_;  // guarded by blocked_mu_
  std::function<void()> on_block_;
  std::unique_ptr<std::atomic<std::int64_t>[]> kernel_rtt_;
  long kernel_rtt_n_ = 0;
};

// Checks the port, resolves host through the guard and builds the TCP form for it.
Result<std::unique_ptr<TCPEcho>> NewTCPEcho(const ctx::Context& c,
                                            std::shared_ptr<const netguard::Checker> guard,
                                            const netguard::Resolver& resolver,
                                            netguard::Family family, std::string_view host,
                                            long port);

// Runs count probes, probe k (from 0) due interval × k after the start, each on a thread that
// runs nothing else meanwhile (a thread whose probe has ended takes a later one; a probe due
// while all are busy gets a new one), and waits for all; a fault inside a probe is raised again
// here once all have ended. The RTTs of the probes started, in order (fewer than count when c
// ended).
std::vector<double> RunCount(const ctx::Context& c, Echoer& e, long count,
                             std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout);

// Runs count probes one after the other on the calling thread, probe k (from 1) due
// interval × (k - 1) after the start, each waiting the smaller of interval and timeout; a late
// probe delays the next, which then starts at once. Each sample is recorded and handed to
// on_sample; the probe that was running when c ended is not recorded.
std::vector<proto::Sample> RunStream(const ctx::Context& c, Echoer& e, long count,
                                     std::chrono::nanoseconds interval,
                                     std::chrono::nanoseconds timeout, const OnSample& on_sample);

// Waits until t or the end of c; whether the run may go on (c still live).
bool SleepUntil(const ctx::Context& c, std::chrono::steady_clock::time_point t);

// The timeout of one TCP probe: timeout, or when c has a deadline and the time left until 200 ms
// before it (at least 1 ms) is shorter, that.
std::chrono::nanoseconds ClampToDeadline(const ctx::Context& c, std::chrono::nanoseconds timeout);

// The stream record of the samples: their statistics (without the RTT list) and the address.
proto::StreamResult StreamRecord(std::string address, std::vector<proto::Sample> samples);

}  // namespace velmar::pingprobe
