/*
 * Builds the settings from a file and the environment in two stages. Load first gathers raw text
 * by key: the file's lines go in, then non-empty environment values replace them. Parse then
 * checks the merged text and converts it into a Settings that starts with its defaults, so a key
 * that is absent or empty leaves its default alone. The first bad value ends the load with an
 * error, whereas unknown keys and unknown kinds only add warnings. ParseWindows and ParseOffset do
 * the time conversions and can also be called by themselves.
 */
#include "runtime/settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>
#include <system_error>

#include "base/text/ascii.h"

#ifndef VELMAR_DEFAULT_CENTER_URL
// The build may define either default URL itself; these values apply only when it does not.
#define VELMAR_DEFAULT_CENTER_URL "https://center.velmar.net"
#endif
#ifndef VELMAR_DEFAULT_FALLBACK_URL
#define VELMAR_DEFAULT_FALLBACK_URL "wss://gw.velmar.net/v1/ws"
#endif

namespace velmar::settings {

std::string DefaultCenterURL() { return VELMAR_DEFAULT_CENTER_URL; }
std::string DefaultFallbackURL() { return VELMAR_DEFAULT_FALLBACK_URL; }

namespace {

// This list decides both which file keys are accepted and which environment variables are read, so
// a key that Parse handles has no effect until it is added here. The array size must match the
// entries: a larger one would leave empty names at the end, which Load would look up as well.
constexpr std::array<std::string_view, 15> kKeys = {
    "VLM_TOKEN",          "VLM_CENTER",
    "VLM_FALLBACK_URL",   "VLM_EXTRA_CA",
    "VLM_CHANNEL",        "VLM_MAX_CONCURRENCY",
    "VLM_TRAFFIC_DAY_MB", "VLM_TRAFFIC_MONTH_MB",
    "VLM_ALLOWED_KINDS",  "VLM_ACTIVE_HOURS",
    "VLM_TZ_OFFSET",      "VLM_MEM_LIMIT_MB",
    "VLM_CLOCK_WAIT_SEC", "VLM_UPGRADE_HEALTH_SEC",
    "VLM_LOG_LEVEL",
};

// The limit counts the bytes before the newline, including a trailing carriage return.
constexpr size_t kMaxLine = 65535;

using Values = std::map<std::string, std::string, std::less<>>;
using text::TrimSpace;

bool IsKey(std::string_view key) {
  for (std::string_view k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

// Stores one line's key and value, or explains why the line is refused.
Error ParseLine(const std::string& path, int number, std::string_view raw, Values& values,
                std::vector<std::string>& warnings) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string_view line = TrimSpace(raw);
  if (line.empty() || line.front() == '#') return {};
  // The first '=' splits the line, so a value may contain more of them: VLM_TOKEN=a=b gives "a=b".
  // A '#' after the value is not a comment and stays part of it.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    return errors::Errorf("settings: {}:{}: want KEY=VALUE", path, number);
  }
  std::string_view key = TrimSpace(line.substr(0, eq));
  std::string_view value = TrimSpace(line.substr(eq + 1));
  // One matching pair of quotes is removed, and spaces inside it survive the trimming. The size
  // check keeps a single quote character from counting as both ends. There are no escapes.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  if (!IsKey(key)) {
    warnings.push_back(fmt::format("{}:{}: unknown key {} ignored", path, number, key));
    return {};
  }
  // A repeated key takes its last value. An empty last value also replaces the earlier one, and
  // Parse then falls back to the default.
  values[std::string(key)] = std::string(value);
  return {};
}

// Reads the settings file line by line; only one line is held in memory at a time. The open does
// not block, so that a named pipe cannot stall the start, and only a regular file is read. A link
// is followed: the agent never writes this file, and managed configurations are often links.
Error ReadFile(const std::string& path, Values& values, std::vector<std::string>& warnings) {
  const Error not_regular = errors::Errorf("settings: {}: not a regular file", path);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A file that does not exist counts as an empty one; any other failure to open it is an error.
    if (errno == ENOENT) return {};
    return errors::Errorf("settings: open {}: {}", path,
                          std::error_code(errno, std::system_category()).message());
  }
  struct stat st;
  // The check is made on the open descriptor, so it concerns the very file that is read below,
  // whatever happens to the path in the meantime.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_regular;
  }
  Error err;
  // Holds the unfinished line between reads, since a line may span two or more chunks.
  std::string line;
  int number = 1;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errors::Errorf("settings: read {}: {}", path,
                           std::error_code(errno, std::system_category()).message());
      break;
    }
    if (n == 0) {
      // The last line may lack a newline; it is parsed here.
      if (!line.empty()) err = ParseLine(path, number, line, values, warnings);
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty() && !err) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // Checked before appending, so that line cannot grow past the limit even when no newline
      // ever comes. Without a newline, piece is the whole rest of the chunk.
      if (line.size() + piece.size() > kMaxLine) {
        err = errors::Errorf("settings: {}:{}: line longer than {} bytes", path, number, kMaxLine);
        break;
      }
      line.append(piece);
      if (nl == std::string_view::npos) break;
      err = ParseLine(path, number, line, values, warnings);
      line.clear();
      ++number;
      chunk.remove_prefix(nl + 1);
    }
    if (err) break;
  }
  ::close(fd);
  return err;
}

