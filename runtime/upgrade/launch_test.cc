// The hand-over at start, each run in a child process (launch_helper) whose image a real execve
// replaces. The "releases" are shell scripts that record their arguments, environment, open
// descriptors and signal state into a file beside the bin directory.
#include "runtime/upgrade/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/proc/proc.h"
#include "runtime/upgrade/state.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::upgrade {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Well past the clock floor, so that blocks and deadlines are anchored.
constexpr std::int64_t kNow = 1'800'000'000'000;
// A hand-over is a fork, an exec and a shell; far above what that takes on a loaded machine.
constexpr auto kLimit = std::chrono::seconds(60);

// A file that cannot be opened reads as an empty string, not as an error. Callers that must tell a
// missing file from an empty one check for it first, as RecordOf does.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a release script wrote about the process it ran in.
struct Record {
  // For a script the kernel hands the interpreter the path given to execve, so $0 shows which file
  // was started and not the argv[0] the caller passed.
  std::string argv0;
  std::vector<std::string> args, env, fds;
  std::string sig_blk, sig_ign;
};

// Lines are told apart by their prefix alone and a line with none of the keys is dropped. No key
// is a prefix of another: "argv0:" does not begin with "arg:", so a line fills at most one field.
Record ParseRecord(const std::string& text) {
  Record r;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Gives everything after the key, so "env:KEEP=a=b" yields "KEEP=a=b" whole. A bare "arg:"
    // yields an empty string and not nullopt, which keeps empty arguments in the record.
    auto take = [&](std::string_view key) -> std::optional<std::string> {
      if (!line.starts_with(key)) return std::nullopt;
      return line.substr(key.size());
    };
    if (auto v = take("argv0:")) r.argv0 = *v;
    if (auto v = take("arg:")) r.args.push_back(*v);
    if (auto v = take("env:")) r.env.push_back(*v);
    if (auto v = take("fd:")) r.fds.push_back(*v);
    if (auto v = take("SigBlk:\t")) r.sig_blk = *v;
    if (auto v = take("SigIgn:\t")) r.sig_ign = *v;
  }
  return r;
}

