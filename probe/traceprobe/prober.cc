/*
 * Sends one probe with a chosen TTL over ICMP, UDP or TCP and turns what comes back into a Reply:
 * who answered, how long it took, and whether the target was reached or a router ended the walk.
 * NewProber opens the raw ICMP socket and puts one reply queue behind the prober it picks. A probe
 * registers a key there before its packet leaves, waits for the matching packet and unregisters
 * the key on the way out. TCP also dials on a detached thread, so an ICMP error and the dial
 * result race.
 */
#include "probe/traceprobe/prober.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <thread>

#include "base/clock/clock.h"
#include "base/net/socket.h"
#include "netguard/resolve.h"
#include "probe/core/failure.h"
#include "probe/core/panics.h"
#include "probe/core/stats.h"
#include "probe/icmpx/conn.h"
#include "probe/rxstamp/holder.h"
#include "probe/traceprobe/tap.h"
#include "proto/vocab.h"

namespace velmar::traceprobe {
namespace {

constexpr char kPayload[] = "Velmar-trace-probe-0123456789";
constexpr int kMaxPortAttempts = 8;
constexpr auto kSettleGrace = std::chrono::milliseconds(100);

clock::Time Now() { return clock::SystemClock().Now(); }

// Runs fn when the scope ends, by return or by exception. Whatever fn captures by reference must
// be declared before it, and a copy would run fn twice.
template <class Fn>
struct OnExit {
  Fn fn;
  ~OnExit() { fn(); }
};
template <class Fn>
OnExit(Fn) -> OnExit<Fn>;

class DemuxRepliesImpl final : public Replies {
 public:
  explicit DemuxRepliesImpl(std::unique_ptr<icmpx::Demux> d) : d_(std::move(d)) {}
  std::shared_ptr<icmpx::Waiter> Register(const icmpx::Key& key) override {
    return d_->Register(key);
  }
  void Unregister(const icmpx::Key& key) override { d_->Unregister(key); }
  Error Sync(const ctx::Context& c) override { return d_->Sync(c); }
  icmpx::DropCount Drops() const override { return d_->Drops(); }
  icmpx::Key EchoKey(std::int64_t seq) const override { return d_->EchoKey(seq); }
  Result<clock::Time> SendEcho(std::int64_t seq, int ttl, std::span<const std::uint8_t> payload,
                               const ctx::Context& c) override {
    return d_->SendEcho(seq, ttl, payload, c);
  }
  Error Close() override { return d_->Close(); }

 private:
  std::unique_ptr<icmpx::Demux> d_;
};

// The part every prober shares: closing once, and the wait for a packet.
class BaseProber : public Prober {
 public:
  explicit BaseProber(Base b) : b_(std::move(b)) {}

  void Close() override {
    // The exchange lets one caller through, so the release runs once; give_back is destroyed after
    // the demux has closed, even if closing throws.
    if (closed_.exchange(true)) return;
    OnExit give_back{[this] {
      if (b_.release) b_.release();
    }};
    Ignore(b_.d->Close());
  }

 protected:
  Reply Wait(const ctx::Context& c, icmpx::Waiter& w, const clock::Time& sent,
             std::chrono::nanoseconds timeout) {
    Result<icmpx::Packet> p = w.Receive(c, std::chrono::steady_clock::now() + timeout);
    if (!p) return Reply{};
    return FromPacket(*p, sent, b_.dst);
  }

  Base b_;
  std::atomic<bool> closed_{false};
};

class ICMPProber final : public BaseProber {
 public:
  using BaseProber::BaseProber;

  Reply Probe(const ctx::Context& c, int ttl, std::chrono::nanoseconds timeout) override {
    const std::int32_t seq = seq_.fetch_add(1) + 1;
    const icmpx::Key key = b_.d->EchoKey(seq);
    // Registered before the send, since a near hop can answer before SendEcho returns.
    std::shared_ptr<icmpx::Waiter> w = b_.d->Register(key);
    OnExit unregister{[&] { b_.d->Unregister(key); }};
    Result<clock::Time> sent = b_.d->SendEcho(seq, ttl, Payload(), c);
    if (!sent) return Reply{};
    return Wait(c, *w, *sent, timeout);
  }

 private:
  std::atomic<std::int32_t> seq_{0};
};

Error SetTTL(int fd, bool v4, int ttl) {
  const int level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
  const int opt = v4 ? IP_TTL : IPV6_UNICAST_HOPS;
  if (::setsockopt(fd, level, opt, &ttl, sizeof ttl) != 0) return net::Errno("setsockopt", errno);
  return {};
}

class UDPProber final : public BaseProber {
 public:
  using BaseProber::BaseProber;