// A decimal integer with an optional sign and leading zeros; false when it does not fit.
bool ParseInt64(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  // A digit must follow the optional sign. Without this check "+-5" would lose its plus below and
  // be read as -5.
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) return false;
  // std::from_chars accepts a minus but not a plus.
  if (s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check refuses trailing text such as "12x"; a number too large for int64_t shows up in
  // ec.
  return ec == std::errc() && end == s.data() + s.size();
}

// Can return false after out was already written, for a number outside the range. Callers
// therefore parse into a local and copy it on success.
bool ParseInRange(std::string_view s, int64_t lo, int64_t hi, int64_t& out) {
  return ParseInt64(s, out) && out >= lo && out <= hi;
}

// Two ASCII digits as a number, or -1.
int TwoDigits(std::string_view s) {
  if (s.size() != 2 || !std::isdigit(static_cast<unsigned char>(s[0])) ||
      !std::isdigit(static_cast<unsigned char>(s[1]))) {
    return -1;
  }
  return (s[0] - '0') * 10 + (s[1] - '0');
}

// One "HH:MM" time as minutes of the day, 0 to 1440.
Result<int> Clock(std::string_view text) {
  std::string_view t = TrimSpace(text);
  size_t colon = t.find(':');
  // -1 stands for a missing or malformed part, so a text without a colon fails the same check as
  // one with bad digits.
  int h = -1, m = -1;
  if (colon != std::string_view::npos) {
    h = TwoDigits(t.substr(0, colon));
    m = TwoDigits(t.substr(colon + 1));
  }
  // Hour 24 is accepted only as "24:00", which gives 1440; "24:01" is refused. "7:30" fails too,
  // as both parts need two digits.
  if (h < 0 || m < 0 || h > 24 || m > 59 || (h == 24 && m != 0)) {
    return Fail(errors::Errorf("time {:?}: want HH:MM", t));
  }
  return h * 60 + m;
}

// An absolute URL of the wanted scheme (in any letter case) with a non-empty host.
bool IsURLOf(std::string_view text, boost::urls::scheme want) {
  auto u = boost::urls::parse_uri(text);
  if (!u || u->scheme_id() != want || !u->has_authority() || u->encoded_host().empty()) {
    return false;
  }
  // This Boost.URL lets a path follow the authority without a "/", so "h:http" or "[::1]x"
  // would pass as a host with an odd path; after an authority a path must begin with "/".
  std::string_view path = u->encoded_path();
  return path.empty() || path.front() == '/';
}

// The message quotes the value as it was given. Parse does not send VLM_TOKEN through here, so the
// token stays out of these errors.
Error Refuse(std::string_view key, std::string_view value, std::string_view reason) {
  return errors::Errorf("settings: {}={:?}: {}", key, value, reason);
}

