/*
 * Turns any bytes into a double-quoted string that shows plainly what they hold. Quote walks the
 * input once: a byte below 0x80 goes to AppendASCIIQuoted, anything else to DecodeUTF8, and a
 * decoded character is copied unchanged unless Invisible picks it out. QuoteShort cuts the input
 * first and leaves the rest to Quote, so its limit counts input bytes and the output can be
 * longer.
 */
#include "base/text/quote.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "base/text/unicode.h"

namespace velmar::text {
namespace {

// Characters beyond ASCII that print nothing visible or could be mistaken for their
// surroundings: C1 controls, spaces other than the ASCII blank, format characters, line and
// paragraph separators, private use and non-characters.
bool Invisible(char32_t r) {
  // Quote asks only about characters from 0x80 up, so the first test means the C1 controls and the
  // no-break space. The 0xfffe mask finds the last two code points of every plane: 0x1ffff &
  // 0xfffe is 0xfffe.
  return r <= 0xa0 || r == 0xad || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) ||
         (r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff ||
         (r >= 0xe000 && r <= 0xf8ff) || (r >= 0xfff9 && r <= 0xfffb) ||
         (r >= 0xe0000 && r <= 0xe007f) || r >= 0xf0000 || (r & 0xfffe) == 0xfffe ||
         (r >= 0xfdd0 && r <= 0xfdef);
}

// c is unsigned so that the range test in the default branch compares byte values; callers pass
// only bytes below 0x80.
void AppendASCIIQuoted(std::string& out, std::uint8_t c) {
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

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    if (c < 0x80) {
      AppendASCIIQuoted(out, c);
      ++i;
      continue;
    }
    char32_t r = 0;
    const std::size_t n = DecodeUTF8(s, i, r);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      // Only one byte is passed over, so a good character right after a broken sequence is still
      // read: 0xc3 followed by z gives an escape and then z.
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

std::string QuoteShort(std::string_view s) {
  if (s.size() <= kShortQuoteBytes) return Quote(s);
  // s is longer than this, so s[cut], the first byte left out, exists. If it is a continuation
  // byte, its character began before the cut: a two-byte one at 99 and 100 moves cut to 99.
  std::size_t cut = kShortQuoteBytes;
  while (cut > 0 && (static_cast<std::uint8_t>(s[cut]) & 0xc0) == 0x80) --cut;
  // Cutting comes before quoting, since a cut through the quoted text could split an escape or
  // lose the closing quote.
  return Quote(s.substr(0, cut)) + "...";
}

}  // namespace velmar::text