// Holds one temporary tree with bin, rec and pkg side by side. A test writes releases and a state,
// runs the helper through Launch, then judges by its output, the records and the saved state. The
// records lie outside bin, so neither pruning nor a read-only bin directory touches them.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    bin_ = dir_.Path("bin");
    rec_ = dir_.Path("rec");
    fs::create_directories(bin_);
    fs::create_directories(rec_);
    fs::create_directories(dir_.Path("pkg"));
    // The mode create_directories gives depends on the umask. A fixed 0755 keeps a loose umask
    // from making the directory writable by others, which Launch refuses.
    ASSERT_EQ(::chmod(bin_.c_str(), 0755), 0);
    // No file is ever created at this path; it serves as the identity of the running executable in
    // the state and in comparisons.
    self_ = {.version = "1.0.0", .path = dir_.Path("pkg/velmar-agent")};
  }

  // A release at path that records into rec/<its file name>.
  std::string Script(const std::string& path, mode_t mode = 0755) const {
    // The record takes the release's file name, so the names in rec tell which releases ran.
    std::string rec = RecordPath(fs::path(path).filename());
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // before anything starts it. Inside the script $$ stays the main shell's process ID even in a
    // command substitution, so the links read are the shell's own descriptors and not those of
    // readlink.
    std::ofstream(path, std::ios::binary)
        << "#!/bin/sh\n"
        << "{\n"
        << "  echo \"argv0:$0\"\n"
        << "  for a in \"$@\"; do echo \"arg:$a\"; done\n"
        << "  /usr/bin/env | /bin/sed 's/^/env:/'\n"
        << "  for f in /proc/$$/fd/*; do echo \"fd:$(/bin/readlink \"$f\")\"; done\n"
        << "  /bin/grep -E '^Sig(Blk|Ign):' /proc/$$/status\n"
        << "} > " << rec << "\n";
    // A new file has no execute bit, so the mode must be set. With 0644 execve fails even for
    // root, who also needs at least one execute bit on a regular file.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // Builds the same path that Upgraded puts into the state. Calling Upgraded without this gives a
  // state that names a missing file.
  std::string Release(const std::string& version, mode_t mode = 0755) const {
    return Script(bin_ + "/velmar-agent-" + version, mode);
  }
  std::string RecordPath(const std::string& name) const { return rec_ + "/" + name; }
  // No value means that the release never ran; a record that exists but is empty still gives a
  // Record.
  std::optional<Record> RecordOf(const std::string& name) const {
    if (!fs::exists(RecordPath(name))) return std::nullopt;
    return ParseRecord(ReadFile(RecordPath(name)));
  }
  std::vector<std::string> Records() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(rec_)) names.push_back(e.path().filename());
    // Directory iteration has no defined order; sorting makes the list comparable with
    // ElementsAre.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The state after an upgrade from the package's executable to version, on probation when
  // starts is set.
  State Upgraded(const std::string& version, std::optional<int> starts,
                 std::int64_t deadline = kNow + 60'000) const {
    State s;
    s.format = 1;
    s.current = Binary{.version = version, .path = bin_ + "/velmar-agent-" + version};
    // Takes self_ as it is at the call, so a test that changes the running version must do so
    // before it builds the state.
    s.previous = self_;
    // Zero starts is still probation, with none counted yet; only nullopt means a confirmed
    // release. The default deadline lies a minute after kNow, which the helper also gets as its
    // clock, so the real time plays no part.
    if (starts) {
      s.pending = Pending{.version = version,
                          .from_version = self_.version,
                          .sha256 = std::string(64, 'a'),
                          .url = "https://center.invalid/dl/velmar-agent-" + version,
                          .deadline_unix_ms = deadline,
                          .starts = *starts};
    }
    return s;
  }
  // SaveState gives an error that is true on failure. The assertion leaves only this function, so
  // the calling test goes on after a failed save.
  void Save(const State& s) const { ASSERT_FALSE(SaveState(bin_, s)); }

  // The helper's whole output (its log and the last line) once it or the release it started
  // has ended.
  std::string Launch(const std::vector<std::string>& opts = {},
                     const std::vector<std::string>& env = {"PATH=/usr/bin:/bin"},
                     const std::vector<std::string>& args = {"velmar-agent", "run", "--x=1"}) {
    // The helper lets a later option replace an earlier one with the same key, so opts can
    // override these defaults.
    std::vector<std::string> a{"bin=" + bin_, "version=" + self_.version, "self=" + self_.path,
                               "now=" + std::to_string(kNow)};
    a.insert(a.end(), opts.begin(), opts.end());
    // Without the separator the helper would read "velmar-agent" as an option, find no '=' in it
    // and stop with status 2.
    a.push_back("--");
    a.insert(a.end(), args.begin(), args.end());
    Result<std::string> out =
        proc::Run(ctx::Background(), VELMAR_LAUNCH_HELPER, a, env, kLimit, 1 << 20);
    // The message is built only when the check fails, which is when out holds an error. The check
    // does not stop the test; the caller then sees empty output.
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : "";
  }

  tempdir::TempDir dir_;
  std::string bin_, rec_;
  Binary self_;
};

// The newline belongs to the value: compared with the whole output, it proves that nothing was
// logged before the last line.
constexpr std::string_view kNone = "launch returned: none\n";

