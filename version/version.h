// Semantic versions of agent releases, and the version and build time fixed when this
// executable was built.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace velmar::version {

// A semantic version without build metadata.
struct Semver {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release

  bool operator==(const Semver&) const = default;
};

// Parses "1.2.3", "v1.2.3" or "1.2.3-rc.1": at most 64 bytes of letters, digits, "." and "-",
// one optional leading "v", three numeric parts of at most nine digits without leading zeros,
// and an optional pre-release after the first "-". Fails with "version: invalid version %q".
Result<Semver> Parse(std::string_view s);

// Semantic-version precedence: -1, 0 or +1.
int Compare(const Semver& a, const Semver& b);

// Parses both texts (the first failure is returned as is) and compares them.
Result<int> Compare(std::string_view a, std::string_view b);

// The build's version text, "dev" when the build set none.
std::string String();

// The build time, or the epoch (the zero time) when the build set none.
std::chrono::system_clock::time_point BuildTime();

namespace detail {
// The raw values fixed by the build (for tests of the rules above).
std::string_view BuildVersionText();
std::string_view BuildTimeText();
std::string StringFrom(std::string_view version_text);
std::chrono::system_clock::time_point BuildTimeFrom(std::string_view seconds_text);
}  // namespace detail

}  // namespace velmar::version
