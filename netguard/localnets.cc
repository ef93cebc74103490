/*
 * Works out which networks the host itself is on: the masked prefixes of addresses on interfaces
 * that are up, joined with the on-link prefixes and next hops of its routes. LoadLocalNets reads
 * the interfaces first, then calls the route source it was given, which is either the reader of
 * the /proc/net text files or NetlinkRoutes. A failed read or a malformed field fails the whole
 * load instead of giving a partial list; the exception is an absent IPv6 route file, which counts
 * as no IPv6 routes. Nothing is kept between calls.
 */
#include "netguard/localnets.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/net/socket.h"
#include "base/text/quote.h"

namespace velmar::netguard {
namespace {

using text::Quote;

// Bits of the hexadecimal flags column in both route files; 0003, for example, is a route that is
// up and goes through a gateway.
constexpr std::uint32_t kRtfUp = 0x0001;
constexpr std::uint32_t kRtfGateway = 0x0002;
constexpr std::uint32_t kRtfReject = 0x0200;
constexpr std::size_t kMaxLine = 65536;

// Calls fn(fields) for each line of contents, the line split at runs of white space.
template <class Fn>
Error ForEachLine(std::string_view contents, Fn&& fn) {
  // Reused for every line. The fields are views into contents, so fn must copy whatever it wants
  // to keep.
  std::vector<std::string_view> fields;
  while (!contents.empty()) {
    std::size_t nl = contents.find('\n');
    std::string_view line = contents.substr(0, nl);
    contents.remove_prefix(nl == std::string_view::npos ? contents.size() : nl + 1);
    if (line.size() > kMaxLine) return errors::New("line too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fields.clear();
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    // A blank line gives no fields but still reaches fn, which is why the callbacks check the
    // field count before indexing.
    for (std::size_t i = line.find_first_not_of(kSpace); i != std::string_view::npos;) {
      std::size_t end = line.find_first_of(kSpace, i);
      fields.push_back(line.substr(i, end == std::string_view::npos ? end : end - i));
      i = end == std::string_view::npos ? end : line.find_first_not_of(kSpace, end);
    }
    if (Error err = fn(std::span<const std::string_view>(fields))) return err;
  }
  return {};
}

// An unsigned hexadecimal number (digits only) of at most bits bits.
Result<std::uint32_t> ParseHex(std::string_view s, int bits) {
  if (s.empty()) return Fail(errors::New("invalid hexadecimal number"));
  std::uint64_t v = 0;
  // Computed in 64 bits so that bits = 32 is a valid shift: the limit is then 4294967295, and 255
  // for bits = 8.
  const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return Fail(errors::New("invalid hexadecimal number"));
    v = v * 16 + static_cast<std::uint64_t>(d);
    // Checked after every digit, so v never exceeds 32 bits before the next multiplication and
    // cannot wrap, however long the input. Leading zeros are accepted.
    if (v > max) return Fail(errors::New("value out of range"));
  }
  return static_cast<std::uint32_t>(v);
}

// A /proc/net/route address: the kernel's 32-bit value, whose bytes in native order are the
// address.
Result<netip::Addr> ParseHexAddr4(std::string_view s) {
  auto v = ParseHex(s, 32);
  if (!v) return Fail(v.error());
  std::array<std::uint8_t, 4> b;
  // On a little-endian machine "0101A8C0" is the value 0x0101A8C0, stored as the bytes C0 A8 01
  // 01, which is 192.168.1.1. Copying the bytes, not shifting the value, keeps this right in
  // either byte order.
  std::memcpy(b.data(), &*v, 4);
  return netip::Addr::From4(b);
}

// A /proc/net/ipv6_route address: 32 hexadecimal digits, the bytes in order.
Result<netip::Addr> ParseHexAddr6(std::string_view s) {
  std::array<std::uint8_t, 16> b{};
  // The length is checked first, so the 16 two-digit slices below stay in range.
  if (s.size() != 32) return Fail(errors::New("bad hex address"));
  for (std::size_t i = 0; i < 16; ++i) {
    auto v = ParseHex(s.substr(2 * i, 2), 8);
    if (!v) return Fail(errors::New("bad hex address"));
    b[i] = static_cast<std::uint8_t>(*v);
  }
  return netip::Addr::From16(b);
}

// Several routes often share a router; each next hop is kept once, in order of first appearance.
void AddGateway(std::vector<netip::Addr>& gws, const netip::Addr& a) {
  if (std::find(gws.begin(), gws.end(), a) == gws.end()) gws.push_back(a);
}

// The whole of a file; nothing with the errno when it cannot be opened or read.
Result<std::string> ReadFile(const std::string& path, int& err_no) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err_no = errno;
    return Fail(net::Errno(err_no));
  }
  std::string out;
  std::array<char, 16384> buf;
  // Read until end of file, since files under /proc do not report a usable size in advance.
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      err_no = errno;
      ::close(fd);
      return Fail(net::Errno(err_no));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

int LeadingOnes(std::span<const std::uint8_t> mask) {
  int n = 0;
  for (std::uint8_t b : mask) {
    int ones = std::countl_one(b);
    n += ones;
    if (ones < 8) break;
  }
  return n;
}

struct IfaddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

// The returned pointer owns the whole list; entries and names taken from it are valid only while
// it lives.
Result<std::unique_ptr<ifaddrs, IfaddrsFree>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(net::Errno(errno));
  return std::unique_ptr<ifaddrs, IfaddrsFree>(list);
}

