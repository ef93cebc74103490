// The text steps of the page title: repairing UTF-8, decoding HTML character references as the
// HTML tokenizer does in text, and collapsing Unicode white space. Title (body.h) chains them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmar::httpprobe {

// The longest title kept, in code points.
inline constexpr std::size_t kMaxTitleCodePoints = 256;

// s with every ill-formed UTF-8 sequence replaced by U+FFFD, one replacement per maximal subpart
// (the practice Unicode recommends and HTML decoders follow): a truncated character is one U+FFFD,
// each stray continuation byte, overlong form, encoded surrogate or byte F5-FF another.
std::string ToValidUTF8(std::string_view s);

// Valid UTF-8 text with its character references decoded as in HTML text: a named one by the
// longest name of the HTML table that follows "&" (the legacy names also without ";"); a numeric
// one ("&#" decimal or "&#x" hex digits, ";" optional) as its code point, where 0, surrogates and
// values above 0x10FFFF give U+FFFD and 0x80-0x9F the Windows-1252 character when that code page
// has one. Anything else, a lone "&" included, is kept as it is.
std::string DecodeCharacterReferences(std::string_view text);

// Whether c has the Unicode White_Space property.
bool IsWhiteSpace(char32_t c);

// Valid UTF-8 text split at White_Space and joined again with single blanks: no white space
// left at either end, every inner run one blank.
std::string CollapseWhiteSpace(std::string_view text);

// The first n code points of valid UTF-8 text.
std::string_view CutCodePoints(std::string_view text, std::size_t n);

}  // namespace velmar::httpprobe
