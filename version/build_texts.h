// The texts fixed when an executable is built: its version, its build time and the two release
// key texts.
//
// Each executable defines these in one generated source of its own (velmar_agent_executable in
// cmake/velmar.cmake), so agents built from the same libraries can differ in version and keys.
// Test programs, benchmarks and fuzzers link the development set: no version, the time the build
// was configured, no keys. A second definition in one executable is a link error rather than a
// silent choice, which is why no static library carries them.
#pragma once

#include <string_view>

namespace velmar::build_texts {

// The version text; empty when the build set none.
std::string_view Version();

// The build time in Unix seconds as decimal text.
std::string_view BuildTime();

// The release key text followed by "\n"; empty when the build has no key.
std::string_view ReleaseKey();

// The next release key text followed by "\n"; empty when the build has none.
std::string_view NextReleaseKey();

}  // namespace velmar::build_texts
