/*
 * Decides whether addresses, names, header fields and record types are acceptable as task
 * parameters. The name checks build on each other: ValidHost tries ParseIP and then ValidDomain,
 * while ValidPublicName starts from ValidDomain and adds stricter rules. IsPublicIP judges parsed
 * addresses and takes its additional IPv4 ranges from ExtraNonPublicV4. Table lookups are linear
 * scans, folding case for header names but not for record types.
 */
#include "proto/validators.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text/ascii.h"
#include "base/text/quote.h"
#include "netguard/rules.h"
#include "proto/param_error.h"

namespace velmar::proto {
namespace {

using text::EqualFold;
using text::IsAlpha;
using text::IsDigit;
using text::ToLower;

// Callers see these texts through ForbiddenHeaders, so entries stay in lower case even though the
// lookup folds case.
constexpr std::array<std::string_view, 10> kForbiddenHeaders = {
    "host", "content-length", "transfer-encoding", "connection",          "upgrade",
    "te",   "trailer",        "keep-alive",        "proxy-authorization", "proxy-connection"};

// The size must equal the number of entries: a larger one would compile, pad the table with empty
// texts and make IsDNSType accept "".
constexpr std::array<std::string_view, 10> kDNSTypes = {"A",   "AAAA", "CNAME", "MX",  "NS",
                                                        "TXT", "SRV",  "PTR",   "CAA", "SOA"};

// Repeats the ten entries of kDNSTypes; nothing links the tables, so a type added there must be
// added here too.
constexpr std::array<std::string_view, 14> kEncDNSTypes = {"A",     "AAAA", "CNAME", "MX",    "NS",
                                                           "TXT",   "SRV",  "PTR",   "CAA",   "SOA",
                                                           "HTTPS", "SVCB", "DS",    "DNSKEY"};

// Removes a single dot, so "a.." becomes "a." and still fails on its empty last label.
std::string_view TrimOneDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool ValidLabel(std::string_view l) {
  // The empty test must come first, since front and back are undefined on an empty view.
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(),
                     [](char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_'; });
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
  // Zone and Is4In6 may be read only after the parse is known to have succeeded.
  if (!a || !a->Zone().empty() || a->Is4In6()) return std::nullopt;
  return *std::move(a);
}

std::span<const netip::Prefix> ExtraNonPublicV4() {
  // Built once, on first use, and kept until the program ends, so the returned span stays valid.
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
    // In "a..b" the second pass gets an empty label and fails.
    if (!ValidLabel(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool ValidHost(std::string_view s) {
  // Counts the final dot, unlike ValidDomain: a name of 253 bytes plus a dot passes there but not
  // here.
  if (s.empty() || s.size() > 253) return false;
  return ParseIP(s).has_value() || ValidDomain(s);
}

Error ValidPublicName(std::string_view s) {
  if (!ValidDomain(s)) return ParamErrorf("name", "invalid domain {}", text::Quote(s));
  const std::string_view bare = TrimOneDot(s);
  // Looks at the name without its final dot, so "localhost." counts as a single label.
  if (bare.find('.') == std::string_view::npos) {
    return ParamErrorf("name", "single-label name {} is not allowed", text::Quote(s));
  }
  // HasLocalSuffix lower-cases and drops the final dot itself.
  if (netguard::HasLocalSuffix(bare)) {
    return ParamErrorf("name", "local name {} is not allowed", text::Quote(s));
  }
  return {};
}

bool ValidToken(std::string_view s) { return text::IsToken(s); }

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
