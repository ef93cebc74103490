// HTTP-dates, as the Date header carries them.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace velmar::http {

// An HTTP-date in one of its three forms (IMF-fixdate, the obsolete RFC 850 form, the asctime
// form, tried in that order); nothing when none matches. Names compare without regard to letter
// case; the RFC 850 form's two-digit year is of this century.
std::optional<std::chrono::system_clock::time_point> ParseDate(std::string_view text);

}  // namespace velmar::http
