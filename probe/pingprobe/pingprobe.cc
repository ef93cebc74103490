/*
 * Measures round-trip times to a host by ICMP echo or by timing TCP connection set-ups, as a
 * counted series or as a stream. An entry function has the host resolved through the guard, gets
 * an echoer for the address, hands it to RunCount or RunStream and builds the record from the
 * times that come back. Echo answers a failed probe with kLost and tallies known causes in atomic
 * counters, which NoReply or NoConnect turns into one error after the run. TCP runs use a child
 * context, so a refused dial can stop them without ending the task's own context.
 */
#include "probe/pingprobe/pingprobe.h"

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "base/net/socket.h"
#include "probe/core/failure.h"
#include "probe/core/panics.h"
#include "probe/core/stats.h"
#include "probe/icmpx/conn.h"
#include "probe/icmpx/packet.h"

namespace velmar::pingprobe {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// Each ping echo waits this long for its reply, whatever the interval.
constexpr nanoseconds kPingTimeout = std::chrono::seconds(2);
// A stream's echo waits at most this long (and at most the interval).
constexpr nanoseconds kStreamEchoTimeout = std::chrono::seconds(1);
// A TCP probe ends this long before the task's deadline, so the task can still report.
constexpr nanoseconds kDeadlineMargin = milliseconds(200);

bool Unreachable(int code) { return code == EHOSTUNREACH || code == ENETUNREACH; }

bool AnyAnswer(const std::vector<double>& rtts) {
  for (double r : rtts) {
    // Lost probes carry a negative value, so a time that rounds to 0 ms still counts as an answer.
    if (r >= 0) return true;
  }
  return false;
}

std::vector<double> RTTsOf(const std::vector<proto::Sample>& samples) {
  std::vector<double> out;
  out.reserve(samples.size());
  for (const proto::Sample& s : samples) out.push_back(s.rtt_ms);
  return out;
}

// The empty record of a stream that never started.
proto::StreamResult EmptyStream() { return StreamRecord("", {}); }

// A child of the task's context that a guard refusal at dial time cancels, so that no further
// probe starts.
std::pair<ctx::Context, ctx::CancelFunc> RunCtx(const ctx::Context& c, TCPEcho& e) {
  auto [child, cancel] = ctx::WithCancel(c);
  // Has to happen before the first probe: Echo reads the callback without a lock.
  e.OnBlock(cancel);
  return {child, cancel};
}

}  // namespace

nanoseconds Env::Interval() const {
  return interval > nanoseconds::zero() ? interval : nanoseconds(std::chrono::seconds(1));
}

std::vector<std::uint8_t> Payload(long size) {
  // A negative size gives an empty payload; cast directly to size_t it would become a huge length.
  std::vector<std::uint8_t> out(size > 0 ? static_cast<std::size_t>(size) : 0);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>('a' + i % 26);
  return out;
}

// ---- ICMP ----

ICMPEcho::ICMPEcho(std::unique_ptr<icmpx::Demux> d, netip::Addr dst,
                   std::vector<std::uint8_t> payload, rxstamp::ReleaseFunc release)
    : d_(std::move(d)),
      dst_(std::move(dst)),
      payload_(std::move(payload)),
      release_(std::move(release)) {}

ICMPEcho::~ICMPEcho() { Close(); }

void ICMPEcho::Close() {
  // The flag is a plain bool, so Close belongs to one thread, after the probes have ended. The
  // entry functions call it early and the destructor calls it again, which then returns here. Dst,
  // ClockName and NoReply still work afterwards, as they don't touch the demultiplexer.
  if (closed_) return;
  closed_ = true;
  // A close error of a socket we only read from changes nothing in the result.
  (void)d_->Close();
  if (release_) release_();
}

