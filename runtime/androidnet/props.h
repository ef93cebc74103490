// Android's system properties as getprop lists them, and whether they describe an emulator.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"

namespace velmar::androidnet {

// Property name -> value: getprop's output kept whole, with the place of each property in it.
// Parsing a list of thousands costs two allocations; a lookup walks the list, which suits the
// handful of lookups made once at start.
class Props {
 public:
  Props() = default;
  // A list made by hand, in this order (a later pair for a name wins).
  Props(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

  // The value of name; none when it is missing.
  std::optional<std::string_view> Find(std::string_view name) const;
  // Whether some property's name begins with prefix.
  bool AnyNameStartsWith(std::string_view prefix) const;
  // Every property once, its last value.
  std::map<std::string, std::string> ToMap() const;

 private:
  friend Props ParseProps(std::string_view out);
  struct Entry {
    std::uint32_t name, name_len, value, value_len;  // places in text_
  };
  std::string_view Name(const Entry& e) const { return {text_.data() + e.name, e.name_len}; }
  std::string_view Value(const Entry& e) const { return {text_.data() + e.value, e.value_len}; }

  std::string text_;
  std::vector<Entry> entries_;  // in line order, repeats included
};

// The longest line ParseProps reads (without its "\n"); the reading stops at a longer one.
inline constexpr std::size_t kMaxPropLine = 64 << 10;
// getprop's output beyond this fails the run: a property list is some tens of KiB.
inline constexpr std::size_t kMaxPropsOutput = 1 << 20;
inline constexpr std::chrono::seconds kGetpropLimit{5};

// Runs /system/bin/getprop (no arguments, only PATH=/system/bin in its environment, at most
// kGetpropLimit under c) and parses its output; the error of the run is given unchanged.
Result<Props> ReadProps(const ctx::Context& c);
// The same with the tool at path, for tests.
Result<Props> ReadPropsFrom(const ctx::Context& c, const std::string& path);

// Lines of the form "[name]: [value]" (surrounding white space ignored); other lines are skipped
// and a later line for a name replaces an earlier one.
Props ParseProps(std::string_view out);

// True when the properties say the system runs in an emulator (QEMU flags, emulator hardware,
// SDK models, Genymotion, the "emulator" build characteristic, redroid's boot properties).
bool Emulator(const Props& props);

}  // namespace velmar::androidnet