// The address and mask of an interface address entry, when it is an IP network.
std::optional<netip::Prefix> EntryPrefix(const ifaddrs& ifa) {
  // getifaddrs can give entries with no address or mask. Link-level entries that have an address
  // fall to the last branch below.
  if (ifa.ifa_addr == nullptr || ifa.ifa_netmask == nullptr) return std::nullopt;
  std::span<const std::uint8_t> addr, mask;
  // Both families are checked because the casts below depend on them.
  if (ifa.ifa_addr->sa_family == AF_INET && ifa.ifa_netmask->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr);
    const auto* m = reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask);
    addr = {reinterpret_cast<const std::uint8_t*>(&a->sin_addr), 4};
    mask = {reinterpret_cast<const std::uint8_t*>(&m->sin_addr), 4};
  } else if (ifa.ifa_addr->sa_family == AF_INET6 && ifa.ifa_netmask->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr);
    const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask);
    addr = {reinterpret_cast<const std::uint8_t*>(&a->sin6_addr), 16};
    mask = {reinterpret_cast<const std::uint8_t*>(&m->sin6_addr), 16};
  } else {
    return std::nullopt;
  }
  auto ip = netip::Addr::FromBytes(addr);
  if (!ip) return std::nullopt;
  netip::Addr a = ip->Unmap().WithZone({});
  int bits = LeadingOnes(mask);
  // Only an IPv4-mapped address gets here with more than 32 bits: its mask counts from the start
  // of the IPv6 form, so 120 becomes 24.
  if (a.Is4() && bits > 32) bits -= 96;
  netip::Prefix p = netip::PrefixFrom(a, std::clamp(bits, 0, a.BitLen()));
  return p.Masked();
}

// The interface an address entry belongs to: an IPv4 label ("eth0:1") names its device.
std::string_view DeviceName(const ifaddrs& ifa) {
  std::string_view name = ifa.ifa_name ? ifa.ifa_name : "";
  return name.substr(0, name.find(':'));
}

}  // namespace

