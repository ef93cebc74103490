#include "probe/icmpx/demux.h"

#include <array>
#include <utility>

namespace velmar::icmpx {
namespace {

constexpr std::size_t kReadBytes = 1500;
constexpr auto kRetryPause = std::chrono::milliseconds(10);
constexpr auto kStartWait = std::chrono::milliseconds(100);

Key KeyOf(const Packet& p, Mode mode) {
  if (p.proto == 6 || p.proto == 17) return Key{p.proto, p.src_port, p.dst_port};
  // A datagram socket's kernel chose the identifier: of its replies and of the echoes its
  // error queue returns.
  return Key{p.proto, mode == Mode::kDatagram ? 0 : int{p.id}, p.seq};
}

}  // namespace

Result<Packet> Waiter::Receive(const ctx::Context& c,
                               std::optional<std::chrono::steady_clock::time_point> until) {
  // Declared before the lock, so that it is stopped after the lock is let go: its callback
  // takes the lock.
  ctx::Registration wake;
  if (c.CanEnd()) {
    wake = ctx::AfterFunc(c, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  auto ready = [&] { return slot_.has_value() || c.Done(); };
  if (until) {
    if (!cv_.wait_until(lock, *until, ready)) return Fail(ctx::DeadlineExceeded);
  } else {
    cv_.wait(lock, ready);
  }
  if (!slot_) return Fail(c.Err());
  Packet p = std::move(*slot_);
  slot_.reset();
  return p;
}

std::optional<Packet> Waiter::TryReceive() {
  std::lock_guard lock(mu_);
  return std::exchange(slot_, std::nullopt);
}

bool Waiter::Offer(Packet p) {
  {
    std::lock_guard lock(mu_);
    if (slot_) return false;
    slot_ = std::move(p);
  }
  cv_.notify_all();
  return true;
}

std::size_t Demux::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::uint64_t>{}((std::uint64_t(std::uint32_t(k.proto)) << 40) ^
                                    (std::uint64_t(std::uint32_t(k.a)) << 20) ^
                                    std::uint64_t(std::uint32_t(k.b)));
}

Demux::Demux(std::unique_ptr<Conn> c, netip::Addr target, Parser parse, DemuxOptions o)
    : c_(std::move(c)), target_(std::move(target)), parse_(std::move(parse)), opts_(o) {
  std::tie(life_, end_life_) = ctx::WithCancel(ctx::Background());
}

Demux::~Demux() {
  if (!close_called_.exchange(true)) errors::Ignore(Shut());
}

std::unique_ptr<Demux> NewDemux(std::unique_ptr<Conn> c, netip::Addr target, Parser parse,
                                DemuxOptions o) {
  auto d = std::make_unique<Demux>(std::move(c), std::move(target), std::move(parse), o);
  d->Start();
  return d;
}

void Demux::Start() {
  ReadHooks hooks;
  hooks.park = [this] { Parked(); };
  hooks.begin = [this] { begun_.fetch_add(1); };
  hooks.none = [this] { ReceiveEnded(); };
  c_->Socket().Hook(std::move(hooks));
  reader_ = std::thread([this] { ReadLoop(); });
  std::unique_lock lock(tick_mu_);
  tick_cv_.wait_for(lock, kStartWait, [&] { return started_ || done_; });
}

void Demux::Parked() {
  // Only the first park counts; the flag keeps the later ones off the lock.
  if (started_seen_.load(std::memory_order_relaxed)) return;
  started_seen_.store(true, std::memory_order_relaxed);
  std::lock_guard lock(tick_mu_);
  started_ = true;
  tick_cv_.notify_all();
}

void Demux::ReadLoop() {
  pan_.Do([this] {
    std::array<std::uint8_t, kReadBytes> buf{};
    Sock& s = c_->Socket();
    for (;;) {
      Result<ReadResult> r = s.Read(buf);
      if (!r) {
        if (errors::Is(r.error(), ErrClosed)) return;
        // Any other receive error is retried for as long as the socket is open.
        if (life_.Wait(kRetryPause)) return;
        continue;
      }
      const ReadInfo info = s.LastRead();
      // The count first: whoever the packet wakes may ask at once how many were lost before it.
      if (info.drops_known) {
        drops_known_.store(true);
        if (info.drops > drops_seen_.load()) drops_seen_.store(info.drops);
      }
      Hand({buf.data(), r->n}, *r);
      if (info.arrival > arrival_handed_.load()) arrival_handed_.store(info.arrival);
      ReceiveEnded();
    }
  });
  std::lock_guard lock(tick_mu_);
  done_ = true;
  tick_cv_.notify_all();
}

void Demux::Hand(std::span<const std::uint8_t> msg, const ReadResult& r) {
  if (!r.from.IsValid()) return;
  std::optional<Packet> p = parse_(c_->Family(), msg, r.from, r.at);
  // An echo reply must come from the target, an error must quote a datagram sent to it.
  if (!p || !(p->dst == target_)) return;
  p->user_at = r.user_at;
  p->kernel = r.kernel;
  const Key key = KeyOf(*p, c_->ConnMode());
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(key);
    if (it == waiters_.end()) return;
    w = it->second;
  }
  // A full slot drops the packet: the reader never waits for a probe.
  w->Offer(std::move(*p));
}

void Demux::ReceiveEnded() {
  ended_.fetch_add(1);
  if (syncers_.load() == 0) return;
  std::lock_guard lock(tick_mu_);
  ++tick_;
  tick_cv_.notify_all();
}

std::shared_ptr<Waiter> Demux::Register(const Key& key) {
  auto w = std::make_shared<Waiter>();
  std::lock_guard lock(mu_);
  waiters_[key] = w;
  return w;
}

void Demux::Unregister(const Key& key) {
  std::lock_guard lock(mu_);
  waiters_.erase(key);
}

Result<clock::Time> Demux::SendEcho(std::int64_t seq, int ttl,
                                    std::span<const std::uint8_t> payload, const ctx::Context& c) {
  std::shared_lock lock(sock_mu_);
  if (closed_) return Fail(ErrClosed);
  return c_->SendEcho(target_, seq, ttl, payload, c.CanEnd() ? c : life_);
}

Key Demux::EchoKey(std::int64_t seq) const {
  return Key{c_->Family() == 6 ? 58 : 1, c_->ConnMode() == Mode::kDatagram ? 0 : int{c_->ID()},
             int{static_cast<std::uint16_t>(seq & 0xffff)}};
}

DropCount Demux::Drops() const { return DropCount{drops_seen_.load(), drops_known_.load()}; }

Result<std::size_t> Demux::Queued() {
  std::shared_lock lock(sock_mu_);
  if (closed_) return Fail(ErrClosed);
  return c_->Socket().Queued();
}

bool Demux::ClockSteady() {
  std::shared_lock lock(sock_mu_);
  return !closed_ && c_->Socket().ClockSteady();
}

Error Demux::Sync(const ctx::Context& parent) {
  auto [c, cancel] = ctx::WithTimeout(parent, opts_.sync_cap);
  struct Cancel {
    ctx::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  const std::int64_t t0 = clock::SystemClock().Now().UnixNanos();
  syncers_.fetch_add(1);
  struct Leave {
    std::atomic<std::int32_t>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{syncers_};
  // Stopped (at the end of the scope) before this Demux can go away.
  ctx::Registration wake = ctx::AfterFunc(c, [this] {
    std::lock_guard lock(tick_mu_);
    tick_cv_.notify_all();
  });
  for (;;) {
    // Taken before the checks, so that a receive ending between them and the wait wakes it.
    std::uint64_t tick = 0;
    {
      std::lock_guard lock(tick_mu_);
      tick = tick_;
    }
    Result<std::size_t> q = Queued();
    if (!q) {
      std::lock_guard lock(tick_mu_);
      return done_ ? ErrClosed : q.error();
    }
    if (*q == 0) {
      // Nothing queued; begun before ended, so a datagram between the queue and its waiter
      // shows as an attempt not yet ended.
      const std::uint64_t begun = begun_.load();
      if (ended_.load() >= begun) return {};
    }
    if (arrival_handed_.load() > t0 && ClockSteady()) return {};
    std::unique_lock lock(tick_mu_);
    tick_cv_.wait(lock, [&] { return tick_ != tick || done_ || c.Done(); });
    if (c.Done()) return c.Err();
    if (done_) return ErrClosed;
  }
}

Error Demux::Shut() {
  end_life_();
  c_->Socket().Stop();
  if (reader_.joinable()) reader_.join();
  std::unique_lock lock(sock_mu_);
  closed_ = true;
  return c_->Socket().Close();
}

Error Demux::Close() {
  if (close_called_.exchange(true)) return {};
  Error e = Shut();
  pan_.Rethrow();
  return e;
}

}  // namespace velmar::icmpx
