// The command library's parts, in process: profiles, the TLS roots, the package version, the
// tee, the own executable, the raw-socket capability, the licence archive and the signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cmd/velmar-agent/cli.h"
#include "cmd/velmar-agent/legal.h"
#include "cmd/velmar-agent/netraw.h"
#include "cmd/velmar-agent/signals.h"
#include "cmd/velmar-agent/upgrader.h"
#include "keys/chain_fixture.h"
#include "netguard/guard.h"
#include "runtime/agent/agent.h"
#include "testing/certs/certs.h"
#include "testing/tempdir/tempdir.h"
#include "version/version.h"

namespace velmar::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The map is moved into the returned function, so the function can outlive this call and its
// argument. A name that is not in the map reads as the empty string, just as Getenv promises for
// an unset variable, so an entry with an empty value and no entry look the same to the code under
// test.
Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// Runs fn with its own working directory, restoring the old one.
class WorkDir {
 public:
  // old_ is initialised before the body runs, so it still holds the directory from before the
  // change. The working directory belongs to the whole process, so other threads see the change
  // too.
  explicit WorkDir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~WorkDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(ProfileTest, OverridesAreAbsoluteAndConfigDirSetsBoth) {
  tempdir::TempDir tmp;
  // Declared after tmp and so destroyed before it: the process has left the directory by the time
  // tmp's destructor runs.
  WorkDir wd(tmp.Path());
  // Read back from the system instead of taken from tmp.Path(): the two can differ when the
  // temporary path runs through a symbolic link, and the profile's paths are built on the working
  // directory.
  std::string here = fs::current_path().string();
  // The relative values also need tidying: in "conf/./x/.." the "." drops out and "x/.." cancels,
  // which leaves "conf", though no directory x exists; "st/" loses its slash.
  DirFlags d{.platform = "linux",
             .config_dir = "conf/./x/..",
             .state_dir = "st/",
             .run_dir = "/abs/run",
             .bin_dir = ""};
  Result<platform::Profile> p = ProfileFor(d, EnvOf({}));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->platform, proto::kPlatformLinux);
  EXPECT_EQ(p->config_dir, here + "/conf");
  // One flag moves two fields: the settings directory follows --config-dir, so a profile with only
  // config_dir changed would fail here.
  EXPECT_EQ(p->settings_dir, here + "/conf");
  EXPECT_EQ(p->state_dir, here + "/st");
  EXPECT_EQ(p->run_dir, "/abs/run");
  EXPECT_EQ(p->bin_dir, "/var/lib/velmar/bin") << "no override keeps the platform's";
}

TEST(ProfileTest, PlatformFromFlagOrDetection) {
  tempdir::TempDir root;  // no marker files: detection falls back to the environment or linux
  struct Case {
    std::string flag, env;
    std::string want;  // empty: an error
  };
  // The flag beats the environment (first case), and a bad flag is an error even when the
  // environment names a good platform (last case). Names match by exact case, so "Linux" is
  // refused.
  const Case cases[] = {
      {"openwrt", "docker", "openwrt"},
      {"", "merlin", "merlin"},
      {"", "", "linux"},
      {"Linux", "", ""},
      {"nope", "linux", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + "/" + c.env);
    DirFlags d;
    d.platform = c.flag;
    // An empty c.env reads as unset. The empty root keeps marker files of the machine running the
    // test out of the detection, so with neither flag nor variable the answer is linux.
    Result<platform::Profile> p = ProfileFor(d, EnvOf({{"VLM_PLATFORM", c.env}}), root.Path());
    if (c.want.empty()) {
      ASSERT_FALSE(p);
      EXPECT_THAT(p.error().Message(), HasSubstr("platform: unknown platform"));
    } else {
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(p->platform.value, c.want);
    }
  }
}