  Reply Probe(const ctx::Context& c, int ttl, std::chrono::nanoseconds timeout) override {
    const net::Dialer dialer{.control = netguard::Control(b_.guard)};
    Result<net::Socket> s =
        dialer.Dial(c, "udp", netip::AddrPort(b_.dst, static_cast<std::uint16_t>(b_.port)));
    if (!s) return LostOrBlocked(s.error());
    if (SetTTL(s->FD(), b_.dst.Is4(), ttl)) return Reply{};
    Result<netip::AddrPort> local = s->LocalAddr();
    if (!local) return Reply{};
    // Protocol 17 is UDP; ICMP errors quote the offending datagram's ports, which lead back to
    // this probe.
    const icmpx::Key key{.proto = 17, .a = local->Port(), .b = b_.port};
    std::shared_ptr<icmpx::Waiter> w = b_.d->Register(key);
    // Declared after the socket, so the key goes before the socket closes and its port can pass to
    // another probe.
    OnExit unregister{[&] { b_.d->Unregister(key); }};
    const clock::Time sent = Now();
    if (::send(s->FD(), Payload().data(), Payload().size(), MSG_DONTWAIT) < 0) return Reply{};
    return Wait(c, *w, sent, timeout);
  }
};

struct Registration {
  icmpx::Key key;
  std::shared_ptr<icmpx::Waiter> ch;
  clock::Time sent;
  icmpx::DropCount drops;
  std::optional<SegmentTap> tap;  // the target's answer with its arrival stamp
};

struct DialResult {
  Error err;
  clock::Time at;
};

// What one TCP probe shares with its connection thread, which may outlive the probe.
struct TCPProbe {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Registration> reg;  // guarded by mu
  std::optional<DialResult> dial;   // guarded by mu
  core::Panics pan;
  ctx::CancelFunc wake;  // ends the wait for a packet once the dial result is in
};

// What a settle shares with its sync thread, which may outlive the settle.
struct SyncSlot {
  std::mutex mu;
  // Unset means the sync is still running; a set but empty Error means it succeeded.
  std::optional<Error> answer;  // guarded by mu
  ctx::CancelFunc wake;
};

Error DefaultTCPDial(const ctx::Context& c, const netip::AddrPort& address,
                     const net::Control& hook) {
  const net::Dialer dialer{.control = hook};
  Result<net::Socket> s = dialer.Dial(c, "tcp", address);
  if (!s) return s.error();
  return {};
}

class TCPProber final : public BaseProber, public std::enable_shared_from_this<TCPProber> {
 public:
  TCPProber(Base b, TCPDialFunc dial) : BaseProber(std::move(b)), dial_(std::move(dial)) {}