double ICMPEcho::Echo(const ctx::Context& c, long seq, nanoseconds timeout) {
  const icmpx::Key key = d_->EchoKey(seq);
  // The waiter is registered before the request goes out; a reply from a near host could otherwise
  // arrive with nobody waiting for it.
  std::shared_ptr<icmpx::Waiter> w = d_->Register(key);
  // Takes the key out again on each way out of Echo, including an exception. It refers to key,
  // which is declared earlier and so outlives it.
  struct Unregister {
    icmpx::Demux& d;
    const icmpx::Key& k;
    ~Unregister() { d.Unregister(k); }
  } unregister{*d_, key};

  Result<clock::Time> sent = d_->SendEcho(seq, 0, payload_, c);
  if (!sent) {
    // The send itself can report that there is no route; that counts the same as an unreachable
    // message received later.
    if (Unreachable(net::ErrnoOf(sent.error()))) unreachable_.fetch_add(1);
    return proto::kLost;
  }
  // The timeout runs from after the send, so time spent sending does not shorten the wait for the
  // reply.
  Result<icmpx::Packet> p = w->Receive(c, steady_clock::now() + timeout);
  if (!p) return proto::kLost;
  switch (p->kind) {
    case icmpx::Kind::kEchoReply: {
      auto [rtt, kernel] = icmpx::RTT(*p, *sent);
      // Only replies are noted here, so lost probes have no influence on the clock name in the
      // record.
      clock_.Add(kernel);
      return core::Ms(rtt);
    }
    case icmpx::Kind::kUnreachable:
      unreachable_.fetch_add(1);
      return proto::kLost;
    default:
      return proto::kLost;
  }
}

Error ICMPEcho::NoReply(long count) const {
  core::Failure f = core::Failf(proto::kStatusFailed, proto::kCodeTimeout, "no echo reply from {}",
                                dst_.ToString());
  // The reason is given only when the whole run was unreachable: with a count of 4, four such
  // probes name it, while three and one silent loss leave it out. The lower bound keeps a count of
  // 0 from matching a tally of 0.
  if (count >= 1 && count == unreachable_.load()) return f.Because(core::kReasonHostUnreachable);
  return f.WithoutReason();
}

Result<std::unique_ptr<ICMPEcho>> OpenICMP(const ctx::Context& c,
                                           std::shared_ptr<const netguard::Checker> guard,
                                           const netguard::Resolver& resolver,
                                           netguard::Family family, std::string_view host,
                                           long size_bytes) {
  Result<netip::Addr> dst = netguard::Resolve(c, *guard, resolver, host, family);
  if (!dst) return std::unexpected(dst.error());
  // The socket's family follows the address that was resolved, not the family that was asked for.
  const int fam = dst->Is4() ? 4 : 6;
  rxstamp::ReleaseFunc release = rxstamp::Hold();
  Result<std::unique_ptr<icmpx::Conn>> conn = icmpx::Listen(fam, true);
  if (!conn) {
    // The hold was taken before the socket was opened, so this early return has to give it back.
    // On success the release function moves into the ICMPEcho, whose Close calls it.
    release();
    return std::unexpected(
        core::Fail(proto::kStatusFailed, proto::kCodeUnsupported, conn.error()).Err());
  }
  (*conn)->EnableRxStamps();
  std::unique_ptr<icmpx::Demux> d = icmpx::NewDemux(std::move(*conn), *dst, icmpx::Parse);
  return std::make_unique<ICMPEcho>(std::move(d), *dst, Payload(size_bytes), std::move(release));
}

// ---- TCP ----

TCPEcho::TCPEcho(std::shared_ptr<const netguard::Checker> guard, netip::AddrPort addr)
    : dialer_(netguard::Dialer(std::move(guard))), addr_(std::move(addr)) {}

