// Android's system properties as getprop lists them, and whether they describe an emulator.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"

namespace velmar::androidnet {

// Property name -> value.
using Props = std::map<std::string, std::string, std::less<>>;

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
