// The client's own URL helpers beside the public ones of url.h (internal to base/http).
#pragma once

#include <string>
#include <string_view>

#include "base/http/url.h"

namespace velmar::http::internal {

using http::ParseTarget;
using http::ResolveReference;
using http::Target;

// The URL as error texts show it: a password in its user information is masked, so that a
// redirect that carries one cannot put it into a log line.
std::string MaskPassword(std::string_view url);

// The scheme and authority of the absolute URL, lower-cased ("https://host:port"); empty when
// it does not parse.
std::string Origin(std::string_view url);

}  // namespace velmar::http::internal
