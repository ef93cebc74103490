/*
 * Splits an absolute http or https URL into what a request needs: where to connect, which
 * authority to name and what to ask for. ParseTarget refuses what it cannot use, and the Target it
 * gives builds the dial address and, from that, the pool key. ResolveReference makes a redirect
 * location absolute, and Origin reduces a URL to its pool key. Whole URLs go through MaskPassword
 * before they enter an error text.
 */
#include "base/http/target.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>

#include "base/netip/netip.h"
#include "base/text/ascii.h"

namespace velmar::http {

using internal::MaskPassword;

// An IPv6 host is kept without brackets, so they are put back here: "::1" and 443 give
// "[::1]:443".
std::string Target::DialAddress() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string Target::PoolKey() const { return fmt::format("{}://{}", scheme, DialAddress()); }

std::string internal::MaskPassword(std::string_view url) {
  // By text, not by parsing: a password may hold an unescaped "@" that a parser would split
  // anywhere; everything between the user's ":" and the authority's last "@" is masked.
  std::size_t start = url.find("//");
  if (start == std::string_view::npos) return std::string(url);
  start += 2;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  std::size_t at = authority.rfind('@');
  std::size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) {
    return std::string(url);
  }
  return fmt::format("{}xxxxx{}", url.substr(0, start + colon + 1), url.substr(start + at));
}

Result<Target> ParseTarget(std::string_view url) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return Fail(errors::Errorf("http: invalid URL {:?}: {}", MaskPassword(url),
                               parsed.error().message()));
  }
  const boost::urls::url_view& u = *parsed;
  Target t;
  t.scheme = text::Lower(u.scheme());
  if (t.scheme != "http" && t.scheme != "https") {
    return Fail(errors::Errorf("http: unsupported URL scheme {:?}", std::string_view(u.scheme())));
  }
  if (u.has_userinfo()) return Fail(errors::Errorf("http: URL {:?} carries user information",
                                          MaskPassword(url)));
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      t.host = text::Lower(u.host());
      // A name that reads as an address ("127.1" is not one; "::1" cannot be a name).
      t.host_is_ip = netip::ParseAddr(t.host).has_value();
      break;
    // Other kinds of host leave t.host empty and are refused just below.
    default:
      break;
  }
  if (t.host.empty()) return Fail(errors::Errorf("http: URL {:?} has no host", MaskPassword(url)));
  t.port = t.scheme == "https" ? 443 : 80;
  std::string_view port = u.port();
  if (!port.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // v is wider than a port, so 65536 is seen and refused instead of wrapping to 0.
    if (ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535) {
      return Fail(errors::Errorf("http: invalid port {:?} in URL", port));
    }
    t.port = static_cast<std::uint16_t>(v);
  }
  // Keeps the URL's own spelling: letter case as written, and a port only if the URL has one.
  t.authority = std::string(u.encoded_host_and_port());
  std::string_view path = u.encoded_path();
  if (!path.empty() && path.front() != '/') {
    return Fail(errors::Errorf("http: URL {:?} has a relative path", MaskPassword(url)));
  }
  t.request_target = fmt::format("{}{}{}", path.empty() ? "/" : path, u.has_query() ? "?" : "",
                                 std::string_view(u.encoded_query()));
  return t;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  boost::system::result<boost::urls::url_view> b = boost::urls::parse_uri(base);
  if (!b) return Fail(errors::Errorf("http: invalid URL {:?}: {}", MaskPassword(base), b.error().message()));
  boost::system::result<boost::urls::url_view> r = boost::urls::parse_uri_reference(ref);
  if (!r) {
    return Fail(
        errors::Errorf("http: invalid redirect location {:?}: {}", MaskPassword(ref), r.error().message()));
  }
  boost::urls::url out;
  if (auto res = boost::urls::resolve(*b, *r, out); !res) {
    return Fail(errors::Errorf("http: cannot resolve redirect location {:?}: {}", MaskPassword(ref),
                               res.error().message()));
  }
  // A fragment is never sent to a server, so it is dropped from the resolved URL.
  out.remove_fragment();
  return std::string(out.buffer());
}

std::string internal::Origin(std::string_view url) {
  Result<Target> t = ParseTarget(url);
  // This includes URLs that are well formed but refused, such as those with user information.
  if (!t) return {};
  return t->PoolKey();
}

}  // namespace velmar::http
