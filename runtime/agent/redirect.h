// The center client's HTTP client and its redirect rule: the agent follows a redirect only to
// the center's own https host and port.
#pragma once

#include <string>
#include <string_view>

#include "base/http/client.h"

namespace velmar::agent::detail {

// a's host is not empty and equals b's ignoring letter case, and the ports are equal (an
// absent port counting as 443 on both sides).
bool SameHostPort(std::string_view a, std::string_view b);

// At most 10 requests per chain, https only, and only to the center's own host and port.
http::RedirectPolicy CenterRedirects(std::string center_url);

// The center client's HTTP client over the agent's transport options.
http::Client NewAPIHTTP(const std::string& center_url, http::Options transport);

}  // namespace velmar::agent::detail