// The outcomes of one start over the states a bin directory can hold.
TEST_F(LaunchTest, Outcomes) {
  struct Case {
    std::string name;
    // Run inside the loop and not while the table is built, since it needs the emptied directories
    // and may change self_.
    std::function<void()> prepare;   // writes the state and the releases
    std::vector<std::string> opts;   // for the helper
    std::string started;             // the release that ran; empty for none
    std::vector<std::string> lines;  // in the helper's output
    std::string returned;            // its last line, when the helper went on
    std::function<void(const State&)> check;
  };
  // The loop deletes this file before each case, so it exists only where prepare calls pin_of.
  const std::string pin = dir_.Path("pin");
  auto pin_of = [&](const std::string& v) {
    std::ofstream(pin) << "VERSION=" << v << "\nSHA256=" << std::string(64, 'a')
                       << "\nURL=https://center.invalid/dl/x\n";
  };
  // The strings in the table are built once, before the first case runs. They may use bin_, which
  // stays the same; anything that depends on self_ belongs in the lambdas, which run case by case.
  const Case cases[] = {
      {"a confirmed newer release is started",
       [&] {
         Release("1.1.0");
         Save(Upgraded("1.1.0", std::nullopt));
       },
       {},
       "velmar-agent-1.1.0",
       {"level=INFO msg=\"starting upgraded binary\" path=" + bin_ + "/velmar-agent-1.1.0"},
       "",
       [&](const State& s) { EXPECT_EQ(s, Upgraded("1.1.0", std::nullopt)); }},
      {"a start on probation is counted before it",
       [&] {
         Release("1.1.0");
         // With 2 starts recorded this one is the third and still allowed. Launch saves the 3
         // before execve, so a release that dies at once has been counted.
         Save(Upgraded("1.1.0", 2));
       },
       {},
       "velmar-agent-1.1.0",
       {"starting upgraded binary"},
       "",
       [&](const State& s) { EXPECT_EQ(s, Upgraded("1.1.0", 3)); }},
      {"the fourth start is a crash loop",
       [&] {
         Release("1.1.0");
         // Three starts are already recorded, so this one would be the fourth. The launcher rolls
         // back instead of counting it.
         Save(Upgraded("1.1.0", 3));
         pin_of("1.1.0");
       },
       {"pin=" + pin},
       "",
       {"level=WARN msg=\"upgrade rolled back by the launcher\" to=1.1.0 reason=crash_loop"},
       std::string(kNone),
       [&](const State& s) {
         EXPECT_EQ(s.current, self_);
         EXPECT_FALSE(s.pending);
         ASSERT_TRUE(s.report);
         EXPECT_EQ(s.report->reason, "crash_loop");
         EXPECT_EQ(s.report->from_version, "1.0.0");
         // Asked at kNow, the very time of the rollback: the block must hold from that moment.
         EXPECT_TRUE(s.IsBlockedFrom("1.1.0", "", clock::Time::FromUnixMillis(kNow)));
         EXPECT_FALSE(fs::exists(pin));
         EXPECT_FALSE(fs::exists(bin_ + "/velmar-agent-1.1.0"));  // pruned
       }},
      {"a rollback keeps a pin file of another version",
       [&] {
         Release("1.1.0");
         Save(Upgraded("1.1.0", 3));
         // The rollback is from 1.1.0, so a pin on 1.0.9 does not name the failed release and must
         // survive.
         pin_of("1.0.9");
       },
       {"pin=" + pin},
       "",
       {"upgrade rolled back by the launcher"},
       std::string(kNone),
       [&](const State&) { EXPECT_THAT(ReadFile(pin), HasSubstr("VERSION=1.0.9\n")); }},
      {"a pin file written with a v prefix names the same version",
       [&] {
         Release("1.1.0");
         Save(Upgraded("1.1.0", 3));
         pin_of("v1.1.0");
       },
       {"pin=" + pin},
       "",
       {"upgrade rolled back by the launcher"},
       std::string(kNone),
       [&](const State&) { EXPECT_FALSE(fs::exists(pin)); }},
      {"a start more than a minute past the deadline is a health timeout",
       [&] {
         Release("1.1.0");
         // The start comes 60,001 ms after the deadline, one more than the allowed 60,000. Starts
         // is 0, so a crash loop cannot be the reason.
         Save(Upgraded("1.1.0", 0, kNow - 60'001));
       },
       {},
       "",
       {"level=WARN msg=\"upgrade rolled back by the launcher\" to=1.1.0 reason=health_timeout"},
       std::string(kNone),
       [&](const State& s) {
         EXPECT_EQ(s.current, self_);
         ASSERT_TRUE(s.report);
         EXPECT_EQ(s.report->reason, "health_timeout");
       }},
      {"a start within that minute still runs",
       [&] {
         Release("1.1.0");
         // Exactly 60,000 ms late is not yet more than a minute: the release runs and its starts
         // go from 0 to 1.
         Save(Upgraded("1.1.0", 0, kNow - 60'000));
       },
       {},
       "velmar-agent-1.1.0",
       {"starting upgraded binary"},
       "",
       [&](const State& s) { EXPECT_EQ(s.pending->starts, 1); }},
      {"a current release whose file is gone is forgotten",
       [&] { Save(Upgraded("1.1.0", 1)); },
       {},
       "",
       {},
       std::string(kNone),
       [&](const State& s) {
         // Release was not called, so the named file is missing. The upgrade is dropped without a
         // report, unlike a rollback, and the empty lines list requires that nothing is logged.
         EXPECT_FALSE(s.current);
         EXPECT_FALSE(s.previous);
         EXPECT_FALSE(s.pending);
         EXPECT_FALSE(s.report);
       }},
      {"a development build forgets and prunes what was installed",
       [&] {
         // Must come before Upgraded and Launch, which both read it. The loop sets 1.0.0 again for
         // the next case.
         self_.version = "dev";
         Release("1.1.0");
         Release("1.0.5");
         Save(Upgraded("1.1.0", std::nullopt));
       },
       {},
       "",
       {},
       std::string(kNone),
       [&](const State& s) {
         EXPECT_FALSE(s.current);
         EXPECT_FALSE(s.previous);
         EXPECT_FALSE(fs::exists(bin_ + "/velmar-agent-1.1.0"));
         // The state never named 1.0.5, so pruning goes by the files in the directory and not just
         // by the entries that were dropped.
         EXPECT_FALSE(fs::exists(bin_ + "/velmar-agent-1.0.5"));
       }},
      {"a current path outside the bin directory is refused",
       [&] {
         State s = Upgraded("1.1.0", 0);
         // The script exists and can be executed, so its location alone causes the refusal.
         // SafeExec fails before any execve, so Launch logs the rollback but returns no error.
         s.current->path = Script(dir_.Path("pkg/velmar-agent-1.1.0"));
         Save(s);
       },
       {},
       "",
       {"level=ERROR msg=\"cannot start the upgraded binary, rolling it back\" path=" +
        dir_.Path("pkg/velmar-agent-1.1.0")},
       std::string(kNone),
       [&](const State& s) {
         EXPECT_EQ(s.current, self_);
         ASSERT_TRUE(s.report);
         EXPECT_EQ(s.report->reason, "crash_loop");
       }},
      {"a current name without the installed prefix is refused",
       [&] {
         State s = Upgraded("1.1.0", std::nullopt);
         s.current->path = Script(bin_ + "/agent-1.1.0");
         Save(s);
       },
       {},
       "",
       {"cannot start the upgraded binary, rolling it back"},
       std::string(kNone),
       [&](const State& s) {
         // The release was confirmed and had no probation to end, yet a failed hand-over still
         // rolls it back and leaves a report.
         ASSERT_TRUE(s.report);
         EXPECT_EQ(s.report->reason, "crash_loop");
         EXPECT_TRUE(fs::exists(bin_ + "/agent-1.1.0"));  // not a name of ours: left alone
       }},
      {"a release without execute permission fails even for root",
       [&] {
         // This path passes SafeExec and fails in execve itself. That is the one kind of failure
         // Launch returns, so the last line carries the error here and not "none".
         Release("1.1.0", 0644);
         Save(Upgraded("1.1.0", 0));
       },
       {},
       "",
       {"level=ERROR msg=\"cannot start the upgraded binary, rolling it back\""},
       "launch returned: upgrade: execve " + bin_ + "/velmar-agent-1.1.0",
       [&](const State& s) {
         EXPECT_EQ(s.current, self_);
         ASSERT_TRUE(s.report);
         EXPECT_EQ(s.report->reason, "crash_loop");
         EXPECT_EQ(s.report->to_version, "1.1.0");
       }},
      {"after a failed start the second pass starts a newer previous release",
       [&] {
         Release("1.1.0", 0644);
         State s = Upgraded("1.1.0", 0);
         // The first pass fails on 1.1.0 and the rollback makes 1.0.5 current. That is newer than
         // the running 1.0.0, so the second pass starts it. With self_ as previous there would be
         // nothing left to start.
         s.previous = Binary{.version = "1.0.5", .path = Release("1.0.5")};
         Save(s);
       },
       {},
       "velmar-agent-1.0.5",
       {"cannot start the upgraded binary, rolling it back", "starting upgraded binary"},
       "",
       [&](const State& s) {
         EXPECT_EQ(s.current->version, "1.0.5");
         ASSERT_TRUE(s.report);
         EXPECT_EQ(s.report->reason, "crash_loop");
       }},
      {"an unreadable state file",
       [&] {
         Release("1.1.0");
         // Written directly, as SaveState would produce valid JSON. Launch returns before it saves
         // or prunes, so the bytes must stay unchanged.
         std::ofstream(bin_ + "/state.json") << "{not json";
       },
       {},
       "",
       {"level=WARN msg=\"ignoring unreadable upgrade state\" dir=" + bin_},
       std::string(kNone),
       [&](const State&) { EXPECT_EQ(ReadFile(bin_ + "/state.json"), "{not json"); }},
      {"a bin directory that is not there yet",
       [&] { fs::remove_all(bin_); },
       {},
       "",
       {},
       std::string(kNone),
       [&](const State&) { EXPECT_FALSE(fs::exists(bin_)); }},
      {"a bin directory writable by others",
       [&] {
         Release("1.1.0");
         Save(Upgraded("1.1.0", std::nullopt));
         // The mode is the only difference from the first case, where the same release starts.
         ASSERT_EQ(::chmod(bin_.c_str(), 0777), 0);
       },
       {},
       "",
       {"level=ERROR msg=\"not starting an upgraded binary: the bin directory is not safe\" dir=" +
        bin_},
       std::string(kNone),
       {}},
      {"a start on probation that cannot be recorded is not made",
       [&] {
         Release("1.1.0");
         // The read-only mount lives in the helper's own mount namespace, so the test can still
         // read and clean the directory. Making it needs the right to create such a namespace;
         // without that the helper exits with status 2.
         Save(Upgraded("1.1.0", 1));
       },
       {"ro=" + bin_},
       "",
       {"level=ERROR msg=\"not starting an upgraded binary: cannot record its start\""},
       std::string(kNone),
       [&](const State& s) { EXPECT_EQ(s, Upgraded("1.1.0", 1)); }},
      {"a crash loop that cannot be recorded starts nothing either",
       [&] {
         Release("1.1.0");
         State s = Upgraded("1.1.0", 3);
         // 1.0.5 could be started after a rollback, as an earlier case shows. Here the rollback
         // itself cannot be saved, and its new report makes CountedStart true, so Launch stops
         // before pruning or trying 1.0.5.
         s.previous = Binary{.version = "1.0.5", .path = Release("1.0.5")};
         Save(s);
       },
       {"ro=" + bin_},
       "",
       {"not starting an upgraded binary: cannot record its start"},
       std::string(kNone),
       [&](const State& s) {
         EXPECT_EQ(s.pending->starts, 3);
         EXPECT_TRUE(fs::exists(bin_ + "/velmar-agent-1.1.0"));
       }},
      {"a read-only bin directory still starts a confirmed release",
       [&] {
         Release("1.1.0");
         Save(Upgraded("1.1.0", std::nullopt));
       },
       {"ro=" + bin_},
       "velmar-agent-1.1.0",
       {"starting upgraded binary"},
       "",
       {}},
      {"other save failures are logged and the start goes on",
       [&] {
         Release("1.1.0");
         State s = Upgraded("1.1.0", std::nullopt);
         // The missing file makes the launcher want to save a changed state, and the read-only
         // directory makes that fail. Nothing is on probation, so no start goes uncounted and the
         // hand-over continues.
         s.previous = Binary{.version = "1.0.5", .path = bin_ + "/velmar-agent-1.0.5"};  // gone
         Save(s);
       },
       {"ro=" + bin_},
       "velmar-agent-1.1.0",
       {"level=WARN msg=\"cannot save upgrade state\"", "starting upgraded binary"},
       "",
       [&](const State& s) { EXPECT_EQ(s.previous->version, "1.0.5"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole directory also clears the 0777 mode and any leftover releases, so each
    // case depends only on its own prepare.
    fs::remove_all(bin_);
    fs::remove_all(rec_);
    fs::remove(pin);
    fs::create_directories(bin_);
    fs::create_directories(rec_);
    ASSERT_EQ(::chmod(bin_.c_str(), 0755), 0);
    self_.version = "1.0.0";
    c.prepare();
    std::string out = Launch(c.opts);
    for (const std::string& line : c.lines) EXPECT_THAT(out, HasSubstr(line));
    if (c.started.empty()) {
      EXPECT_THAT(Records(), ElementsAre());
      EXPECT_THAT(out, ::testing::EndsWith("\n"));
      // Cuts out the last line: the search starts before the final newline. For "a\nb\n" it finds
      // index 1 and yields "b\n"; with a single line rfind gives npos, and npos + 1 wraps to 0,
      // the whole output. Only the start is compared, since an execve error ends in system text.
      EXPECT_THAT(out.substr(out.rfind('\n', out.size() - 2) + 1),
                  ::testing::StartsWith(c.returned));
      if (c.returned == kNone && c.lines.empty()) {
        EXPECT_EQ(out, kNone);
      }
    } else {
      EXPECT_THAT(Records(), ElementsAre(c.started));
      // A successful execve never returns to the helper, so its closing line must be absent.
      EXPECT_THAT(out, Not(HasSubstr("launch returned")));
    }
    // An unreadable file checks itself, a missing one reads as empty.
    if (c.check) c.check(LoadState(bin_).value_or(State{}));
  }
}

// What the started release receives: its own path first, the other arguments unchanged, the
// environment with exactly one VLM_LAUNCHED entry, no descriptor of the hand-over's files.
TEST_F(LaunchTest, TheReleaseGetsArgumentsEnvironmentAndNoStrayDescriptor) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"none before", {"PATH=/usr/bin:/bin", "KEEP=a=b"}},
      {"other values, twice",
       {"VLM_LAUNCHED=0", "PATH=/usr/bin:/bin", "KEEP=a=b", "VLM_LAUNCHED=", "VLM_LAUNCHEDX=1"}},
      {"almost one", {"VLM_LAUNCHED=1 ", "PATH=/usr/bin:/bin", "KEEP=a=b"}},
  };
  const std::string release = Release("1.1.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(rec_);
    fs::create_directories(rec_);
    // Every start raises the saved count, so the state is written anew to give each case the same
    // beginning.
    Save(Upgraded("1.1.0", 0));
    // The first argument differs from the release's path and must not reach it as an argument. The
    // space in "a b" would show up if arguments were split or joined.
    std::string out = Launch({}, c.env, {"/usr/sbin/velmar-agent", "run", "--pin-file", "a b"});
    std::optional<Record> r = RecordOf("velmar-agent-1.1.0");
    ASSERT_TRUE(r) << out;
    EXPECT_EQ(r->argv0, release);
    EXPECT_THAT(r->args, ElementsAre("run", "--pin-file", "a b"));
    std::vector<std::string> launched;
    for (const std::string& e : r->env) {
      if (e.starts_with("VLM_LAUNCHED=")) launched.push_back(e);
    }
    // The value "1 " with a trailing space is not the mark, so that case does hand over, and its
    // entry is still replaced because it has the prefix.
    EXPECT_THAT(launched, ElementsAre("VLM_LAUNCHED=1"));
    // Checked with Contains and not as a full list, because the shell may add variables of its
    // own.
    EXPECT_THAT(r->env, Contains("KEEP=a=b"));
    if (c.name == "other values, twice") {
      EXPECT_THAT(r->env, Contains("VLM_LAUNCHEDX=1"));
    }
    // The shell holds its script and the record open; nothing of the bin directory besides.
    for (const std::string& fd : r->fds) {
      if (fd == release || fd == RecordPath("velmar-agent-1.1.0")) continue;
      EXPECT_THAT(fd, Not(HasSubstr(dir_.Path())));
    }
  }
}

// With VLM_LAUNCHED=1 the process was started by a hand-over: nothing is read or written.
TEST_F(LaunchTest, ALaunchedProcessDoesNotHandOverAgain) {
  Release("1.1.0");
  Save(Upgraded("1.1.0", 3));  // a crash loop, were it looked at
  std::string before = ReadFile(bin_ + "/state.json");
  // The whole output is the closing line: Launch returned before looking at the directory and
  // logged nothing.
  EXPECT_EQ(Launch({}, {"PATH=/usr/bin:/bin", "VLM_LAUNCHED=1"}), kNone);
  EXPECT_EQ(ReadFile(bin_ + "/state.json"), before);
  EXPECT_TRUE(fs::exists(bin_ + "/velmar-agent-1.1.0"));
  EXPECT_THAT(Records(), ElementsAre());
}

// The run command ignores SIGPIPE and blocks SIGINT and SIGTERM; the release starts as a process
// manager starts it, unless a stop is already waiting, which then reaches it still blocked. The
// release here prints its own signal state: a shell would unblock everything at its start.
TEST_F(LaunchTest, TheReleaseStartsWithTheSignalsAProcessManagerGives) {
  struct Case {
    std::string signals;
    // Masks as /proc prints them, where signal n is bit n - 1. SIGINT is 2 and gives 0x2, SIGTERM
    // is 15 and gives 0x4000, together 0x4002.
    std::string blocked, pending;
  };
  const Case cases[] = {
      {"run", "0000000000000000", "0000000000000000"},
      {"pending", "0000000000004002", "0000000000004000"},  // SIGINT and SIGTERM; SIGTERM
  };
  const std::string release = bin_ + "/velmar-agent-1.1.0";
  // The kernel passes the rest of a #! line as one argument; env -S splits it. The script's own
  // path is appended, so grep searches two files: -h hides their names, and the script's text
  // matches no pattern. Mask, pending and ignored signals survive each further exec, so grep
  // reports what the release received.
  std::ofstream(release) << "#!/usr/bin/env -S /bin/grep -h -e ^Sig[BI] -e ^ShdPnd "
                            "/proc/self/status\n";
  ASSERT_EQ(::chmod(release.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signals);
    Save(Upgraded("1.1.0", std::nullopt));
    std::string out = Launch({"signals=" + c.signals}, {"PATH=/usr/bin:/bin"}, {"velmar-agent"});
    EXPECT_THAT(out, HasSubstr("SigBlk:\t" + c.blocked + "\n"));
    // ShdPnd lists signals sent to the process as a whole, which is where the helper's kill puts
    // SIGTERM.
    EXPECT_THAT(out, HasSubstr("ShdPnd:\t" + c.pending + "\n"));
    size_t ign = out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << out;
    // The key is 8 characters long and 16 hex digits follow. Only the SIGPIPE bit is tested
    // (signal 13, bit 12, 0x1000), since other ignored signals may be inherited from whatever
    // started the test.
    std::uint64_t ignored = std::stoull(out.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << out;
  }
}

TEST(LaunchEnvTest, ReplacesEveryMarkWithOne) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{}, {"VLM_LAUNCHED=1"}},
      {{"A=1", "VLM_LAUNCHED=1"}, {"A=1", "VLM_LAUNCHED=1"}},
      {{"VLM_LAUNCHED=0", "A=1", "VLM_LAUNCHED="}, {"A=1", "VLM_LAUNCHED=1"}},
      {{"VLM_LAUNCHED", "VLM_LAUNCHEDX=1", "XVLM_LAUNCHED=1"},
       {"VLM_LAUNCHED", "VLM_LAUNCHEDX=1", "XVLM_LAUNCHED=1", "VLM_LAUNCHED=1"}},
  };
  // Whole vectors are compared, so order counts too: kept entries stay in place and the new mark
  // comes last. A name without '=' or with other letters around it is not a mark.
  for (const Case& c : cases) EXPECT_EQ(LaunchEnvFrom(c.in), c.want);
}

}  // namespace
}  // namespace velmar::upgrade
