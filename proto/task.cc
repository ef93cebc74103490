#include "proto/task.h"

#include <optional>
#include <utility>

#include "base/text/quote.h"
#include "proto/param_error.h"
#include "proto/validators.h"

namespace velmar::proto {
namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index just past the string whose opening quote is at s[i]; nothing when it is unterminated.
std::optional<std::size_t> StringEnd(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;  // the escaped character can never close the string
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The index just past the first JSON value in s (leading white space skipped), found by a
// shallow scan that only tracks strings and nesting; nothing when no value ends in s. The JSON
// reader, which refuses anything after the value, then checks the value itself; this scan only
// tells it where to stop, so that data after the value can be reported as such. It allocates
// nothing and counts nesting in a plain integer, so deep or long input costs only time linear in
// its length.
std::optional<std::size_t> FirstValueEnd(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  if (i == s.size()) return std::nullopt;
  const char c = s[i];
  if (c == '"') return StringEnd(s, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        std::optional<std::size_t> end = StringEnd(s, i);
        if (!end) return std::nullopt;
        i = *end;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::nullopt;
  }
  // A bare literal or number runs to the next white space or structural character.
  const std::size_t start = i;
  while (i < s.size() && !IsJSONSpace(s[i]) &&
         std::string_view("{}[],:\"").find(s[i]) == std::string_view::npos) {
    ++i;
  }
  if (i == start) return std::nullopt;
  return i;
}

bool OnlyJSONSpace(std::string_view s) {
  for (char c : s) {
    if (!IsJSONSpace(c)) return false;
  }
  return true;
}

template <class R>
std::unique_ptr<Params> Make() {
  return std::make_unique<R>();
}

struct KindRecord {
  std::string_view kind;
  std::unique_ptr<Params> (*make)();
};

constexpr KindRecord kRecords[] = {
    {"http", Make<HTTPParams>},
    {"ping", Make<PingParams>},
    {"tcping", Make<TCPingParams>},
    {"dns", Make<DNSParams>},
    {"trace", Make<TraceParams>},
    {"mtr", Make<MTRParams>},
    {"ping_stream", Make<PingStreamParams>},
    {"tcping_stream", Make<TCPingStreamParams>},
    {"pollution_probe", Make<PollutionParams>},
    {"doh", Make<DoHParams>},
    {"dot", Make<DoTParams>},
    {"doq", Make<DoTParams>},
    {"tls", Make<TLSParams>},
};

}  // namespace

Error Validate(const Task& task) {
  if (task.task_id.empty()) return NewParamError("task_id", "must not be empty");
  if (task.test_id.empty()) return NewParamError("test_id", "must not be empty");
  if (!Valid(task.kind))
    return ParamErrorf("kind", "unknown kind {}", text::Quote(task.kind.value));
  if (task.ref.size() > kMaxRefBytes) {
    return ParamErrorf("ref", "longer than {} bytes", kMaxRefBytes);
  }
  if (task.deadline_unix_ms <= 0) return NewParamError("deadline_unix_ms", "must be positive");
  return {};
}

velmar::Result<std::unique_ptr<Params>> NewParams(const Kind& kind) {
  for (const KindRecord& r : kRecords) {
    if (r.kind == kind.value) return r.make();
  }
  return Fail(errors::Errorf("proto: unknown kind {}", text::Quote(kind.value)));
}

velmar::Result<std::unique_ptr<Params>> ParamsFor(const Kind& kind, std::string_view raw) {
  velmar::Result<std::unique_ptr<Params>> p = NewParams(kind);
  if (!p) return p;
  if (!raw.empty() && raw != "null") {
    const std::optional<std::size_t> end = FirstValueEnd(raw);
    // Without a complete first value the whole text goes to the reader, which then names the
    // syntax fault.
    const std::string_view first = end ? raw.substr(0, *end) : raw;
    if (Error err = (*p)->DecodeJSON(first, json::Mode::kStrict)) {
      return Fail(errors::Errorf("proto: decode {} params: {}", kind.value, err));
    }
    if (end && !OnlyJSONSpace(raw.substr(*end))) {
      return Fail(NewParamError("params", "trailing data after JSON object"));
    }
  }
  (*p)->Normalize();
  if (Error err = (*p)->Validate()) return Fail(std::move(err));
  return p;
}

}  // namespace velmar::proto
