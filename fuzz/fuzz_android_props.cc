// The property list parser over any bytes: what it keeps, written back as getprop writes it,
// parses to the same properties; the emulator rules run over whatever it gave.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/androidnet/props.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  androidnet::Props props = androidnet::ParseProps(in);
  std::map<std::string, std::string> kept = props.ToMap();
  std::string back;
  for (const auto& [name, value] : kept) {
    if (name.find('\n') != std::string::npos || value.find('\n') != std::string::npos) {
      __builtin_trap();
    }
    back += "[" + name + "]: [" + value + "]\n";
  }
  if (androidnet::ParseProps(back).ToMap() != kept) __builtin_trap();
  // Find agrees with the last line for every name.
  for (const auto& [name, value] : kept) {
    if (props.Find(name) != std::optional<std::string_view>(value)) __builtin_trap();
  }
  (void)androidnet::Emulator(props);
  return 0;
}
