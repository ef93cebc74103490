// Error-message quoting of outside input (internal to this component).
#pragma once

#include <string>
#include <string_view>

namespace velmar::netip::detail {

// The text in double quotes with escapes for quotes, backslashes and bytes outside printable
// ASCII, shortened so that long junk input cannot make a long error.
std::string Quote(std::string_view s);

}  // namespace velmar::netip::detail
