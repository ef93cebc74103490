#include "base/text/unicode.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace velmar::text {
namespace {

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

#include "unicode_tables.inc"

constexpr bool Ordered() {
  for (std::size_t i = 0; i < kLMNPS.size(); ++i) {
    if (kLMNPS[i].lo > kLMNPS[i].hi) return false;
    // A gap of at least one code point between ranges: the generator merges touching ones.
    if (i > 0 && kLMNPS[i - 1].hi + 1 >= kLMNPS[i].lo) return false;
  }
  return true;
}
static_assert(Ordered(), "the generated ranges must be ascending and apart");

}  // namespace

std::string_view UnicodeVersion() { return kUnicodeVersion; }

bool InLMNPS(char32_t r) {
  // The first range holding a code point not below r, then whether it starts at or below r.
  auto it = std::lower_bound(kLMNPS.begin(), kLMNPS.end(), r,
                             [](const CodeRange& c, char32_t v) { return c.hi < v; });
  return it != kLMNPS.end() && it->lo <= r;
}

std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& r) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  std::size_t n = c >= 0xf8 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t v = c & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  r = v;
  return n;
}

}  // namespace velmar::text