double TCPEcho::Echo(const ctx::Context& c, long seq, nanoseconds timeout) {
  // Shortening the wait here makes a probe near the task's deadline end first, leaving time to
  // build the record.
  auto [probe, cancel] = ctx::WithTimeout(c, ClampToDeadline(c, timeout));
  // The descriptor the dial's wait polls beside the socket is made before the clock starts.
  static_cast<void>(probe.FD());
  const steady_clock::time_point start = steady_clock::now();
  Result<net::Socket> s = dialer_.Dial(probe, "tcp", addr_);
  // Taken right after the dial returns, before cancel and the error handling, so that neither is
  // part of the measured time.
  const nanoseconds took = steady_clock::now() - start;
  cancel();
  if (!s) {
    const Error& err = s.error();
    const int code = net::ErrnoOf(err);
    // A guard refusal is looked for first and enters none of the tallies, because it says nothing
    // about the host. The other branches exclude one another, so a failed probe raises at most one
    // counter; NoConnect's sums depend on that.
    if (netguard::IsBlocked(err)) {
      bool first = false;
      {
        std::lock_guard l(blocked_mu_);
        if (!blocked_) {
          blocked_ = err;
          first = true;
        }
      }
      // Called after the lock is released, so the callback may itself call Blocked. Probes that
      // overlap can be refused together, but just the one that stored the error gets here.
      if (first && on_block_) on_block_();
    } else if (code == ECONNREFUSED) {
      refused_.fetch_add(1);
    } else if (Unreachable(code)) {
      unreachable_.fetch_add(1);
    } else {
      const auto* op = errors::As<net::OpError>(err);
      if (errors::Is(err, ctx::DeadlineExceeded) || (op != nullptr && op->Timeout())) {
        timed_out_.fetch_add(1);
      }
    }
    return proto::kLost;
  }
  // seq counts from 1 and the slots from 0. Without a RecordKernelRTT call the slot count stays 0
  // and this step is skipped, as in the streaming form. Concurrent probes have different seq
  // values and so write different slots.
  if (seq >= 1 && seq <= kernel_rtt_n_) {
    if (std::optional<std::int64_t> k = rxstamp::ConnectRTT(s->FD(), took)) {
      kernel_rtt_[seq - 1].store(*k);
    }
  }
  return core::Ms(took);
}

void TCPEcho::RecordKernelRTT(long n) {
  // Replaces the array and its length without a lock, so it must not run while probes do.
  kernel_rtt_n_ = n > 0 ? n : 0;
  kernel_rtt_ = std::make_unique<std::atomic<std::int64_t>[]>(kernel_rtt_n_);
  for (long i = 0; i < kernel_rtt_n_; ++i) kernel_rtt_[i].store(-1);
}

std::vector<std::int64_t> TCPEcho::KernelRTTs(long n) const {
  std::vector<std::int64_t> out;
  bool any = false;
  for (long i = 0; i < n && i < kernel_rtt_n_; ++i) {
    out.push_back(kernel_rtt_[i].load());
    any = any || out.back() >= 0;
  }
  // Gaps stay in the list as long as one value is known, so positions still match the probes: {-1,
  // 812} is returned as it is, {-1, -1} becomes empty.
  if (!any) out.clear();
  return out;
}

Error TCPEcho::Blocked() const {
  std::lock_guard l(blocked_mu_);
  return blocked_;
}

Error TCPEcho::NoConnect(long count) const {
  const long r = refused_.load(), u = unreachable_.load(), o = timed_out_.load();
  const std::string addr = Addr();
  // The checks go from the narrowest cause to the widest, and each needs the tallies to account
  // for the whole count. Of 4 probes, 4 refused give "connection refused"; 3 refused and 1
  // unreachable give the unreachable reason; 2 refused, 1 unreachable and 1 timed out give the
  // timeout reason. One failure of another sort leaves the reason out.
  if (count == r) {
    return core::Failf(proto::kStatusFailed, proto::kCodeConnectRefused, "connection refused by {}",
                       addr)
        .Because(core::kReasonConnectRefused);
  }
  core::Failure f =
      core::Failf(proto::kStatusFailed, proto::kCodeTimeout, "no TCP handshake with {}", addr);
  if (u >= 1 && count == r + u) return f.Because(core::kReasonHostUnreachable);
  if (o >= 1 && count == r + u + o) return f.Because(core::kReasonConnectTimeout);
  return f.WithoutReason();
}

