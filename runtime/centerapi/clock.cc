// The clock check: the center's Date on a fresh answer, read over verified https from the
// center's own host, against the local clock read around the request.

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/http/date.h"
#include "base/http/headers.h"
#include "base/text/ascii.h"
#include "runtime/centerapi/centerapi.h"
#include "runtime/centerapi/internal.h"

namespace velmar::centerapi {

namespace {

using std::chrono::system_clock;
using SysTime = system_clock::time_point;

// How far the center's Date may lie from the local readings: it is cut to whole seconds, so a
// reading may be almost a second later than it and still agree.
constexpr auto kEarliest = std::chrono::seconds(9);
constexpr auto kLatest = std::chrono::seconds(10);
// How far the wall clock may run apart from the monotonic clock during the request.
constexpr auto kMaxClockStep = std::chrono::seconds(1);

// "2026-12-19T04:22:27" in UTC, the fraction cut off.
std::string FormatSeconds(SysTime t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - days)};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace

namespace detail {

std::string FormatRFC3339Nano(SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = FormatSeconds(t);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace detail

errors::Error Client::CheckClock(const ctx::Context& c, std::string_view platform,
                                 std::string_view arch, std::string_view version,
                                 std::string_view channel,
                                 const std::function<clock::Time()>& now) const {
  auto read_now = [&now] { return now ? now() : clock::SystemClock().Now(); };

  std::string url = fmt::format("{}/api/agent/bootstrap?{}", base_url,
                                detail::BootstrapQuery(platform, arch, version, channel));
  Result<http::Request> req = http::NewRequest("GET", url);
  if (!req) return req.error();
  boost::urls::result<boost::urls::url_view> first = boost::urls::parse_uri(req->url);
  if (!first || text::Lower(first->scheme()) != "https") {
    return errors::New("center: the clock is only checked over https");
  }
  std::string center_host(first->encoded_host_and_port());

  req->headers.Set("User-Agent", user_agent);
  req->headers.Set("Cache-Control", "no-cache");
  clock::Time t0 = read_now();
  Result<http::Response> resp = http.Do(c, *std::move(req));
  if (!resp) return resp.error();
  clock::Time t1 = read_now();
  // Only the head matters; the body is read (within the limit) so that the connection can
  // serve the next request.
  (void)internal::ReadAtMost(resp->body, kMaxBodyBytes);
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
        FormatSeconds(*date) + "Z", detail::FormatRFC3339Nano(t0.wall),
        detail::FormatRFC3339Nano(t1.wall));
  }
  return {};
}

}  // namespace velmar::centerapi
