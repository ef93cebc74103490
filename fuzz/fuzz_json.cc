// libFuzzer entry point for the JSON reader: its verdict must agree with simdjson's full parser,
// whatever it accepts must map into records without faults, and what it maps must encode again.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.h"
#include "base/json/reference.h"

namespace {

using velmar::Error;
namespace json = velmar::json;

struct Leaf {
  int32_t a = 0;
  std::string s;
};
[[maybe_unused]] auto JSONFields(const Leaf*) {
  return std::tuple{json::Field("a", &Leaf::a), json::Field("s", &Leaf::s, json::kOmitEmpty)};
}

struct Fuzzed {
  int32_t a = 0;
  uint64_t b = 0;
  double c = 0;
  std::string d;
  json::Raw e;
  std::vector<int8_t> f;
  std::map<std::string, std::optional<bool>> g;
  Leaf h;
  std::vector<Leaf> i;
  std::optional<std::vector<std::string>> j;
};
[[maybe_unused]] auto JSONFields(const Fuzzed*) {
  using json::Field;
  return std::tuple{
      Field("a", &Fuzzed::a), Field("b", &Fuzzed::b), Field("c", &Fuzzed::c),
      Field("d", &Fuzzed::d), Field("e", &Fuzzed::e), Field("f", &Fuzzed::f, json::kEmptyAsArray),
      Field("g", &Fuzzed::g), Field("h", &Fuzzed::h), Field("i", &Fuzzed::i, json::kOmitEmpty),
      Field("j", &Fuzzed::j)};
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Error verdict = json::Validate(in);

  simdjson::dom::parser parser;
  Check(!parser.allocate(std::max<size_t>(size, 64), json::kMaxDepth + 1));
  simdjson::error_code dom = json::reference::Verdict(in, parser);
  if (!dom) {
    // A document simdjson reads must be one we read, unless it is nested deeper than we allow.
    Check(!verdict || verdict.Message().find("nesting deeper") != std::string::npos);
  } else if (!verdict) {
    // Its refusals for range are already taken out; its depth limit is counted otherwise.
    Check(dom == simdjson::DEPTH_ERROR);
  }
  if (verdict) return 0;

  json::Raw raw;
  Check(!json::Decode(in, raw));
  Check(raw.bytes == Trim(in) || (raw.bytes.empty() && Trim(in) == "null"));

  for (json::Mode mode : {json::Mode::kLenient, json::Mode::kStrict}) {
    Fuzzed f;
    (void)json::Decode(in, f, mode);
    auto out = json::Encode(f);
    Check(out.has_value());
    Check(json::Valid(*out));
    Fuzzed back;
    Check(!json::Decode(*out, back, json::Mode::kStrict));
    Check(json::Encode(back).value_or("") == *out);
    auto indented = json::EncodeIndented(f);
    Check(indented.has_value());
    Fuzzed again;
    Check(!json::Decode(*indented, again, json::Mode::kStrict));
  }
  return 0;
}