Result<std::unique_ptr<TCPEcho>> NewTCPEcho(const ctx::Context& c,
                                            std::shared_ptr<const netguard::Checker> guard,
                                            const netguard::Resolver& resolver,
                                            netguard::Family family, std::string_view host,
                                            long port) {
  // Tested before the cast to 16 bits below, which would turn 65537 into port 1, and before any
  // time goes into resolving.
  if (port < 1 || port > 65535) {
    return std::unexpected(core::Failf(proto::kStatusFailed, proto::kCodeInvalidParams,
                                       "port {} is outside 1-65535", port)
                               .Err());
  }
  Result<netip::Addr> ip = netguard::Resolve(c, *guard, resolver, host, family);
  if (!ip) return std::unexpected(ip.error());
  // The guard moves on into the dialer, so a dial can still be refused although the address passed
  // when it was resolved.
  return std::make_unique<TCPEcho>(std::move(guard),
                                   netip::AddrPort(*ip, static_cast<std::uint16_t>(port)));
}

// ---- runners ----

bool SleepUntil(const ctx::Context& c, steady_clock::time_point t) {
  if (steady_clock::now() >= t) return !c.Done();
  // The context is asked once more after the wait, so an end that falls together with t still
  // stops the run.
  return !c.WaitUntil(t) && !c.Done();
}

nanoseconds ClampToDeadline(const ctx::Context& c, nanoseconds timeout) {
  std::optional<steady_clock::time_point> dl = c.Deadline();
  if (!dl) return timeout;
  // With 5 s left and a timeout of 10 s the probe gets 4.8 s. With 150 ms left the difference is
  // -50 ms, which the next line raises to 1 ms.
  nanoseconds left = *dl - steady_clock::now() - kDeadlineMargin;
  if (left < milliseconds(1)) left = milliseconds(1);
  return left < timeout ? left : timeout;
}

std::vector<double> RunCount(const ctx::Context& c, Echoer& e, long count, nanoseconds interval,
                             nanoseconds timeout) {
  const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
  // Prefilled as lost, so a probe that throws, or one skipped between two that ran, reads as a
  // loss and not as 0 ms.
  std::vector<double> rtts(n, proto::kLost);
  // Each entry is written by the worker that claimed its probe and read after every worker has
  // ended.
  std::vector<char> began(n, 0);
  core::Panics panics;
  const steady_clock::time_point start = steady_clock::now();
  // Due times are computed from the common start, so delays do not add up over the series.
  auto due = [&](std::size_t k) { return start + static_cast<long>(k) * interval; };
  std::mutex mu;
  std::size_t next = 0;     // guarded by mu: the first probe no worker has claimed
  std::size_t pending = 0;  // guarded by mu: workers started that have not claimed one yet
  // A worker claims the next probe as soon as it is free, waits for its time and runs it, so
  // the probes of a fast path reuse one thread (a new thread per probe costs more CPU than the
  // connect it times). A probe still has its thread to itself while it runs.
  auto work = [&] {
    bool fresh = true;
    for (;;) {
      std::size_t k = 0;
      {
        std::lock_guard l(mu);
        // A new worker counts as pending until its first claim. Dropping that count and raising
        // next under one lock keeps their sum right for spawn_for.
        if (fresh) --pending;
        fresh = false;
        k = next++;
      }
      // Probe 0 skips the wait and therefore runs even when the context has already ended. A
      // worker that finds no probe left, or whose context ends while it waits, finishes here.
      if (k >= n || (k >= 1 && !SleepUntil(c, due(k)))) return;
      panics.Do([&] {
        // Set before Echo, so a probe that throws still counts as started. The flags are chars
        // because the elements of a vector<bool> share bytes, and workers writing neighbouring
        // ones would race.
        began[k] = 1;
        rtts[k] = e.Echo(c, static_cast<long>(k) + 1, timeout);
      });
    }
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(n);
    auto spawn_for = [&](std::size_t k) {
      std::lock_guard l(mu);
      // next + pending is the first probe that nobody has claimed or is about to claim. For k = 1
      // with worker 0 still busy it is 1 + 0, so a thread is started; had worker 0 already claimed
      // probe 1, next would be 2 and none is needed. The lock is held throughout, so a new worker
      // cannot lower pending before it was raised.
      for (; next + pending <= k; ++pending) workers.emplace_back(work);
    };
    if (n > 0) spawn_for(0);
    // Half an interval before a probe is due, a probe that no free worker has claimed gets a
    // fresh thread: slow answers overlap later probes, and the thread's first moments (a fresh
    // stack, often an idle CPU to wake) pass before the connect it times.
    for (std::size_t k = 1; k < n; ++k) {
      if (!SleepUntil(c, due(k) - interval / 2)) break;
      spawn_for(k);
    }
  }  // joins every worker
  // Comes after the join, so no worker still uses the locals when the exception unwinds them.
  panics.Rethrow();
  std::size_t started = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Keeps the highest probe that began: flags {1, 0, 1, 0} give 3, and the middle entry stays
    // lost.
    if (began[k]) started = k + 1;
  }
  rtts.resize(started);
  return rtts;
}