TEST(PackageVersionTest, OnlyAValidVersionOnOpenWrt) {
  tempdir::TempDir tmp;
  struct Case {
    std::string platform, content, want;
  };
  // The limit is 32 characters without the final newline: 32 digits and a newline make a file of
  // 33 bytes and still pass, 33 digits do not. From "1.0\n\n" one newline is dropped, and the
  // "1.0\n" that is left is no valid version.
  const Case cases[] = {
      {"openwrt", "1.2.3-r4\n", "1.2.3-r4"},
      {"openwrt", "1.2.3-r4", "1.2.3-r4"},
      {"openwrt", std::string(32, '1') + "\n", std::string(32, '1')},
      {"openwrt", std::string(33, '1') + "\n", ""},
      {"openwrt", std::string(40, '1'), ""},
      {"openwrt", "1.0\n\n", ""},  // only one final newline is dropped
      {"openwrt", "v1.0\n", ""},
      {"openwrt", "\n", ""},
      {"linux", "1.2.3\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform + ":" + c.content);
    Result<std::string> path = tmp.Write("package-version", c.content);
    ASSERT_TRUE(path);
    EXPECT_EQ(PackageVersion(c.platform, *path), c.want);
  }
  EXPECT_EQ(PackageVersion("openwrt", tmp.Path() + "/missing"), "");
  // On Linux a directory can be opened for reading and fails only at the read, so this reaches a
  // different failure than the missing file above.
  EXPECT_EQ(PackageVersion("openwrt", tmp.Path()), "") << "a directory reads as an error";
}

TEST(AndroidCADirTest, FirstListableDirectoryWithAnEntry) {
  tempdir::TempDir tmp;
  fs::create_directories(tmp.Path() + "/empty");
  fs::create_directories(tmp.Path() + "/full");
  std::ofstream(tmp.Path() + "/full/1a2b3c4d.0") << "x";
  std::ofstream(tmp.Path() + "/file") << "x";
  // The paths need names of their own: dirs holds string_views, which would dangle if they were
  // made from temporary strings.
  const std::string missing = tmp.Path() + "/missing", empty = tmp.Path() + "/empty",
                    full = tmp.Path() + "/full", file = tmp.Path() + "/file";
  // The three unusable candidates come first, so reaching full shows that a missing path, a plain
  // file and an empty directory are each passed over without ending the search.
  const std::string_view dirs[] = {missing, file, empty, full};
  EXPECT_EQ(AndroidCADir(EnvOf({}), dirs), full);
  EXPECT_EQ(AndroidCADir(EnvOf({}), std::span(dirs, 3)), "");
  // Either variable alone switches the search off, even though dirs still holds a usable
  // directory.
  EXPECT_EQ(AndroidCADir(EnvOf({{"SSL_CERT_FILE", "/x.pem"}}), dirs), "");
  EXPECT_EQ(AndroidCADir(EnvOf({{"SSL_CERT_DIR", "/x"}}), dirs), "");
}

class TLSConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testcerts::CA::New();
    ASSERT_TRUE(ca);
    auto other = testcerts::CA::New("Other Root");
    ASSERT_TRUE(other);
    // Two certificates in one text: the sizes expected below (2 from this text, 3 with one more)
    // hold only if every certificate of a PEM text is taken, not just the first.
    pem_ = ca->Certificate().PEM() + other->Certificate().PEM();
    log_ = log::Logger(log::Options{
        .level = log::Level::kInfo, .err_out = nullptr, .sink = sink_, .clock = nullptr});
  }
  // Plays a machine without a root store. Being static, it can be passed as the system_roots
  // function without an object.
  static Result<tls::Roots> NoRoots() { return Fail(errors::New("tls: no system roots")); }

  std::string pem_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger log_;
  tempdir::TempDir tmp_;
};

