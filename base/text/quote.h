// Quoting of outside text for error messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmar::text {

// s in double quotes, with backslash escapes for quotes, backslashes, control characters
// (\n, \t, ... or \xNN), bytes of invalid UTF-8 (\xNN) and characters that print nothing visible
// (\uNNNN, \UNNNNNNNN), so the text in a message cannot be mistaken for its surroundings.
std::string Quote(std::string_view s);

// How much of its input QuoteShort shows.
inline constexpr std::size_t kShortQuoteBytes = 100;

// Quote of at most the first kShortQuoteBytes bytes of s (cut back to the start of a character),
// followed by "..." when s was longer: for input of any length, which must not make a long message.
std::string QuoteShort(std::string_view s);

}  // namespace velmar::text
