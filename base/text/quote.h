// Quoting of outside text for error messages.
#pragma once

#include <string>
#include <string_view>

namespace velmar::text {

// s in double quotes, with backslash escapes for quotes, backslashes, control characters
// (\n, \t, ... or \xNN), bytes of invalid UTF-8 (\xNN) and characters that print nothing visible
// (\uNNNN, \UNNNNNNNN), so the text in a message cannot be mistaken for its surroundings.
std::string Quote(std::string_view s);

}  // namespace velmar::text
