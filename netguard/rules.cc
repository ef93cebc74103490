#include "netguard/rules.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/text/quote.h"
#include "netguard/matcher.h"

namespace velmar::netguard {
namespace {

// Prefixes are held as masked integers so that a rule is one AND and one compare.
struct Rule4 {
  std::uint32_t net;
  std::uint32_t mask;
  Reason word;
  bool Contains(std::uint32_t a) const { return (a & mask) == net; }
};

using detail::U128;

struct Rule6 {
  U128 net;
  U128 mask;
  Reason word;
  bool Contains(const U128& a) const { return (a & mask) == net; }
};

// The IPv4 address (held in its mapped form) as a number.
std::uint32_t Bits4(const netip::Addr& a) { return static_cast<std::uint32_t>(detail::Bits(a).lo); }

U128 Bits6(const netip::Addr& a) { return detail::Bits(a); }

[[noreturn]] void BadTable(std::string_view text) {
  std::fprintf(stderr, "netguard: bad built-in table entry %.*s\n", static_cast<int>(text.size()),
               text.data());
  std::abort();
}

Rule4 MakeRule4(std::string_view text, Reason word) {
  auto p = netip::ParsePrefix(text);
  if (!p || !p->Addr().Is4() || *p != p->Masked()) BadTable(text);
  std::uint32_t mask = p->Bits() == 0 ? 0 : ~std::uint32_t{0} << (32 - p->Bits());
  return Rule4{Bits4(p->Addr()), mask, word};
}

Rule6 MakeRule6(std::string_view text, Reason word) {
  auto p = netip::ParsePrefix(text);
  if (!p || !p->Addr().Is6() || *p != p->Masked()) BadTable(text);
  return Rule6{Bits6(p->Addr()), detail::Mask(p->Bits()), word};
}

netip::Addr MakeAddr(std::string_view text) {
  auto a = netip::ParseAddr(text);
  if (!a || !a->Zone().empty()) BadTable(text);
  return *a;
}

struct Tables {
  std::vector<Rule4> v4;
  std::vector<Rule6> outside_global;  // IPv6 rules outside 2000::/3
  std::vector<Rule6> reserved6;       // reserved rules inside 2000::/3
  Rule6 global;
  Rule6 nat64;
  Rule6 six_to_four;
  std::vector<std::uint32_t> metadata4;
  std::vector<U128> metadata6;
  Rule4 fake4;
  Rule6 fake6;
  // Whether any IPv4 rule or metadata address starts with this first byte; most public
  // addresses need no scan at all.
  std::array<bool, 256> v4_first_byte{};
};

struct RuleText {
  std::string_view prefix;
  Reason word;
};

// Searched in order; the first prefix that contains the address gives the word.
constexpr RuleText kRules4[] = {
    {"0.0.0.0/8", kReasonUnspecified},    {"10.0.0.0/8", kReasonPrivate},
    {"172.16.0.0/12", kReasonPrivate},    {"192.168.0.0/16", kReasonPrivate},
    {"100.64.0.0/10", kReasonCGNAT},      {"127.0.0.0/8", kReasonLoopback},
    {"169.254.0.0/16", kReasonLinkLocal}, {"224.0.0.0/4", kReasonMulticast},
    {"192.0.0.0/24", kReasonReserved},    {"192.0.2.0/24", kReasonReserved},
    {"198.51.100.0/24", kReasonReserved}, {"203.0.113.0/24", kReasonReserved},
    {"192.88.99.0/24", kReasonReserved},  {"198.18.0.0/15", kReasonReserved},
    {"240.0.0.0/4", kReasonReserved},  // includes 255.255.255.255
};

// IPv6 outside the global unicast range 2000::/3; what none of them names is reserved.
constexpr RuleText kRulesOutsideGlobal[] = {
    {"fc00::/7", kReasonULA},
    {"fe80::/10", kReasonLinkLocal},
    {"ff00::/8", kReasonMulticast},
};

// The reserved parts of 2000::/3.
constexpr RuleText kRulesReserved6[] = {
    {"2001::/32", kReasonReserved},     {"2001:2::/48", kReasonReserved},
    {"2001:10::/28", kReasonReserved},  {"2001:20::/28", kReasonReserved},
    {"2001:db8::/32", kReasonReserved}, {"3fff::/20", kReasonReserved},
};

// Cloud-metadata services; they win over the range they lie in.
constexpr std::string_view kMetadata[] = {
    "169.254.169.254", "169.254.169.253", "169.254.170.2", "169.254.0.23", "100.100.100.200",
    "168.63.129.16",   "192.0.0.192",     "fd00:ec2::254", "fd20:ce::254",
};

Tables Build() {
  Tables t{
      .v4 = {},
      .outside_global = {},
      .reserved6 = {},
      .global = MakeRule6("2000::/3", {}),
      .nat64 = MakeRule6("64:ff9b::/96", kReasonNAT64Embedded),
      .six_to_four = MakeRule6("2002::/16", kReason6to4Embedded),
      .metadata4 = {},
      .metadata6 = {},
      .fake4 = MakeRule4("198.18.0.0/15", {}),
      .fake6 = MakeRule6("64:ff9b:1::/48", {}),
  };
  for (const RuleText& r : kRules4) t.v4.push_back(MakeRule4(r.prefix, r.word));
  for (const RuleText& r : kRulesOutsideGlobal) {
    t.outside_global.push_back(MakeRule6(r.prefix, r.word));
  }
  for (const RuleText& r : kRulesReserved6) t.reserved6.push_back(MakeRule6(r.prefix, r.word));
  for (std::string_view m : kMetadata) {
    netip::Addr a = MakeAddr(m);
    if (a.Is4()) {
      t.metadata4.push_back(Bits4(a));
    } else {
      t.metadata6.push_back(Bits6(a));
    }
  }
  for (const Rule4& r : t.v4) {
    for (std::uint32_t b = r.net >> 24; b <= (r.net | ~r.mask) >> 24; ++b) {
      t.v4_first_byte[b] = true;
    }
  }
  for (std::uint32_t m : t.metadata4) t.v4_first_byte[m >> 24] = true;
  return t;
}

const Tables& T() {
  static const Tables tables = Build();
  return tables;
}

// Built at start so that a broken table stops the program before anything is judged.
[[maybe_unused]] const Tables& kTablesAtStart = T();

// The last entry is the zone under which a widely sold line of home routers names the devices of
// its own network.
constexpr std::array<std::string_view, 13> kLocalSuffixes = {
    "localhost", "invalid", "local",       "home.arpa", "internal", "home",      "corp",
    "mail",      "lan",     "localdomain", "intranet",  "private",  "fritz.box",
};

Reason Static4(const Tables& t, std::uint32_t a) {
  for (const Rule4& r : t.v4) {
    if (r.Contains(a)) return r.word;
  }
  return {};
}

// The IPv4 address inside a NAT64 or 6to4 address, given as bits of an IPv6 address that is
// neither IPv4-mapped nor zoned.
std::optional<Embedded> EmbeddedIn(const Tables& t, const U128& a) {
  auto v4 = [](std::uint32_t v) {
    return netip::Addr::From4({static_cast<std::uint8_t>(v >> 24),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  };
  if (t.nat64.Contains(a)) {
    return Embedded{v4(static_cast<std::uint32_t>(a.lo)), kReasonNAT64Embedded};
  }
  if (t.six_to_four.Contains(a)) {
    return Embedded{v4(static_cast<std::uint32_t>(a.hi >> 16)), kReason6to4Embedded};
  }
  return std::nullopt;
}

// The fixed IPv4 rules, metadata first.
Reason StaticBits4(const Tables& t, std::uint32_t a) {
  if (!t.v4_first_byte[a >> 24]) return {};
  for (std::uint32_t m : t.metadata4) {
    if (a == m) return kReasonMetadata;
  }
  return Static4(t, a);
}

std::string_view TrimOneDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Lowers s for comparison with the ASCII suffixes. Besides ASCII letters only the two characters
// whose lower case is an ASCII letter matter (U+0130 to "i", U+212A KELVIN SIGN to "k"); every
// other non-ASCII character can match no suffix whatever its case, so it is copied as it is.
std::string LowerForSuffix(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.substr(i, 2) == "\xc4\xb0") {
      out.push_back('i');
      i += 1;
    } else if (s.substr(i, 3) == "\xe2\x84\xaa") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// One part of a numeric host in the base its prefix gives; nothing when it is not a number of
// that base or reaches 2^32.
std::optional<std::uint32_t> NumericPart(std::string_view p) {
  if (p.empty()) return std::nullopt;
  unsigned base = 10;
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : p) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string BlockedError::Text() const {
  constexpr std::string_view kHead = "netguard: blocked";
  char addr_buf[netip::Addr::kMaxText];
  std::string_view core, zone;
  if (ip.IsValid()) {
    core = std::string_view(addr_buf, ip.WriteText(addr_buf));
    zone = ip.Zone();
  }
  // The host is shown unless it is exactly the address text (core, then "%" and the zone).
  const bool same_as_ip = ip.IsValid() &&
                          host.size() == core.size() + (zone.empty() ? 0 : zone.size() + 1) &&
                          host.starts_with(core) &&
                          (zone.empty() || (host[core.size()] == '%' && host.ends_with(zone)));
  const std::string quoted = host.empty() || same_as_ip ? std::string() : text::Quote(host);

  std::string out;
  out.reserve(kHead.size() + 1 + core.size() + 1 + zone.size() + 3 + quoted.size() + 2 +
              reason.size());
  out += kHead;
  if (ip.IsValid()) {
    out += ' ';
    out += core;
    if (!zone.empty()) {
      out += '%';
      out += zone;
    }
  }
  if (!quoted.empty()) {
    out += " (";
    out += quoted;
    out += ')';
  }
  out += ": ";
  out += reason;
  return out;
}

Error Blocked(BlockedError b) {
  std::string text = b.Text();
  return errors::Typed(std::move(b), std::move(text));
}

Error Blocked(std::string host, netip::Addr ip, Reason reason) {
  return Blocked(BlockedError{std::move(host), std::move(ip), std::string(reason)});
}

Reason Static(const netip::Addr& addr) {
  if (!addr.IsValid()) return kReasonInvalid;
  if (!addr.Zone().empty()) return kReasonZone;
  const Tables& t = T();
  if (addr.Is4()) return StaticBits4(t, Bits4(addr));
  U128 a = Bits6(addr);
  for (const U128& m : t.metadata6) {
    if (a == m) return kReasonMetadata;
  }
  if (addr.Is4In6()) return kReasonIPv4Mapped;
  if (a == U128{}) return kReasonUnspecified;
  if (a == U128{0, 1}) return kReasonLoopback;
  if (auto e = EmbeddedIn(t, a)) {
    return StaticBits4(t, Bits4(e->v4)).empty() ? Reason{} : e->reason;
  }
  if (t.global.Contains(a)) {
    for (const Rule6& r : t.reserved6) {
      if (r.Contains(a)) return r.word;
    }
    return {};
  }
  for (const Rule6& r : t.outside_global) {
    if (r.Contains(a)) return r.word;
  }
  return kReasonReserved;
}

std::optional<Embedded> Embedded4(const netip::Addr& addr) {
  if (!addr.Is6() || addr.Is4In6() || !addr.Zone().empty()) return std::nullopt;
  return EmbeddedIn(T(), Bits6(addr));
}

std::optional<netip::Addr> ParseNumericIPv4(std::string_view text) {
  text = TrimOneDot(text);
  if (text.empty()) return std::nullopt;
  std::array<std::uint32_t, 4> parts{};
  std::size_t n = 0;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    if (n == parts.size()) return std::nullopt;
    auto v = NumericPart(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!v) return std::nullopt;
    parts[n++] = *v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::array<std::uint8_t, 4> b{};
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 255) return std::nullopt;
    b[i] = static_cast<std::uint8_t>(parts[i]);
  }
  // The last part fills the remaining 5-n bytes.
  const std::size_t rest = 5 - n;
  std::uint64_t last = parts[n - 1];
  if (rest < 4 && last >= (std::uint64_t{1} << (8 * rest))) return std::nullopt;
  for (std::size_t i = 0; i < rest; ++i) {
    b[3 - i] = static_cast<std::uint8_t>(last >> (8 * i));
  }
  return netip::Addr::From4(b);
}

bool HasLocalSuffix(std::string_view name) {
  std::string lowered = LowerForSuffix(TrimOneDot(name));
  std::string_view s = lowered;
  for (std::string_view suffix : kLocalSuffixes) {
    if (s == suffix) return true;
    if (s.size() > suffix.size() && s.ends_with(suffix) && s[s.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool LocalName(std::string_view name) {
  name = TrimOneDot(name);
  if (name.empty()) return false;
  if (name.find('.') == std::string_view::npos) return true;
  return HasLocalSuffix(name);
}

bool FakeIP(const netip::Addr& addr) {
  if (addr.Is4In6()) return FakeIP(addr.Unmap());
  if (!addr.Zone().empty()) return false;
  const Tables& t = T();
  if (addr.Is4()) return t.fake4.Contains(Bits4(addr));
  if (addr.Is6()) return t.fake6.Contains(Bits6(addr));
  return false;
}

int ClassifyAnswer(const netip::Addr& addr) {
  netip::Addr a = addr.Unmap();
  if (FakeIP(a)) return 2;
  if (!Static(a).empty()) return 1;
  return 0;
}

}  // namespace velmar::netguard
