/*
 * Builds an HTTP client whose redirect policy compares each next URL with the center URL captured
 * when the policy was made. An empty Error lets the redirect go on, and any other ends the chain.
 */
#include "runtime/agent/redirect.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <span>

#include "base/text/ascii.h"
#include "runtime/centerapi/centerapi.h"

namespace velmar::agent::detail {

namespace {

// The scheme is not looked at, so an http URL without a port also counts as 443; CenterRedirects
// tests for https itself.
std::string EffectivePort(const boost::urls::url_view& u) {
  // "https://host:/" names no port either.
  return u.has_port() && !u.port().empty() ? std::string(u.port()) : std::string("443");
}

}  // namespace

bool SameHostPort(std::string_view a, std::string_view b) {
  boost::urls::result<boost::urls::url_view> ua = boost::urls::parse_uri(a);
  boost::urls::result<boost::urls::url_view> ub = boost::urls::parse_uri(b);
  if (!ua || !ub) return false;
  std::string ha = text::Lower(ua->encoded_host());
  if (ha.empty() || ha != text::Lower(ub->encoded_host())) return false;
  return EffectivePort(*ua) == EffectivePort(*ub);
}

http::RedirectPolicy CenterRedirects(std::string center_url) {
  // Has to run before center_url is moved into the lambda. If the center URL does not parse, every
  // redirect is refused.
  const bool center_ok = boost::urls::parse_uri(center_url).has_value();
  return [center_url = std::move(center_url), center_ok](
             const http::Request& next, std::span<const http::Request> via) -> Error {
    if (via.size() >= 10) return errors::New("agent: stopped after 10 redirects");
    boost::urls::result<boost::urls::url_view> u = boost::urls::parse_uri(next.url);
    if (center_ok && u && text::Lower(u->scheme()) == "https" && SameHostPort(next.url, center_url)) {
      return {};
    }
    return errors::Errorf("agent: refusing a redirect to {} (not the center)",
                          centerapi::RedactURL(next.url));
  };
}

http::Client NewAPIHTTP(const std::string& center_url, http::Options transport) {
  // Replaces whatever timeout and redirect policy the caller put into the options.
  transport.timeout = std::chrono::seconds(30);
  transport.redirect = CenterRedirects(center_url);
  return http::Client(std::move(transport));
}

}  // namespace velmar::agent::detail
