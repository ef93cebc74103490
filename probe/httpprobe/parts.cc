// The pieces of the HTTP probe with contracts of their own: protocols, User-Agent, URL helpers,
// header names, speed and the timing marks of a hop.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cmath>

#include "base/text/ascii.h"
#include "base/text/quote.h"
#include "probe/core/stats.h"
#include "probe/httpprobe/httpprobe.h"
#include "probe/rxstamp/rxstamp.h"
#include "version/version.h"

namespace velmar::httpprobe {
namespace {

// The operator's web site, named in the User-Agent so that a site owner can find who measures.
constexpr std::string_view kOperatorSite = "https://velmar.net/agent";

std::size_t Index(Point p) { return static_cast<std::size_t>(p); }

}  // namespace

// A value other than "1.1" and "2", such as "auto", allows both protocols. The scheme is compared
// exactly, so it has to arrive in lower case: "HTTPS" with version "2" would select HTTP/2 in the
// clear.
ProtocolSet Protocols(std::string_view version, std::string_view scheme) {
  if (version == "1.1") return ProtocolSet{.http1 = true};
  if (version == "2") {
    if (scheme == "https") return ProtocolSet{.http2 = true};
    return ProtocolSet{.unencrypted_http2 = true};
  }
  return ProtocolSet{.http1 = true, .http2 = true};
}

std::string DefaultUserAgent() {
  return fmt::format("Velmar/{} (+{})", version::String(), kOperatorSite);
}

std::string UserAgent(std::string_view configured) {
  if (!configured.starts_with("Velmar/")) return DefaultUserAgent();
  // A control character could end the header line and begin another, so one is enough to drop the
  // whole value. Unsigned matters: with a signed char, bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char ch : configured) {
    if (ch < 0x20 || ch == 0x7f) return DefaultUserAgent();
  }
  return std::string(configured);
}

std::string ResultProto(std::string_view proto) {
  if (proto == "HTTP/2") return "HTTP/2.0";
  if (proto == "HTTP/3") return "HTTP/3.0";
  return std::string(proto);
}

Result<std::uint16_t> PortOf(std::string_view url) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(url);
  if (!u) return Fail(errors::Errorf("httpprobe: invalid URL: {}", u.error().message()));
  std::string_view port = u->port();
  // A port that is absent or empty takes the scheme's default, and a scheme other than https
  // counts as http.
  if (port.empty()) return text::EqualFold(u->scheme(), "https") ? 443 : 80;
  unsigned v = 0;
  // Parsed into a wider type so that 70000 is read in full and then refused by the range check
  // instead of wrapping to 4464. A number too long even for that sets ec.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec != std::errc() || end != port.data() + port.size() || v < 1 || v > 65535) {
    return Fail(errors::Errorf("httpprobe: port {} is outside 1-65535", text::Quote(port)));
  }
  return static_cast<std::uint16_t>(v);
}

bool CredentialsFollow(std::string_view from, std::string_view to) {
  boost::system::result<boost::urls::url_view> a = boost::urls::parse_uri(from);
  boost::system::result<boost::urls::url_view> b = boost::urls::parse_uri(to);
  if (!a || !b) return false;
  if (!text::EqualFold(a->encoded_host(), b->encoded_host())) return false;
  if (text::EqualFold(a->scheme(), "https") && !text::EqualFold(b->scheme(), "https")) {
    return false;
  }
  Result<std::uint16_t> pa = PortOf(from);
  Result<std::uint16_t> pb = PortOf(to);
  return pa && pb && *pa == *pb;
}

std::string CanonicalURL(std::string_view url) {
  boost::system::result<boost::urls::url_view> v = boost::urls::parse_uri(url);
  if (!v) return std::string(url);
  boost::urls::url u(*v);
  u.set_scheme(text::Lower(u.scheme()));
  if (u.has_authority()) u.set_encoded_host(text::Lower(u.encoded_host()));
  return std::string(u.buffer());
}

// Capitalises the first letter and those after a dash, and lowers the rest: x-big becomes X-Big,
// ETAG becomes Etag.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    ch = upper ? text::ToUpper(ch) : text::ToLower(ch);
    upper = ch == '-';
  }
  return out;
}

std::map<std::string, std::vector<std::string>> ResultHeaders(const http::Headers& h) {
  std::map<std::string, std::vector<std::string>> out;
  for (const http::Headers::Field& f : h.Fields()) {
    // Names that differ in case share one entry, and repeated fields keep the order in which they
    // arrived.
    out[CanonicalHeaderName(f.name)].push_back(f.value);
  }
  return out;
}

double SpeedBps(std::int64_t bytes, double download_ms) {
  if (bytes <= 0) return 0;
  // The floor of 1 ms avoids a division by zero and absurd speeds for bodies that arrive at once:
  // 5 bytes in 0 ms give 5000 bytes per second.
  double seconds = std::max(download_ms, 1.0) / 1000;
  return std::round(static_cast<double>(bytes) / seconds);
}

void Marks::SetAt(Point p, Time t) {
  std::lock_guard lock(mu_);
  // The first time recorded for a point stays; later calls change nothing. A default Time means
  // not yet set.
  if (at_[Index(p)] == Time{}) at_[Index(p)] = t;
}

void Marks::Enter(core::Phase phase) { phase_.Enter(phase); }

void Marks::Advance(core::Phase from, core::Phase to) { phase_.Advance(from, to); }

core::Phase Marks::Phase() const { return phase_.Current(); }

void Marks::NoDNS() {
  std::lock_guard lock(mu_);
  // Needs kStart to be set already. Equal marks make the DNS span zero.
  at_[Index(Point::kDNSDone)] = at_[Index(Point::kStart)];
}

void Marks::Connected(int fd) {
  std::lock_guard lock(mu_);
  Time start = at_[Index(Point::kConnStart)];
  Time done = at_[Index(Point::kConnDone)];
  // Call after kConnDone is set: while it is unset, done lies before start and nothing is
  // measured. A value already stored is kept.
  if (tcp_rtt_us_ != 0 || start == Time{} || done < start) return;
  if (std::optional<std::int64_t> rtt = rxstamp::ConnectRTT(fd, done - start)) tcp_rtt_us_ = *rtt;
}

proto::HTTPTiming Marks::Timing() const {
  std::lock_guard lock(mu_);
  auto span = [this](Point a, Point b) {
    Time ta = at_[Index(a)];
    Time tb = at_[Index(b)];
    // A phase that was not reached, or whose marks are out of order, counts as 0 and not as a
    // negative time.
    if (ta == Time{} || tb == Time{} || tb < ta) return 0.0;
    return core::Ms(tb - ta);
  };
  proto::HTTPTiming t;
  t.dns_ms = span(Point::kStart, Point::kDNSDone);
  t.connect_ms = span(Point::kConnStart, Point::kConnDone);
  t.tls_ms = span(Point::kTLSStart, Point::kTLSDone);
  // Waiting for the first byte starts when the connection can carry a request: after the handshake
  // if there was one, otherwise after the connect.
  Point ready = at_[Index(Point::kTLSDone)] != Time{} ? Point::kTLSDone : Point::kConnDone;
  t.ttfb_ms = span(ready, Point::kFirstByte);
  t.download_ms = span(Point::kFirstByte, Point::kBodyEnd);
  t.total_ms = span(Point::kStart, Point::kBodyEnd);
  t.tcp_rtt_us = tcp_rtt_us_;
  return t;
}

}  // namespace velmar::httpprobe
