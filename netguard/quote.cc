/*
 * Turns outside text into one double-quoted token, walking the input once from left to right.
 * ASCII bytes are escaped or copied at once; from 0x80 up, DecodeRune tries to read a whole
 * character and Invisible decides whether it is copied or written as a code point escape. Bytes
 * that do not decode are escaped singly, so malformed input still gives a result.
 */
#include "netguard/quote.h"

#include <fmt/format.h>

#include <cstdint>

namespace velmar::netguard::detail {
namespace {

// Decodes one UTF-8 sequence at s[i]; 0 when it is not valid (overlong, surrogate, truncated).
int DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  int n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (n == 0 || c >= 0xf8 || i + n > s.size()) return 0;
  // The lead byte holds 7 - n payload bits, so the mask is 0x1f, 0x0f or 0x07. For e2 80 ae, v
  // runs through 0x2, 0x80 and 0x202e.
  char32_t v = c & (0x7f >> n);
  for (int k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3f);
  }
  // Indexed by sequence length: c0 80 decodes to 0, below the 0x80 that two bytes must reach, and
  // is refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  r = v;
  return n;
}

// Characters outside ASCII that show nothing, or something misleading, in a log line: C1
// controls, spaces other than the ASCII one, format characters, line separators, private use and
// non-characters.
bool Invisible(char32_t r) {
  // The last test catches the final two code points of each plane, such as 0x1fffe and 0x1ffff.
  return r <= 0xa0 || r == 0xad || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) ||
         (r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff ||
         (r >= 0xe000 && r <= 0xf8ff) || (r >= 0xfff9 && r <= 0xffff) ||
         (r >= 0xe0000 && r <= 0xe007f) || r >= 0xf0000 || (r & 0xfffe) == 0xfffe;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<std::uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    int n = DecodeRune(s, i, r);
    if (n == 0) {
      // Only one byte is consumed, so decoding restarts right behind it: e2 followed by A gives
      // \xe2A.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (Invisible(r)) {
      out += r > 0xffff ? fmt::format("\\U{:08x}", static_cast<std::uint32_t>(r))
                        : fmt::format("\\u{:04x}", static_cast<std::uint32_t>(r));
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace velmar::netguard::detail