TEST_F(TLSConfigTest, MissingSystemRootsWarnAndTheExtraFileServes) {
  Result<std::string> path = tmp_.Write("extra.pem", pem_);
  ASSERT_TRUE(path);
  // Missing system roots do not fail the call: the configuration is left with the file's two
  // certificates, and the error text ends up in the warning.
  Result<tls::Config> cfg = TLSConfigWith(NoRoots, *path, log_);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_TRUE(cfg->roots.has_value());
  EXPECT_EQ(cfg->roots->Size(), 2u);
  EXPECT_EQ(cfg->min_version, tls::Version::kTLS12);
  EXPECT_TRUE(
      sink_->Has({"level=WARN", "no system CA certificates", "err=\"tls: no system roots"}));
}

TEST_F(TLSConfigTest, ExtraFileAddsToTheSystemRoots) {
  // Builds a new set on each call, so what the first configuration adds from its extra file cannot
  // show up in the second: 2 + 1 = 3 roots there, 2 again here.
  auto sys = [this]() -> Result<tls::Roots> {
    tls::Roots r;
    if (Error e = r.AddPEM(pem_)) return Fail(e);
    return r;
  };
  auto more = testcerts::CA::New("Third Root");
  ASSERT_TRUE(more);
  Result<std::string> path = tmp_.Write("extra.pem", more->Certificate().PEM());
  ASSERT_TRUE(path);
  Result<tls::Config> cfg = TLSConfigWith(sys, *path, log_);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->roots->Size(), 3u);
  EXPECT_TRUE(sink_->Lines().empty()) << "no warning with system roots";

  Result<tls::Config> plain = TLSConfigWith(sys, "", log_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->roots->Size(), 2u);
}

TEST_F(TLSConfigTest, BadExtraFileIsAnError) {
  Result<std::string> junk = tmp_.Write("junk.pem", "not a certificate\n");
  ASSERT_TRUE(junk);
  // Three ways to fail: a readable file without a certificate, a missing file and a directory.
  // While missing system roots only warn, a named extra file that cannot be used is an error, and
  // its message has to carry the path.
  for (const std::string& path : {*junk, tmp_.Path() + "/missing.pem", tmp_.Path()}) {
    SCOPED_TRACE(path);
    Result<tls::Config> cfg = TLSConfigWith(NoRoots, path, log_);
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().Message(), HasSubstr(path));
  }
  EXPECT_THAT(TLSConfigWith(NoRoots, *junk, log_).error().Message(),
              HasSubstr("no certificate in " + *junk));
}

