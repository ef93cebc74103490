#include "probe/httpprobe/title.h"

#include <algorithm>
#include <cstdint>

#include "base/text/ascii.h"
#include "probe/httpprobe/body.h"

namespace velmar::httpprobe {
namespace {

struct NamedReference {
  std::string_view name;  // without the "&", with the ";" where the name has one
  std::string_view text;  // UTF-8
};

#include "probe/httpprobe/html_tables.inc"

constexpr char32_t kReplacement = 0xFFFD;

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code point at s[i] of valid UTF-8, advancing i past it.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  auto b = static_cast<std::uint8_t>(s[i++]);
  if (b < 0x80) return b;
  int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  char32_t c = b & (0x3F >> more);
  for (; more > 0 && i < s.size(); --more)
    c = (c << 6) | (static_cast<std::uint8_t>(s[i++]) & 0x3F);
  return c;
}

bool IsAlnum(char c) { return text::IsAlpha(c) || text::IsDigit(c); }

const NamedReference* FindName(std::string_view name) {
  const NamedReference* end = std::end(kNamedReferences);
  const NamedReference* it =
      std::lower_bound(std::begin(kNamedReferences), end, name,
                       [](const NamedReference& r, std::string_view n) { return r.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

// The named reference that s (the text after "&", starting with a letter or digit) begins with:
// the longest name that matches. Names are letters and digits, some followed by ";", so the
// candidates are the whole run of letters and digits with the ";" after it, then the prefixes of
// the run no longer than a legacy name (the only names without ";"), longest first.
const NamedReference* MatchName(std::string_view s) {
  std::size_t run = 0;
  while (run < s.size() && run < kLongestReferenceName && IsAlnum(s[run])) ++run;
  if (run < s.size() && s[run] == ';') {
    if (const NamedReference* r = FindName(s.substr(0, run + 1))) return r;
  }
  for (std::size_t n = std::min(run, kLongestLegacyName); n > 0; --n) {
    if (const NamedReference* r = FindName(s.substr(0, n))) return r;
  }
  return nullptr;
}

char32_t NumericReferenceCodePoint(std::uint32_t v) {
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return kReplacement;
  if (v >= 0x80 && v <= 0x9F && kC1Replacements[v - 0x80] != 0) return kC1Replacements[v - 0x80];
  return v;
}

// Decodes the numeric reference that s (the text after "&#") begins with into out; the bytes it
// took, or 0 when no digit follows (then it is no reference).
std::size_t DecodeNumeric(std::string_view s, std::string& out) {
  std::size_t i = 0;
  bool hex = !s.empty() && (s[0] == 'x' || s[0] == 'X');
  if (hex) ++i;
  std::size_t digits = i;
  std::uint32_t v = 0;
  for (; i < s.size(); ++i) {
    int d = hex ? text::HexDigit(s[i]) : text::IsDigit(s[i]) ? s[i] - '0' : -1;
    if (d < 0) break;
    // Saturates above the last code point, which is all the value can still tell.
    v = std::min<std::uint32_t>(v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
  }
  if (i == digits) return 0;
  if (i < s.size() && s[i] == ';') ++i;
  AppendUTF8(out, NumericReferenceCodePoint(v));
  return i;
}

}  // namespace

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t ascii = i;
    while (ascii < s.size() && static_cast<std::uint8_t>(s[ascii]) < 0x80) ++ascii;
    out.append(s.substr(i, ascii - i));
    i = ascii;
    if (i == s.size()) break;
    auto b = static_cast<std::uint8_t>(s[i]);
    // The length a lead byte announces and the range its first continuation byte must lie in,
    // which rules out overlong forms, surrogates and values above 0x10FFFF.
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    std::size_t n = 1;  // the bytes of the maximal subpart
    while (n < len && i + n < s.size()) {
      auto c = static_cast<std::uint8_t>(s[i + n]);
      if (n == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
      ++n;
    }
    if (len != 0 && n == len) {
      out.append(s.substr(i, len));
    } else {
      AppendUTF8(out, kReplacement);
    }
    i += n;
  }
  return out;
}

std::string DecodeCharacterReferences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t amp = text.find('&', i);
    out.append(text.substr(i, amp - i));
    if (amp == std::string_view::npos) break;
    std::string_view rest = text.substr(amp + 1);
    i = amp + 1;
    if (!rest.empty() && IsAlnum(rest[0])) {
      if (const NamedReference* r = MatchName(rest)) {
        out.append(r->text);
        i += r->name.size();
        continue;
      }
    } else if (!rest.empty() && rest[0] == '#') {
      if (std::size_t n = DecodeNumeric(rest.substr(1), out)) {
        i += 1 + n;
        continue;
      }
    }
    out += '&';
  }
  return out;
}

bool IsWhiteSpace(char32_t c) {
  // The 25 code points of White_Space in the Unicode Character Database's PropList.txt,
  // unchanged since Unicode 6.3 (which took out U+180E).
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string CollapseWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    // Most of a word is ASCII other than space: taken in one piece.
    while (i < text.size() && static_cast<std::uint8_t>(text[i]) > 0x20 &&
           static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
    }
    if (i == start && IsWhiteSpace(NextCodePoint(text, i))) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string_view CutCodePoints(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) NextCodePoint(text, i);
  return text.substr(0, i);
}

std::string Title(std::string_view head) {
  std::string lower = text::Lower(head);
  std::size_t open = lower.find("<title");
  if (open == std::string::npos) return "";
  std::size_t gt = lower.find('>', open);
  if (gt == std::string::npos) return "";
  std::size_t close = lower.find("</title", gt + 1);
  if (close == std::string::npos) return "";
  std::string words = CollapseWhiteSpace(
      DecodeCharacterReferences(ToValidUTF8(head.substr(gt + 1, close - gt - 1))));
  return std::string(CutCodePoints(words, kMaxTitleCodePoints));
}

}  // namespace velmar::httpprobe
