// The built executable run as a child process in a temporary directory: each command's output
// and exit status, the start-up's refusals, the log file and the status file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "cmd/velmar-agent/cli.h"
#include "keys/chain.h"
#include "keys/chain_fixture.h"
#include "probe/caps/caps.h"
#include "proto/center.h"
#include "proto/messages.h"
#include "runtime/logfile/logfile.h"
#include "testing/certs/certs.h"
#include "testing/certs/tls_server.h"
#include "testing/childproc/childproc.h"
#include "testing/fakecenter/fakecenter.h"
#include "testing/fakegateway/fakegateway.h"
#include "testing/tempdir/tempdir.h"
#include "version/version.h"

namespace velmar::cmd {
namespace {

namespace fs = std::filesystem;

// The version the executable under test reports (its build texts are not this program's).
std::string AgentVersion() { return version::detail::StringFrom(VELMAR_AGENT_VERSION); }
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kLimit = std::chrono::seconds(20);

// A running agent with its standard output and error on pipes of their own.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& dir, const std::string& exe = VELMAR_AGENT_EXE)
      : c_(Start(args, env, dir, exe)) {}

  pid_t pid() const { return c_.pid(); }

  // Reads standard error until it holds text; false when the child ended or time ran out.
  bool WaitForErr(std::string_view text) { return c_.WaitForErr(text, kLimit); }

  // Reads both streams to their end and reaps the child: its exit status.
  int Wait() { return c_.Wait(kLimit); }

  // Closes the reading end of standard error, as a log reader that went away would.
  void CloseErr() { c_.CloseErr(); }

  std::string out() const { return c_.Out(); }
  std::string err() const { return c_.Err(); }

 private:
  static childproc::Options Start(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env,
                                  const std::string& dir, const std::string& exe) {
    childproc::Options o{.argv = {exe}, .dir = dir};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    for (const auto& [k, v] : env) o.env.push_back(k + "=" + v);
    return o;
  }

  childproc::Child c_;
};

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ExecTest : public ::testing::Test {
 protected:
  // Nothing of the test's own environment; the center and gateway only on loopback, so that
  // whatever runs can reach nothing else.
  std::map<std::string, std::string> Env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"VLM_CENTER", "https://127.0.0.1:9"},
            {"VLM_FALLBACK_URL", "wss://127.0.0.1:9/v1/ws"},
            {"VLM_PLATFORM", "linux"}};
  }
  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome Run(const std::vector<std::string>& args) { return Run(args, Env()); }
  Outcome Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    Child c(args, env, dir_.Path());
    int status = c.Wait();
    return {status, c.out(), c.err()};
  }
  // run with every directory inside the test's directory.
  std::vector<std::string> RunArgs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{"run",  "--platform",  "linux", "--config-dir",
                               "conf", "--state-dir", "state", "--run-dir",
                               "run",  "--bin-dir",   "bin"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  void Put(const std::string& name, const std::string& data) const {
    fs::create_directories(fs::path(Path(name)).parent_path());
    std::ofstream(Path(name), std::ios::binary) << data;
  }

  tempdir::TempDir dir_;
  const std::string usage_{Usage()};
};

