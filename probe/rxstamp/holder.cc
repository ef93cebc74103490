#include "probe/rxstamp/holder.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "probe/rxstamp/rxstamp.h"

namespace velmar::rxstamp {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::optional<net::Socket> BoundUDP(const netip::AddrPort& at) {
  sockaddr_storage ss{};
  Result<socklen_t> len = netip::ToSockaddr(at, &ss);
  if (!len) return std::nullopt;
  net::Socket s(::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.IsValid() || ::bind(s.FD(), reinterpret_cast<const sockaddr*>(&ss), *len) != 0) {
    return std::nullopt;
  }
  return s;
}

// One round of the warm test: a byte to itself, read within 20 ms, stamped before the read.
bool WarmRound(const net::Socket& s, const sockaddr_storage& self, socklen_t self_len) {
  const std::uint8_t zero = 0;
  if (::sendto(s.FD(), &zero, 1, 0, reinterpret_cast<const sockaddr*>(&self), self_len) != 1) {
    return false;
  }
  const clock::Time read_start = clock::SystemClock().Now();
  pollfd p{s.FD(), POLLIN, 0};
  if (::poll(&p, 1, 20) != 1) return false;
  std::uint8_t byte = 0;
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(kControlBytes)];
  iovec iov{&byte, 1};
  msghdr msg = net::OneBufferMessage(iov, control);
  if (::recvmsg(s.FD(), &msg, 0) < 0) return false;
  std::optional<clock::Time> k =
      Parse(std::span<const std::uint8_t>(control, msg.msg_controllen), msg.msg_flags);
  return k && k->wall < read_start.wall;
}

// Passes when the kernel stamps a datagram before the program starts to read it.
bool Warm(const net::Socket& s, std::chrono::nanoseconds budget) {
  Result<netip::AddrPort> self = s.LocalAddr();
  if (!self) return false;
  sockaddr_storage ss{};
  Result<socklen_t> len = netip::ToSockaddr(*self, &ss);
  if (!len) return false;
  const steady_clock::time_point end = steady_clock::now() + budget;
  while (steady_clock::now() < end) {
    if (WarmRound(s, ss, *len)) return true;
    ctx::Background().Wait(milliseconds(1));
  }
  return false;
}

}  // namespace

namespace {

// The closes armed on the context timer. Every release of a hold arms one and the next hold
// disarms it, so arming is made cheap: an entry in a table, and a context deadline only when
// the new close is due before every deadline already set. A deadline that passes runs the
// closes that are due and sets the next one for the earliest left.
class IdleTimers {
 public:
  static IdleTimers& Get() {
    // Never destroyed: a deadline may pass while statics are torn down at exit.
    static IdleTimers* const t = new IdleTimers;
    return *t;
  }

  std::function<void()> Arm(std::chrono::nanoseconds d, std::function<void()> fire) {
    const steady_clock::time_point due = steady_clock::now() + d;
    std::uint64_t id = 0;
    bool set = false;
    {
      std::lock_guard lock(mu_);
      id = ++next_;
      pending_.emplace(id, Entry{due, std::move(fire)});
      set = !armed_ || due < *armed_;
      if (set) armed_ = due;
    }
    // Outside the lock: a deadline already passed runs Tick on this thread.
    if (set) SetDeadline(due);
    return [this, id] { Disarm(id); };
  }

 private:
  struct Entry {
    steady_clock::time_point due;
    std::function<void()> fire;
  };

  void SetDeadline(steady_clock::time_point due) {
    auto [c, cancel] = ctx::WithDeadline(ctx::Background(), due);
    // The callback holds the context, so its deadline stays set until it passes; running the
    // callback drops that hold.
    ctx::AfterFunc(c, [this, due, c = c] { Tick(due); }).Release();
  }

