// Unicode properties of code points and UTF-8 decoding, for cleaning text that came from outside.
// The tables are generated at build time from Debian's python3 unicodedata (gen_unicode.py), so
// they follow that Unicode version; UnicodeVersion names it.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmar::text {

// The Unicode version of the tables, such as "14.0.0".
std::string_view UnicodeVersion();

// Whether r is assigned to a general category L (letter), M (mark), N (number), P (punctuation)
// or S (symbol): the characters that show, white space aside. False for separators, controls,
// format characters, surrogates, private use, unassigned code points and anything past U+10FFFF.
bool InLMNPS(char32_t r);

// The length of the well-formed UTF-8 sequence at s[i], with its code point in r; 0 when the
// bytes there are not one (overlong, surrogate, past U+10FFFF, truncated or a stray byte), and r
// is then left as it is. i must be below s.size().
std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& r);

}  // namespace velmar::text