Result<Routes> ParseRouteV4(std::string_view contents) {
  Routes out;
  bool header = true;
  Error err = ForEachLine(contents, [&](std::span<const std::string_view> f) -> Error {
    // The first line holds the column titles and is skipped whatever it contains.
    if (std::exchange(header, false)) return {};
    if (f.size() < 4) return {};
    auto flags = ParseHex(f[3], 32);
    if (!flags) return errors::Errorf("flags {}: {}", Quote(f[3]), flags.error());
    // A route through a gateway adds only its next hop. Its destination lies behind that router
    // and is not a network the host is attached to.
    if (*flags & kRtfGateway) {
      auto gw = ParseHexAddr4(f[2]);
      if (!gw) return errors::Errorf("gateway {}: {}", Quote(f[2]), gw.error());
      if (!gw->IsUnspecified()) AddGateway(out.gateways, *gw);
      return {};
    }
    // What remains must be an on-link route that is up, does not reject, is not on loopback and
    // has a mask column.
    if (!(*flags & kRtfUp) || (*flags & kRtfReject) || f[0] == "lo" || f.size() < 8) return {};
    auto dst = ParseHexAddr4(f[1]);
    if (!dst) return errors::Errorf("destination {}: {}", Quote(f[1]), dst.error());
    auto mask = ParseHexAddr4(f[7]);
    if (!mask) return errors::Errorf("mask {}: {}", Quote(f[7]), mask.error());
    auto mb = mask->As4();
    std::uint32_t m =
        std::uint32_t{mb[0]} << 24 | std::uint32_t{mb[1]} << 16 | std::uint32_t{mb[2]} << 8 | mb[3];
    // For a contiguous mask the inverse is a run of low ones, and adding one shares no bit with
    // it: FFFFFF00 gives FF & 100 = 0. FF00FF00 gives 00FF00FF & 00FF0100, which is not zero. A
    // zero mask wraps to zero and passes.
    if ((~m & (~m + 1)) != 0) return errors::Errorf("mask {} is not contiguous", Quote(f[7]));
    int bits = std::popcount(m);
    if (bits >= 16) out.prefixes.push_back(netip::PrefixFrom(*dst, bits).Masked());
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<Routes> ParseRouteV6(std::string_view contents) {
  Routes out;
  Error err = ForEachLine(contents, [&](std::span<const std::string_view> f) -> Error {
    // This file has no title line, so the first line is already a route.
    if (f.size() < 10) return {};
    auto flags = ParseHex(f[8], 32);
    if (!flags) return errors::Errorf("flags {}: {}", Quote(f[8]), flags.error());
    if (*flags & kRtfGateway) {
      auto hop = ParseHexAddr6(f[4]);
      if (!hop) return errors::Errorf("next hop {}: {}", Quote(f[4]), hop.error());
      if (!hop->IsUnspecified()) AddGateway(out.gateways, *hop);
      return {};
    }
    if (!(*flags & kRtfUp) || (*flags & kRtfReject) || f[9] == "lo") return {};
    auto dst = ParseHexAddr6(f[0]);
    if (!dst) return errors::Errorf("destination {}: {}", Quote(f[0]), dst.error());
    auto len = ParseHex(f[1], 8);
    // The length is hexadecimal too, "40" meaning 64. Eight bits allow up to 255, hence the second
    // test.
    if (!len || *len > 128) return errors::Errorf("prefix length {}", Quote(f[1]));
    // The same protection as for IPv4, with /32 as the shortest length taken; multicast
    // destinations are no network of the host's either.
    if (*len < 32 || dst->IsMulticast()) return {};
    out.prefixes.push_back(netip::PrefixFrom(*dst, static_cast<int>(*len)).Masked());
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<Routes> RoutesFromFiles(const std::string& v4_path, const std::string& v6_path) {
  int err_no = 0;
  auto v4_text = ReadFile(v4_path, err_no);
  if (!v4_text) return Fail(errors::Errorf("netguard: read {}: {}", v4_path, v4_text.error()));
  auto v4 = ParseRouteV4(*v4_text);
  if (!v4) return Fail(errors::Errorf("netguard: parse {}: {}", v4_path, v4.error()));
  auto v6_text = ReadFile(v6_path, err_no);
  if (!v6_text) {
    // A kernel without IPv6 has no such file. Any other failure might hide routes, so it is
    // reported.
    if (err_no == ENOENT) return v4;
    return Fail(errors::Errorf("netguard: read {}: {}", v6_path, v6_text.error()));
  }
  auto v6 = ParseRouteV6(*v6_text);
  if (!v6) return Fail(errors::Errorf("netguard: parse {}: {}", v6_path, v6.error()));
  Routes out = std::move(*v4);
  // Joined without a duplicate check, since the two lists hold addresses of different families.
  out.gateways.insert(out.gateways.end(), v6->gateways.begin(), v6->gateways.end());
  out.prefixes.insert(out.prefixes.end(), v6->prefixes.begin(), v6->prefixes.end());
  return out;
}

Result<Routes> SystemRoutes() { return RoutesFromFiles("/proc/net/route", "/proc/net/ipv6_route"); }

Result<LocalNets> LoadLocalNets(const RouteSource& source) {
  auto list = ListInterfaces();
  if (!list) return Fail(errors::Errorf("netguard: list interfaces: {}", list.error()));

  // getifaddrs gives every interface's link entry first, in the system's order, then the
  // addresses; group the addresses under their interface in that order.
  std::vector<std::pair<std::string_view, std::vector<netip::Prefix>>> by_iface;
  for (const ifaddrs* ifa = list->get(); ifa != nullptr; ifa = ifa->ifa_next) {
    std::string_view dev = DeviceName(*ifa);
    auto it = std::find_if(by_iface.begin(), by_iface.end(),
                           [&](const auto& e) { return e.first == dev; });
    // The group is made before the up test below, so even an interface that is down keeps its
    // place in the order.
    if (it == by_iface.end()) {
      by_iface.emplace_back(dev, std::vector<netip::Prefix>{});
      it = by_iface.end() - 1;
    }
    if (!(ifa->ifa_flags & IFF_UP)) continue;
    if (auto p = EntryPrefix(*ifa); p && p->IsValid()) it->second.push_back(*p);
  }

  // An empty source means interface addresses only, not a failure.
  auto routes = source ? source() : Result<Routes>(Routes{});
  if (!routes) return Fail(routes.error());

  LocalNets out;
  for (auto& [dev, prefixes] : by_iface) {
    out.prefixes.insert(out.prefixes.end(), prefixes.begin(), prefixes.end());
  }
  // A subnet can appear twice, once from an interface address and once from its on-link route;
  // duplicates are kept.
  out.prefixes.insert(out.prefixes.end(), routes->prefixes.begin(), routes->prefixes.end());
  out.gateways = std::move(routes->gateways);
  return out;
}

Result<LocalNets> SystemLocalNets() { return LoadLocalNets(SystemRoutes); }

Result<LocalNets> SystemLocalNetsAllTables() { return LoadLocalNets(NetlinkRoutes); }

// ---- netlink ----

std::vector<std::uint32_t> LoopbackIndexes() {
  std::vector<std::uint32_t> out;
  auto list = ListInterfaces();
  // A failed listing gives an empty result, which the caller cannot tell from a host without
  // loopback interfaces.
  if (!list) return out;
  for (const ifaddrs* ifa = list->get(); ifa != nullptr; ifa = ifa->ifa_next) {
    if (!(ifa->ifa_flags & IFF_LOOPBACK)) continue;
    // Copied because if_nametoindex needs a terminated string, while the view may end at the colon
    // of a label.
    std::string dev(DeviceName(*ifa));
    if (unsigned idx = if_nametoindex(dev.c_str()); idx != 0) {
      // An interface appears once for its link and once for each address, so its index would
      // otherwise be repeated.
      if (std::find(out.begin(), out.end(), idx) == out.end()) out.push_back(idx);
    }
  }
  return out;
}

}  // namespace velmar::netguard