// The factory the agent builds its upgrader with: options the engine refuses leave the agent
// without upgrades, said at error; accepted ones give an engine holding the built-in key.
TEST(NewUpgraderTest, AnEngineOrNoneWithAnError) {
  Result<std::shared_ptr<netguard::Guard>> guard = netguard::New({});
  ASSERT_TRUE(guard) << guard.error().Message();
  // The signer gives both sides of the check: root.pub goes into the options, and root.fp is the
  // one entry that ReleaseKeys has to give back.
  const keys::fixture::Signer root = keys::fixture::SeededSigner(1);
  tempdir::TempDir dir;
  struct Case {
    std::string name;
    std::shared_ptr<const netguard::Checker> checker;
    bool built;
  };
  const std::vector<Case> cases = {{"no target guard", nullptr, false},
                                   {"a target guard", *guard, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case, so the error line of the refused case cannot count for the
    // accepted one.
    auto sink = std::make_shared<log::MemorySink>();
    UpgraderFactory make = NewUpgrader(log::Logger(log::Options{
        .level = log::Level::kDebug, .err_out = nullptr, .sink = sink, .clock = nullptr}));
    Result<std::unique_ptr<upgrade::Upgrader>> u = make(upgrade::Options{
        .bin_dir = dir.Path(), .key = root.pub, .state_dir = dir.Path(), .checker = c.checker});
    // has_value() is tested first because an error result has no pointer to look at. A null
    // pointer counts as not built, just as an error does.
    EXPECT_EQ(u.has_value() && *u != nullptr, c.built);
    EXPECT_EQ(sink->Has({"level=ERROR", "msg=\"cannot set up the upgrader; upgrades disabled\"",
                         "no target guard"}),
              !c.built);
    if (!u) {
      EXPECT_THAT(u.error().Message(), HasSubstr("no target guard"))
          << "the agent logs the refusal";
    } else if (*u) {
      EXPECT_EQ((*u)->ReleaseKeys(), std::vector<std::string>{root.fp});
    }
  }
}

TEST(ExitStatusTest, WhatTheAgentReturned) {
  struct Case {
    Error err;
    int want;
    std::string line;  // a part of the one log line, empty: none
  };
  // The sentinel is recognised by identity, also through the wrapping of Errorf. The error made
  // with the text "agent: restart requested" is a different one and gives 1, not 75.
  const Case cases[] = {
      {{}, 0, ""},
      {agent::ErrRestartRequested, 75,
       "level=INFO msg=\"exiting so the process manager restarts the agent\""},
      {errors::Errorf("agent: upgrade: {}", agent::ErrRestartRequested), 75, "exiting so"},
      {errors::New("agent: restart requested"), 1, "level=ERROR msg=\"agent stopped\""},
      {errors::New("agent: mkdir /x: denied"), 1, "err=\"agent: mkdir /x: denied\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    auto sink = std::make_shared<log::MemorySink>();
    log::Options o;
    o.err_out = nullptr;
    o.sink = sink;
    EXPECT_EQ(ExitStatusOf(c.err, log::Logger(o)), c.want);
    if (c.line.empty()) {
      EXPECT_TRUE(sink->Lines().empty());
    } else {
      // An assertion that stops the test, since the next line reads the first element and needs it
      // to exist.
      ASSERT_EQ(sink->Lines().size(), 1u);
      EXPECT_THAT(sink->Lines()[0], HasSubstr(c.line));
    }
  }
}

TEST(TeeWriterTest, EveryOutputInOrderAndTheWholeLength) {
  // The second output records nothing and reports nothing back, yet the third still gets its bytes
  // and the result is 5, the length of "line\n".
  std::vector<std::string> seen;
  TeeWriter tee({[&](std::string_view b) { seen.push_back("1:" + std::string(b)); },
                 [&](std::string_view) { /* an output that takes nothing */ },
                 [&](std::string_view b) { seen.push_back("3:" + std::string(b)); }});
  EXPECT_EQ(tee.WriteBytes("line\n"), 5u);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:line\n", "3:line\n"}));
}

TEST(SelfBinaryTest, ResolvedPathAndBuildVersion) {
  tempdir::TempDir tmp;
  std::string real = tmp.Path() + "/real-agent";
  std::ofstream(real) << "x";
  fs::create_symlink(real, tmp.Path() + "/link");
  // The expected path is canonical as well, because the temporary directory may itself lie behind
  // a symbolic link.
  std::string canonical = fs::canonical(real).string();

  auto via_link = SelfBinaryFrom([&]() -> Result<std::string> { return tmp.Path() + "/link"; });
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->path, canonical);
  EXPECT_EQ(via_link->version, version::String());

  // This file is never created, so resolving it fails and the path comes back as given. Only a
  // failure to learn the path at all, as in the last call, is an error.
  std::string gone = tmp.Path() + "/deleted-agent";
  auto kept = SelfBinaryFrom([&]() -> Result<std::string> { return gone; });
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->path, gone) << "unresolvable path kept as given";

  auto failed = SelfBinaryFrom([]() -> Result<std::string> { return Fail(errors::New("no")); });
  EXPECT_FALSE(failed);

  Result<std::string> own = OwnExecutablePath();
  ASSERT_TRUE(own);
  // This is the name of the test binary itself, so renaming the build target means changing it
  // here too.
  EXPECT_EQ(fs::path(*own).filename(), "cmd_test");
  EXPECT_TRUE(fs::path(*own).is_absolute());
}

