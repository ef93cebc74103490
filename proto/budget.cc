/*
 * Works out from a task's kind, IP version and parameter record which host capabilities it needs
 * and how long it may run. For capabilities, the kind gives its fixed entries, the record adds its
 * own and may show an address family through its literal target, and the family then decides the
 * IP and ICMP entries before the list is sorted. For the budget, the record's type selects a
 * constant or a field, and the field's value is clamped. No state is kept between calls.
 */
#include "proto/budget.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/netip/netip.h"

namespace velmar::proto {
namespace {

// 4 or 6 when text is an IPv4 or IPv6 address (mapped and zoned forms included), else 0.
int FamilyOfText(std::string_view text) {
  // Names, the usual target, are told apart without the parser and the error it would build.
  if (text.find(':') == std::string_view::npos &&
      !std::all_of(text.begin(), text.end(),
                   [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return 0;
  }
  // Empty text also gets this far, because all_of holds on an empty range, so the parser decides
  // on it.
  velmar::Result<netip::Addr> a = netip::ParseAddr(text);
  if (!a) return 0;
  return a->Is4() ? 4 : a->Is6() ? 6 : 0;
}

// The host of a URL without brackets and port; empty when the URL does not parse or has none.
std::string URLHost(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_authority()) return {};
  return u->host_address();
}

int FamilyOfHTTPTarget(const std::string& resolve_ip, const std::string& url) {
  if (!resolve_ip.empty()) return FamilyOfText(resolve_ip);
  return FamilyOfText(URLHost(url));
}

int FamilyOfResolver(const std::string& resolver) {
  if (resolver.empty()) return 0;
  // The form with a port is tried first, as in "[2001:db8::53]:53"; a bare address such as
  // "2620:fe::fe" is left to FamilyOfText.
  if (velmar::Result<netip::AddrPort> ap = netip::ParseAddrPort(resolver)) {
    return ap->Addr().Is4() ? 4 : 6;
  }
  return FamilyOfText(resolver);
}

// The family that the record's literal target shows, and the capabilities the record itself
// adds.
int RecordFamily(const Params& p, std::vector<Capability>& caps) {
  if (auto* h = dynamic_cast<const HTTPParams*>(&p)) {
    if (h->http_version == "3") caps.push_back(kCapHTTP3);
    return FamilyOfHTTPTarget(h->resolve_ip, h->url);
  }
  if (auto* d = dynamic_cast<const DoHParams*>(&p)) {
    if (d->http_version == "3") caps.push_back(kCapHTTP3);
    return FamilyOfHTTPTarget(d->resolve_ip, d->url);
  }
  if (auto* d = dynamic_cast<const DNSParams*>(&p)) {
    if (d->transport == "tcp") caps.push_back(kCapDNSTCP);
    return FamilyOfResolver(d->resolver);
  }
  if (auto* x = dynamic_cast<const PollutionParams*>(&p)) return FamilyOfText(x->probe_ip);
  if (auto* x = dynamic_cast<const DoTParams*>(&p)) return FamilyOfText(x->host);
  if (auto* x = dynamic_cast<const TLSParams*>(&p)) return FamilyOfText(x->host);
  if (auto* x = dynamic_cast<const PingParams*>(&p)) return FamilyOfText(x->host);
  if (auto* x = dynamic_cast<const PingStreamParams*>(&p)) return FamilyOfText(x->host);
  if (auto* x = dynamic_cast<const TCPingParams*>(&p)) return FamilyOfText(x->host);
  if (auto* x = dynamic_cast<const TCPingStreamParams*>(&p)) return FamilyOfText(x->host);
  if (auto* x = dynamic_cast<const TraceParams*>(&p)) return FamilyOfText(x->host);
  if (auto* x = dynamic_cast<const MTRParams*>(&p)) return FamilyOfText(x->host);
  // A record type without a branch above ends here with an unknown family and no error.
  return 0;
}

std::chrono::milliseconds Bounded(std::int64_t ms) {
  return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, kMaxTaskTimeout.count()));
}

// (base + extra) seconds. base is clamped first, so a record that skipped validation cannot
// overflow the sum or the conversion; validated values lie far inside the clamp and stay exact.
std::chrono::milliseconds SecondsPlus(long base, std::int64_t extra) {
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(kMaxTaskTimeout).count();
  // With a count of LONG_MAX, b becomes 86400, the sum with 5 is 86405 s, and Bounded cuts that to
  // 24 hours. LONG_MIN gives -86395 s, which becomes 0.
  const std::int64_t b = std::clamp<std::int64_t>(base, -kLimit, kLimit);
  return Bounded((b + extra) * 1000);
}

}  // namespace

