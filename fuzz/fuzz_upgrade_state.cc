// state.json as found in the bin directory. Besides memory errors it traps when a refused file is
// not reported with the component's prefix, when an accepted state does not come back equal
// through a save and a load, or when the pure operations break the record's bounds.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/scratch_dir.h"
#include "runtime/upgrade/state.h"

namespace velmar::upgrade {
namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

void Check(std::string_view in) {
  const std::string dir = fuzz::ScratchDir() + "/bin";
  ::mkdir(dir.c_str(), 0755);
  fuzz::WriteFile(dir + "/state.json", in);

  Result<State> s = LoadState(dir);
  if (!s) {
    Require(s.error().Message().starts_with("upgrade: "));
    return;
  }
  Require(s->format != 0);

  const std::string other = fuzz::ScratchDir() + "/saved";
  Require(!SaveState(other, *s));
  Result<State> back = LoadState(other);
  State want = *s;
  want.format = 1;
  Require(back.has_value() && *back == want);

  // Both sides of the clock floor (2026-12-01 UTC).
  for (std::int64_t ms : {std::int64_t{1767225600000}, std::int64_t{1798761600000}}) {
    clock::Time now = clock::Time::FromUnixMillis(ms);
    State t = *s;
    t.BlockURL("1.2.3", "https://c/dl/x", now, std::chrono::hours(1));
    Require(t.blocked.size() <= kMaxBlocked);
    Require(t.IsBlockedFrom("1.2.3", "https://c/dl/x", now));
    t.Reanchor(now);
    Require(t.IsBlockedFrom("1.2.3", "https://c/dl/x", now));
    LaunchDecision d = DecideLaunch(*s, Binary{"1.0.0", "/usr/bin/velmar-agent"}, now,
                                    [](const std::string&) { return true; });
    Require(d.exec.empty() || (d.state.current && d.exec == d.state.current->path));
    bool had_current = t.current.has_value();
    Rollback(t, "crash_loop", now);
    Require(!had_current ||
            (!t.pending && !t.previous && t.report && t.report->outcome == "rolled_back"));
  }
}

}  // namespace
}  // namespace velmar::upgrade

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmar::upgrade::Check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