  void Tick(steady_clock::time_point due) {
    std::unique_lock lock(mu_);
    if (armed_ == due) armed_.reset();
    for (;;) {
      const steady_clock::time_point now = steady_clock::now();
      auto it = std::find_if(pending_.begin(), pending_.end(),
                             [&](const auto& e) { return e.second.due <= now; });
      if (it == pending_.end()) break;
      std::function<void()> fire = std::move(it->second.fire);
      running_ = it->first;
      runner_ = std::this_thread::get_id();
      pending_.erase(it);
      lock.unlock();
      fire();
      fire = nullptr;
      lock.lock();
      running_ = 0;
      cv_.notify_all();
    }
    std::optional<steady_clock::time_point> next;
    for (const auto& [id, e] : pending_) {
      if (!next || e.due < *next) next = e.due;
    }
    if (!next || (armed_ && *armed_ <= *next)) return;
    armed_ = next;
    lock.unlock();
    SetDeadline(*next);
  }

  void Disarm(std::uint64_t id) {
    std::function<void()> dropped;
    std::unique_lock lock(mu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      dropped = std::move(it->second.fire);
      pending_.erase(it);
      lock.unlock();
      return;
    }
    // Called from the close itself: it is running on this very thread.
    if (running_ == id && runner_ == std::this_thread::get_id()) return;
    cv_.wait(lock, [&] { return running_ != id; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Entry> pending_;  // guarded by mu_
  std::uint64_t next_ = 0;                  // guarded by mu_
  std::uint64_t running_ = 0;               // guarded by mu_: the close running now, 0 for none
  std::thread::id runner_;                  // guarded by mu_: the thread running it
  // The earliest deadline set and not yet passed, when known; guarded by mu_.
  std::optional<steady_clock::time_point> armed_;
};

}  // namespace

std::function<void()> ArmOnContextTimer(std::chrono::nanoseconds d, std::function<void()> fire) {
  return IdleTimers::Get().Arm(d, std::move(fire));
}

Holder::~Holder() {
  std::function<void()> disarm;
  {
    std::lock_guard lock(mu_);
    disarm = std::move(disarm_);
  }
  if (disarm) disarm();
}

ReleaseFunc Holder::Hold() {
  std::function<void()> disarm;
  {
    std::lock_guard lock(mu_);
    ++holds_;
    ++generation_;
    disarm = std::move(disarm_);
    disarm_ = nullptr;
    if (!socket_.IsValid()) {
      ++opens_;
      std::optional<net::Socket> s =
          BoundUDP(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
      if (!s) {
        std::array<std::uint8_t, 16> v6{};
        v6[15] = 1;
        s = BoundUDP(netip::AddrPort(netip::Addr::From16(v6), 0));
      }
      if (s && Enable(s->FD(), 0)) {
        warm_ = Warm(*s, o_.warm_budget);
        socket_ = std::move(*s);
      } else {
        warm_ = false;
      }
    }
  }
  // Outside the lock: disarming waits for a close that is running, and that takes the lock.
  if (disarm) disarm();
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, once] {
    if (!once->exchange(true)) Release();
  };
}

void Holder::Release() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (--holds_ > 0 || !socket_.IsValid()) return;
    generation = generation_;
  }
  // Armed outside the lock, since a timer that is due at once fires on this thread.
  Store(generation, o_.arm(o_.idle, [this, generation] { CloseIdle(generation); }));
}

// Keeps the newest armed close; one armed for an older generation is already moot.
void Holder::Store(std::uint64_t generation, std::function<void()> disarm) {
  {
    std::lock_guard lock(mu_);
    if (generation >= generation_ && (!disarm_ || generation >= armed_generation_)) {
      std::swap(disarm_, disarm);
      armed_generation_ = generation;
    }
  }
  if (disarm) disarm();
}

void Holder::CloseIdle(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (holds_ > 0 || generation != generation_) return;
  socket_.Close();
  warm_ = false;
}

bool Holder::On() const {
  std::lock_guard lock(mu_);
  return socket_.IsValid() && warm_;
}

int Holder::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

bool Holder::Open() const {
  std::lock_guard lock(mu_);
  return socket_.IsValid();
}

Holder& ProcessHolder() {
  // Never destroyed: an idle close may still be armed when the process exits.
  static Holder* const h = new Holder();
  return *h;
}

ReleaseFunc Hold() { return ProcessHolder().Hold(); }

bool On() { return ProcessHolder().On(); }

}  // namespace velmar::rxstamp