// A capability system that records the calls made to it.
class FakeCaps : public CapSystem {
 public:
  NetRaw now;
  // Answers like the system query: 1 for set, 0 for not set, negative when the query failed.
  int ambient = 0;
  bool all_threads_supported = true;
  // An empty Error means success, so a test sets only the failure it wants. Each call is recorded
  // before its failure is returned, so calls also lists the attempt that failed.
  Error fail_get, fail_add, fail_raise;
  std::vector<std::string> calls;

  Result<NetRaw> Get() override {
    calls.push_back("get");
    if (fail_get) return Fail(fail_get);
    return now;
  }
  int AmbientIsSet() override {
    calls.push_back("ambient?");
    return ambient;
  }
  Error AddAllThreads() override {
    calls.push_back("add-all");
    // Returns before Add(), so the state stays as it was and the caller has to try again with
    // AddThisThread().
    if (!all_threads_supported) return CapErr("capset", EOPNOTSUPP);
    return Add();
  }
  Error AddThisThread() override {
    calls.push_back("add-this");
    return Add();
  }
  Error RaiseAmbientAllThreads() override {
    calls.push_back("raise-all");
    return Raise();
  }
  Error RaiseAmbientThisThread() override {
    calls.push_back("raise-this");
    return Raise();
  }

 private:
  Error Add() {
    if (fail_add) return fail_add;
    now.effective = now.inheritable = true;
    return {};
  }
  // The kernel raises an ambient capability only if it is already permitted and inheritable. This
  // fake does not check that, so the order of adding before raising is held by the recorded calls
  // alone.
  Error Raise() {
    if (fail_raise) return fail_raise;
    ambient = 1;
    return {};
  }
};

