// The URL helpers of the HTTP client, public so that callers that follow redirects themselves
// (the HTTP probe) use the client's own reading of a URL instead of a second one.
//
//   Result<http::Target> t = http::ParseTarget("https://Example.org:8443/a?b");  // host
//   lower-cased Result<std::string> next = http::ResolveReference("https://a.example/x/y", "../z");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace velmar::http {

// The parts of a request URL that the client works with.
struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // a name or an IP literal without brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;      // explicit or the scheme's default (an empty port is none)
  std::string authority;       // host and port as written in the URL
  std::string request_target;  // path ("/" when empty) and query

  // "host:port", with brackets around an IPv6 literal.
  std::string DialAddress() const;
  // Identifies the connections that may serve this target.
  std::string PoolKey() const;
};

// An absolute http or https URL with a host and without user information.
Result<Target> ParseTarget(std::string_view url);

// ref (absolute or relative) against the absolute URL base (RFC 3986 section 5), without
// fragment.
Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

}  // namespace velmar::http