  // The hook publishes a Registration before the SYN, then either an ICMP packet or the dial
  // result ends the wait. A packet wins at once; a refused dial must first pass Settle, while a
  // completed connection counts as reached.
  Reply Probe(const ctx::Context& c, int ttl, std::chrono::nanoseconds timeout) override {
    auto [pc, cancel_pc] = ctx::WithTimeout(c, timeout);
    auto st = std::make_shared<TCPProbe>();
    auto [wake_ctx, wake] = ctx::WithCancel(pc);
    st->wake = wake;
    std::optional<Registration> reg;
    // Before the probe context is cancelled: the key and the port live exactly as long as the
    // probe.
    OnExit cleanup{[&, cancel_pc = cancel_pc] {
      if (!reg) reg = TakeRegistration(*st);
      if (reg) {
        // The key goes before the port: in the other order another probe could take the port and
        // register the same key, which this call would then remove.
        b_.d->Unregister(reg->key);
        Release(reg->key.a);
      }
      cancel_pc();
    }};

    // The detached thread holds the prober, st and pc by value, because Probe may return on a
    // packet while the dial is still running.
    std::shared_ptr<TCPProber> self = shared_from_this();
    net::Control hook = [self, st, ttl](std::string_view network, std::string_view address,
                                        int fd) -> Error {
      return self->Hook(*st, ttl, network, address, fd);
    };
    const clock::Time fallback = Now();
    std::thread([self, st, pc = pc, hook = std::move(hook)] {
      Error err;
      st->pan.Do([&] {
        const netip::AddrPort to(self->b_.dst, static_cast<std::uint16_t>(self->b_.port));
        for (int attempt = 1;; ++attempt) {
          err = self->dial_(pc, to, hook);
          if (!errors::Is(err, ErrPortHeld) || attempt >= kMaxPortAttempts || pc.Done()) break;
        }
      });
      {
        std::lock_guard l(st->mu);
        st->dial = DialResult{.err = err, .at = Now()};
        st->cv.notify_all();
      }
      st->wake();
    }).detach();

    clock::Time sent = fallback;
    DialResult dial;
    {
      std::unique_lock l(st->mu);
      st->cv.wait(l, [&] { return st->reg.has_value() || st->dial.has_value(); });
      if (st->reg) {
        reg = std::move(st->reg);
        st->reg.reset();
      }
    }
    if (reg) {
      sent = reg->sent;
      Result<icmpx::Packet> p = reg->ch->Receive(wake_ctx);
      if (p) return FromPacket(*p, sent, b_.dst);
    }
    {
      std::unique_lock l(st->mu);
      // No timeout of its own: it relies on dial_ returning once pc has ended.
      st->cv.wait(l, [&] { return st->dial.has_value(); });
      dial = *st->dial;
    }

    // A panic in the dial leaves err empty, which would read as a completed connection below, so
    // it surfaces first.
    st->pan.Rethrow();
    if (netguard::IsBlocked(dial.err)) return LostOrBlocked(dial.err);
    if (!reg) {
      reg = TakeRegistration(*st);
      if (reg) sent = reg->sent;
    }
    Reply reached{.from = b_.dst, .rtt = core::Ms(clock::Sub(dial.at, sent)), .reached = true};
    // The dial result reaches this thread a scheduling delay after the segment reached the
    // host; the segment's own arrival stamp ends the RTT where there is one.
    if (reg && reg->tap) {
      if (std::optional<clock::Time> at = reg->tap->Answer(); at && !clock::Before(*at, sent)) {
        reached.rtt = core::Ms(clock::Sub(*at, sent));
        reached.kernel = true;
      }
    }
    if (!dial.err) return reached;
    const bool refused = net::ErrnoOf(dial.err) == ECONNREFUSED;
    if (!reg) return refused ? reached : Reply{};
    // The timeout and a packet can coincide, so the queue gets one last look without waiting;
    // nothing there means lost.
    if (pc.Done() || errors::Is(dial.err, ctx::DeadlineExceeded) ||
        errors::Is(dial.err, ctx::Canceled) || net::ErrnoOf(dial.err) == ETIMEDOUT) {
      if (std::optional<icmpx::Packet> p = reg->ch->TryReceive()) {
        return FromPacket(*p, sent, b_.dst);
      }
      return Reply{};
    }
    bool capped = false;
    if (std::optional<icmpx::Packet> p = Settle(c, pc, *reg->ch, dial.at, capped)) {
      return FromPacket(*p, sent, b_.dst);
    }
    if (c.Done() || !refused) return Reply{};
    if (capped) SyncCapped.fetch_add(1);
    const icmpx::DropCount now = b_.d->Drops();
    // The queue may have dropped a router's error about this SYN. With 4 drops seen at
    // registration and 6 now the counter goes up by one, not two, and the reply still says
    // reached; an unknown starting count is counted as well.
    if (now.known && (!reg->drops.known || now.seen > reg->drops.seen)) {
      RefusedAfterDrops.fetch_add(1);
    }
    return reached;
  }

 private:
  static std::optional<Registration> TakeRegistration(TCPProbe& st) {
    std::lock_guard l(st.mu);
    std::optional<Registration> r = std::move(st.reg);
    st.reg.reset();
    return r;
  }

  // Runs on the dial thread once the socket exists and before it connects. An error returned here
  // fails the dial, so no SYN goes to a blocked address or from a port whose key is in use.
  Error Hook(TCPProbe& st, int ttl, std::string_view network, std::string_view address, int fd) {
    if (Error err = netguard::Control(b_.guard)(network, address, fd)) return err;
    Result<int> port = PrepareSYN(fd, ttl);
    if (!port) return port.error();
    {
      std::lock_guard l(mu_);
      // The kernel can hand out a port again once a failed dial has closed its socket, while that
      // probe is still in Settle with its key registered.
      if (ports_.contains(*port)) return ErrPortHeld;
      ports_.insert(*port);
    }
    const icmpx::Key key{.proto = 6, .a = *port, .b = b_.port};
    // Key, drop count and tap all have to be in place before the SYN; a near hop's answer could
    // otherwise come in unseen.
    std::shared_ptr<icmpx::Waiter> w = b_.d->Register(key);
    const icmpx::DropCount drops = b_.d->Drops();
    std::optional<SegmentTap> tap = SegmentTap::Open(b_.dst, b_.port, *port);
    // The send instant last, as near the SYN as the dialer lets it be.
    const clock::Time sent = Now();
    std::lock_guard l(st.mu);
    st.reg = Registration{
        .key = key, .ch = std::move(w), .sent = sent, .drops = drops, .tap = std::move(tap)};
    st.cv.notify_all();
    return {};
  }

