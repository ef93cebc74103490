// The clock check: the center's Date on a fresh answer, read over verified https from the
// center's own host, against the local clock read around the request.

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include "base/http/headers.h"
#include "runtime/centerapi/centerapi.h"
#include "runtime/centerapi/internal.h"

namespace velmar::centerapi {

namespace {

using std::chrono::system_clock;
using SysTime = system_clock::time_point;

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// How far the center's Date may lie from the local readings: it is cut to whole seconds, so a
// reading may be almost a second later than it and still agree.
constexpr auto kEarliest = std::chrono::seconds(9);
constexpr auto kLatest = std::chrono::seconds(10);
// How far the wall clock may run apart from the monotonic clock during the request.
constexpr auto kMaxClockStep = std::chrono::seconds(1);

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// Reads the date text left to right; each step consumes what it matched.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }

  // Exactly n decimal digits.
  bool Digits(std::size_t n, int& out) {
    if (s_.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
    }
    std::from_chars(s_.data(), s_.data() + n, out);
    s_.remove_prefix(n);
    return true;
  }

  // One of the names, letter case aside; gives its index.
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      std::string_view n = names[i];
      if (s_.size() >= n.size() && http::EqualFold(s_.substr(0, n.size()), n)) {
        s_.remove_prefix(n.size());
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool Time(int& h, int& m, int& sec) {
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, sec);
  }

  bool AtEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::optional<SysTime> Assemble(int year, int month, int day, int h, int m, int s) {
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return SysTime(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(s);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<SysTime> ParseIMF(std::string_view text) {
  Scanner sc(text);
  int wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  if (sc.Name(kShortDays, wd) && sc.Literal(", ") && sc.Digits(2, day) && sc.Literal(" ") &&
      sc.Name(kMonths, mon) && sc.Literal(" ") && sc.Digits(4, year) && sc.Literal(" ") &&
      sc.Time(h, m, s) && sc.Literal(" GMT") && sc.AtEnd()) {
    return Assemble(year, mon + 1, day, h, m, s);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT". The two-digit year is of this century: every plausible
// clock lies past 2026.
std::optional<SysTime> ParseRFC850(std::string_view text) {
  Scanner sc(text);
  int wd = 0, day = 0, mon = 0, yy = 0, h = 0, m = 0, s = 0;
  if (sc.Name(kLongDays, wd) && sc.Literal(", ") && sc.Digits(2, day) && sc.Literal("-") &&
      sc.Name(kMonths, mon) && sc.Literal("-") && sc.Digits(2, yy) && sc.Literal(" ") &&
      sc.Time(h, m, s) && sc.Literal(" GMT") && sc.AtEnd()) {
    return Assemble(2000 + yy, mon + 1, day, h, m, s);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994" (a one-digit day is led by a blank).
std::optional<SysTime> ParseAsctime(std::string_view text) {
  Scanner sc(text);
  int wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  if (!sc.Name(kShortDays, wd) || !sc.Literal(" ") || !sc.Name(kMonths, mon) || !sc.Literal(" ")) {
    return std::nullopt;
  }
  bool day_ok = sc.Literal(" ") ? sc.Digits(1, day) : sc.Digits(2, day);
  if (day_ok && sc.Literal(" ") && sc.Time(h, m, s) && sc.Literal(" ") && sc.Digits(4, year) &&
      sc.AtEnd()) {
    return Assemble(year, mon + 1, day, h, m, s);
  }
  return std::nullopt;
}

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

std::optional<SysTime> ParseHTTPDate(std::string_view text) {
  if (std::optional<SysTime> t = ParseIMF(text)) return t;
  if (std::optional<SysTime> t = ParseRFC850(text)) return t;
  return ParseAsctime(text);
}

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
                                 const std::shared_ptr<const clock::Clock>& clk) const {
  const clock::Clock& timer = clk ? *clk : clock::SystemClock();
  auto read_now = [&timer] { return timer.Now(); };

  std::string url = fmt::format("{}/api/agent/bootstrap?{}", base_url,
                                detail::BootstrapQuery(platform, arch, version, channel));
  Result<http::Request> req = http::NewRequest("GET", url);
  if (!req) return req.error();
  boost::urls::result<boost::urls::url_view> first = boost::urls::parse_uri(req->url);
  if (!first || Lower(first->scheme()) != "https") {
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
  if (!last || Lower(last->scheme()) != "https" ||
      !http::EqualFold(last->encoded_host_and_port(), center_host)) {
    return errors::New("center: the answer did not come from the center's host");
  }
  const http::Headers& h = resp->headers;
  if (!h.Get("Age").empty()) return errors::New("center: the answer came from a cache (Age)");
  std::string cache = Upper(h.Get("Cf-Cache-Status"));
  if (cache == "HIT" || cache == "STALE" || cache == "UPDATING" || cache == "REVALIDATED") {
    return errors::New("center: the answer came from a cache (Cf-Cache-Status)");
  }
  std::string_view date_text = h.Get("Date");
  if (date_text.empty()) return errors::New("center: the answer has no Date");
  std::optional<SysTime> date = detail::ParseHTTPDate(date_text);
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
