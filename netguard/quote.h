// Quoting of outside text in error messages (internal to this component).
#pragma once

#include <string>
#include <string_view>

namespace velmar::netguard::detail {

// s in double quotes, with backslash escapes for quotes, backslashes, control characters,
// invalid UTF-8 and characters that print nothing visible, so the text in a message cannot be
// mistaken for its surroundings.
std::string Quote(std::string_view s);

}  // namespace velmar::netguard::detail
