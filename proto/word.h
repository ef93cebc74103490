// Word: a vocabulary word of the wire protocol (a frame type, a task kind, an error code ...).
//
// Each vocabulary is its own type so that overloads such as Valid(Kind) and Valid(Arch) stay
// apart, while a word still reads and writes as a plain JSON string and carries any text it is
// given, known or not.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/errors.h"
#include "base/json/json.h"

namespace velmar::proto {

template <class Tag>
struct Word {
  std::string value;

  Word() = default;
  Word(std::string v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Word(std::string_view v) : value(v) {}        // NOLINT(google-explicit-constructor)
  Word(const char* v) : value(v) {}             // NOLINT(google-explicit-constructor)

  bool empty() const { return value.empty(); }
  std::string_view view() const { return value; }

  friend bool operator==(const Word&, const Word&) = default;
  friend auto operator<=>(const Word&, const Word&) = default;
};

}  // namespace velmar::proto

namespace velmar::json {

// A word is a JSON string; any other JSON type is a type error.
template <class Tag>
struct Codec<proto::Word<Tag>> {
  static bool IsEmpty(const proto::Word<Tag>& w) { return w.value.empty(); }
  static Error Write(Writer& w, const proto::Word<Tag>& v) {
    w.String(v.value);
    return {};
  }
  static Error Read(ValueRef r, proto::Word<Tag>& out) { return r.GetStringInto(out.value); }
};

}  // namespace velmar::json

template <class Tag>
struct fmt::formatter<velmar::proto::Word<Tag>> : fmt::formatter<std::string_view> {
  auto format(const velmar::proto::Word<Tag>& w, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(w.value, ctx);
  }
};

template <class Tag>
struct std::hash<velmar::proto::Word<Tag>> {
  std::size_t operator()(const velmar::proto::Word<Tag>& w) const noexcept {
    return std::hash<std::string_view>{}(w.value);
  }
};
