#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/ascii.h"
#include "runtime/sysinfo/sysinfo.h"

namespace velmar::sysinfo {

namespace {

// A proc file this large is not what we expect; reading stops there.
constexpr size_t kMaxProcFile = 4 << 20;
constexpr size_t kMaxCPUModel = 128;

using text::IsSpace;
using text::TrimSpace;

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Parses a decimal signed 64-bit integer with an optional sign, the whole text.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The length of the valid UTF-8 sequence at the start of s, or 0 when it is not one (overlong
// forms, surrogates and code points above U+10FFFF are invalid).
size_t ValidRuneLen(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

Result<double> ParseLoadAvg(std::string_view text) {
  std::vector<std::string_view> fields = Fields(text);
  if (fields.empty()) return Fail(errors::New("sysinfo: empty loadavg"));
  std::string_view f = fields[0];
  std::string_view num = f;
  if (num.size() > 1 && num[0] == '+' && num[1] != '+' && num[1] != '-') num.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || end != num.data() + num.size()) {
    return Fail(errors::Errorf("sysinfo: invalid loadavg {:?}", f));
  }
  if (std::isnan(v) || std::isinf(v) || v < 0) {
    return Fail(errors::New("sysinfo: loadavg out of range"));
  }
  return v;
}

Result<MemInfo> ParseMemInfo(std::string_view text) {
  std::map<std::string_view, int64_t> values;
  for (std::string_view line : Lines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::vector<std::string_view> fields = Fields(line.substr(colon + 1));
    int64_t v;
    if (fields.empty() || !ParseInt64(fields[0], v)) continue;
    values[TrimSpace(line.substr(0, colon))] = v;
  }
  auto get = [&](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? int64_t{0} : it->second;
  };
  if (!values.contains("MemTotal")) return Fail(errors::New("sysinfo: no MemTotal"));
  int64_t avail = get("MemAvailable");
  if (!values.contains("MemAvailable")) {
    // Garbage values must not overflow; a sum past the range is as useless as none.
    if (__builtin_add_overflow(get("MemFree"), get("Buffers"), &avail) ||
        __builtin_add_overflow(avail, get("Cached"), &avail)) {
      avail = 0;
    }
  }
  return MemInfo{get("MemTotal") / 1024, avail / 1024};
}

std::string SanitizeCPUModel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  while (!text.empty()) {
    size_t n = ValidRuneLen(text);
    if (n == 0) {
      text.remove_prefix(1);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (n == 1 && (c < 32 || c == 127)) {
      text.remove_prefix(1);
      continue;
    }
    if (c == ' ') {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  if (out.size() > kMaxCPUModel) {
    size_t cut = kMaxCPUModel;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return out;
}

std::string ParseCPUModel(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "model name", "cpu model", "Hardware", "system type", "Model", "uarch", "isa"};
  std::vector<std::string_view> lines = Lines(text);
  for (std::string_view key : kKeys) {
    for (std::string_view line : lines) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || TrimSpace(line.substr(0, colon)) != key) continue;
      std::string value = SanitizeCPUModel(line.substr(colon + 1));
      if (!value.empty()) return value;
    }
  }
  return "";
}

std::string Reader::Read(std::string_view rel) const {
  std::string path = root.empty() ? "/" : root;
  if (path.back() != '/') path.push_back('/');
  path.append(rel);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return "";
  std::string out;
  char buf[16 * 1024];
  while (out.size() < kMaxProcFile) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

double Reader::Load1() const {
  Result<double> v = ParseLoadAvg(Read("proc/loadavg"));
  return v ? *v : 0;
}

int64_t Reader::MemTotalMB() const {
  Result<MemInfo> m = ParseMemInfo(Read("proc/meminfo"));
  return m ? m->total_mb : 0;
}

int64_t Reader::MemUsedMB() const {
  Result<MemInfo> m = ParseMemInfo(Read("proc/meminfo"));
  int64_t used;
  if (!m || m->available_mb > m->total_mb ||
      __builtin_sub_overflow(m->total_mb, m->available_mb, &used)) {
    return 0;
  }
  return used;
}

std::string Reader::CPUModel() const { return ParseCPUModel(Read("proc/cpuinfo")); }

}  // namespace velmar::sysinfo
