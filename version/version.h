// The version and build time of this build, fixed when the build is configured.
#pragma once

#include <string>
#include <string_view>

namespace velmar::version {

// The semantic version this build was given; empty for a development build.
std::string_view BuildVersionText();

// The build time as RFC 3339 UTC text ("2026-12-19T04:22:27Z").
std::string_view BuildTimeText();

// The version as shown to people: the build's version, or "dev" when it has none.
std::string DisplayVersion();

}  // namespace velmar::version
