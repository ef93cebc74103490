#include "proto/validators.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "netguard/rules.h"
#include "proto/param_error.h"

namespace velmar::proto {
namespace {

constexpr std::array<std::string_view, 10> kForbiddenHeaders = {
    "host", "content-length", "transfer-encoding", "connection",          "upgrade",
    "te",   "trailer",        "keep-alive",        "proxy-authorization", "proxy-connection"};

constexpr std::array<std::string_view, 10> kDNSTypes = {"A",   "AAAA", "CNAME", "MX",  "NS",
                                                        "TXT", "SRV",  "PTR",   "CAA", "SOA"};

constexpr std::array<std::string_view, 14> kEncDNSTypes = {"A",     "AAAA", "CNAME", "MX",    "NS",
                                                           "TXT",   "SRV",  "PTR",   "CAA",   "SOA",
                                                           "HTTPS", "SVCB", "DS",    "DNSKEY"};

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ToLower(x) == ToLower(y);
         });
}

std::string_view TrimOneDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool ValidLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(),
                     [](char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_'; });
}

// Decodes one UTF-8 sequence at s[i] into r; 0 when it is not valid (overlong, surrogate,
// beyond U+10FFFF or truncated).
int DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  int n = c >= 0xf8 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t v = c & (0x7f >> n);
  for (int k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  r = v;
  return n;
}

// Characters beyond ASCII that print nothing visible or could be mistaken for their
// surroundings: C1 controls, spaces other than the ASCII blank, format characters, line and
// paragraph separators, private use and non-characters.
bool Invisible(char32_t r) {
  return r <= 0xa0 || r == 0xad || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) ||
         (r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff ||
         (r >= 0xe000 && r <= 0xf8ff) || (r >= 0xfff9 && r <= 0xfffb) ||
         (r >= 0xe0000 && r <= 0xe007f) || r >= 0xf0000 || (r & 0xfffe) == 0xfffe ||
         (r >= 0xfdd0 && r <= 0xfdef);
}

void AppendAsciiQuoted(std::string& out, std::uint8_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      if (c < 0x20 || c == 0x7f) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
  }
}

}  // namespace

std::optional<netip::Addr> ParseIP(std::string_view s) {
  // Host names are the common input and can never be addresses: an IPv6 text has a colon, an
  // IPv4 text only digits and dots. Skipping the parser for them also skips building its error.
  if (s.find(':') == std::string_view::npos &&
      !std::all_of(s.begin(), s.end(), [](char c) { return IsDigit(c) || c == '.'; })) {
    return std::nullopt;
  }
  auto a = netip::ParseAddr(s);
  if (!a || !a->Zone().empty() || a->Is4In6()) return std::nullopt;
  return *std::move(a);
}

std::span<const netip::Prefix> ExtraNonPublicV4() {
  static const std::array<netip::Prefix, 3> kExtra = {
      netip::PrefixFrom(netip::Addr::From4({100, 64, 0, 0}), 10),
      netip::PrefixFrom(netip::Addr::From4({0, 0, 0, 0}), 8),
      netip::PrefixFrom(netip::Addr::From4({240, 0, 0, 0}), 4)};
  return kExtra;
}

bool IsPublicIP(const netip::Addr& addr) {
  const netip::Addr a = addr.Unmap();
  if (!a.IsValid() || a.IsUnspecified() || a.IsLoopback() || a.IsPrivate() ||
      a.IsLinkLocalUnicast() || a.IsMulticast()) {
    return false;
  }
  if (a.Is4()) {
    for (const netip::Prefix& p : ExtraNonPublicV4()) {
      if (p.Contains(a)) return false;
    }
  }
  return true;
}

bool ValidDomain(std::string_view s) {
  s = TrimOneDot(s);
  if (s.empty() || s.size() > 253) return false;
  const std::size_t last_dot = s.rfind('.');
  const std::string_view last = last_dot == std::string_view::npos ? s : s.substr(last_dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), IsDigit)) return false;
  if (last.size() >= 2 && last[0] == '0' && ToLower(last[1]) == 'x') return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = s.find('.', start);
    if (!ValidLabel(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool ValidHost(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  return ParseIP(s).has_value() || ValidDomain(s);
}

Error ValidPublicName(std::string_view s) {
  if (!ValidDomain(s)) return ParamErrorf("name", "invalid domain {}", QuoteQ(s));
  const std::string_view bare = TrimOneDot(s);
  if (bare.find('.') == std::string_view::npos) {
    return ParamErrorf("name", "single-label name {} is not allowed", QuoteQ(s));
  }
  // HasLocalSuffix lower-cases and drops the final dot itself.
  if (netguard::HasLocalSuffix(bare)) {
    return ParamErrorf("name", "local name {} is not allowed", QuoteQ(s));
  }
  return {};
}

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) || kExtra.find(c) != std::string_view::npos;
  });
}

std::string QuoteQ(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    if (c < 0x80) {
      AppendAsciiQuoted(out, c);
      ++i;
      continue;
    }
    char32_t r = 0;
    const int n = DecodeRune(s, i, r);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      ++i;
      continue;
    }
    if (!Invisible(r)) {
      out.append(s.substr(i, n));
    } else if (r > 0xffff) {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<std::uint32_t>(r));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(r));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::span<const std::string_view> ForbiddenHeaders() { return kForbiddenHeaders; }

bool IsForbiddenHeader(std::string_view name) {
  return std::any_of(kForbiddenHeaders.begin(), kForbiddenHeaders.end(),
                     [&](std::string_view h) { return EqualFold(h, name); });
}

std::span<const std::string_view> DNSTypes() { return kDNSTypes; }

bool IsDNSType(std::string_view t) {
  return std::find(kDNSTypes.begin(), kDNSTypes.end(), t) != kDNSTypes.end();
}

std::span<const std::string_view> EncDNSTypes() { return kEncDNSTypes; }

bool IsEncDNSType(std::string_view t) {
  return std::find(kEncDNSTypes.begin(), kEncDNSTypes.end(), t) != kEncDNSTypes.end();
}

}  // namespace velmar::proto
