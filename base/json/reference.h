// simdjson's full parser as the verdict that the reader's tests and its fuzzer check against.
// For tests and fuzzers only: the reader itself never includes this.
//
// The full parser refuses two kinds of well-formed JSON, with the very errors it gives for
// malformed numbers and strings: numbers it cannot hold (beyond the 64-bit integers or the
// doubles: "1e400", "18446744073709551616") and escapes of lone surrogates ("\ud800"). Taking
// each of those errors for agreement would hide a reader that accepts "1e+" or "\x". Instead,
// values of those two kinds, found by a plain reading of the grammar, are replaced by values
// the parser takes, and the text is parsed again: any other fault still fails it.
#pragma once

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace velmar::json::reference {

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
inline bool WellFormedNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// For a well-formed number: true when simdjson cannot hold it, an integer outside both int64
// and uint64 or a value whose magnitude rounds past the largest double.
inline bool BeyondRange(std::string_view num) {
  if (num.find_first_of(".eE") == std::string_view::npos) {
    bool negative = num[0] == '-';
    std::string_view mag = num.substr(negative ? 1 : 0);
    uint64_t v = 0;
    auto r = std::from_chars(mag.data(), mag.data() + mag.size(), v);
    if (r.ec != std::errc()) return true;
    return negative && v > (uint64_t{1} << 63);
  }
  std::string text(num);
  return std::isinf(std::strtod(text.c_str(), nullptr));
}

inline int Hex4(std::string_view s, size_t at) {
  if (s.size() < at + 4) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// text with every well-formed number beyond simdjson's range replaced by 0 and every escape of
// a lone surrogate by \u0041; everything else as it was.
inline std::string WithoutRangeRefusals(std::string_view s) {
  auto separates = [](char c) {
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
      case ':':
      case '[':
      case ']':
      case '{':
      case '}':
      case '"':
        return true;
      default:
        return false;
    }
  };
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '"') {
      out += s[i++];
      while (i < s.size() && s[i] != '"') {
        if (s[i] != '\\' || i + 1 == s.size()) {
          out += s[i++];
          continue;
        }
        int u = s[i + 1] == 'u' ? Hex4(s, i + 2) : -1;
        if (u < 0xD800 || u > 0xDFFF) {
          size_t n = u < 0 ? 2 : 6;
          out += s.substr(i, n);
          i += n;
          continue;
        }
        bool next = s.size() >= i + 8 && s[i + 6] == '\\' && s[i + 7] == 'u';
        int low = u <= 0xDBFF && next ? Hex4(s, i + 8) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out += s.substr(i, 12);
          i += 12;
        } else {
          out += "\\u0041";
          i += 6;
        }
      }
      if (i < s.size()) out += s[i++];
    } else if (separates(s[i])) {
      out += s[i++];
    } else {
      size_t j = i;
      while (j < s.size() && !separates(s[j])) ++j;
      std::string_view token = s.substr(i, j - i);
      out += WellFormedNumber(token) && BeyondRange(token) ? std::string_view("0") : token;
      i = j;
    }
  }
  return out;
}

// simdjson's verdict on text, where a refusal only for range counts as acceptance.
inline simdjson::error_code Verdict(std::string_view text, simdjson::dom::parser& parser) {
  simdjson::error_code err = parser.parse(text.data(), text.size(), true).error();
  if (err != simdjson::NUMBER_ERROR && err != simdjson::STRING_ERROR) return err;
  std::string again = WithoutRangeRefusals(text);
  return parser.parse(again.data(), again.size(), true).error();
}

}  // namespace velmar::json::reference
