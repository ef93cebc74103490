#include "probe/rxstamp/rxstamp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <cstring>
#include <limits>

namespace velmar::rxstamp {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Seconds beyond this do not fit the wall clock's nanosecond count.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;

std::optional<clock::Time> StampAt(std::int64_t sec, std::int64_t nsec) {
  if (sec < kStampFloorSeconds || sec > kMaxSeconds) return std::nullopt;
  if (nsec < 0 || nsec >= 1'000'000'000) return std::nullopt;
  return clock::Time::FromWall(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds(sec) +
                                                                      nanoseconds(nsec))));
}

struct Message {
  int level = 0;
  int type = 0;
  std::span<const std::uint8_t> data;
};

// Walks the messages of control data as the kernel lays them out, calling fn on each until it
// answers true; false when the data does not split (a length shorter than a header or beyond
// the data). Bytes too few for a header at the end are padding.
template <class Fn>
bool Walk(std::span<const std::uint8_t> control, Fn fn) {
  std::size_t i = 0;
  while (control.size() - i >= CMSG_LEN(0)) {
    cmsghdr h;
    std::memcpy(&h, control.data() + i, sizeof h);  // the caller's bytes may be unaligned
    if (h.cmsg_len < CMSG_LEN(0) || h.cmsg_len > control.size() - i) return false;
    if (fn(Message{h.cmsg_level, h.cmsg_type,
                   control.subspan(i + CMSG_LEN(0), h.cmsg_len - CMSG_LEN(0))})) {
      return true;
    }
    const std::size_t next = CMSG_ALIGN(h.cmsg_len);
    if (next > control.size() - i) break;
    i += next;
  }
  return true;
}

template <class T>
T Read(std::span<const std::uint8_t> data, std::size_t at) {
  T v;
  std::memcpy(&v, data.data() + at, sizeof v);
  return v;
}

}  // namespace

bool Enable(int fd, Mode mode) {
  if (fd < 0) return false;
  static constexpr int kBoth[] = {SO_TIMESTAMPNS_NEW, SO_TIMESTAMPNS_OLD};
  static constexpr int kOld[] = {SO_TIMESTAMPNS_OLD};
  std::span<const int> options = mode == 1 ? std::span<const int>(kOld) : kBoth;
  const int one = 1;
  for (int opt : options) {
    if (::setsockopt(fd, SOL_SOCKET, opt, &one, sizeof one) == 0) return true;
  }
  return false;
}

std::optional<clock::Time> Parse(std::span<const std::uint8_t> control, int flags) {
  if ((flags & MSG_CTRUNC) != 0 || control.empty()) return std::nullopt;
  // The whole data must split before any message counts.
  if (!Walk(control, [](const Message&) { return false; })) return std::nullopt;
  std::optional<std::pair<std::int64_t, std::int64_t>> stamp;
  Walk(control, [&](const Message& m) {
    if (m.level != SOL_SOCKET) return false;
    if (m.type == SO_TIMESTAMPNS_NEW && m.data.size() == 2 * sizeof(std::int64_t)) {
      stamp.emplace(Read<std::int64_t>(m.data, 0), Read<std::int64_t>(m.data, 8));
      return true;
    }
    // The old option carries the kernel's timespec of the process's ABI: two native longs,
    // whatever width the C library gives time_t.
    if (m.type == SO_TIMESTAMPNS_OLD && m.data.size() == 2 * sizeof(long)) {
      stamp.emplace(Read<long>(m.data, 0), Read<long>(m.data, sizeof(long)));
      return true;
    }
    return false;
  });
  if (!stamp) return std::nullopt;
  return StampAt(stamp->first, stamp->second);
}

std::pair<clock::Time, bool> Use(const clock::Time& read_start, const clock::Time& user_now,
                                 const clock::Time& kernel) {
  if (!(kernel.wall < read_start.wall)) return {user_now, false};
  return Adjust(user_now, kernel);
}

std::pair<clock::Time, bool> Adjust(const clock::Time& user_now, const clock::Time& kernel) {
  const nanoseconds lag = user_now.wall - kernel.wall;
  if (lag < nanoseconds(0) || lag > seconds(10)) return {user_now, false};
  return {user_now.Add(-lag), true};
}

std::string ClockName(std::int64_t kernel, std::int64_t user) {
  if (user <= 0) return kernel > 0 ? "kernel" : "";
  return kernel > 0 ? "mixed" : "user";
}

bool ReleaseAtLeast(std::string_view release, int major, int minor) {
  std::size_t i = 0;
  // Leading digits as a number; digits that would take it above 999,999 are read but ignored.
  auto number = [&](int* out) {
    const std::size_t start = i;
    int v = 0;
    for (; i < release.size() && release[i] >= '0' && release[i] <= '9'; ++i) {
      const int next = v * 10 + (release[i] - '0');
      if (next <= 999'999) v = next;
    }
    *out = v;
    return i > start;
  };
  int got_major = 0, got_minor = 0;
  if (!number(&got_major)) return false;
  if (i >= release.size() || release[i] != '.') return false;
  ++i;
  if (!number(&got_minor)) return false;
  return got_major > major || (got_major == major && got_minor >= minor);
}

std::optional<std::int64_t> RTTFromInfo(std::uint32_t rtt_us, std::uint32_t total_retrans,
                                        nanoseconds measured) {
  if (rtt_us == 0 || total_retrans != 0) return std::nullopt;
  const std::int64_t limit = (measured.count() + 999) / 1000;
  if (static_cast<std::int64_t>(rtt_us) > limit) return std::nullopt;
  return static_cast<std::int64_t>(rtt_us);
}

std::optional<std::int64_t> ConnectRTT(int fd, nanoseconds measured) {
  // Older kernels report a smoothed RTT of a fresh socket that is not the handshake's.
  static const bool kernel_ok = [] {
    utsname u{};
    return ::uname(&u) == 0 && ReleaseAtLeast(u.release, 3, 15);
  }();
  if (!kernel_ok || fd < 0) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  return RTTFromInfo(info.tcpi_rtt, info.tcpi_total_retrans, measured);
}

}  // namespace velmar::rxstamp