  // Binds before connecting, so that the port is known and its key registered before the SYN
  // leaves. The zeroed address asks for port 0, for which the kernel picks a free one; getsockname
  // tells which.
  Result<int> PrepareSYN(int fd, int ttl) {
    const bool v4 = b_.dst.Is4();
    if (Error err = SetTTL(fd, v4, ttl)) return velmar::Fail(err);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v4) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      len = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
      return velmar::Fail(net::Errno("bind", errno));
    }
    sockaddr_storage got{};
    socklen_t got_len = sizeof got;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len) != 0) {
      return velmar::Fail(net::Errno("getsockname", errno));
    }
    if (got.ss_family == AF_INET) {
      return ntohs(reinterpret_cast<const sockaddr_in*>(&got)->sin_port);
    }
    if (got.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6*>(&got)->sin6_port);
    }
    return 0;
  }

  void Release(int port) {
    std::lock_guard l(mu_);
    ports_.erase(port);
  }

  // After a failed attempt: waits until the ICMP queue has been read up to the attempt's end,
  // so that a router's error about the SYN is told from the target's refusal.
  std::optional<icmpx::Packet> Settle(const ctx::Context& c, const ctx::Context& pc,
                                      icmpx::Waiter& ch, const clock::Time& ended, bool& capped) {
    // The later of 100 ms after the dial's end and the probe's own deadline. With a 2 s timeout, a
    // refusal at 30 ms gives the sync until 2 s, one at 1950 ms until 2050 ms; that is why sc
    // derives from c and not from pc.
    auto deadline = ended.mono.value_or(std::chrono::steady_clock::now()) + kSettleGrace;
    if (std::optional<std::chrono::steady_clock::time_point> d = pc.Deadline()) {
      deadline = std::max(deadline, *d);
    }
    auto [sc, cancel_sc] = ctx::WithDeadline(c, deadline);
    OnExit end_sync{[cancel_sc = cancel_sc] { cancel_sc(); }};
    auto slot = std::make_shared<SyncSlot>();
    auto [wake_ctx, wake] = ctx::WithCancel(c);
    slot->wake = wake;
    std::thread([d = b_.d, sc = sc, slot] {
      Error answer = d->Sync(sc);
      {
        std::lock_guard l(slot->mu);
        slot->answer = answer;
      }
      // The answer is stored first: a woken Settle that found it unset would take it that the
      // caller's context had ended.
      slot->wake();
    }).detach();

    if (Result<icmpx::Packet> p = ch.Receive(wake_ctx)) return *p;
    std::optional<Error> answer;
    {
      std::lock_guard l(slot->mu);
      answer = slot->answer;
    }
    if (!answer) return std::nullopt;  // the caller's context ended
    // With no telling how far the queue has been read, a fixed 100 ms wait takes the place of the
    // sync.
    if (errors::Is(*answer, icmpx::ErrQueueUnknown)) {
      Result<icmpx::Packet> p = ch.Receive(c, std::chrono::steady_clock::now() + kSettleGrace);
      if (p) return *p;
      return std::nullopt;
    }
    // The wake may have won over a packet delivered during the sync, so look once more before
    // reporting none.
    std::optional<icmpx::Packet> p = ch.TryReceive();
    if (!p) capped = errors::Is(*answer, ctx::DeadlineExceeded);
    return p;
  }

  const TCPDialFunc dial_;
  std::mutex mu_;
  std::set<int> ports_;  // guarded by mu_: local ports of probes in flight
};

// Blanks the address of hops the guard rejects but keeps their RTT and flags. The target's own
// address is compared first and stays, whatever the guard would say about it.
class HidingProber final : public Prober {
 public:
  HidingProber(std::shared_ptr<Prober> p, std::shared_ptr<const netguard::Checker> guard,
               netip::Addr dst)
      : p_(std::move(p)), guard_(std::move(guard)), dst_(std::move(dst)) {}