std::vector<proto::Sample> RunStream(const ctx::Context& c, Echoer& e, long count,
                                     nanoseconds interval, nanoseconds timeout,
                                     const OnSample& on_sample) {
  std::vector<proto::Sample> samples;
  // Capped at the interval so that a lost probe does not push back the next: at 1 s and a timeout
  // of 3 s, each waits 1 s.
  const nanoseconds wait = interval < timeout ? interval : timeout;
  const steady_clock::time_point start = steady_clock::now();
  for (long k = 1; k <= count; ++k) {
    if (!SleepUntil(c, start + (k - 1) * interval)) break;
    const steady_clock::time_point begin = steady_clock::now();
    const double rtt = e.Echo(c, k, wait);
    // A loss seen now may come from the context ending and not from the network, so the sample is
    // dropped. After a guard refusal this also keeps the refused probe out of the stream.
    if (c.Done()) break;
    // The offset is the real start of the probe, which is later than its due time when the one
    // before it ran over.
    samples.push_back(proto::Sample{.seq = k, .offset_ms = core::Ms(begin - start), .rtt_ms = rtt});
    if (on_sample) on_sample(samples.back());
  }
  return samples;
}

proto::StreamResult StreamRecord(std::string address, std::vector<proto::Sample> samples) {
  proto::StreamResult r;
  r.resolved_ip = std::move(address);
  // The statistics have to be computed before the samples are moved into the record.
  r.stats = core::Stats(RTTsOf(samples), false);
  r.samples = std::move(samples);
  return r;
}

// ---- entries ----

Outcome<proto::PingResult> Ping(const ctx::Context& c, const Env& env, const proto::PingParams& p) {
  // The resolver and the guard are dereferenced unchecked, so env must carry both.
  Result<std::unique_ptr<ICMPEcho>> e =
      OpenICMP(c, env.guard, *env.resolver, env.family, p.host, p.size_bytes);
  if (!e) return {.record = std::nullopt, .err = e.error()};
  std::vector<double> rtts = RunCount(c, **e, p.count, milliseconds(p.interval_ms), kPingTimeout);
  (*e)->Close();
  proto::PingResult r{.resolved_ip = (*e)->Dst().ToString(),
                      .stats = core::Stats(rtts, true),
                      .rx_clock = (*e)->ClockName()};
  // Checked before the no-reply case: a run that was cut short should report the context's error,
  // not blame the host. The record goes along with either error.
  if (c.Done()) return {.record = std::move(r), .err = c.Err()};
  if (!AnyAnswer(rtts)) return {.record = std::move(r), .err = (*e)->NoReply(p.count)};
  return {.record = std::move(r), .err = {}};
}

