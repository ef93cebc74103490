/*
 * Checks the state record from single operations up to the file on disk: version equality, block
 * bookkeeping, rollback, the launch decision, pruning, and loading and saving. Time is passed in
 * as fixed instants before and after the clock floor, so the results do not depend on the host's
 * clock. Most tests run a table of states and compare the complete state afterwards, which also
 * catches fields changed by mistake. The pruning and file tests work in temporary directories, and
 * one of them replaces fsync to force a failed write.
 */
#include "runtime/upgrade/state.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "runtime/fsutil/fsutil.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::upgrade {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

// Fixed instants on both sides of the clock floor (2026-12-01 UTC = 1796083200000 ms).
constexpr std::int64_t kBeforeMs = 1767225600000;  // 2026-01-01
// 31 days past the floor, so the clock counts as set here.
constexpr std::int64_t kAfterMs = 1798761600000;   // 2027-01-01
// A 64-bit constant, because products such as 1000 * kHourMs, 3.6 billion, do not fit in 32 bits.
constexpr std::int64_t kHourMs = 3'600'000;

clock::Time At(std::int64_t ms) { return clock::Time::FromUnixMillis(ms); }

// A failed read comes back as the error text in angle brackets, so a comparison with the expected
// content fails and shows the reason.
std::string ReadFile(const std::string& path) {
  // 16 MiB, well above kMaxStateBytes, so the helper's limit does not get in the way of a file the
  // state code would accept.
  Result<std::string> r = fsutil::ReadRegular(path, 1 << 24);
  return r ? *r : "<" + r.error().Message() + ">";
}