// The agent these tests start detects its routes and dials public DNS servers at start: the
// binary must run in a network namespace of its own (velmar-netns) with loopback alone.
TEST(ExecIsolationTest, TheTestsSeeOnlyLoopback) {
  std::vector<std::string> names;
  if (struct if_nameindex* ifs = ::if_nameindex()) {
    for (struct if_nameindex* i = ifs; i->if_index != 0; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(ifs);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("lo"));
}

TEST_F(ExecTest, CommandsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // exact
  };
  const std::string v = AgentVersion() + "\n";
  const Case cases[] = {
      {{}, 78, "", usage_},
      {{"help"}, 0, usage_, ""},
      {{"-h"}, 0, usage_, ""},
      {{"--help"}, 0, usage_, ""},
      {{"Help"}, 78, "", usage_},
      {{"frobnicate", "run"}, 78, "", usage_},
      {{"version"}, 0, v, ""},
      {{"--version", "extra", "--bogus"}, 0, v, ""},
      {{"netinfo", "now"}, 78, "", usage_},
      {{"licenses", "x y"}, 78, "", "licenses: unexpected argument \"x y\"\n"},
      {{"run", "-h"}, 0, "", usage_},
      {{"run", "--help"}, 0, "", usage_},
      {{"status", "-help"}, 0, "", usage_},
      {{"run", "--platform", "linux", "stray", "--config", "x"},
       78,
       "",
       "run: unexpected argument \"stray\"\n" + usage_},
      {{"status", "--run-dir", "r", "stray"},
       78,
       "",
       "status: unexpected argument \"stray\"\n" + usage_},
      {{"status", "--run-dir=r", "--", "--platform"},
       78,
       "",
       "status: unexpected argument \"--platform\"\n" + usage_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST_F(ExecTest, BadFlagsNameTheFlagThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string flag;
  };
  const Case cases[] = {
      {{"run", "--bogus"}, "-bogus"},
      {{"run", "--config"}, "-config"},
      {{"run", "-log-file"}, "-log-file"},
      {{"status", "--config-dir", "d"}, "-config-dir"},  // a flag of run only
      {{"status", "--platform"}, "-platform"},
      {{"run", "---platform", "linux"}, "---platform"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 78);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr(c.flag));
    EXPECT_THAT(o.err, EndsWith("\n" + usage_));
  }
}

TEST_F(ExecTest, LicensesPrintsTheThreeTexts) {
  Outcome o = Run({"licenses"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, StartsWith("==> LICENSE <==\n"));
  size_t notice = o.out.find("\n\n==> NOTICE <==\n");
  size_t third = o.out.find("\n\n==> THIRD_PARTY_NOTICES <==\n");
  EXPECT_NE(notice, std::string::npos);
  EXPECT_NE(third, std::string::npos);
  EXPECT_LT(notice, third);
  EXPECT_THAT(o.out, EndsWith("\n"));
}

TEST_F(ExecTest, NetinfoOffAndroidCannotReadTheReport) {
  Outcome o = Run({"netinfo"});
  EXPECT_EQ(o.status, 4);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, EndsWith("\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("usage:")));
}

TEST_F(ExecTest, StatusReadsTheStatusFile) {
  const std::string connected = R"({"version":"1.2.3","node_id":"n-1","platform":"linux",)"
                                R"("phase":"connected","connected":true,"gateway_id":"gw<1>",)"
                                R"("running_tasks":2,"buffered_results":1,)"
                                R"("traffic_day_bytes":10,"traffic_month_bytes":20,)"
                                R"("updated_unix_ms":1700000000000,"unknown":[1]})";
  const std::string want_connected =
      "{\n"
      "  \"version\": \"1.2.3\",\n"
      "  \"node_id\": \"n-1\",\n"
      "  \"platform\": \"linux\",\n"
      "  \"phase\": \"connected\",\n"
      "  \"connected\": true,\n"
      "  \"gateway_id\": \"gw\\u003c1\\u003e\",\n"
      "  \"running_tasks\": 2,\n"
      "  \"buffered_results\": 1,\n"
      "  \"traffic_day_bytes\": 10,\n"
      "  \"traffic_month_bytes\": 20,\n"
      "  \"updated_unix_ms\": 1700000000000\n"
      "}\n";
  const std::string waiting = R"({"VERSION":"dev","platform":"linux","phase":"need_token",)"
                              R"("connected":false,"last_error":"no token"})";
  struct Case {
    std::string name;
    std::string file;  // "-": none
    int status;
    std::string out;  // exact when not empty
  };
  const Case cases[] = {
      {"connected", connected, 0, want_connected},
      {"not connected, keys in any case", waiting, 3, ""},
      {"no file", "-", 4, ""},
      {"broken file", "{\"connected\":tru", 4, ""},
      {"wrong type", "{\"connected\":\"yes\"}", 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("rd"));
    if (c.file != "-") Put("rd/status.json", c.file);
    Outcome o = Run({"status", "--platform", "linux", "--run-dir", "rd"});
    EXPECT_EQ(o.status, c.status);
    if (c.status == 4) {
      EXPECT_EQ(o.out, "");
      EXPECT_THAT(o.err, StartsWith("no status (agent not running?): "));
      EXPECT_THAT(o.err, EndsWith("\n"));
    } else {
      EXPECT_EQ(o.err, "");
      if (!c.out.empty()) {
        EXPECT_EQ(o.out, c.out);
      }
    }
  }
  fs::remove_all(Path("rd"));
  Outcome o = Run({"status", "--platform", "linux", "--run-dir", "rd"});
  EXPECT_THAT(o.err, HasSubstr(Path("rd/status.json"))) << "relative --run-dir made absolute";

  Put("rd/status.json", waiting);
  o = Run({"status", "--platform", "linux", "--run-dir", "rd"});
  EXPECT_THAT(o.out, HasSubstr("\"phase\": \"need_token\""));
  EXPECT_THAT(o.out, HasSubstr("\"last_error\": \"no token\""));
  EXPECT_THAT(o.out, Not(HasSubstr("node_id"))) << "empty optional keys left out";
}

TEST_F(ExecTest, StatusRefusesAnUnknownPlatform) {
  Outcome o = Run({"status", "--platform", "nope"});
  EXPECT_EQ(o.status, 78);
  EXPECT_EQ(o.err, "platform: unknown platform \"nope\"\n");
  auto env = Env();
  env["VLM_PLATFORM"] = "android";
  o = Run({"status", "--platform", "nope", "--run-dir", "x"}, env);
  EXPECT_EQ(o.status, 78) << "the flag wins over the environment";
}

TEST_F(ExecTest, RunRefusesBadConfiguration) {
  Result<std::string> junk = dir_.Write("junk.pem", "no certificate here\n");
  ASSERT_TRUE(junk);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string file, content;  // a file to write first
    std::string message;
  };
  const Case cases[] = {
      {"unknown platform",
       {"run", "--platform", "solaris"},
       {},
       "",
       "",
       "bad platform or directory"},
      {"malformed settings in --config-dir",
       RunArgs(),
       {},
       "conf/agent.conf",
       "VLM_TOKEN\n",
       "invalid settings"},
      {"malformed settings in --config",
       RunArgs({"--config", "other.conf"}),
       {},
       "other.conf",
       "# comment\nnot a line\n",
       "invalid settings"},
      {"bad value in the environment",
       RunArgs(),
       {{"VLM_MAX_CONCURRENCY", "many"}},
       "",
       "",
       "invalid settings"},
      {"extra CA file missing",
       RunArgs(),
       {{"VLM_EXTRA_CA", Path("missing.pem")}},
       "",
       "",
       "invalid VLM_EXTRA_CA"},
      {"extra CA file without a certificate",
       RunArgs(),
       {{"VLM_EXTRA_CA", *junk}},
       "",
       "",
       "invalid VLM_EXTRA_CA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("conf"));
    if (!c.file.empty()) Put(c.file, c.content);
    auto env = Env();
    for (const auto& [k, v] : c.env) env[k] = v;
    Outcome o = Run(c.args, env);
    EXPECT_EQ(o.status, 78);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr("level=ERROR msg=\"" + c.message + "\""));
    EXPECT_THAT(o.err, Not(HasSubstr("usage:")));
  }
  // The relative --config-dir is where the settings file was looked for, made absolute.
  Put("conf/agent.conf", "VLM_TOKEN\n");
  Outcome o = Run(RunArgs());
  EXPECT_THAT(o.err, HasSubstr(Path("conf/agent.conf") + ":1"));
}

TEST_F(ExecTest, RunLogsToTheFileAndStandardError) {
  // A log file close to its limit: the run's first line moves it aside.
  const std::string old(logfile::kRunLimit - 10, 'x');
  Put("logs/agent.log", old);
  auto env = Env();
  env["VLM_LOG_LEVEL"] = "info";
  Child c(RunArgs({"--log-file", "logs/agent.log"}), env, dir_.Path());
  ASSERT_TRUE(c.WaitForErr("msg=starting")) << c.err();
  ASSERT_TRUE(c.WaitForErr("need_token")) << c.err();
  ::kill(c.pid(), SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.err();
  EXPECT_EQ(Read(Path("logs/agent.log.1")), old);
  std::string log = Read(Path("logs/agent.log"));
  const auto no_key = HasSubstr("level=WARN msg=\"no release key built in; upgrades disabled\"");
  if (VELMAR_AGENT_KEYED) {
    EXPECT_THAT(log, Not(no_key));
  } else {
    EXPECT_THAT(log, no_key);
  }
  EXPECT_THAT(log, HasSubstr("level=INFO msg=starting version=" + AgentVersion() +
                             " platform=linux arch="));
  EXPECT_THAT(log, HasSubstr("binary=" + fs::canonical(VELMAR_AGENT_EXE).string()));
  // Detected before registering; in this namespace without a route: the fixed words (and the
  // raw socket as root, http3 and doq in a build with QUIC), nothing else.
  std::string words =
      caps::QUICBuiltIn() ? "[dns_synthetic doh doq dot http3 " : "[dns_synthetic doh dot ";
  words += ::geteuid() == 0 ? "raw_socket tls]" : "tls]";
  EXPECT_THAT(log, HasSubstr("level=INFO msg=capabilities caps=\"" + words + "\"\n"));
  EXPECT_LT(log.find("msg=capabilities"), log.find("need_token"));
  EXPECT_THAT(c.err(), HasSubstr(log)) << "standard error has every line of the file";
}

TEST_F(ExecTest, RunWithAnUnusableLogFileKeepsStandardError) {
  fs::create_directories(Path("logs/agent.log"));  // a directory where the file should be
  auto env = Env();
  env["VLM_LOG_LEVEL"] = "warn";
  Child c(RunArgs({"--log-file", "logs/agent.log"}), env, dir_.Path());
  if (!VELMAR_AGENT_KEYED) {
    ASSERT_TRUE(c.WaitForErr("no release key built in")) << c.err();
  }
  ASSERT_TRUE(c.WaitForErr("need_token")) << c.err();
  ::kill(c.pid(), SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.err();
  EXPECT_THAT(c.err(), HasSubstr("level=WARN msg=\"cannot open log file\""));
  EXPECT_THAT(c.err(), Not(HasSubstr("msg=starting"))) << "the settings' level applies";
}

TEST_F(ExecTest, RunEndsWithOneWhenTheAgentCannotStart) {
  Put("file", "x");
  Outcome o = Run(RunArgs({"--bin-dir", "file/bin"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("level=ERROR msg=\"agent stopped\" err=\"agent: "));
}

TEST_F(ExecTest, RunRefusesASettingsFileThatIsNoRegularFile) {
  fs::create_directories(Path("conf"));
  ASSERT_EQ(::mkfifo(Path("conf/agent.conf").c_str(), 0600), 0);
  Outcome o = Run(RunArgs());
  EXPECT_EQ(o.status, 78);
  EXPECT_THAT(o.err, HasSubstr("level=ERROR msg=\"invalid settings\" err=\"settings: " +
                               Path("conf/agent.conf") + ": not a regular file\""));
}

// A stop asked for while the start is still reading its files ends the run as any stop does.
// The extra CA file is a named pipe, so the start waits there (after the flags, the settings
// and the log file, before the agent) until the test has signalled and then sends a
// certificate.
TEST_F(ExecTest, ASignalDuringTheStartIsTakenAsAStop) {
  ASSERT_EQ(::mkfifo(Path("ca.pem").c_str(), 0600), 0);
  Result<testcerts::CA> ca = testcerts::CA::New();
  ASSERT_TRUE(ca);
  auto env = Env();
  env["VLM_EXTRA_CA"] = Path("ca.pem");
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);  // the child may be gone when we write

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    fs::remove_all(Path("run"));
    Child c(RunArgs({"--log-file", "agent.log"}), env, dir_.Path());
    // Opening the pipe for writing returns once the child has opened it for reading.
    auto opening = std::async(std::launch::async,
                              [&] { return ::open(Path("ca.pem").c_str(), O_WRONLY | O_CLOEXEC); });
    if (opening.wait_for(kLimit) != std::future_status::ready) {
      ::close(::open(Path("ca.pem").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ADD_FAILURE() << "the child never read its extra CA file";
    }
    int fd = opening.get();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::kill(c.pid(), sig), 0);
    const std::string pem = ca->Certificate().PEM();
    (void)!::write(fd, pem.data(), pem.size());
    ::close(fd);
    EXPECT_EQ(c.Wait(), 0) << c.err();
    EXPECT_THAT(Read(Path("run/status.json")), HasSubstr("\"phase\": \"stopped\""));
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

// A log reader that goes away (a log daemon restarting, "| logger" ending) costs only the
// standard error; the agent and its log file go on.
TEST_F(ExecTest, AStandardErrorWithoutReaderIsGivenUp) {
  auto center = fakecenter::Server::Start();
  ASSERT_TRUE(center) << center.error().Message();
  Result<std::string> ca = dir_.Write("center-ca.pem", (*center)->CA().Certificate().PEM());
  ASSERT_TRUE(ca) << ca.error().Message();
  std::string url = (*center)->URL("");
  if (url.ends_with('/')) url.pop_back();
  auto env = Env();
  env["VLM_CENTER"] = url;
  env["VLM_TOKEN"] = "install-token-1";
  env["VLM_EXTRA_CA"] = *ca;
  for (bool with_file : {true, false}) {
    SCOPED_TRACE(with_file ? "with --log-file" : "standard error only");
    fs::remove(Path("agent.log"));
    fs::remove_all(Path("run"));
    std::vector<std::string> extra;
    if (with_file) extra = {"--log-file", "agent.log"};
    (*center)->Handle("/api/agent/register", fakecenter::Reply{.status = 503});
    Child c(RunArgs(extra), env, dir_.Path());
    ASSERT_TRUE(c.WaitForErr("msg=starting")) << c.err();
    c.CloseErr();
    // Refused for good from now on: the agent logs that it waits for the owner, after the
    // reader had gone, and then waits for the stop.
    (*center)->Handle("/api/agent/register", fakecenter::Reply{.status = 401});
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (Read(Path("run/status.json")).find("token_rejected") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "never refused";
      ASSERT_EQ(::waitpid(c.pid(), nullptr, WNOHANG), 0) << "the child ended";
      ::poll(nullptr, 0, 10);
    }
    ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
    EXPECT_EQ(c.Wait(), 0);
    if (with_file) {
      EXPECT_THAT(Read(Path("agent.log")), HasSubstr("msg=\"waiting for the node owner\""));
    }
  }
}

TEST_F(ExecTest, SignalStopsTheWaitingAgent) {
  Child c(RunArgs(), Env(), dir_.Path());
  ASSERT_TRUE(c.WaitForErr("need_token")) << c.err();
  if (::geteuid() == 0) {
    // The raw-socket capability is ambient for a re-executed process.
    std::string st = Read("/proc/" + std::to_string(c.pid()) + "/status");
    size_t at = st.find("CapAmb:");
    ASSERT_NE(at, std::string::npos);
    uint64_t amb = std::stoull(st.substr(at + 7), nullptr, 16);
    EXPECT_TRUE(amb & (1ull << 13)) << st.substr(at, 30);
  }
  ::kill(c.pid(), SIGTERM);
  ::kill(c.pid(), SIGINT);  // a second signal is absorbed
  EXPECT_EQ(c.Wait(), 0) << c.err();
  EXPECT_THAT(Read(Path("run/status.json")), HasSubstr("\"phase\": \"stopped\""));

  Outcome o = Run({"status", "--platform", "linux", "--run-dir", "run"});
  EXPECT_EQ(o.status, 3);
  EXPECT_THAT(o.out, HasSubstr("\"phase\": \"stopped\""));
}

}  // namespace
}  // namespace velmar::cmd

namespace velmar::cmd {
namespace {

// run hands over to an installed newer release at once: before the settings are read, so a
// release starts even where this executable's settings fail, and with the signals a process
// manager gives (the run command ignores SIGPIPE for itself). The release is a script recording
// what it got.
TEST_F(ExecTest, RunHandsOverToAnInstalledNewerRelease) {
  struct Case {
    std::string name;
    std::string exe;
    std::map<std::string, std::string> env;
    bool hands_over;
  };
  std::vector<Case> cases = {
      {"a release build, with settings it would refuse", VELMAR_AGENT_1_0_0_EXE, {}, true},
      {"a process started by a hand-over", VELMAR_AGENT_1_0_0_EXE, {{"VLM_LAUNCHED", "1"}}, false},
  };
  // A development build's version compares with none.
  if (AgentVersion() == "dev")
    cases.push_back({"a development build", VELMAR_AGENT_EXE, {}, false});
  const std::string bin = Path("bin");
  const std::string release = bin + "/velmar-agent-1.1.0";
  const std::string record = Path("record");
  Put("conf/agent.conf", "VLM_TOKEN\n");  // malformed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin);
    fs::remove(record);
    Put("bin/velmar-agent-1.1.0",
        "#!/bin/sh\n"
        "{ echo \"argv0:$0\"; for a in \"$@\"; do echo \"arg:$a\"; done\n"
        "  /usr/bin/env | /bin/sed 's/^/env:/'\n"
        "  /bin/grep '^SigIgn:' /proc/$$/status; } > " +
            record + "\n");
    ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(release.c_str(), 0755), 0);
    Put("bin/state.json",
        "{\"format\": 1, \"current\": {\"version\": \"1.1.0\", \"path\": \"" + release + "\"}}\n");
    ASSERT_EQ(::chmod(Path("bin/state.json").c_str(), 0644), 0);
    auto env = Env();
    for (const auto& [k, v] : c.env) env[k] = v;
    Child child(RunArgs(), env, dir_.Path(), c.exe);
    int status = child.Wait();
    if (!c.hands_over) {
      EXPECT_EQ(status, 78) << child.err();
      EXPECT_THAT(child.err(), HasSubstr("msg=\"invalid settings\""));
      EXPECT_THAT(child.err(), Not(HasSubstr("starting upgraded binary")));
      EXPECT_FALSE(fs::exists(record));
      continue;
    }
    EXPECT_EQ(status, 0) << child.err();
    EXPECT_THAT(child.err(),
                HasSubstr("level=INFO msg=\"starting upgraded binary\" path=" + release));
    EXPECT_THAT(child.err(), Not(HasSubstr("invalid settings")));
    std::string got = Read(record);
    std::vector<std::string> args{"argv0:" + release};
    for (const std::string& a : RunArgs()) args.push_back("arg:" + a);
    std::string want_args;
    for (const std::string& a : args) want_args += a + "\n";
    EXPECT_THAT(got, StartsWith(want_args));
    EXPECT_THAT(got, HasSubstr("env:VLM_LAUNCHED=1\n"));
    EXPECT_THAT(got, HasSubstr("env:VLM_PLATFORM=linux\n"));
    // The C library's own signals, which no process manager can set, may be ignored.
    size_t ign = got.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    uint64_t ignored = std::stoull(got.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << got;
  }
}

}  // namespace
}  // namespace velmar::cmd

namespace velmar::cmd {
namespace {

// The release keys built into an executable reach the agent's upgrader: a build without a key
// says so and its hello names no release key; a build with the root key and the fingerprint of
// its successor follows a stored chain from the one to the other and names both, the newest
// first, but no link to any other key. The keys are those of the seeds 1 (root) and 2 (next),
// built into the keyed build.
TEST_F(ExecTest, TheBuiltInReleaseKeysReachTheHello) {
  const keys::fixture::Signer root = keys::fixture::SeededSigner(1);
  const keys::fixture::Signer next = keys::fixture::SeededSigner(2);
  const keys::fixture::Signer other = keys::fixture::SeededSigner(3);
  Result<testcerts::CA> ca = testcerts::CA::New();
  ASSERT_TRUE(ca) << ca.error().Message();
  Result<testcerts::Issued> leaf = ca->Issue(testcerts::Localhost());
  ASSERT_TRUE(leaf) << leaf.error().Message();
  Result<testcerts::SSLCtxPtr> sctx = testcerts::ServerContext(*leaf);
  ASSERT_TRUE(sctx) << sctx.error().Message();
  Result<std::string> ca_file = dir_.Write("ca.pem", ca->Certificate().PEM());
  ASSERT_TRUE(ca_file) << ca_file.error().Message();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<proto::Hello> hellos;  // guarded by mu
  auto gw = fakegateway::FakeGateway::Start(sctx->get(), [&](fakegateway::Peer& p) {
    if (!p.Accept()) return;
    std::optional<fakegateway::Frame> f = p.ReadFrame();
    proto::Hello hello;
    if (!f || f->t != "hello" || json::Decode(f->d, hello)) return;
    std::lock_guard lk(mu);
    hellos.push_back(hello);
    cv.notify_all();
  });
  ASSERT_TRUE(gw) << gw.error().Message();
  auto center = fakecenter::Server::Start(fakecenter::Options{.cert = *leaf});
  ASSERT_TRUE(center) << center.error().Message();
  (*center)->Handle("/api/agent/register",
                    fakecenter::Reply{.headers = {{"Content-Type", "application/json"}},
                                      .body = R"({"node_id":"keys1"})"});
  proto::Bootstrap boot;
  const std::string gw_url = (*gw)->URL("/v1/ws");
  boot.gateways.push_back(proto::GatewayInfo{.id = "gw1", .url = gw_url, .region = "local"});
  boot.fallback_url = gw_url;
  Result<std::string> boot_json = json::Encode(boot);
  ASSERT_TRUE(boot_json);
  (*center)->Handle(
      "/api/agent/bootstrap",
      fakecenter::Reply{.headers = {{"Content-Type", "application/json"}}, .body = *boot_json});
  std::string url = (*center)->URL("");
  if (url.ends_with('/')) url.pop_back();

  struct Case {
    std::string name;
    std::string exe;
    const keys::fixture::Signer* link_to;  // the stored chain's one link, from root
    bool warns;
    std::vector<std::string> release_keys;
  };
  const std::vector<Case> cases = {
      {"no key", VELMAR_AGENT_1_0_0_EXE, &next, true, {}},
      {"root and next key", VELMAR_AGENT_KEYED_EXE, &next, false, {next.fp, root.fp}},
      {"a link to a key not committed to", VELMAR_AGENT_KEYED_EXE, &other, false, {root.fp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys::Chain chain;
    chain.links.push_back(keys::fixture::MakeLink(root, *c.link_to, 2, "", keys::kMaxOldUntil));
    Result<std::string> chain_json = keys::MarshalChain(chain);
    ASSERT_TRUE(chain_json);
    fs::remove_all(Path("state"));
    Put("state/release-chain.json", *chain_json);
    {
      std::lock_guard lk(mu);
      hellos.clear();
    }
    auto env = Env();
    env["VLM_CENTER"] = url;
    env["VLM_FALLBACK_URL"] = gw_url;
    env["VLM_TOKEN"] = "install-token-1";
    env["VLM_EXTRA_CA"] = *ca_file;
    Child child(RunArgs(), env, dir_.Path(), c.exe);
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, kLimit, [&] { return !hellos.empty(); }));
      EXPECT_EQ(hellos[0].release_keys, c.release_keys);
    }
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    EXPECT_EQ(child.Wait(), 0) << child.err();
    EXPECT_EQ(child.err().find("no release key built in; upgrades disabled") != std::string::npos,
              c.warns)
        << child.err();
    EXPECT_THAT(child.err(), Not(HasSubstr("cannot set up the upgrader")));
  }
  (*center)->Stop();
}

}  // namespace
}  // namespace velmar::cmd
