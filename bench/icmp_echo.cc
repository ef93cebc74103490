// An ICMP echo to 127.0.0.1 through our stack (Listen, NewDemux, Register, SendEcho, the wait)
// beside a plain loop of sendto and recvmsg with SO_TIMESTAMPNS_NEW on one raw socket, in the
// same run, alternating echo by echo so that both see the same machine. Reported: the median
// kernel-stamped RTT of both (the reader thread and the hand-off must add nothing to it), the
// wall time per echo of both (what the hand-off costs), and our RTT with stamps off (what the
// stamps save).
//
// Each socket lives in a network namespace the benchmark makes, so the host's own ICMP is
// neither seen nor touched, and no raw socket sees the others' echoes. Needs root.

#include <benchmark/benchmark.h>
#include <linux/time_types.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "probe/icmpx/conn.h"
#include "probe/icmpx/demux.h"
#include "probe/icmpx/packet.h"
#include "probe/rxstamp/holder.h"
#include "testing/netlab/netlab.h"

namespace velmar {
namespace {

using Steady = std::chrono::steady_clock;

constexpr auto kEchoLimit = std::chrono::seconds(2);
const std::array<std::uint8_t, 56> kPayload{};

std::int64_t RealtimeNanos() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

double MedianMicros(std::vector<std::int64_t> ns) {
  if (ns.empty()) return 0;
  std::nth_element(ns.begin(), ns.begin() + ns.size() / 2, ns.end());
  return static_cast<double>(ns[ns.size() / 2]) / 1000.0;
}

// Our stack on a socket of its own namespace.
struct Ours {
  netlab::Namespace ns;
  std::unique_ptr<icmpx::Demux> d;
  std::int64_t seq = 0;

  static Result<Ours> Open(bool stamps) {
    Result<netlab::Namespace> ns = netlab::Namespace::New();
    if (!ns) return Fail(ns.error());
    Result<std::unique_ptr<icmpx::Conn>> c = Fail(Error{});
    {
      netlab::Enter in(*ns);
      if (in.Err()) return Fail(in.Err());
      c = icmpx::Listen(4, true);
    }
    if (!c) return Fail(c.error());
    if (stamps && !(*c)->EnableRxStamps()) {
      return Fail(errors::New("bench: the kernel refused receive stamps"));
    }
    std::unique_ptr<icmpx::Demux> d =
        icmpx::NewDemux(std::move(*c), *netip::ParseAddr("127.0.0.1"), icmpx::Parse);
    return Ours{std::move(*ns), std::move(d)};
  }

  // The RTT of one echo as the stack reports it, and whether a kernel stamp timed it.
  Result<std::pair<std::int64_t, bool>> Echo() {
    const icmpx::Key key = d->EchoKey(++seq);
    std::shared_ptr<icmpx::Waiter> w = d->Register(key);
    Result<clock::Time> sent = d->SendEcho(seq, 0, kPayload);
    if (!sent) {
      d->Unregister(key);
      return Fail(sent.error());
    }
    Result<icmpx::Packet> p = w->Receive(ctx::Background(), Steady::now() + kEchoLimit);
    d->Unregister(key);
    if (!p) return Fail(p.error());
    auto [rtt, kernel] = icmpx::RTT(*p, *sent);
    return std::pair{static_cast<std::int64_t>(rtt.count()), kernel};
  }
};

// The plain loop: one raw socket with stamps on, send, then receive until our reply comes; the
// RTT is its kernel stamp minus the wall time just before the send.
struct Plain {
  netlab::Namespace ns;
  int fd = -1;
  std::uint16_t seq = 0;

  Plain(netlab::Namespace n, int f) : ns(std::move(n)), fd(f) {}
  Plain(Plain&& o) noexcept : ns(std::move(o.ns)), fd(std::exchange(o.fd, -1)), seq(o.seq) {}
  ~Plain() {
    if (fd >= 0) ::close(fd);
  }