TEST(SameVersion, ByPrecedenceOrText) {
  // Parsed versions ignore a leading v, but a pre-release differs from its release. Once either
  // side does not parse the texts decide, letter case included, so two empty strings are equal.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"1.2.3", "1.2.3", true},  {"v1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.4", false}, {"1.2.3-rc.1", "1.2.3", false},
      {"junk", "junk", true},    {"junk", "Junk", false},
      {"1.2.3", "junk", false},  {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameVersion(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

// One step on a state's block list and what the list and the queries say afterwards.
struct BlockStep {
  std::string version;
  std::string url;
  std::int64_t now_ms;
  // The length asked for, in milliseconds. It lands in the entry's field of the same name only
  // when now_ms is before the floor; after it, the entry gets now_ms plus this length as its end.
  std::int64_t for_ms;
};

TEST(Blocks, Operations) {
  // The Blocked values are listed as version, URL, end and unanchored length. An entry recorded
  // after the floor has 0 as its last value, one recorded before it has 0 as its end, and merging
  // the two kinds can leave both set: blocking for one hour after the floor over an unanchored
  // two-hour entry gives an end one hour on and still keeps the two hours.
  struct Case {
    std::string name;
    std::vector<Blocked> before;
    BlockStep step;
    std::vector<Blocked> after;
  } cases[] = {
      {"fresh after the floor",
       {},
       {"1.2.3", "", kAfterMs, kHourMs},
       {{"1.2.3", "", kAfterMs + kHourMs, 0}}},
      {"fresh before the floor keeps the length",
       {},
       {"1.2.3", "https://c/dl/a", kBeforeMs, kHourMs},
       {{"1.2.3", "https://c/dl/a", 0, kHourMs}}},
      {"same version and URL merge into the later end, moved last",
       {{"1.2.3", "u", kAfterMs + 5 * kHourMs, 0}, {"2.0.0", "", kAfterMs + kHourMs, 0}},
       {"v1.2.3", "u", kAfterMs, kHourMs},
       {{"2.0.0", "", kAfterMs + kHourMs, 0}, {"v1.2.3", "u", kAfterMs + 5 * kHourMs, 0}}},
      {"merge keeps the larger recorded length",
       {{"1.2.3", "u", 0, 2 * kHourMs}},
       {"1.2.3", "u", kBeforeMs, kHourMs},
       {{"1.2.3", "u", 0, 2 * kHourMs}}},
      {"merge after the floor of an unanchored entry keeps its length",
       {{"1.2.3", "u", 0, 2 * kHourMs}},
       {"1.2.3", "u", kAfterMs, kHourMs},
       {{"1.2.3", "u", kAfterMs + kHourMs, 2 * kHourMs}}},
      {"another URL of the version is a separate entry",
       {{"1.2.3", "u", kAfterMs + kHourMs, 0}},
       {"1.2.3", "w", kAfterMs, kHourMs},
       {{"1.2.3", "u", kAfterMs + kHourMs, 0}, {"1.2.3", "w", kAfterMs + kHourMs, 0}}},
      {"expired entries go at the next block, unanchored ones stay",
       {{"1.0.0", "", kAfterMs, 0}, {"1.1.0", "", 0, 5}, {"1.2.0", "", kAfterMs + 1, 0}},
       {"3.0.0", "", kAfterMs, kHourMs},
       {{"1.1.0", "", 0, 5}, {"1.2.0", "", kAfterMs + 1, 0}, {"3.0.0", "", kAfterMs + kHourMs, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s{.blocked = c.before};
    s.BlockURL(c.step.version, c.step.url, At(c.step.now_ms), milliseconds(c.step.for_ms));
    // Comparing the vectors checks the order too, which matters because the front of the list is
    // dropped first when it is full.
    EXPECT_EQ(s.blocked, c.after);
  }
}

TEST(Blocks, ThirtyThirdEntryDropsTheOldest) {
  State s;
  // Records versions 1.0.0 to 1.0.32 at one instant, so none expires and only the size limit can
  // remove an entry.
  for (int i = 0; i < 33; ++i) {
    s.Block("1.0." + std::to_string(i), At(kAfterMs), hours(1));
    ASSERT_LE(s.blocked.size(), 32u);
  }
  ASSERT_EQ(s.blocked.size(), 32u);
  // The 33rd block pushed out 1.0.0, the one recorded first.
  EXPECT_EQ(s.blocked.front().version, "1.0.1");
  EXPECT_EQ(s.blocked.back().version, "1.0.32");
  // A merge into one of 32 entries still leaves 32.
  s.Block("1.0.5", At(kAfterMs), hours(2));
  // The old 1.0.5 is merged away before the size is checked, so 31 entries remain, nothing else is
  // dropped and the new one makes 32.
  EXPECT_EQ(s.blocked.size(), 32u);
  // The merged entry moves to the back and takes the later end, two hours instead of one.
  EXPECT_EQ(s.blocked.back(), (Blocked{"1.0.5", "", kAfterMs + 2 * kHourMs, 0}));
}

TEST(Blocks, Queries) {
  // The entries are set directly rather than through BlockURL, which would have dropped the
  // expired one. The queries therefore have to judge expiry themselves.
  State s{.blocked = {
              {"1.2.3", "", kAfterMs + kHourMs, 0},                // version-wide
              {"2.0.0", "https://c/dl/a", kAfterMs + kHourMs, 0},  // one URL
              {"2.0.0", "https://c/dl/b", 0, kHourMs},             // unanchored: always in force
              {"2.0.0", "https://c/dl/old", kAfterMs, 0},          // expired, not yet dropped
          }};
  struct Case {
    std::string version, url;
    std::int64_t now_ms;
    bool blocked;
  } cases[] = {
      {"1.2.3", "https://c/dl/x", kAfterMs, true},
      {"v1.2.3", "", kAfterMs, true},
      {"1.2.3", "x", kAfterMs + kHourMs, false},  // the end is exclusive
      {"1.2.4", "x", kAfterMs, false},
      {"2.0.0", "https://c/dl/a", kAfterMs, true},
      {"2.0.0", "https://c/dl/A", kAfterMs, false},  // URLs compare exactly
      {"2.0.0", "https://c/dl/b", kBeforeMs, true},
      {"2.0.0", "https://c/dl/b", kAfterMs + 1000 * kHourMs, true},
      {"2.0.0", "https://c/dl/old", kAfterMs, false},
      {"2.0.0", "", kAfterMs, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.IsBlockedFrom(c.version, c.url, At(c.now_ms)), c.blocked)
        << c.version << " " << c.url << " at " << c.now_ms;
  }
  // Counts a and b. The entry for old ends exactly at this instant and so no longer counts.
  EXPECT_EQ(s.FailedURLs("2.0.0", At(kAfterMs)), 2);
  // An hour later a has reached its exclusive end as well.
  EXPECT_EQ(s.FailedURLs("2.0.0", At(kAfterMs + kHourMs)), 1);  // only the unanchored one
  EXPECT_EQ(s.FailedURLs("1.2.3", At(kAfterMs)), 0);            // version-wide is no URL
}

TEST(Blocks, ReanchorAfterTheFloorOnly) {
  State s;
  // Recorded before the floor, so it holds only a length of one hour.
  s.BlockURL("1.2.3", "u", At(kBeforeMs), hours(1));
  // Already has a fixed end, which the later Reanchor must leave alone. The expiry sweep in this
  // call keeps the first entry because it is still unanchored.
  s.Block("1.0.0", At(kAfterMs), hours(3));
  State before = s;
  // An hour on, the clock is still before the floor, so nothing may change, not even though the
  // recorded length has passed.
  EXPECT_FALSE(s.Reanchor(At(kBeforeMs + kHourMs)));
  EXPECT_EQ(s, before);
  // Even 1000 hours later a one-hour block still holds while it has no anchor.
  EXPECT_TRUE(s.IsBlockedFrom("1.2.3", "u", At(kBeforeMs + 1000 * kHourMs)));

  // Ten hours past the second block's start, so its three hours are over. Reanchor does not remove
  // it: expired entries go only when another block is added.
  std::int64_t later = kAfterMs + 10 * kHourMs;
  EXPECT_TRUE(s.Reanchor(At(later)));
  EXPECT_EQ(s.blocked, (std::vector<Blocked>{{"1.2.3", "u", later + kHourMs, 0},
                                             {"1.0.0", "", kAfterMs + 3 * kHourMs, 0}}));
  // The first block now runs for its full hour from the moment of anchoring, the last millisecond
  // included and the end itself not.
  EXPECT_TRUE(s.IsBlockedFrom("1.2.3", "u", At(later + kHourMs - 1)));
  EXPECT_FALSE(s.IsBlockedFrom("1.2.3", "u", At(later + kHourMs)));
  // The first call cleared the lengths, so a repeat reports no change and a caller has no reason
  // to save again.
  EXPECT_FALSE(s.Reanchor(At(later)));  // nothing left to anchor
}

// The report's origin is pending's from_version when there is one, then the previous version, then
// empty. The first full case keeps these apart: pending says 0.9.0 while previous is 1.0.0, and
// the report has to say 0.9.0. Blocks already in force and the requested rollbacks survive, while
// the rollback window is cleared.
TEST(Rollback, Cases) {
  Binary v1{"1.0.0", "/bin/velmar-agent"}, v2{"2.0.0", "/b/velmar-agent-2.0.0"};
  struct Case {
    std::string name;
    State before;
    State after;
  } cases[] = {
      {"no current: nothing changes", State{.previous = v1, .rollback_until_unix_ms = 9},
       State{.previous = v1, .rollback_until_unix_ms = 9}},
      {"pending names the installer",
       State{.current = v2,
             .previous = v1,
             .pending = Pending{.version = "2.0.0", .from_version = "0.9.0"},
             .blocked = {{"3.0.0", "", kAfterMs + 1, 0}},
             .rollback_until_unix_ms = kAfterMs + 7 * 24 * kHourMs,
             .requested_rollbacks = {"1.5.0"}},
       State{
           .current = v1,
           .report = proto::UpgradeReport{"0.9.0", "2.0.0", "rolled_back", "crash_loop", kAfterMs},
           .blocked = {{"3.0.0", "", kAfterMs + 1, 0}, {"2.0.0", "", kAfterMs + 24 * kHourMs, 0}},
           .requested_rollbacks = {"1.5.0"}}},
      {"without pending the previous version, without previous no current", State{.current = v2},
       State{.report = proto::UpgradeReport{"", "2.0.0", "rolled_back", "crash_loop", kAfterMs},
             .blocked = {{"2.0.0", "", kAfterMs + 24 * kHourMs, 0}}}},
      {"previous version as from", State{.current = v2, .previous = v1},
       State{
           .current = v1,
           .report = proto::UpgradeReport{"1.0.0", "2.0.0", "rolled_back", "crash_loop", kAfterMs},
           .blocked = {{"2.0.0", "", kAfterMs + 24 * kHourMs, 0}}}},
  };
  // The loop variable is a mutable reference because Rollback changes the state in place.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rollback(c.before, "crash_loop", At(kAfterMs));
    EXPECT_EQ(c.before, c.after);
  }
}

TEST(DecideLaunch, Table) {
  // The running executable. Its path is in none of the file sets, so the cases also show that the
  // decision does not ask whether self exists.
  const Binary self{"1.0.0", "/usr/bin/velmar-agent"};
  const Binary v2{"2.0.0", "/b/velmar-agent-2.0.0"};
  // An older upgrade that is still newer than self, so after 2.0.0 is rolled back it can be
  // started in turn.
  const Binary v15{"1.5.0", "/b/velmar-agent-1.5.0"};
  // Cases place the launch relative to this instant: 60000 ms after it is the last moment that
  // still starts, and 60001 is the first that rolls back.
  const std::int64_t deadline = kAfterMs;
  // A probation record installed from 1.0.0. Reports made from it therefore name 1.0.0 as the
  // origin even where previous is 1.5.0.
  auto pending = [&](int starts, std::string version = "2.0.0") {
    return Pending{.version = version,
                   .from_version = "1.0.0",
                   .deadline_unix_ms = deadline,
                   .starts = starts};
  };
  struct Case {
    std::string name;
    State state;
    // The paths that exist for this case. The decision sees files only through the callback, so no
    // real file is needed.
    std::set<std::string> files;
    std::int64_t now_ms;
    std::string exec;
    // Expected to be true whenever the state changed, even if nothing is started, as when a stale
    // record is cleared. A start without matching probation changes nothing and needs no save.
    bool save;
    // The whole state after the decision, with the start count raised by one, or the report and
    // the 24-hour block that a rollback leaves.
    State after;
  } cases[] = {
      {"no current", State{.format = 1}, {}, deadline, "", false, State{.format = 1}},
      {"current is self",
       State{.current = self, .previous = v2},
       {v2.path},
       deadline,
       "",
       false,
       State{.current = self, .previous = v2}},
      {"newer current without pending",
       State{.current = v2, .previous = self},
       {v2.path},
       deadline,
       v2.path,
       false,
       State{.current = v2, .previous = self}},
      {"pending started within the deadline",
       State{.current = v2, .previous = self, .pending = pending(0)},
       {v2.path},
       deadline,
       v2.path,
       true,
       State{.current = v2, .previous = self, .pending = pending(1)}},
      {"third start, 60 s after the deadline still starts",
       State{.current = v2, .previous = self, .pending = pending(2)},
       {v2.path},
       deadline + 60'000,
       v2.path,
       true,
       State{.current = v2, .previous = self, .pending = pending(3)}},
      {"pending of another version is not counted",
       State{.current = v2, .previous = self, .pending = pending(7, "1.9.0")},
       {v2.path},
       deadline + 10 * kHourMs,
       v2.path,
       false,
       State{.current = v2, .previous = self, .pending = pending(7, "1.9.0")}},
      {"fourth start is a crash loop even inside the deadline",
       State{.current = v2, .previous = self, .pending = pending(3)},
       {v2.path},
       deadline - 1,
       "",
       true,
       State{.current = self,
             .report =
                 proto::UpgradeReport{"1.0.0", "2.0.0", "rolled_back", "crash_loop", deadline - 1},
             .blocked = {{"2.0.0", "", deadline - 1 + 24 * kHourMs, 0}}}},
      {"late start is a health time-out",
       State{.current = v2, .previous = self, .pending = pending(0)},
       {v2.path},
       deadline + 60'001,
       "",
       true,
       State{.current = self,
             .report = proto::UpgradeReport{"1.0.0", "2.0.0", "rolled_back", "health_timeout",
                                            deadline + 60'001},
             .blocked = {{"2.0.0", "", deadline + 60'001 + 24 * kHourMs, 0}}}},
      {"rolled back to an older upgrade still newer than self starts it in the second pass",
       State{.current = v2, .previous = v15, .pending = pending(3)},
       {v2.path, v15.path},
       deadline,
       v15.path,
       true,
       State{
           .current = v15,
           .report = proto::UpgradeReport{"1.0.0", "2.0.0", "rolled_back", "crash_loop", deadline},
           .blocked = {{"2.0.0", "", deadline + 24 * kHourMs, 0}}}},
      {"a late start rolls back to an older upgrade, which starts",
       State{.current = v2, .previous = v15, .pending = pending(0)},
       {v2.path, v15.path},
       deadline + 60'001,
       v15.path,
       true,
       State{.current = v15,
             .report = proto::UpgradeReport{"1.0.0", "2.0.0", "rolled_back", "health_timeout",
                                            deadline + 60'001},
             .blocked = {{"2.0.0", "", deadline + 60'001 + 24 * kHourMs, 0}}}},
      {"current not newer than self",
       State{.current = {{"0.9.0", "/b/velmar-agent-0.9.0"}},
             .previous = self,
             .pending = pending(0, "0.9.0")},
       {"/b/velmar-agent-0.9.0"},
       deadline,
       "",
       true,
       State{}},
      {"current's version does not compare",
       State{.current = {{"junk", "/b/velmar-agent-junk"}}},
       {"/b/velmar-agent-junk"},
       deadline,
       "",
       true,
       State{}},
      {"current's file deleted",
       State{.current = v2, .previous = self, .pending = pending(0)},
       {},
       deadline,
       "",
       true,
       State{}},
      {"missing previous is dropped",
       State{.current = v2, .previous = v15},
       {v2.path},
       deadline,
       v2.path,
       true,
       State{.current = v2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept to show at the end that the input state was not modified.
    State given = c.state;
    LaunchDecision d = DecideLaunch(c.state, self, At(c.now_ms),
                                    [&](const std::string& p) { return c.files.count(p) > 0; });
    EXPECT_EQ(d.exec, c.exec);
    EXPECT_EQ(d.save, c.save);
    EXPECT_EQ(d.state, c.after);
    EXPECT_EQ(c.state, given);  // works on a copy
  }
}

TEST(Prune, RemovesOnlyUnnamedUpgradeFiles) {
  tempdir::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  // Covers both prefixes and their near misses: "velmar-agent" and ".downloadx" lack the final
  // dash, so neither is a candidate for removal.
  for (const char* name :
       {"velmar-agent-1.0.0", "velmar-agent-2.0.0", "velmar-agent-3.0.0", ".download-abc",
        ".download-keep", "velmar-agent", "state.json", "other", ".downloadx"}) {
    ASSERT_TRUE(dir.Write(name, "x"));
  }
  // The previous binary lies in another directory, yet the file here with the same base name has
  // to stay, because names are compared without their directory.
  State s{.current = Binary{"2.0.0", dir.Path("velmar-agent-2.0.0")},
          .previous = Binary{"1.0.0", "/elsewhere/velmar-agent-1.0.0"}};
  // The callback spares one download that the state does not name.
  Prune(dir.Path(), s, [](std::string_view n) { return n == ".download-keep"; });
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    left.insert(e.path().filename());
  }
  // Only velmar-agent-3.0.0 and .download-abc are gone: each has a prefix, is not named by the
  // state and is not spared by the callback.
  EXPECT_EQ(left,
            (std::set<std::string>{"velmar-agent-1.0.0", "velmar-agent-2.0.0", ".download-keep",
                                   "velmar-agent", "state.json", "other", ".downloadx"}));
  // With an empty state and no callback, each remaining name with a prefix goes.
  Prune(dir.Path(), State{});
  left.clear();
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    left.insert(e.path().filename());
  }
  EXPECT_EQ(left, (std::set<std::string>{"velmar-agent", "state.json", "other", ".downloadx"}));
  Prune(dir.Path("missing"), State{});  // a directory that cannot be listed: nothing happens
}

TEST(StateFile, Load) {
  struct Case {
    std::string name;
    // An absent value differs from an empty string: it leaves the directory without a state file,
    // which has to load as a new state.
    std::optional<std::string> content;  // none: no file
    bool ok;
    // Compared only when loading succeeds, so the failing rows just hold an empty State.
    State want;
  } cases[] = {
      {"missing", std::nullopt, true, State{.format = 1}},
      {"format 0 reads as 1", R"({"format":0,"rollback_until_unix_ms":5})", true,
       State{.format = 1, .rollback_until_unix_ms = 5}},
      {"no format reads as 1", "{}", true, State{.format = 1}},
      {"other formats are kept", R"({"format":7})", true, State{.format = 7}},
      {"lenient: any letter case, unknown members",
       R"({"FORMAT":1,"Current":{"Version":"2.0.0","PATH":"/p"},"extra":[1,2],)"
       R"("Blocked":[{"version":"1.0.0","until_unix_ms":3}]})",
       true,
       State{.format = 1, .current = Binary{"2.0.0", "/p"}, .blocked = {{"1.0.0", "", 3, 0}}}},
      {"damaged", R"({"format":1,)", false, State{}},
      {"wrong type", R"({"format":"one"})", false, State{}},
      {"oversized", "{\"x\":\"" + std::string(kMaxStateBytes, 'a') + "\"}", false, State{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tempdir::TempDir dir;
    if (c.content) {
      ASSERT_TRUE(dir.Write("state.json", *c.content));
    }
    Result<State> s = LoadState(dir.Path());
    // An ASSERT, because the branches below read the value or the error, and each exists only in
    // its own outcome.
    ASSERT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().Message());
    if (c.ok) {
      EXPECT_EQ(*s, c.want);
    } else {
      // Failures in reading and in decoding carry the same prefix. The oversized row is
      // well-formed JSON, with kMaxStateBytes letters and 8 bytes around them, so its size is what
      // gets it refused.
      EXPECT_THAT(s.error().Message(), ::testing::StartsWith("upgrade: "));
    }
  }
}

// Fixes the file format byte for byte, so that a change in member order, indentation, escaping or
// omitted fields shows up here.
TEST(StateFile, ExactBytes) {
  tempdir::TempDir dir;
  std::string bin = dir.Path("a/bin");  // made with its parent
  ASSERT_FALSE(SaveState(bin, State{}));
  // Members that are empty or zero are left out, so an empty state is written with its format
  // alone, which SaveState sets to 1 although State{} holds 0.
  EXPECT_EQ(ReadFile(bin + "/state.json"), "{\n  \"format\": 1\n}\n");
  struct stat st;
  ASSERT_EQ(stat((bin + "/state.json").c_str(), &st), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(bin.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Fills each member, so none is left out. Format 9 has to be overwritten on saving, and the path
  // and URL contain characters that the encoder escapes.
  State full{.format = 9,
             .current = Binary{"2.0.0", "/b/velmar-agent-2.0.0"},
             .previous = Binary{"1.0.0", "/usr/bin/<velmar>&"},
             .pending = Pending{"2.0.0", "1.0.0", "ab", "https://c/dl/x?a=1&b=2", 42, 1},
             .report = proto::UpgradeReport{"1.0.0", "0.9.0", "failed", "sha256_mismatch", 7},
             .blocked = {{"0.9.0", "", 5, 0}, {"0.9.0", "u", 0, 60000}},
             .rollback_until_unix_ms = 99,
             .requested_rollbacks = {"0.8.0"}};
  ASSERT_FALSE(SaveState(bin, full));
  EXPECT_EQ(ReadFile(bin + "/state.json"), R"({
  "format": 1,
  "current": {
    "version": "2.0.0",
    "path": "/b/velmar-agent-2.0.0"
  },
  "previous": {
    "version": "1.0.0",
    "path": "/usr/bin/\u003cvelmar\u003e\u0026"
  },
  "pending": {
    "version": "2.0.0",
    "from_version": "1.0.0",
    "sha256": "ab",
    "url": "https://c/dl/x?a=1\u0026b=2",
    "deadline_unix_ms": 42,
    "starts": 1
  },
  "report": {
    "from_version": "1.0.0",
    "to_version": "0.9.0",
    "outcome": "failed",
    "reason": "sha256_mismatch",
    "at_unix_ms": 7
  },
  "blocked": [
    {
      "version": "0.9.0",
      "until_unix_ms": 5
    },
    {
      "version": "0.9.0",
      "url": "u",
      "until_unix_ms": 0,
      "for_ms": 60000
    }
  ],
  "rollback_until_unix_ms": 99,
  "requested_rollbacks": [
    "0.8.0"
  ]
}
)");
  Result<State> back = LoadState(bin);
  ASSERT_TRUE(back) << back.error().Message();
  // The file was written as format 1, so the expected value is adjusted before the round trip is
  // compared.
  full.format = 1;
  EXPECT_EQ(*back, full);
}

TEST(StateFile, SaveFailures) {
  tempdir::TempDir dir;
  // Root ignores mode bits, so the failures come from what stands where a name should go.
  ASSERT_TRUE(dir.Write("file", "x"));
  // A regular file stands where the directory should be.
  EXPECT_TRUE(SaveState(dir.Path("file"), State{}));
  // Here the regular file is a parent, so the directory below it cannot be made either.
  EXPECT_TRUE(SaveState(dir.Path("file/sub"), State{}));

  std::string bin = dir.Path("bin");
  // Saves a recognisable state first, so that an overwrite by the empty one below would be
  // noticed.
  ASSERT_FALSE(SaveState(bin, State{.rollback_until_unix_ms = 1}));
  std::string before = ReadFile(bin + "/state.json");
  // Replaces fsync for the whole process with one that fails as a real disk error would, setting
  // errno and returning -1.
  fsutil::detail::TestWriteOps().fsync = [](int) {
    errno = EIO;
    return -1;
  };
  Error err = SaveState(bin, State{});
  // The real functions are restored before anything is checked, so a failing check cannot leave
  // the replacement active for later tests.
  fsutil::detail::ResetWriteOps();
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadFile(bin + "/state.json"), before);  // the old file stays whole

  // A directory now takes the place of state.json, and a file cannot replace it, so the save has
  // to report an error.
  ASSERT_EQ(unlink((bin + "/state.json").c_str()), 0);
  ASSERT_EQ(mkdir((bin + "/state.json").c_str(), 0755), 0);
  EXPECT_TRUE(SaveState(bin, State{}));
}

}  // namespace
}  // namespace velmar::upgrade
