// The clock check against the center: the center's Date on a fresh answer, read over verified
// https from the center's own host, against the local clock read around the request.

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <span>
#include <string>

#include "base/http/date.h"
#include "base/http/headers.h"
#include "base/text/ascii.h"
#include "runtime/clockcheck/clockcheck.h"

namespace velmar::clockcheck {

namespace {

using SysTime = std::chrono::system_clock::time_point;

// How far the center's Date may lie from the local readings: it is cut to whole seconds, so a
// reading may be almost a second later than it and still agree.
constexpr auto kEarliest = std::chrono::seconds(9);
constexpr auto kLatest = std::chrono::seconds(10);
// How far the wall clock may run apart from the monotonic clock during the request.
constexpr auto kMaxClockStep = std::chrono::seconds(1);

// Reads and drops up to limit bytes of the body, so that the connection can serve again.
void Discard(http::Body& body, std::size_t limit) {
  std::array<std::uint8_t, 16 * 1024> buf;
  for (std::size_t read = 0; read < limit;) {
    Result<std::size_t> n = body.Read(std::span(buf.data(), std::min(buf.size(), limit - read)));
    if (!n || *n == 0) return;
    read += *n;
  }
}

}  // namespace

Error CheckCenter(const centerapi::Client& center, const ctx::Context& c, std::string_view platform,
                  std::string_view arch, std::string_view version, std::string_view channel,
                  const std::shared_ptr<const clock::Clock>& clk) {
  const clock::Clock& timer = clk ? *clk : clock::SystemClock();
  auto read_now = [&timer] { return timer.Now(); };

  std::string url =
      fmt::format("{}/api/agent/bootstrap?{}", center.base_url,
                  centerapi::detail::BootstrapQuery(platform, arch, version, channel));
  Result<http::Request> req = http::NewRequest("GET", url);
  if (!req) return req.error();
  boost::urls::result<boost::urls::url_view> first = boost::urls::parse_uri(req->url);
  if (!first || text::Lower(first->scheme()) != "https") {
    return errors::New("center: the clock is only checked over https");
  }
  std::string center_host(first->encoded_host_and_port());

  req->headers.Set("User-Agent", center.user_agent);
  req->headers.Set("Cache-Control", "no-cache");
  clock::Time t0 = read_now();
  Result<http::Response> resp = center.http.Do(c, *std::move(req));
  if (!resp) return resp.error();
  clock::Time t1 = read_now();
  // Only the head matters; the body is read (within the limit) so that the connection can
  // serve the next request.
  Discard(resp->body, centerapi::kMaxBodyBytes);
  resp->body.Close();

  if (!resp->tls || !resp->tls_verified) {
    return errors::New("center: the answer did not come over a verified TLS connection");
  }
  boost::urls::result<boost::urls::url_view> last = boost::urls::parse_uri(resp->final_url);
  if (!last || text::Lower(last->scheme()) != "https" ||
      !text::EqualFold(last->encoded_host_and_port(), center_host)) {
    return errors::New("center: the answer did not come from the center's host");
  }
  const http::Headers& h = resp->headers;
  if (!h.Get("Age").empty()) return errors::New("center: the answer came from a cache (Age)");
  std::string cache = text::Upper(h.Get("Cf-Cache-Status"));
  if (cache == "HIT" || cache == "STALE" || cache == "UPDATING" || cache == "REVALIDATED") {
    return errors::New("center: the answer came from a cache (Cf-Cache-Status)");
  }
  std::string_view date_text = h.Get("Date");
  if (date_text.empty()) return errors::New("center: the answer has no Date");
  std::optional<SysTime> date = http::ParseDate(date_text);
  if (!date) return errors::Errorf("center: bad Date {:?}", date_text);

  std::chrono::nanoseconds wall = t1.wall - t0.wall;
  std::chrono::nanoseconds mono = clock::Sub(t1, t0);
  if (wall.count() < 0 || wall - mono > kMaxClockStep || mono - wall > kMaxClockStep) {
    return errors::New("center: the local clock was set during the request");
  }
  if (t0.wall < *date - kEarliest || t1.wall > *date + kLatest) {
    return errors::Errorf(
        "center: the local clock is off: the center's Date is {}, the local clock read {} to {}",
        centerapi::detail::FormatRFC3339Nano(*date), centerapi::detail::FormatRFC3339Nano(t0.wall),
        centerapi::detail::FormatRFC3339Nano(t1.wall));
  }
  return {};
}

}  // namespace velmar::clockcheck