TEST(KeepNetRawTest, CallsAndOutcome) {
  const Error boom = CapErr("capset", EPERM);
  struct Case {
    std::string name;
    CapSystem::NetRaw now;
    int ambient;
    bool all_threads;
    Error fail_add, fail_raise;
    std::vector<std::string> want_calls;
    bool want_err;
  };
  // Only EOPNOTSUPP leads to the one-thread calls: "one thread only" goes from add-all to add-this
  // and then stays with raise-this. EPERM in "capset fails" ends the work after add-all with an
  // error. When the capability is already ambient the raise is left out, and when it is also
  // effective the adding is too.
  const Case cases[] = {
      {"not permitted", {false, false, false}, 0, true, {}, {}, {"get"}, false},
      {"permitted only",
       {true, false, false},
       0,
       true,
       {},
       {},
       {"get", "ambient?", "add-all", "raise-all"},
       false},
      {"already ambient and effective",
       {true, true, false},
       1,
       true,
       {},
       {},
       {"get", "ambient?"},
       false},
      {"ambient but not effective",
       {true, false, false},
       1,
       true,
       {},
       {},
       {"get", "ambient?", "add-all"},
       false},
      {"ambient query fails counts as not set",
       {true, true, true},
       -1,
       true,
       {},
       {},
       {"get", "ambient?", "add-all", "raise-all"},
       false},
      {"one thread only",
       {true, false, false},
       0,
       false,
       {},
       {},
       {"get", "ambient?", "add-all", "add-this", "raise-this"},
       false},
      {"capset fails",
       {true, false, false},
       0,
       true,
       boom,
       {},
       {"get", "ambient?", "add-all"},
       true},
      {"no ambient support",
       {true, false, false},
       0,
       true,
       {},
       boom,
       {"get", "ambient?", "add-all", "raise-all"},
       true},
      {"one thread, raise fails",
       {true, false, false},
       0,
       false,
       {},
       boom,
       {"get", "ambient?", "add-all", "add-this", "raise-this"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCaps caps;
    caps.now = c.now;
    caps.ambient = c.ambient;
    caps.all_threads_supported = c.all_threads;
    caps.fail_add = c.fail_add;
    caps.fail_raise = c.fail_raise;
    Error err = KeepNetRawAcrossExec(caps);
    EXPECT_EQ(caps.calls, c.want_calls);
    EXPECT_EQ(static_cast<bool>(err), c.want_err) << err.Message();
    // Without the permitted capability the call succeeds and changes nothing, so there is no
    // resulting state to check.
    if (!c.want_err && c.now.permitted) {
      EXPECT_TRUE(caps.now.effective);
      EXPECT_EQ(caps.ambient, 1);
    }
  }
  // Failing to read the capabilities is an error, unlike a failed ambient query, which counts as
  // not set.
  FakeCaps broken;
  broken.fail_get = boom;
  EXPECT_TRUE(KeepNetRawAcrossExec(broken));
}

// Runs fn in a forked child and gives its exit status (fn's return value).
int InChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and the flushing of the stdio buffers copied from the parent,
  // which could otherwise print the same output twice. Capability and signal changes made by fn
  // end with the child and leave the test process as it was.
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is coded as shells do it: SIGTERM is 15, so it gives 143, well apart from
  // the small numbers the tests return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Has(cap_flag_t set) {
  cap_t caps = cap_get_proc();
  // Starts as clear, so a query that fails reads as the capability not being held.
  cap_flag_value_t v = CAP_CLEAR;
  cap_get_flag(caps, CAP_NET_RAW, set, &v);
  cap_free(caps);
  return v == CAP_SET;
}

TEST(KeepNetRawTest, SystemCapsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold CAP_NET_RAW";
  // The test process has threads of its own (gtest's are few, but the child of fork has one).
  EXPECT_EQ(InChild([] {
              // Each step returns a number of its own, so the parent's failure message tells which
              // one went wrong. Finding the ambient flag clear first means that the 1 seen later
              // comes from the call.
              if (cap_get_ambient(CAP_NET_RAW) != 0) return 10;
              if (Error e = KeepNetRawAcrossExec()) return 11;
              if (cap_get_ambient(CAP_NET_RAW) != 1) return 12;
              if (!Has(CAP_EFFECTIVE) || !Has(CAP_INHERITABLE)) return 13;
              return 0;
            }),
            0);
  // Without CAP_NET_RAW permitted nothing changes and nothing fails.
  EXPECT_EQ(InChild([] {
              cap_t caps = cap_get_proc();
              cap_value_t raw[] = {CAP_NET_RAW};
              cap_set_flag(caps, CAP_PERMITTED, 1, raw, CAP_CLEAR);
              // It has to leave the effective set together with the permitted one: the kernel
              // refuses an effective capability that is not permitted.
              cap_set_flag(caps, CAP_EFFECTIVE, 1, raw, CAP_CLEAR);
              if (cap_set_proc(caps) != 0) return 20;
              cap_free(caps);
              if (Error e = KeepNetRawAcrossExec()) return 21;
              if (cap_get_ambient(CAP_NET_RAW) != 0 || Has(CAP_EFFECTIVE)) return 22;
              return 0;
            }),
            0);
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own: 16
  // + 15 = 31.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so the single deflate call with Z_FINISH can write the whole stream;
  // resize then cuts the string to the bytes produced.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<std::array<std::string, 3>> UnpackText(const std::string& gz) {
  return Unpack(std::span(reinterpret_cast<const unsigned char*>(gz.data()), gz.size()));
}

TEST(LegalTest, UnpackNeedsExactlyThreeTexts) {
  // Zero bytes separate the texts, so two of them make three texts, and an empty one in the middle
  // is valid. The separator is added as a character because a string literal would end at it.
  auto ok = UnpackText(Gzip(std::string("a\n") + '\0' + "" + '\0' + "c"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)[0], "a\n");
  EXPECT_EQ((*ok)[1], "");
  EXPECT_EQ((*ok)[2], "c");
  // Two, four and one texts: too many is refused just as too few is.
  for (const std::string& plain :
       {std::string("a") + '\0' + "b", std::string("a") + '\0' + "b" + '\0' + "c" + '\0' + "d",
        std::string("one")}) {
    auto bad = UnpackText(Gzip(plain));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "legal: legal.gz does not hold exactly 3 texts");
  }
  std::string gz = Gzip(std::string("a") + '\0' + "b" + '\0' + "c");
  EXPECT_FALSE(UnpackText(gz.substr(0, gz.size() / 2))) << "a cut archive";
  EXPECT_FALSE(UnpackText("not gzip at all"));
}

