#include "probe/rxstamp/holder.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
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
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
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

std::function<void()> ArmOnContextTimer(std::chrono::nanoseconds d, std::function<void()> fire) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), d);
  auto reg = std::make_shared<ctx::Registration>(ctx::AfterFunc(c, std::move(fire)));
  return [reg, cancel = std::move(cancel), c = std::move(c)] {
    reg->Stop();
    cancel();
  };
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