  static Result<Plain> Open() {
    Result<netlab::Namespace> ns = netlab::Namespace::New();
    if (!ns) return Fail(ns.error());
    int fd = -1;
    {
      netlab::Enter in(*ns);
      if (in.Err()) return Fail(in.Err());
      fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    }
    if (fd < 0) return Fail(errors::New("bench: raw ICMP socket refused"));
    Plain p(std::move(*ns), fd);
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS_NEW, &one, sizeof one) != 0) {
      return Fail(errors::New("bench: SO_TIMESTAMPNS_NEW refused"));
    }
    return p;
  }

  Result<std::int64_t> Echo() {
    constexpr std::uint16_t kID = 0x5150;
    ++seq;
    const std::vector<std::uint8_t> req = icmpx::EchoRequest(4, kID, seq, kPayload);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::int64_t sent = RealtimeNanos();
    if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      return Fail(errors::New(fmt::format("bench: sendto: {}", std::strerror(errno))));
    }
    const auto until = Steady::now() + kEchoLimit;
    for (;;) {
      std::array<std::uint8_t, 1500> buf{};
      alignas(cmsghdr) std::array<std::uint8_t, 64> control{};
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      // Blocking, as a plain loop would; poll only bounds a lost reply.
      pollfd pf{fd, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
      if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) <= 0) {
        return Fail(errors::New("bench: no reply within 2 s"));
      }
      ssize_t n = ::recvmsg(fd, &msg, 0);
      if (n < 0) continue;
      // The raw socket sees its own request on loopback too: only the reply counts.
      std::size_t m = icmpx::StripIPv4(buf, static_cast<std::size_t>(n));
      if (m < 8 || buf[0] != 0 || buf[4] != (kID >> 8) || buf[5] != (kID & 0xff) ||
          buf[6] != (seq >> 8) || buf[7] != (seq & 0xff)) {
        continue;
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS_NEW) {
          __kernel_timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec - sent;
        }
      }
      return Fail(errors::New("bench: the reply came without a stamp"));
    }
  }
};

void BM_IcmpEcho(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: raw ICMP sockets in a network namespace of its own");
    return;
  }
  // Stamps that mark arrival: the holder on before the sockets open.
  rxstamp::ReleaseFunc release = rxstamp::Hold();
  Result<Ours> stamped = Ours::Open(true);
  Result<Ours> unstamped = Ours::Open(false);
  Result<Plain> plain = Plain::Open();
  for (const Error& e :
       {stamped ? Error{} : stamped.error(), unstamped ? Error{} : unstamped.error(),
        plain ? Error{} : plain.error()}) {
    if (e) {
      state.SkipWithError(e.Message().c_str());
      release();
      return;
    }
  }
  std::vector<std::int64_t> ours_rtt, plain_rtt, nostamp_rtt, ours_wall, plain_wall;
  std::int64_t user_timed = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    Result<std::pair<std::int64_t, bool>> a = stamped->Echo();
    auto t1 = Steady::now();
    Result<std::int64_t> b = plain->Echo();
    auto t2 = Steady::now();
    Result<std::pair<std::int64_t, bool>> c = unstamped->Echo();
    if (!a || !b || !c) {
      state.SkipWithError((!a ? a.error() : !b ? b.error() : c.error()).Message().c_str());
      break;
    }
    if (!a->second) ++user_timed;
    ours_rtt.push_back(a->first);
    plain_rtt.push_back(*b);
    nostamp_rtt.push_back(c->first);
    ours_wall.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    plain_wall.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count());
  }
  const double ours = MedianMicros(ours_rtt);
  const double ref = MedianMicros(plain_rtt);
  state.counters["ours_rtt_us"] = ours;
  state.counters["plain_rtt_us"] = ref;
  state.counters["rtt_diff_us"] = ours - ref;
  state.counters["ours_nostamp_rtt_us"] = MedianMicros(nostamp_rtt);
  state.counters["ours_wall_us"] = MedianMicros(ours_wall);
  state.counters["plain_wall_us"] = MedianMicros(plain_wall);
  // Echoes our stack timed without a kernel stamp although stamps were on: should be 0.
  state.counters["ours_user_timed"] = static_cast<double>(user_timed);
  errors::Ignore(stamped->d->Close());
  errors::Ignore(unstamped->d->Close());
  release();
}
BENCHMARK(BM_IcmpEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmar

BENCHMARK_MAIN();
