/*
 * Implements the upgrade record's life: loading and saving it, blocking versions and URLs, rolling
 * back, choosing what to launch and deleting leftover binaries. Decisions change only the State in
 * memory, so a caller has to save it for them to outlast the process. Block ends are wall-clock
 * times, so while the clock is below the floor only a length is recorded, and Reanchor later turns
 * it into an end. DecideLaunch works on a copy and falls back through Rollback, which in turn
 * blocks the version it removes.
 */
#include "runtime/upgrade/state.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "runtime/fsutil/fsutil.h"
#include "runtime/sysinfo/sysinfo.h"
#include "runtime/upgrade/paths.h"
#include "version/version.h"

namespace velmar::upgrade {

namespace {

// Cuts towards zero: 1.9 ms gives 1, and anything shorter than a millisecond gives 0.
std::int64_t Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Newer by semantic-version precedence; false when either does not parse.
bool Newer(std::string_view a, std::string_view b) {
  Result<int> c = version::Compare(a, b);
  return c && *c > 0;
}

// A path without a slash is returned whole.
std::string BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

bool Trusted(const clock::Time& now) { return now.wall >= sysinfo::TimeFloor; }

// "v1.2.3" equals "1.2.3" because both parse; "junk" equals only "junk".
bool SameVersion(std::string_view a, std::string_view b) {
  Result<int> c = version::Compare(a, b);
  if (c) return *c == 0;
  return a == b;
}

// A length still waiting for an anchor blocks at any time, because its end is not known yet. A
// fixed end is exclusive.
bool Blocked::InForce(std::string_view v, const clock::Time& now) const {
  return SameVersion(version, v) && (for_ms > 0 || now.UnixMillis() < until_unix_ms);
}

void State::BlockURL(std::string_view v, std::string_view u, const clock::Time& now,
                     std::chrono::nanoseconds d) {
  // Carries the caller's spelling of the version, so a merge of "1.2.3" with "v1.2.3" leaves
  // "v1.2.3".
  Blocked fresh{.version = std::string(v), .url = std::string(u)};
  std::int64_t now_ms = now.UnixMillis();
  std::vector<Blocked> kept;
  for (Blocked& b : blocked) {
    if (SameVersion(b.version, v) && b.url == u) {
      // Taking the larger values means a repeated block can extend an earlier one but never
      // shorten it.
      fresh.until_unix_ms = std::max(fresh.until_unix_ms, b.until_unix_ms);
      fresh.for_ms = std::max(fresh.for_ms, b.for_ms);
    } else if (b.for_ms > 0 || now_ms < b.until_unix_ms) {
      kept.push_back(std::move(b));
    }
  }
  if (!Trusted(now)) {
    // An end computed from an unset clock would already be past once the clock is corrected, so
    // only the length is kept.
    fresh.for_ms = std::max(fresh.for_ms, Millis(d));
  } else {
    fresh.until_unix_ms = std::max(fresh.until_unix_ms, now_ms + Millis(d));
  }
  // Leaves room for the new entry: with 32 kept, one goes from the front, 31 remain and the push
  // makes 32.
  if (kept.size() >= kMaxBlocked) kept.erase(kept.begin(), kept.end() - (kMaxBlocked - 1));
  kept.push_back(std::move(fresh));
  blocked = std::move(kept);
}

bool State::IsBlockedFrom(std::string_view v, std::string_view u, const clock::Time& now) const {
  return std::any_of(blocked.begin(), blocked.end(), [&](const Blocked& b) {
    // An entry without a URL covers whichever URL is asked for. Asking with an empty URL matches
    // only such entries.
    return b.InForce(v, now) && (b.url.empty() || b.url == u);
  });
}

int State::FailedURLs(std::string_view v, const clock::Time& now) const {
  return static_cast<int>(std::count_if(blocked.begin(), blocked.end(), [&](const Blocked& b) {
    return !b.url.empty() && b.InForce(v, now);
  }));
}

bool State::Reanchor(const clock::Time& now) {
  if (!Trusted(now)) return false;
  bool any =
      std::any_of(blocked.begin(), blocked.end(), [](const Blocked& b) { return b.for_ms > 0; });
  if (!any) return false;
  std::int64_t now_ms = now.UnixMillis();
  for (Blocked& b : blocked) {
    if (b.for_ms <= 0) continue;
    // The length runs from now and not from when the block was recorded, as that moment has no
    // reliable time.
    b.until_unix_ms = std::max(b.until_unix_ms, now_ms + b.for_ms);
    // Must be cleared, or InForce would hold for good.
    b.for_ms = 0;
  }
  return true;
}

Result<State> LoadState(const std::string& dir) {
  std::string path = dir + "/" + std::string(kStateFile);
  State s;
  Result<std::string> data = fsutil::ReadRegular(path, kMaxStateBytes);
  if (!data) {
    if (fsutil::IsNotExist(data.error())) {
      s.format = 1;
      return s;
    }
    return Fail(errors::Errorf("upgrade: read state: {}", data.error()));
  }
  if (Error err = json::Decode(*data, s)) {
    // Whatever Decode had already filled in is dropped with s.
    return Fail(errors::Errorf("upgrade: decode {}: {}", path, err));
  }
  if (s.format == 0) s.format = 1;
  return s;
}

// Takes the state by value, so setting the format does not touch the caller's copy.
Error SaveState(const std::string& dir, State state) {
  if (Error err = MakeDirs(dir, 0755)) return err;
  state.format = 1;
  Result<std::string> data = json::EncodeIndented(state);
  if (!data) return errors::Errorf("upgrade: encode state: {}", data.error());
  return fsutil::WriteFileAtomic(dir + "/" + std::string(kStateFile), *data, 0644);
}

void Rollback(State& state, std::string_view reason, const clock::Time& now) {
  if (!state.current) return;
  // Copied because current is overwritten below, before the function ends.
  std::string version = state.current->version;
  state.Block(version, now, std::chrono::hours(24));
  std::string from;
  if (state.pending) {
    from = state.pending->from_version;
  } else if (state.previous) {
    from = state.previous->version;
  }
  state.report = proto::UpgradeReport{.from_version = from,
                                      .to_version = version,
                                      .outcome = "rolled_back",
                                      .reason = std::string(reason),
                                      .at_unix_ms = now.UnixMillis()};
  state.current = std::move(state.previous);
  // A moved-from optional still holds a value, so without this reset previous would remain set to
  // an emptied binary.
  state.previous.reset();
  state.pending.reset();
  state.rollback_until_unix_ms = 0;
}

LaunchDecision DecideLaunch(const State& state, const Binary& self, const clock::Time& now,
                            const std::function<bool(const std::string&)>& exists) {
  LaunchDecision d{.state = state.Clone()};
  State& s = d.state;
  // The running executable needs no check. Any other previous whose file is gone is dropped first,
  // so that a rollback below cannot choose it.
  if (s.previous && s.previous->path != self.path && !exists(s.previous->path)) {
    s.previous.reset();
    d.save = true;
  }
  // A second pass judges the binary a rollback has restored. Rollback clears pending, so the
  // second pass cannot roll back again.
  for (int pass = 0; pass < 2; ++pass) {
    if (!s.current || s.current->path == self.path) return d;
    // The whole upgrade record is dropped when self is as new as current or current's file is
    // gone. A version that does not parse counts as not newer.
    if (!Newer(s.current->version, self.version) || !exists(s.current->path)) {
      s.current.reset();
      s.previous.reset();
      s.pending.reset();
      d.save = true;
      return d;
    }
    if (s.pending && SameVersion(s.pending->version, s.current->version)) {
      // Counted before the start, so the caller has to save before executing or a crash would
      // leave no trace. With starts at 3 this makes 4 and rolls back.
      ++s.pending->starts;
      d.save = true;
      if (s.pending->starts >= 4) {
        Rollback(s, "crash_loop", now);
        continue;
      }
      // A minute of grace: exactly 60000 ms past the deadline still starts.
      if (now.UnixMillis() > s.pending->deadline_unix_ms + 60'000) {
        Rollback(s, "health_timeout", now);
        continue;
      }
    }
    d.exec = s.current->path;
    return d;
  }
  return d;
}

void Prune(const std::string& dir, const State& state,
           const std::function<bool(std::string_view name)>& keep) {
  // Compared by bare name, so a current or previous that lives in another directory also spares a
  // file of that name here.
  std::vector<std::string> spare;
  if (state.current) spare.push_back(BaseName(state.current->path));
  if (state.previous) spare.push_back(BaseName(state.previous->path));
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  // Names are collected first and unlinked after the listing is closed, so the directory does not
  // change while it is read.
  std::vector<std::string> doomed;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kBinaryPrefix) && !name.starts_with(kDownloadPrefix)) continue;
    if (std::find(spare.begin(), spare.end(), name) != spare.end()) continue;
    if (keep && keep(name)) continue;
    doomed.emplace_back(name);
  }
  closedir(d);
  // A file that cannot be removed stays until the next prune.
  for (const std::string& name : doomed) (void)unlink((dir + "/" + name).c_str());
}

}  // namespace velmar::upgrade