  void Close() override { p_->Close(); }

  Reply Probe(const ctx::Context& c, int ttl, std::chrono::nanoseconds timeout) override {
    Reply r = p_->Probe(c, ttl, timeout);
    if (r.from.IsValid() && !(r.from == dst_) && guard_->Check(r.from)) r.from = netip::Addr();
    return r;
  }

 private:
  const std::shared_ptr<Prober> p_;
  const std::shared_ptr<const netguard::Checker> guard_;
  const netip::Addr dst_;
};

}  // namespace

std::span<const std::uint8_t> Payload() {
  // sizeof counts the closing NUL, 30 bytes in all, so 29 are sent.
  return {reinterpret_cast<const std::uint8_t*>(kPayload), sizeof kPayload - 1};
}

Reply LostOrBlocked(const Error& e) {
  Reply r;
  if (netguard::IsBlocked(e)) r.err = e;
  return r;
}

// Time exceeded sets neither flag, leaving just the hop's address and RTT; an echo reply counts as
// reached whoever sent it.
Reply FromPacket(const icmpx::Packet& p, const clock::Time& sent, const netip::Addr& target) {
  auto [d, kernel] = icmpx::RTT(p, sent);
  Reply r{.from = p.from, .rtt = core::Ms(d), .kernel = kernel};
  switch (p.kind) {
    case icmpx::Kind::kEchoReply:
      r.reached = true;
      break;
    // The target's own unreachable, such as for a closed UDP port, means reached; from any other
    // address it means a router refused to pass the probe on, so stop.
    case icmpx::Kind::kUnreachable:
      (p.from == target ? r.reached : r.stop) = true;
      break;
    case icmpx::Kind::kTimeExceeded:
      break;
  }
  return r;
}

std::shared_ptr<Replies> DemuxReplies(std::unique_ptr<icmpx::Demux> d) {
  return std::make_shared<DemuxRepliesImpl>(std::move(d));
}

// The prober must be owned by a shared_ptr, because Probe calls shared_from_this.
std::shared_ptr<Prober> MakeTCPProber(Base b, TCPDialFunc dial) {
  return std::make_shared<TCPProber>(std::move(b), dial ? std::move(dial) : DefaultTCPDial);
}

// Any name other than tcp and udp yields the ICMP prober, misspelled ones included.
std::shared_ptr<Prober> MakeProber(std::string_view protocol, Base b) {
  if (protocol == "tcp") return MakeTCPProber(std::move(b), nullptr);
  if (protocol == "udp") return std::make_shared<UDPProber>(std::move(b));
  return std::make_shared<ICMPProber>(std::move(b));
}

// The hold taken here passes to the prober, whose Close returns it, so callers must Close what
// they get. If the socket cannot be opened, it is returned here.
Result<std::shared_ptr<Prober>> NewProber(std::string_view protocol, const netip::Addr& dst,
                                          int port,
                                          std::shared_ptr<const netguard::Checker> guard) {
  const int family = dst.Is4() ? 4 : 6;
  rxstamp::ReleaseFunc release = rxstamp::Hold();
  Result<std::unique_ptr<icmpx::Conn>> conn = icmpx::ListenRaw(family);
  if (!conn) {
    if (release) release();
    return velmar::Fail(
        core::Fail(proto::kStatusFailed, proto::kCodeUnsupported, conn.error()).Err());
  }
  static_cast<void>((*conn)->EnableRxStamps());  // works without stamps, less exactly
  std::unique_ptr<icmpx::Demux> d = icmpx::NewDemux(std::move(*conn), dst, icmpx::Parse);
  return MakeProber(protocol, Base{.d = DemuxReplies(std::move(d)),
                                   .dst = dst,
                                   .port = port,
                                   .guard = std::move(guard),
                                   .release = std::move(release)});
}

// Assigning through the reference replaces the factory for later calls; no lock guards it, so swap
// it while no other thread reads it.
NewProberFunc& NewProberHook() {
  static NewProberFunc f = NewProber;
  return f;
}

std::shared_ptr<Prober> HideLocalHops(std::shared_ptr<Prober> p,
                                      std::shared_ptr<const netguard::Checker> guard,
                                      netip::Addr dst) {
  return std::make_shared<HidingProber>(std::move(p), std::move(guard), std::move(dst));
}

}  // namespace velmar::traceprobe