Error Parse(const Values& values, Settings& s) {
  auto get = [&](std::string_view key) -> std::string_view {
    auto it = values.find(key);
    return it == values.end() ? std::string_view() : std::string_view(it->second);
  };
  std::string_view v;
  if (!(v = get("VLM_TOKEN")).empty()) s.token = v;
  if (!(v = get("VLM_EXTRA_CA")).empty()) s.extra_ca_file = v;
  if (!(v = get("VLM_CENTER")).empty()) {
    if (!IsURLOf(v, boost::urls::scheme::https)) {
      return Refuse("VLM_CENTER", v, "must be an https URL");
    }
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    s.center_url = v;
  }
  if (!(v = get("VLM_FALLBACK_URL")).empty()) {
    if (!IsURLOf(v, boost::urls::scheme::wss)) {
      return Refuse("VLM_FALLBACK_URL", v, "must be a wss URL");
    }
    s.fallback_url = v;
  }
  if (!(v = get("VLM_CHANNEL")).empty()) {
    if (v != "stable" && v != "beta") return Refuse("VLM_CHANNEL", v, "must be stable or beta");
    s.channel = v;
  }
  struct Int64Key {
    std::string_view key;
    int64_t* out;
  };
  for (const Int64Key& k : {Int64Key{"VLM_TRAFFIC_DAY_MB", &s.traffic_day_mb},
                            Int64Key{"VLM_TRAFFIC_MONTH_MB", &s.traffic_month_mb}}) {
    if ((v = get(k.key)).empty()) continue;
    int64_t n;
    if (!ParseInRange(v, 0, int64_t{1} << 40, n)) {
      return Refuse(k.key, v, "must be a non-negative integer ≤ 1099511627776");
    }
    *k.out = n;
  }
  struct Int32Key {
    std::string_view key;
    int32_t* out;
  };
  for (const Int32Key& k : {Int32Key{"VLM_MAX_CONCURRENCY", &s.max_concurrency},
                            Int32Key{"VLM_MEM_LIMIT_MB", &s.mem_limit_mb}}) {
    if ((v = get(k.key)).empty()) continue;
    int64_t n;
    // The upper bound is 1048576, so the narrowing to int32_t below cannot lose anything.
    if (!ParseInRange(v, 0, 1 << 20, n)) return Refuse(k.key, v, "must be a non-negative integer");
    *k.out = static_cast<int32_t>(n);
  }
  struct SecondsKey {
    std::string_view key;
    std::chrono::nanoseconds* out;
  };
  for (const SecondsKey& k : {SecondsKey{"VLM_CLOCK_WAIT_SEC", &s.clock_wait},
                              SecondsKey{"VLM_UPGRADE_HEALTH_SEC", &s.upgrade_health}}) {
    if ((v = get(k.key)).empty()) continue;
    int64_t n;
    if (!ParseInRange(v, 0, 86400, n)) return Refuse(k.key, v, "must be 0..86400 seconds");
    *k.out = std::chrono::seconds(n);
  }
  if (!(v = get("VLM_ALLOWED_KINDS")).empty()) {
    // The list exists from here on even if no item turns out to be valid. A setting with only
    // unknown kinds thus gives an empty list, which is distinct from no list at all.
    s.allowed_kinds.emplace();
    for (size_t start = 0;;) {
      size_t comma = v.find(',', start);
      // With no comma left, comma is npos and the length is still huge after the subtraction, so
      // substr takes the rest of the text.
      std::string_view item = TrimSpace(v.substr(start, comma - start));
      if (proto::Valid(proto::Kind(item))) {
        s.allowed_kinds->emplace_back(item);
      } else {
        s.warnings.push_back(fmt::format("VLM_ALLOWED_KINDS: unknown kind {:?} ignored", item));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (!(v = get("VLM_ACTIVE_HOURS")).empty()) {
    auto windows = ParseWindows(v);
    if (!windows) return Refuse("VLM_ACTIVE_HOURS", v, windows.error().Message());
    s.active_windows = std::move(*windows);
  }
  if (!(v = get("VLM_TZ_OFFSET")).empty()) {
    auto offset = ParseOffset(v);
    if (!offset) return Refuse("VLM_TZ_OFFSET", v, offset.error().Message());
    s.utc_offset_min = *offset;
  }
  if (!(v = get("VLM_LOG_LEVEL")).empty()) {
    Result<log::Level> level = log::ParseLevel(v);
    if (!level) return Refuse("VLM_LOG_LEVEL", v, "must be debug, info, warn or error");
    s.log_level = *level;
  }
  return {};
}

}  // namespace

Result<Settings> Load(const std::string& path, const Getenv& getenv) {
  Values values;
  std::vector<std::string> warnings;
  if (!path.empty()) {
    if (Error err = ReadFile(path, values, warnings)) return Fail(err);
  }
  // An empty getenv function is allowed and makes each variable look unset.
  const auto env = [&](std::string_view key) { return getenv ? getenv(key) : std::string(); };
  for (std::string_view key : kKeys) {
    std::string value = env(key);
    // An empty variable counts as unset, so the environment can replace a value from the file but
    // cannot clear it.
    if (!value.empty()) values[std::string(key)] = std::move(value);
  }
  // TOKEN is a second name for the token. The test asks the environment, not the merged values, so
  // that TOKEN still wins over a VLM_TOKEN from the file while losing to one from the environment.
  if (env("VLM_TOKEN").empty()) {
    std::string alias = env("TOKEN");
    if (!alias.empty()) values["VLM_TOKEN"] = std::move(alias);
  }
  Settings s;
  // The file's warnings are put in first; Parse appends its own to them.
  s.warnings = std::move(warnings);
  if (Error err = Parse(values, s)) return Fail(err);
  return s;
}

Result<std::vector<proto::TimeWindow>> ParseWindows(std::string_view text) {
  std::vector<proto::TimeWindow> out;
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma - start);
    std::string_view trimmed = TrimSpace(part);
    size_t dash = trimmed.find('-');
    // An empty part, as after a trailing comma, has no dash and fails here, so one bad window
    // refuses the whole list.
    if (dash == std::string_view::npos) {
      return Fail(errors::Errorf("window {:?}: want HH:MM-HH:MM", part));
    }
    Result<int> from = Clock(trimmed.substr(0, dash));
    if (!from) return Fail(from.error());
    Result<int> to = Clock(trimmed.substr(dash + 1));
    if (!to) return Fail(to.error());
    if (*from == 1440)
      return Fail(errors::Errorf("window {:?}: 24:00 can only end a window", part));
    // An end of 24:00 is still 1440 at this point, so "00:00-24:00" passes. It is then stored as 0
    // and 0, which is why equal times in the text have to be refused.
    if (*from == *to) {
      return Fail(errors::Errorf(
          "window {:?}: start and end are the same; write 00:00-24:00 for the whole day", part));
    }
    // The end wraps to 0 at midnight: "18:00-24:00" becomes 1080 and 0. An end before the start is
    // accepted, so "22:00-06:00" becomes 1320 and 360.
    out.push_back(proto::TimeWindow{*from, *to % 1440});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<int> ParseOffset(std::string_view text) {
  std::string t(TrimSpace(text));
  // Reduces "+05:30" to "+0530", so that one set of positions serves both spellings.
  if (t.size() == 6 && t[3] == ':') t.erase(3, 1);
  // The length is tested before the cut because substr throws when its start lies past the end of
  // the text.
  int h = t.size() == 5 ? TwoDigits(std::string_view(t).substr(1, 2)) : -1;
  int m = t.size() == 5 ? TwoDigits(std::string_view(t).substr(3, 2)) : -1;
  if (t.size() != 5 || (t[0] != '+' && t[0] != '-') || h < 0 || m < 0 || m > 59) {
    return Fail(errors::Errorf("offset {:?}: want +HHMM", text));
  }
  // The sign applies to hours and minutes together: "-0330" is -(3 * 60 + 30) = -210.
  int offset = (h * 60 + m) * (t[0] == '-' ? -1 : 1);
  // The limits are -12:00 and +14:00, so "+1400" gives 840 and passes while "+1401" fails. Hours
  // have no check of their own above; one like "+9900" is caught here.
  if (offset < -720 || offset > 840) return Fail(errors::Errorf("offset {:?} out of range", text));
  return offset;
}

}  // namespace velmar::settings