TEST(LegalTest, CompiledTextsAreThisProjectsAndTheThirdParties) {
  EXPECT_THAT(License(), HasSubstr("Apache License"));
  EXPECT_THAT(License(), HasSubstr("Version 2.0, January 2004"));
  EXPECT_THAT(Notice(), HasSubstr("velmar-agent"));
  // Every library the executable links has its section.
  for (const char* name : {"OpenSSL", "{fmt}", "simdjson", "Boost", "nghttp2", "c-ares", "zlib",
                           "libcap", "GCC RUNTIME LIBRARY EXCEPTION"}) {
    EXPECT_THAT(ThirdPartyNotices(), HasSubstr(name));
  }
  EXPECT_THAT(ThirdPartyNotices(), HasSubstr("Boost Software License - Version 1.0"));
}

std::pair<int, std::string> Licenses(std::vector<std::string> args, std::string* err_text) {
  char *out_buf = nullptr, *err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  std::FILE* out = open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  int status = CmdLicenses(args, out, err);
  // A memstream's buffer and length are valid only after a flush or close, so both streams are
  // closed before the strings are made. The buffers then belong to the caller, hence the free
  // calls.
  std::fclose(out);
  std::fclose(err);
  std::string o(out_buf, out_len);
  *err_text = std::string(err_buf, err_len);
  std::free(out_buf);
  std::free(err_buf);
  return {status, o};
}

TEST(LegalTest, LicensesCommandLayout) {
  std::string err;
  auto [status, out] = Licenses({}, &err);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
  // Each heading after the first is preceded by one added newline, on top of the one that ends the
  // text before it. Nothing is added after the last text, so the final newline checked below is
  // its own.
  std::string want = "==> LICENSE <==\n" + License() + "\n==> NOTICE <==\n" + Notice() +
                     "\n==> THIRD_PARTY_NOTICES <==\n" + ThirdPartyNotices();
  EXPECT_EQ(out, want);
  EXPECT_TRUE(out.ends_with("\n"));

  std::tie(status, out) = Licenses({"a\tb", "more"}, &err);
  EXPECT_EQ(status, 78);
  EXPECT_EQ(out, "");
  // Only the first stray argument is named, and its tab is shown as an escape. Nothing goes to
  // standard output, so a refused call cannot pass for a partial listing.
  EXPECT_EQ(err, "licenses: unexpected argument \"a\\tb\"\n");
}

TEST(SignalContextTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  // Runs in a child because the signals hit the whole process and the last one is meant to end it.
  EXPECT_EQ(InChild([] {
              {
                SignalContext sc;
                if (sc.Context().Done()) return 1;
                ::kill(::getpid(), SIGTERM);
                // Waits until the first signal has been taken, so the two that follow reach a
                // context that is already cancelled. Were they not absorbed, the child would die
                // inside this block.
                sc.Context().WaitDone();
                ::kill(::getpid(), SIGINT);
                ::kill(::getpid(), SIGTERM);
              }
              // Gone with the object: the usual effect is back.
              ::signal(SIGTERM, SIG_DFL);
              ::kill(::getpid(), SIGTERM);
              // Reached only if SIGTERM no longer ends the process; the expected result is death
              // by that signal, 128 + 15 = 143.
              return 2;
            }),
            128 + SIGTERM);
}

}  // namespace
}  // namespace velmar::cmd