StreamOutcome PingStream(const ctx::Context& c, const Env& env, const proto::PingStreamParams& p,
                         const OnSample& on_sample) {
  Result<std::unique_ptr<ICMPEcho>> e =
      OpenICMP(c, env.guard, *env.resolver, env.family, p.host, p.size_bytes);
  if (!e) return {.record = EmptyStream(), .err = e.error()};
  // The duration serves as the probe count: at the default interval of 1 s, a value of 10 gives
  // ten probes, due 0 to 9 s after the start.
  std::vector<proto::Sample> samples =
      RunStream(c, **e, p.duration_sec, env.Interval(), kStreamEchoTimeout, on_sample);
  (*e)->Close();
  proto::StreamResult r = StreamRecord((*e)->Dst().ToString(), std::move(samples));
  r.rx_clock = (*e)->ClockName();
  // Unlike Ping, a stream without any reply is no error; the losses show in its samples.
  return {.record = std::move(r), .err = c.Err()};
}

Outcome<proto::TCPingResult> TCPing(const ctx::Context& c, const Env& env,
                                    const proto::TCPingParams& p) {
  Result<std::unique_ptr<TCPEcho>> e =
      NewTCPEcho(c, env.guard, *env.resolver, env.family, p.host, p.port);
  if (!e) return {.record = std::nullopt, .err = e.error()};
  TCPEcho& t = **e;
  // Sizes the slots before any worker exists; Echo reads the array and its length without a lock.
  t.RecordKernelRTT(p.count);
  auto [run, cancel] = RunCtx(c, t);
  std::vector<double> rtts = RunCount(run, t, p.count, env.Interval(), milliseconds(p.timeout_ms));
  cancel();
  const bool any = AnyAnswer(rtts);
  proto::TCPingResult r{.resolved_ip = t.AddrPort().Addr().ToString(),
                        .stats = core::Stats(rtts, true),
                        .rx_clock = any ? "user" : "",
                        .tcp_rtt_us = t.KernelRTTs(static_cast<long>(rtts.size()))};
  // A refusal by the guard outranks the other outcomes, even if some probes did connect.
  if (Error b = t.Blocked()) return {.record = std::move(r), .err = b};
  // Asks the task's context and not run, which has been cancelled by now in any case.
  if (c.Done()) return {.record = std::move(r), .err = c.Err()};
  if (!any) return {.record = std::move(r), .err = t.NoConnect(p.count)};
  return {.record = std::move(r), .err = {}};
}

StreamOutcome TCPingStream(const ctx::Context& c, const Env& env,
                           const proto::TCPingStreamParams& p, const OnSample& on_sample) {
  Result<std::unique_ptr<TCPEcho>> e =
      NewTCPEcho(c, env.guard, *env.resolver, env.family, p.host, p.port);
  if (!e) return {.record = EmptyStream(), .err = e.error()};
  TCPEcho& t = **e;
  auto [run, cancel] = RunCtx(c, t);
  std::vector<proto::Sample> samples =
      RunStream(run, t, p.duration_sec, env.Interval(), milliseconds(p.timeout_ms), on_sample);
  cancel();
  proto::StreamResult r = StreamRecord(t.AddrPort().Addr().ToString(), std::move(samples));
  // The refusal cancelled just the child context, so c.Err() would not show it and it has to be
  // fetched from the echoer.
  if (Error b = t.Blocked()) return {.record = std::move(r), .err = b};
  return {.record = std::move(r), .err = c.Err()};
}

}  // namespace velmar::pingprobe
