/*
 * Parses and orders semantic versions, and turns the texts fixed at build time into a version
 * string and a time. Text passes through Parse into a Semver, which Compare ranks field by field;
 * the text overload of Compare parses both sides first. The build values go through the detail
 * functions, which take plain text and supply the fallbacks.
 */
#include "version/version.h"

#include <charconv>

#include "version/build_texts.h"

namespace velmar::version {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A core part: 1..9 digits, no leading zero unless exactly "0".
bool Number(std::string_view s, uint32_t& out) {
  // At most nine digits keeps the value at 999999999 or below, which fits uint32_t, so from_chars
  // cannot fail here and its result needs no check.
  if (s.empty() || s.size() > 9 || !AllDigits(s)) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return true;
}

// Empty pieces are kept, so "1..3" yields "1", "" and "3" and the caller can refuse it. The pieces
// are views into s and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// Numeric identifiers are ranked by length first, so "2" is below "11" without converting and
// without overflow. This relies on Parse having refused leading zeros.
int ComparePre(std::string_view x, std::string_view y) {
  bool xn = AllDigits(x), yn = AllDigits(y);
  if (xn && yn) {
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  } else if (xn != yn) {
    return xn ? -1 : 1;
  }
  int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int Cmp(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

Result<Semver> Parse(std::string_view s) {
  auto invalid = [&] { return Fail(errors::Errorf("version: invalid version \"{}\"", s)); };
  if (s.empty() || s.size() > 64) return invalid();
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-';
    if (!ok) return invalid();
  }
  std::string_view rest = s;
  if (rest.front() == 'v') rest.remove_prefix(1);

  std::string_view core = rest, pre;
  bool has_pre = false;
  // Only the first dash separates: "1.2.3-x-y.7" gives the core "1.2.3" and the pre-release
  // "x-y.7".
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    core = rest.substr(0, dash);
    pre = rest.substr(dash + 1);
    has_pre = true;
  }
  std::vector<std::string_view> parts = Split(core, '.');
  Semver v;
  if (parts.size() != 3 || !Number(parts[0], v.major) || !Number(parts[1], v.minor) ||
      !Number(parts[2], v.patch)) {
    return invalid();
  }
  if (has_pre) {
    if (pre.empty()) return invalid();
    for (std::string_view id : Split(pre, '.')) {
      if (id.empty()) return invalid();
      // Refuses "01" but lets "0" and "01a" through, since the latter is not a number.
      if (AllDigits(id) && id.size() > 1 && id[0] == '0') return invalid();
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int Compare(const Semver& a, const Semver& b) {
  if (int c = Cmp(a.major, b.major)) return c;
  if (int c = Cmp(a.minor, b.minor)) return c;
  if (int c = Cmp(a.patch, b.patch)) return c;
  // A release ranks above its own pre-releases, so the side with no identifiers wins.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = ComparePre(a.pre[i], b.pre[i])) return c;
  }
  // With all shared identifiers equal, the shorter list ranks lower: "alpha" is below "alpha.1".
  return Cmp(static_cast<uint32_t>(a.pre.size()), static_cast<uint32_t>(b.pre.size()));
}

Result<int> Compare(std::string_view a, std::string_view b) {
  auto va = Parse(a);
  if (!va) return Fail(va.error());
  auto vb = Parse(b);
  if (!vb) return Fail(vb.error());
  return Compare(*va, *vb);
}

std::string String() { return detail::StringFrom(detail::BuildVersionText()); }

std::chrono::system_clock::time_point BuildTime() {
  return detail::BuildTimeFrom(detail::BuildTimeText());
}

namespace detail {

std::string_view BuildVersionText() { return build_texts::Version(); }
std::string_view BuildTimeText() { return build_texts::BuildTime(); }

std::string StringFrom(std::string_view version_text) {
  return version_text.empty() ? std::string("dev") : std::string(version_text);
}

std::chrono::system_clock::time_point BuildTimeFrom(std::string_view seconds_text) {
  int64_t secs = 0;
  auto [ptr, ec] =
      std::from_chars(seconds_text.data(), seconds_text.data() + seconds_text.size(), secs);
  // The whole text must be a positive number: "17x" stops at the "x", and a value beyond int64_t
  // sets ec.
  if (ec != std::errc() || ptr != seconds_text.data() + seconds_text.size() || secs <= 0) {
    return {};
  }
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

}  // namespace detail
}  // namespace velmar::version
