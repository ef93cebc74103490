// The parts of a request URL that the client works with (internal to base/http).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace velmar::http::internal {

struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // a name or an IP literal without brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;      // explicit or the scheme's default
  std::string authority;       // host and port as written in the URL
  std::string request_target;  // path ("/" when empty) and query

  // "host:port", with brackets around an IPv6 literal.
  std::string DialAddress() const;
  // Identifies the connections that may serve this target.
  std::string PoolKey() const;
};

// An absolute http or https URL with a host and without user information.
Result<Target> ParseTarget(std::string_view url);

// The URL as error texts show it: a password in its user information is masked, so that a
// redirect that carries one cannot put it into a log line.
std::string MaskPassword(std::string_view url);

// ref (absolute or relative) against the absolute URL base, without fragment.
Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

// The scheme and authority of the absolute URL, lower-cased ("https://host:port"); empty when
// it does not parse.
std::string Origin(std::string_view url);

}  // namespace velmar::http::internal