std::vector<Capability> RequiredCapabilities(const Kind& kind, long ip_version,
                                             const Params* params) {
  std::vector<Capability> caps;
  int family = ip_version == 4 || ip_version == 6 ? static_cast<int>(ip_version) : 0;
  // Only remembered here, since the choice between the two ICMP capabilities has to wait until the
  // family is known.
  bool icmp = false;
  const std::string_view k = kind.view();
  if (k == "trace" || k == "mtr") {
    caps.push_back(kCapRawSocket);
    icmp = true;
  } else if (k == "ping" || k == "ping_stream") {
    icmp = true;
  } else if (k == "tls") {
    caps.push_back(kCapTLS);
  } else if (k == "doh") {
    caps.push_back(kCapDoH);
  } else if (k == "dot") {
    caps.push_back(kCapDoT);
  } else if (k == "doq") {
    caps.push_back(kCapDoQ);
  }
  if (params != nullptr) {
    // Called even when ip_version has already fixed the family, because it also appends the
    // record's own capabilities to caps.
    const int from_record = RecordFamily(*params, caps);
    if (family == 0) family = from_record;
  }
  if (family == 4) {
    caps.push_back(kCapIPv4);
    if (icmp) caps.push_back(kCapICMP4);
  } else if (family == 6) {
    caps.push_back(kCapIPv6);
    if (icmp) caps.push_back(kCapICMP6);
  }
  // unique removes only neighbouring duplicates, so the sort must come first; it also gives
  // callers the promised order.
  std::sort(caps.begin(), caps.end());
  caps.erase(std::unique(caps.begin(), caps.end()), caps.end());
  return caps;
}

std::chrono::milliseconds TaskTimeout(const Params* params) {
  using std::chrono::seconds;
  if (params == nullptr) return seconds(30);
  const Params& p = *params;
  // The field is taken as it stands apart from the clamp, so a timeout_ms of 0 gives a budget of 0
  // and not a default.
  if (auto* x = dynamic_cast<const HTTPParams*>(&p)) return Bounded(x->timeout_ms);
  if (auto* x = dynamic_cast<const DoHParams*>(&p)) return Bounded(x->timeout_ms);
  if (auto* x = dynamic_cast<const DoTParams*>(&p)) return Bounded(x->timeout_ms);
  if (auto* x = dynamic_cast<const TLSParams*>(&p)) return Bounded(x->timeout_ms);
  // A count of 20 gives 25 s; the record's interval does not enter the sum.
  if (auto* x = dynamic_cast<const PingParams*>(&p)) return SecondsPlus(x->count, 5);
  if (auto* x = dynamic_cast<const TCPingParams*>(&p)) return SecondsPlus(x->count, 5);
  if (auto* x = dynamic_cast<const PingStreamParams*>(&p)) return SecondsPlus(x->duration_sec, 5);
  if (auto* x = dynamic_cast<const TCPingStreamParams*>(&p)) {
    return SecondsPlus(x->duration_sec, 5);
  }
  if (auto* x = dynamic_cast<const MTRParams*>(&p)) return SecondsPlus(x->rounds, 30);
  if (dynamic_cast<const TraceParams*>(&p)) return seconds(60);
  if (dynamic_cast<const DNSParams*>(&p) || dynamic_cast<const PollutionParams*>(&p)) {
    return seconds(10);
  }
  return seconds(30);
}

}  // namespace velmar::proto
