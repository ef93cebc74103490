// The agent end to end against the fake center and scripted fake gateways on 127.0.0.1.

#include "runtime/agent/agent.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "proto/center.h"
#include "proto/frame.h"
#include "runtime/agent/fake_upgrader_test.h"
#include "runtime/agent/held_runner_test.h"
#include "runtime/centerapi/centerapi.h"
#include "runtime/fsutil/fsutil.h"
#include "runtime/identity/identity.h"
#include "testing/certs/local_tls.h"
#include "testing/certs/tls_server.h"
#include "testing/fakecenter/fakecenter.h"
#include "testing/fakegateway/fakegateway.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The one cap on waiting that Eventually, Seen::Wait and Stop share, so a step that never happens
// ends in a failed check after 15 seconds and not in a hang. The waits in the scripts and runs
// have to fit well inside it.
constexpr auto kLimit = seconds(15);

// Polls cond every few milliseconds for at most limit: for state that only a file shows.
template <class F>
bool Eventually(F cond, std::chrono::nanoseconds limit = kLimit) {
  // The deadline is on the steady clock, so a step of the wall clock neither shortens nor
  // stretches the wait. The condition is tried before the time is looked at: it runs at least once
  // even with a zero limit, and once more after the last pause.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ctx::Background().Wait(milliseconds(5));
  }
  return true;
}

// Counts the threads of the whole test process, not just the agent's: Linux lists one directory
// per thread under the task directory, next to the two dot entries that are skipped. Callers
// therefore compare it with a baseline taken while no agent runs. It gives -1 when the directory
// cannot be opened.
int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

std::string Join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

// A path that cannot be examined gives 0, which matches none of the modes the tests expect. The
// mask drops the file type bits and keeps the permissions: a regular file's 0100600 becomes 0600.
mode_t ModeOf(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 07777;
}

// Gives the raw bytes, for checks on the text that a parsed record would hide, such as absent
// keys, indentation and escapes. A file that cannot be opened gives the empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every frame that the agent sent to one fake gateway, heartbeats left out.
class Seen {
 public:
  // Runs on the gateway's connection threads. It wakes all waiters because each may look for a
  // different frame type, connection or predicate.
  void Add(int conn, proto::Frame f) {
    std::lock_guard lock(mu_);
    frames_.push_back({conn, std::move(f)});
    cv_.notify_all();
  }
  // The first frame of type t (and of connection conn when it is positive) that pred accepts.
  std::optional<proto::Frame> Wait(std::string_view t, int conn = 0,
                                   std::function<bool(const proto::Frame&)> pred = {}) {
    // Each wake-up scans from the oldest frame again, and frames are never removed. So a frame
    // that came before the call is found at once, and asking twice gives the same frame. The
    // predicate runs with the mutex held and must not call back into this object. Nothing is
    // returned when the limit passes.
    std::unique_lock lock(mu_);
    std::optional<proto::Frame> found;
    cv_.wait_for(lock, kLimit, [&] {
      for (const auto& [c, f] : frames_) {
        if (f.t.view() == t && (conn <= 0 || c == conn) && (!pred || pred(f))) {
          // Copied while the lock is held, since a later Add may grow the vector and move its
          // elements.
          found = f;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int, proto::Frame>> frames_;
};

// A one-shot signal between a test and a gateway or runner thread.
using testing::Latch;

// A payload that cannot be encoded gives an empty text, which the script then sends as it is; the
// failure shows up later, when the expected answer does not come.
template <class T>
std::string FrameText(const proto::FrameType& t, const T& payload) {
  Result<std::string> s = proto::Encode(t, 0, payload);
  return s ? *s : std::string();
}

// An Error converts to true when it holds one, so EXPECT_FALSE around a call that returns an Error
// means that the call succeeded; the tests below rely on this throughout. A payload that does not
// decode marks the test as failed but lets it go on with whatever was filled in.
template <class T>
T PayloadOf(const proto::Frame& f) {
  T out;
  EXPECT_FALSE(proto::Payload(f.t, f.d, out));
  return out;
}

int64_t NowMs() { return clock::SystemClock().Now().UnixMillis(); }

// One scripted gateway: each connection runs script(peer, connection number from 1).
class Gateway {
 public:
  using Script = std::function<void(fakegateway::Peer&, int conn)>;

  // The callback keeps this pointer, so the object must stay where it was built until the fake
  // gateway is gone. Adding one to the old counter value numbers connections from 1, which leaves
  // 0 free to mean "any connection" in Seen::Wait.
  Gateway(SSL_CTX* sctx, std::string id, Script script) : id_(std::move(id)) {
    Result<std::unique_ptr<fakegateway::FakeGateway>> gw = fakegateway::FakeGateway::Start(
        sctx, [this, script = std::move(script)](fakegateway::Peer& p) {
          script(p, conns_.fetch_add(1) + 1);
        });
    // A gtest ASSERT cannot be used in a constructor, so a failed start is recorded and
    // construction goes on with gw_ null.
    EXPECT_TRUE(gw) << gw.error().Message();
    if (gw) gw_ = *std::move(gw);
  }

  const std::string& ID() const { return id_; }
  std::string URL() const { return gw_->URL("/v1/ws"); }
  std::string Addr() const { return gw_->Addr(); }
  int Connections() const { return conns_.load(); }
  bool WaitEnded(int n) const { return gw_->WaitEnded(n); }

  // The next frame other than a heartbeat, recorded in seen; nothing once the connection ends.
  std::optional<proto::Frame> Next(fakegateway::Peer& p, int conn) {
    // Heartbeats come at times of the agent's own choosing, so they are dropped here to let
    // scripts expect an exact sequence of frames. A frame that does not decode is treated like the
    // end of the connection.
    for (;;) {
      std::optional<std::string> text = p.ReadText();
      if (!text) return std::nullopt;
      Result<proto::Frame> f = proto::Decode(*text);
      if (!f) return std::nullopt;
      if (f->t == proto::kFrameHeartbeat) continue;
      // Recorded before the script gets it, so a test waiting on seen can go on while the script
      // is still deciding its answer.
      seen.Add(conn, *f);
      return *f;
    }
  }

  // Hello, challenge (naming issuer), auth, welcome.
  bool Welcome(fakegateway::Peer& p, int conn, std::string_view issuer = "",
               proto::NodeConfig cfg = {}) {
    // Each failed step returns false, and the script is expected to return then, which ends its
    // part in the connection. The frame types are checked in order, so an agent that sends auth
    // before hello gets no welcome.
    if (!p.Accept()) return false;
    std::optional<proto::Frame> hello = Next(p, conn);
    if (!hello || hello->t != proto::kFrameHello) return false;
    // The nonce has three parts joined by dots, with the issuer in the middle: gateway gw1 on its
    // second connection sends "1.gw1.n2". An empty issuer means this gateway's own id; a fallback
    // can name a listed gateway instead.
    proto::Challenge ch{.nonce = fmt::format("1.{}.n{}", issuer.empty() ? id_ : issuer, conn),
                        .server_time_ms = NowMs()};
    if (!p.WriteText(FrameText(proto::kFrameChallenge, ch))) return false;
    std::optional<proto::Frame> auth = Next(p, conn);
    if (!auth || auth->t != proto::kFrameAuth) return false;
    // The welcome names this gateway's own id even when the challenge named another issuer.
    proto::Welcome w{.session_id = fmt::format("s{}", conn), .gateway_id = id_, .config = cfg};
    return p.WriteText(FrameText(proto::kFrameWelcome, w));
  }

  // Records frames until the agent goes away.
  void Drain(fakegateway::Peer& p, int conn) {
    // The body is empty because Next does the recording. Staying in this loop also keeps the
    // session open from the gateway's side, since the script has not returned.
    while (Next(p, conn)) {
    }
  }

  Seen seen;

 private:
  std::string id_;
  // Atomic because connection threads count up while the test thread reads the number.
  std::atomic<int> conns_{0};
  // Declared last so that it is destroyed first, while the counter, the id and the recorded frames
  // that its callback uses still exist.
  std::unique_ptr<fakegateway::FakeGateway> gw_;
};

// The deadline is a minute ahead, four times kLimit, so a task that a test holds back on purpose
// does not pass its deadline within one wait. The target comes from a range reserved for
// documentation.
proto::Task PingTask(std::string id) {
  return proto::Task{.task_id = std::move(id),
                     .test_id = "test1",
                     .kind = "ping",
                     .params = json::Raw{R"({"target":"192.0.2.1"})"},
                     .deadline_unix_ms = NowMs() + 60'000};
}

using testing::HeldRunner;

class AgentTest : public ::testing::Test {
 protected:
  // An ASSERT leaves this function at once, so later members stay unset after a failure. The
  // center has to be running before the trust roots are gathered, because its own roots are added
  // to the gateways'.
  void SetUp() override {
    Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
    ASSERT_TRUE(pki) << pki.error().Message();
    sctx_ = std::move(pki->server);
    pin_ = pki->Pin();

    Result<std::unique_ptr<fakecenter::Server>> center = fakecenter::Server::Start();
    ASSERT_TRUE(center) << center.error().Message();
    center_ = *std::move(center);
    // The default answer lets any test register as node1. Tests about refusals or retries replace
    // it before they start the agent.
    center_->Handle("/api/agent/register", fakecenter::Reply{.body = R"({"node_id":"node1"})"});

    // The agent uses a single TLS configuration for the center and the gateways, so the roots of
    // both go into it.
    tls::Roots roots = pki->roots;
    roots.AddAll(center_->Roots());
    auto tls_cfg = std::make_shared<tls::Config>();
    tls_cfg->roots = roots;
    tls_ = tls_cfg;
    sink_ = std::make_shared<log::MemorySink>();
  }

  // Taking the result with get() makes the future invalid, so a run that the test already ended is
  // not stopped twice, and a test that never called Start has nothing to stop here.
  void TearDown() override {
    // Tests that check how Run ended call Stop themselves; here it only must end.
    if (run_.valid()) errors::Ignore(Stop());
  }

  // Serves a bootstrap listing these gateways.
  void ServeBootstrap(const std::vector<proto::GatewayInfo>& gws) {
    // The fallback URL is read at the moment of the call, as in BaseConfig. A test with its own
    // fallback must set fallback_url_ before calling either one. Calling this again during a run
    // changes what the next fetch receives.
    proto::Bootstrap b{.gateways = gws, .fallback_url = fallback_url_};
    Result<std::string> body = json::Encode(b);
    ASSERT_TRUE(body);
    center_->Handle("/api/agent/bootstrap", fakecenter::Reply{.body = *body});
  }

  static proto::GatewayInfo Named(const Gateway& g) {
    return {.id = g.ID(), .url = g.URL(), .region = "test"};
  }

  std::string Dir(std::string_view name) const { return Join(tmp_.Path(), name); }

  // Each call builds a fresh configuration over the same directories, so a second start in one
  // test finds the identity, cache and status file that the first one left. None of the
  // directories is created here, which lets the tests check what Run creates.
  Config BaseConfig() {
    Config c;
    c.profile.platform = "linux";
    c.profile.config_dir = Dir("config");
    c.profile.settings_dir = Dir("settings");
    c.profile.state_dir = Dir("state");
    c.profile.run_dir = Dir("run");
    c.profile.bin_dir = Dir("bin");
    c.profile.default_max_concurrency = 4;
    c.profile.result_buffer_bytes = 1 << 20;
    c.settings.token = "install-token-1";
    std::string center = center_->URL("");
    // The center URL goes in without a trailing slash.
    if (center.ends_with('/')) center.pop_back();
    c.settings.center_url = center;
    c.settings.fallback_url = fallback_url_;
    c.self = {.version = "1.0.0", .path = "/usr/bin/velmar-agent"};
    c.arch = "amd64";
    c.tls = tls_;
    // The logger takes the sink as it is now. A test that wants an empty log replaces sink_ before
    // this call. Debug level is on so that checks can also find the quieter lines.
    c.log = log::Logger(log::Options{
        .level = log::Level::kDebug, .err_out = nullptr, .sink = sink_, .clock = nullptr});
    // The defaults of one second and five minutes would let a few retries use up kLimit; with 20
    // to 200 ms, several rounds fit. The status interval of 20 ms is likewise short so that the
    // polling helpers see changes soon.
    c.timings.backoff_min = milliseconds(20);
    c.timings.backoff_max = milliseconds(200);
    c.timings.status_every = milliseconds(20);
    // Answers every name with the empty string, so the environment of the machine running the
    // tests cannot change a result.
    c.test.getenv = [](std::string_view) { return std::string(); };
    // Candidates are ranked by numbers the test picks and not by real handshakes. A URL without an
    // entry gives a failed measurement. The lambda holds this, so the run has to end before the
    // fixture does.
    c.test.connect_prober = [this](const ctx::Context&, gwselect::Candidate cand) {
      std::lock_guard lock(rtt_mu_);
      auto it = rtt_.find(cand.url);
      if (it == rtt_.end()) return gwselect::Measurement{.err = errors::New("test: not listed")};
      return gwselect::Measurement{.rtt = it->second};
    };
    // Refreshed lists use the same table, so a change made through SetRTT counts both for connect
    // rounds and for the decision to move.
    c.test.prober = c.test.connect_prober;
    // Fails at once, so no real self-measurement loads the machine or disturbs the timing of a
    // test.
    c.test.measure_perf = [](const ctx::Context&) -> Result<proto::Perf> {
      return Fail(errors::New("test: not measured"));
    };
    return c;
  }

  // Takes the lock because tests change times while the agent is measuring. A second call for the
  // same URL replaces the first value.
  void SetRTT(const std::string& url, milliseconds rtt) {
    std::lock_guard lock(rtt_mu_);
    rtt_[url] = rtt;
  }

  // An identity that already has its node id, so that the agent does not register.
  void Provision() {
    // Must use the directory that BaseConfig names as config_dir. Tests that loop over cases call
    // this in each pass, where the identity is loaded again and not made anew. An ASSERT here
    // leaves only this helper, not the test.
    Result<identity::Identity> id = identity::LoadOrCreate(Dir("config"));
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_TRUE(identity::WithNodeID(*id, Dir("config"), "node1"));
  }

  // The configuration moves into a thread of its own, because Run returns only when the agent has
  // stopped. The future of std::async blocks when it is destroyed or replaced while its thread
  // still runs, so the previous run must have been stopped before the next Start.
  void Start(Config c) {
    auto [rc, cancel] = ctx::WithCancel(ctx::Background());
    cancel_ = cancel;
    run_ = std::async(std::launch::async,
                      [rc, c = std::move(c)]() mutable { return agent::Run(rc, std::move(c)); });
  }

  // Cancels the run as a signal would and gives Run's error.
  Error Stop() {
    // May be called once per Start, since get() uses up the future.
    cancel_();
    if (run_.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return after the stop";
      // An ordinary failure would not be enough: destroying the future would then wait for the
      // stuck thread without limit. Aborting ends the whole test program at that point.
      std::abort();
    }
    return run_.get();
  }

  Result<Status> ReadStatusFile() { return ReadStatus(Join(Dir("run"), kStatusFile)); }

  bool WaitPhase(std::string_view phase) {
    // A file that is missing or unreadable counts as "not yet". Polling can miss a short phase, so
    // this suits phases the agent stays in. After a clean stop the file says "stopped", so a
    // second start's wait for "connected" is not satisfied by the first run's file.
    return Eventually([&] {
      Result<Status> st = ReadStatusFile();
      return st && st->phase == phase;
    });
  }

  // Counts over the whole life of the current fake center, earlier runs included. A test that
  // starts the agent more than once has to compare with an earlier count or expect the total.
  int Requests(std::string_view path) const {
    int n = 0;
    for (const fakecenter::Seen& s : center_->Requests()) n += s.path == path;
    return n;
  }

  tempdir::TempDir tmp_;
  testcerts::SSLCtxPtr sctx_;
  std::string pin_;
  std::unique_ptr<fakecenter::Server> center_;
  std::shared_ptr<const tls::Config> tls_;
  std::shared_ptr<log::MemorySink> sink_;
  std::string fallback_url_ = "wss://127.0.0.1:1/v1/ws";  // nothing listens there
  std::mutex rtt_mu_;
  std::map<std::string, std::chrono::nanoseconds> rtt_;
  ctx::CancelFunc cancel_;
  // Declared last so that it is destroyed first: should a run still be going, the wait in its
  // destructor comes while the center, the log sink and the RTT table still exist.
  std::future<Error> run_;
};

TEST_F(AgentTest, RegistersOnceAndStopsCleanly) {
  // The script refers to gw inside gw's own initialiser. That works because it runs only when a
  // connection arrives, and the agent is started after gw is complete.
  Gateway gw(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
    if (gw.Welcome(p, conn)) gw.Drain(p, conn);
  });
  SetRTT(gw.URL(), milliseconds(3));
  ServeBootstrap({Named(gw)});

  Start(BaseConfig());
  ASSERT_TRUE(WaitPhase("connected"));
  ASSERT_FALSE(Stop());
  EXPECT_EQ(Requests("/api/agent/register"), 1);
  const std::string id_path = Join(Dir("config"), identity::kFileName);
  EXPECT_EQ(ModeOf(id_path), 0600u);
  EXPECT_NE(ReadFile(id_path).find("\"node1\""), std::string::npos);
  std::vector<fakecenter::Seen> reqs = center_->Requests();
  ASSERT_FALSE(reqs.empty());
  // The first request to the center is the registration, and it carries the install token from the
  // settings.
  EXPECT_NE(reqs[0].body.find("install-token-1"), std::string::npos);
  EXPECT_EQ(ModeOf(Dir("config")), 0700u);
  EXPECT_EQ(ModeOf(Dir("state")), 0700u);
  EXPECT_EQ(ModeOf(Dir("run")), 0755u);
  EXPECT_EQ(ModeOf(Dir("bin")), 0755u);
  // Run makes the other four directories but not the one for settings.
  EXPECT_FALSE(std::filesystem::exists(Dir("settings")));

  // The second start keeps the node id; its stop leaves no thread of the agent behind.
  ASSERT_TRUE(gw.WaitEnded(1));
  // The baseline is taken with the first run ended and its connection finished; a thread of either
  // still counted here would hide a leaked one later.
  const int threads = ThreadCount();
  Start(BaseConfig());
  ASSERT_TRUE(gw.seen.Wait("auth", 2));
  ASSERT_TRUE(WaitPhase("connected"));
  ASSERT_FALSE(Stop());
  EXPECT_EQ(Requests("/api/agent/register"), 1);
  // The frame is known to be there, as the auth of connection 2 was seen above and a hello comes
  // before it.
  EXPECT_EQ(PayloadOf<proto::Hello>(*gw.seen.Wait("hello", 2)).node_id, "node1");

  Result<Status> st = ReadStatusFile();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->phase, "stopped");
  EXPECT_FALSE(st->connected);
  EXPECT_EQ(st->gateway_id, "");
  EXPECT_EQ(st->node_id, "node1");
  ASSERT_TRUE(gw.WaitEnded(2));
  // Polled and not checked once, because a thread that has finished may stay listed for a moment.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads; }))
      << ThreadCount() << " threads, " << threads << " before the start";
}

TEST_F(AgentTest, StatusFileWalksThroughThePhases) {
  // A read error gives its message in place of the phase, so a failed comparison shows why the
  // file could not be read.
  auto phase = [&] {
    Result<Status> st = ReadStatusFile();
    return st ? st->phase : st.error().Message();
  };
  // Filled in by callbacks while the agent is in the middle of each step, and compared only after
  // Stop has returned.
  std::string at_setup, at_register, at_hello;
  center_->Handle("/api/agent/register", [&](const fakecenter::Seen&) {
    at_register = phase();
    return fakecenter::Reply{.body = R"({"node_id":"node1"})"};
  });
  // The handshake is written out here, and not left to Welcome, because the phase must be read
  // after the connection is accepted and before any frame is answered.
  Gateway gw(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
    if (!p.Accept()) return;
    at_hello = phase();
    if (!gw.Next(p, conn)) return;
    p.WriteText(FrameText(proto::kFrameChallenge,
                          proto::Challenge{.nonce = "1.gw1.n", .server_time_ms = NowMs()}));
    if (!gw.Next(p, conn)) return;
    p.WriteText(FrameText(proto::kFrameWelcome,
                          proto::Welcome{.session_id = "s1", .gateway_id = "gw1", .config = {}}));
    gw.Drain(p, conn);
  });
  SetRTT(gw.URL(), milliseconds(3));
  ServeBootstrap({Named(gw)});
  Config c = BaseConfig();
  c.setup = [&](const ctx::Context&) {
    at_setup = phase();
    return SetupResult{.runner = nullptr, .traffic = nullptr, .caps = {"ipv4", "doh"}};
  };
  Start(std::move(c));
  ASSERT_TRUE(WaitPhase("connected"));
  // Read before the stop, which rewrites the file with the phase "stopped".
  Result<Status> connected = ReadStatusFile();
  ASSERT_FALSE(Stop());

  EXPECT_EQ(at_setup, "starting");
  EXPECT_EQ(at_register, "registering");
  EXPECT_EQ(at_hello, "connecting");
  ASSERT_TRUE(connected);
  EXPECT_TRUE(connected->connected);
  EXPECT_EQ(connected->gateway_id, "gw1");
  EXPECT_EQ(connected->version, "1.0.0");
  EXPECT_EQ(connected->platform, "linux");
  EXPECT_EQ(PayloadOf<proto::Hello>(*gw.seen.Wait("hello")).capabilities,
            (std::vector<proto::Capability>{"ipv4", "doh"}));

  const std::string path = Join(Dir("run"), kStatusFile);
  EXPECT_EQ(ModeOf(path), 0644u);
  const std::string text = ReadFile(path);
  // Pins the layout: version is the first field, the indent is two spaces, and the check below
  // requires the final newline.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": \"1.0.0\",\n")) << text;
  EXPECT_TRUE(text.ends_with("}\n")) << text;
  EXPECT_EQ(phase(), "stopped");
}

TEST_F(AgentTest, WithoutTokenWaitsForTheOwner) {
  Config c = BaseConfig();
  c.settings.token.clear();
  Start(std::move(c));
  ASSERT_TRUE(WaitPhase("need_token"));
  const std::string text = ReadFile(Join(Dir("run"), kStatusFile));
  Result<Status> st = ReadStatusFile();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->last_error, "no install token configured");
  EXPECT_FALSE(st->connected);
  EXPECT_EQ(st->running_tasks, 0);
  // Fields left out when empty must be looked for in the raw text; in the parsed record an absent
  // key and an empty value look the same. Counters such as running_tasks are written even at zero.
  for (const char* key : {"\"node_id\"", "\"gateway_id\"", "\"limited_by\"", "\"last_upgrade\""}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key << " in " << text;
  }
  EXPECT_TRUE(Eventually([&] {
    return sink_->Has({"level=ERROR", "waiting for the node owner", "phase=need_token"});
  }));
  ASSERT_FALSE(Stop());
  EXPECT_EQ(ReadStatusFile()->phase, "stopped");
  // Without a token there is nothing to register with, so the center must not receive a single
  // request.
  EXPECT_TRUE(center_->Requests().empty());
}

TEST_F(AgentTest, ACorruptIdentityBlocksInIdentityError) {
  std::filesystem::create_directories(Dir("config"));
  // Invalid JSON in the identity file. The agent has to stop and wait, neither overwriting the
  // file nor registering as a new node; the last two checks hold it to that.
  ASSERT_TRUE(tmp_.Write("config/identity.json", "{"));
  Start(BaseConfig());
  ASSERT_TRUE(WaitPhase("identity_error"));
  EXPECT_NE(ReadStatusFile()->last_error, "");
  ASSERT_FALSE(Stop());
  EXPECT_EQ(ReadFile(Join(Dir("config"), identity::kFileName)), "{") << "never replaced";
  EXPECT_EQ(Requests("/api/agent/register"), 0);
}

TEST_F(AgentTest, PermanentRefusalBlocksInTokenRejected) {
  center_->Handle("/api/agent/register",
                  fakecenter::Reply{.status = 401, .body = R"({"error":"bad token"})"});
  Start(BaseConfig());
  ASSERT_TRUE(WaitPhase("token_rejected"));
  EXPECT_NE(ReadStatusFile()->last_error, "");
  ASSERT_FALSE(Stop());
  // One request, despite backoffs of 20 to 200 ms: a 401 ends the attempts, while the 503 and 502
  // of the next test are tried again.
  EXPECT_EQ(Requests("/api/agent/register"), 1);
}

TEST_F(AgentTest, TemporaryRegistrationFailuresRetry) {
  // The replies are used in turn: 503, then 502, then success, which makes the three requests
  // counted below.
  center_->Script("/api/agent/register",
                  {fakecenter::Reply{.status = 503}, fakecenter::Reply{.status = 502},
                   fakecenter::Reply{.body = R"({"node_id":"node1"})"}});
  Gateway gw(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
    if (gw.Welcome(p, conn)) gw.Drain(p, conn);
  });
  SetRTT(gw.URL(), milliseconds(3));
  ServeBootstrap({Named(gw)});
  Start(BaseConfig());
  ASSERT_TRUE(WaitPhase("connected"));
  // The errors of the failed attempts must be gone from the status once the agent is connected.
  EXPECT_EQ(ReadStatusFile()->last_error, "");
  ASSERT_FALSE(Stop());
  EXPECT_EQ(Requests("/api/agent/register"), 3);
  EXPECT_TRUE(sink_->Has({"registration failed, retrying", "502"}));
}

TEST_F(AgentTest, TasksAreRefusedAsUnsupported) {
  // Without a set-up the default runner refuses; a set-up without a runner refuses too, even
  // when the configuration names one.
  for (bool with_setup : {false, true}) {
    SCOPED_TRACE(with_setup ? "set-up without runner" : "no set-up");
    Provision();
    Gateway gw(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
      if (!gw.Welcome(p, conn)) return;
      p.WriteText(FrameText(proto::kFrameTask, PingTask("t1")));
      gw.Drain(p, conn);
    });
    SetRTT(gw.URL(), milliseconds(3));
    ServeBootstrap({Named(gw)});
    Config c = BaseConfig();
    if (with_setup) {
      // This runner would take the task if it were used. The set-up's result replaces it even
      // though that result has no runner, so the task must still be refused.
      c.runner = std::make_shared<HeldRunner>();
      c.setup = [](const ctx::Context&) { return SetupResult{}; };
    }
    Start(std::move(c));
    std::optional<proto::Frame> ack = gw.seen.Wait("ack");
    // A refused task gets two answers: an ack with accepted false, and a result with status
    // "rejected", so that the gateway can close the task.
    std::optional<proto::Frame> result = gw.seen.Wait("result");
    ASSERT_FALSE(Stop());
    ASSERT_TRUE(ack && result);
    proto::Ack a = PayloadOf<proto::Ack>(*ack);
    EXPECT_EQ(a.task_id, "t1");
    EXPECT_FALSE(a.accepted);
    EXPECT_EQ(a.code, proto::ErrorCode("unsupported"));
    proto::Result r = PayloadOf<proto::Result>(*result);
    EXPECT_EQ(r.task_id, "t1");
    EXPECT_EQ(r.status, proto::Status("rejected"));
    EXPECT_EQ(r.code, proto::ErrorCode("unsupported"));
    EXPECT_EQ(r.message, "measurements are not built into this agent");
  }
}

TEST_F(AgentTest, AResultOfAnInterruptedSessionArrivesAfterTheNextWelcome) {
  Provision();
  auto runner = std::make_shared<HeldRunner>();
  Latch second;
  Gateway gw(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
    if (conn == 1) {
      if (!gw.Welcome(p, conn)) return;
      p.WriteText(FrameText(proto::kFrameTask, PingTask("t1")));
      while (std::optional<proto::Frame> f = gw.Next(p, conn)) {
        if (f->t == proto::kFrameAck) break;
      }
      p.Close(1001, "going away");
      return;
    }
    // Connection 2 is held before it is accepted, so the agent cannot send its hello until the
    // test has seen the result in the buffer. Otherwise the hello could leave with an empty
    // buffered_tasks.
    if (!second.Wait() || !gw.Welcome(p, conn)) return;
    while (std::optional<proto::Frame> f = gw.Next(p, conn)) {
      if (f->t == proto::kFrameResult) {
        // The acknowledgement is what lets the agent drop the result; the test then sees
        // buffered_results go from 1 to 0.
        p.WriteText(FrameText(proto::kFrameResultAck, proto::TaskRef{.task_id = "t1"}));
      }
    }
  });
  SetRTT(gw.URL(), milliseconds(3));
  ServeBootstrap({Named(gw)});
  Config c = BaseConfig();
  c.runner = runner;
  Start(std::move(c));

  std::optional<proto::Frame> ack = gw.seen.Wait("ack", 1);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(PayloadOf<proto::Ack>(*ack).accepted);
  ASSERT_TRUE(runner->started.Wait());
  ASSERT_TRUE(gw.WaitEnded(1));
  // Released only after connection 1 has ended, so the result has no session to go out on and must
  // be buffered.
  runner->Release();
  ASSERT_TRUE(Eventually([&] {
    Result<Status> st = ReadStatusFile();
    return st && st->buffered_results == 1 && !st->connected;
  }));
  second.Open();

  std::optional<proto::Frame> hello = gw.seen.Wait("hello", 2);
  ASSERT_TRUE(hello);
  EXPECT_EQ(PayloadOf<proto::Hello>(*hello).buffered_tasks, std::vector<std::string>{"t1"});
  std::optional<proto::Frame> result = gw.seen.Wait("result", 2);
  ASSERT_TRUE(result);
  proto::Result r = PayloadOf<proto::Result>(*result);
  EXPECT_EQ(r.task_id, "t1");
  EXPECT_EQ(r.status, proto::Status("ok"));
  EXPECT_TRUE(Eventually([&] {
    Result<Status> st = ReadStatusFile();
    return st && st->buffered_results == 0;
  }));
  ASSERT_FALSE(Stop());
}

TEST_F(AgentTest, AnErrorFrameSkipsThatGatewayForTheRound) {
  Provision();
  Gateway refusing(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
    if (!p.Accept() || !refusing.Next(p, conn)) return;
    p.WriteText(FrameText(proto::kFrameError,
                          proto::ErrorFrame{.code = "rate_limited", .message = "later"}));
    p.Close(1008, "error");
  });
  // Both values are taken when the fallback is dialled. The start value of -1 tells "never
  // reached" apart from "reached with no connection to gw1".
  std::atomic<bool> refusing_seen_at_welcome{false};
  std::atomic<int> refusing_conns_at_welcome{-1};
  Gateway fallback(sctx_.get(), "fallback-gw", [&](fakegateway::Peer& p, int conn) {
    refusing_conns_at_welcome = refusing.Connections();
    refusing_seen_at_welcome = true;
    if (fallback.Welcome(p, conn, "gw2")) fallback.Drain(p, conn);
  });
  // Set before ServeBootstrap and BaseConfig, since both copy it when called.
  fallback_url_ = fallback.URL();
  // gw1 by name and by its direct address; gw2 is listed but nothing listens there.
  proto::GatewayInfo gw1 = Named(refusing);
  // Gives gw1 a second route, with the pin that goes with its certificate. An agent that skipped
  // only the refused URL would dial this route next.
  gw1.addrs = {refusing.Addr()};
  gw1.cert_pin = pin_;
  proto::GatewayInfo gw2{.id = "gw2", .url = "wss://127.0.0.1:1/v1/ws", .region = "test"};
  // Both routes of gw1 measure 1 ms and gw2 measures 2 ms, so gw1 comes first in the round. The
  // two URLs need separate entries because the table is keyed by URL.
  SetRTT(refusing.URL(), milliseconds(1));
  SetRTT("wss://" + refusing.Addr() + "/v1/ws", milliseconds(1));
  SetRTT(gw2.url, milliseconds(2));
  ServeBootstrap({gw1, gw2});

  Start(BaseConfig());
  ASSERT_TRUE(fallback.seen.Wait("auth"));
  ASSERT_TRUE(WaitPhase("connected"));
  ASSERT_FALSE(Stop());
  EXPECT_TRUE(refusing_seen_at_welcome);
  EXPECT_EQ(refusing_conns_at_welcome, 1) << "the direct address of gw1 was dialled";
  EXPECT_TRUE(sink_->Has({"session ended", "gateway=gw1", "gateway error rate_limited"}));
  EXPECT_TRUE(sink_->Has({"session ended", "gateway=gw2"}));
}

TEST_F(AgentTest, ACandidateWhoseMeasurementFailedIsStillDialled) {
  Provision();
  Gateway gw(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
    if (gw.Welcome(p, conn)) gw.Drain(p, conn);
  });
  ServeBootstrap({Named(gw)});  // no RTT for it: the prober reports a failure
  Start(BaseConfig());
  ASSERT_TRUE(gw.seen.Wait("auth"));
  ASSERT_TRUE(WaitPhase("connected"));
  ASSERT_FALSE(Stop());
}

TEST_F(AgentTest, CenterDownAtStartUsesTheBootstrapCache) {
  Provision();
  Gateway gw(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
    if (gw.Welcome(p, conn)) gw.Drain(p, conn);
  });
  SetRTT(gw.URL(), milliseconds(3));
  center_->Handle("/api/agent/bootstrap", fakecenter::Reply{.status = 503});
  // Run has not started yet, so the state directory has to be made here for the cache to be
  // written.
  std::filesystem::create_directories(Dir("state"));
  ASSERT_FALSE(centerapi::SaveCache(
      Join(Dir("state"), "bootstrap.json"),
      proto::Bootstrap{.gateways = {Named(gw)}, .fallback_url = fallback_url_}));

  Start(BaseConfig());
  ASSERT_TRUE(gw.seen.Wait("auth"));
  ASSERT_TRUE(WaitPhase("connected"));
  ASSERT_FALSE(Stop());
  // The center is asked first; the cached list serves only after that fetch has failed.
  EXPECT_GE(Requests("/api/agent/bootstrap"), 1);
  EXPECT_TRUE(sink_->Has({"level=WARN", "bootstrap failed, using the last known gateway list"}));
}

TEST_F(AgentTest, ConfigurationErrorsComeBeforeAnyFile) {
  Config c = BaseConfig();
  c.tls = nullptr;
  // Called directly on the test's thread, because a configuration error makes Run return at once.
  // The next line shows that the check comes before any directory is made.
  EXPECT_EQ(agent::Run(ctx::Background(), c).Message(), "agent: Config.TLS is required");
  EXPECT_FALSE(std::filesystem::exists(Dir("config")));

  Config blocked = BaseConfig();
  // A plain file stands where a parent directory is needed, so mkdir fails with ENOTDIR whatever
  // rights the test runs with. A failure based on permissions would not happen for root.
  ASSERT_TRUE(tmp_.Write("file", "x"));
  blocked.profile.state_dir = Join(Dir("file"), "state");
  Error err = agent::Run(ctx::Background(), blocked);
  EXPECT_TRUE(err.Message().starts_with("agent: mkdir ")) << err.Message();
  const fsutil::PathError* pe = errors::As<fsutil::PathError>(err);
  ASSERT_NE(pe, nullptr) << "the errno must stay reachable";
  EXPECT_EQ(pe->code, ENOTDIR);
}

// A router waits for a confirmed clock. Here neither the kernel nor the center (whose Date is a
// year off) confirms it.
class RouterClockTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // Replaces the center of the base fixture, so what was tied to the old one, the register
    // answer and the trust roots, has to be set up again below.
    Result<std::unique_ptr<fakecenter::Server>> skewed = fakecenter::Server::Start(
        {.now = [] { return std::chrono::system_clock::now() + std::chrono::days(365); }});
    ASSERT_TRUE(skewed);
    center_ = *std::move(skewed);
    center_->Handle("/api/agent/register", fakecenter::Reply{.body = R"({"node_id":"node1"})"});
    tls::Roots roots;
    roots.AddAll(center_->Roots());
    // tls_ points to a constant configuration, so it is copied, given the joined roots and swapped
    // in. The old roots stay in because the gateways' certificate depends on them.
    auto cfg = std::make_shared<tls::Config>(*tls_);
    roots.AddAll(*tls_->roots);
    cfg->roots = roots;
    tls_ = cfg;
  }

  Config RouterConfig(std::chrono::nanoseconds wait) {
    Config c = BaseConfig();
    c.profile.router = true;
    c.settings.clock_wait = wait;
    c.test.kernel_synced = []() -> Result<bool> { return false; };
    return c;
  }
};

TEST_F(RouterClockTest, GoesOnWithAWarningWhenNothingConfirms) {
  Gateway gw(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
    if (gw.Welcome(p, conn)) gw.Drain(p, conn);
  });
  SetRTT(gw.URL(), milliseconds(3));
  ServeBootstrap({Named(gw)});
  // The wait is bounded: after 200 ms without confirmation the agent goes on, logs the warnings
  // and registers once.
  Start(RouterConfig(milliseconds(200)));
  ASSERT_TRUE(WaitPhase("connected"));
  ASSERT_FALSE(Stop());
  EXPECT_TRUE(sink_->Has({"level=WARN", "clock not confirmed by NTP; TLS may fail until it is"}));
  EXPECT_TRUE(sink_->Has({"clock not yet confirmed by the center's time"}));
  EXPECT_EQ(Requests("/api/agent/register"), 1);
}

TEST_F(RouterClockTest, AStopDuringTheWaitRegistersNothing) {
  // An hour is far beyond kLimit, so Stop can succeed only if cancelling interrupts the clock wait
  // itself.
  Start(RouterConfig(std::chrono::hours(1)));
  ASSERT_TRUE(WaitPhase("clock"));
  ASSERT_FALSE(Stop());
  EXPECT_EQ(ReadStatusFile()->phase, "stopped");
  EXPECT_EQ(Requests("/api/agent/register"), 0);
}

TEST_F(AgentTest, OnlyThisRoundsMinimumVersionStopsTheLoop) {
  Provision();
  Gateway gw(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
    if (gw.Welcome(p, conn)) gw.Drain(p, conn);
  });
  SetRTT(gw.URL(), milliseconds(3));
  proto::Bootstrap boot{
      .gateways = {Named(gw)}, .fallback_url = fallback_url_, .min_agent_version = "2.0.0"};
  center_->Handle("/api/agent/bootstrap", fakecenter::Reply{.body = *json::Encode(boot)});
  Config c = BaseConfig();
  // Keeps the agent in the "waiting" phase for the whole first run, so no second round can start.
  // The same value appears as wait=1h in the log check below.
  c.timings.long_wait = std::chrono::hours(1);
  Start(c);
  ASSERT_TRUE(WaitPhase("waiting"));
  EXPECT_EQ(ReadStatusFile()->last_error,
            "agent 1.0.0 is older than the minimum version 2.0.0 and no upgrade could be "
            "installed");
  EXPECT_TRUE(sink_->Has({"level=WARN", "no upgrade could be installed; waiting", "wait=1h"}));
  EXPECT_TRUE(sink_->Has(
      {"this agent is older than the minimum version and no upgrade is offered", "min=2.0.0"}));
  ASSERT_FALSE(Stop());
  EXPECT_EQ(gw.Connections(), 0);

  // The same minimum from the cache, with the center down, is not enforced.
  center_->Handle("/api/agent/bootstrap", fakecenter::Reply{.status = 503});
  // Same configuration and directories, so this run starts from what the first one stored. A
  // minimum counts only when the center gave it in the current round, and now the agent dials.
  Start(c);
  ASSERT_TRUE(gw.seen.Wait("auth"));
  ASSERT_FALSE(Stop());
}

TEST_F(AgentTest, AnEmptyListWithAnOfferDialsTheLastKnownGateways) {
  Provision();
  Gateway gw(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
    if (gw.Welcome(p, conn)) gw.Drain(p, conn);
  });
  SetRTT(gw.URL(), milliseconds(3));
  std::filesystem::create_directories(Dir("state"));
  ASSERT_FALSE(centerapi::SaveCache(Join(Dir("state"), "bootstrap.json"),
                                    proto::Bootstrap{.gateways = {Named(gw)}}));
  // The offer has all its fields filled in, but BaseConfig sets no upgrader, so it can only be
  // logged as not applied. The connection must still be made, from the cached list.
  proto::Upgrade offer{.version = "2.0.0",
                       .channel = "stable",
                       .url = center_->URL("/dl/velmar-agent"),
                       .sha256 = std::string(64, 'a'),
                       .signature = "c2ln",
                       .size = 100};
  proto::Bootstrap boot{.gateways = {}, .fallback_url = fallback_url_, .upgrade = offer};
  center_->Handle("/api/agent/bootstrap", fakecenter::Reply{.body = *json::Encode(boot)});
  Start(BaseConfig());
  ASSERT_TRUE(gw.seen.Wait("auth"));
  ASSERT_FALSE(Stop());
  EXPECT_TRUE(sink_->Has({"bootstrap lists no gateways, using the last known gateway list"}));
  EXPECT_TRUE(sink_->Has({"level=WARN", "upgrade not applied", "version=2.0.0"}));
}

TEST_F(AgentTest, WithNothingKnownOnlyTheFallbackIsDialled) {
  Provision();
  Gateway fallback(sctx_.get(), "fb", [&](fakegateway::Peer& p, int conn) {
    // No challenge is ever sent, so the session stays at the hello, which is enough to show that
    // the fallback was dialled.
    if (p.Accept()) fallback.Drain(p, conn);
  });
  fallback_url_ = fallback.URL();
  center_->Handle("/api/agent/bootstrap", fakecenter::Reply{.status = 503});
  Config c = BaseConfig();
  c.settings.warnings = {"settings: unknown key VLM_NOPE"};
  Start(c);
  ASSERT_TRUE(fallback.seen.Wait("hello"));
  ASSERT_FALSE(Stop());
  EXPECT_TRUE(sink_->Has({"level=WARN", "settings: unknown key VLM_NOPE"}));
}

// A config frame with a new revision: the list is fetched again and measured, and the agent
// moves when its gateway left the list or a clearly faster one is listed.
TEST_F(AgentTest, AChangedRevisionMovesWhenTheNewListGivesAReason) {
  struct Case {
    const char* name;
    bool keep_gw1;
    // gw1 measures 100 ms. At 10 ms gw2 is faster by enough to justify a move; at 300 ms it is
    // slower, so the second case can move only because gw1 left the list.
    milliseconds gw2_rtt;
    const char* reason;
  } cases[] = {
      {"clearly faster", true, milliseconds(10), "a much faster gateway is listed"},
      {"left the list", false, milliseconds(300), "gateway left the active list"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Provision();
    // A new sink for each case, made before BaseConfig copies it; otherwise log lines of the first
    // case would satisfy the checks of the second.
    sink_ = std::make_shared<log::MemorySink>();
    Gateway gw2(sctx_.get(), "gw2", [&](fakegateway::Peer& p, int conn) {
      if (gw2.Welcome(p, conn)) gw2.Drain(p, conn);
    });
    Latch listed;
    Gateway gw1(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
      if (!gw1.Welcome(p, conn, "", proto::NodeConfig{.gateways_rev = "r1"})) return;
      if (!listed.Wait()) return;
      p.WriteText(FrameText(proto::kFrameConfig, proto::NodeConfig{.gateways_rev = "r2"}));
      gw1.Drain(p, conn);
    });
    SetRTT(gw1.URL(), milliseconds(100));
    ServeBootstrap({Named(gw1)});
    // The center's count carries over from the previous case, so the check below compares with the
    // count before this start.
    const int fetched = Requests("/api/agent/bootstrap");
    Config c = BaseConfig();
    c.rand = [] { return 0.0; };  // no spread: refresh and move at once
    Start(std::move(c));
    ASSERT_TRUE(WaitPhase("connected"));
    // Only the fetch at the start: the welcome's revision r1 must not cause a second one.
    EXPECT_EQ(Requests("/api/agent/bootstrap"), fetched + 1)
        << "the welcome's revision matched a fresh list";

    // The new time and the new list must be in place before the latch opens, because the r2 frame
    // makes the agent fetch and measure.
    SetRTT(gw2.URL(), tc.gw2_rtt);
    if (tc.keep_gw1) {
      ServeBootstrap({Named(gw1), Named(gw2)});
    } else {
      ServeBootstrap({Named(gw2)});
    }
    listed.Open();
    ASSERT_TRUE(gw2.seen.Wait("auth"));
    ASSERT_TRUE(gw1.WaitEnded(1));
    EXPECT_TRUE(sink_->Has({"gateway list changed", "rev=r2", "known=r1"}));
    EXPECT_TRUE(sink_->Has({"migration scheduled", tc.reason, "gateway=gw1"}));
    EXPECT_TRUE(sink_->Has({"session ended to move to another gateway", "gateway=gw1"}));
    // A planned move has its own log line and must not also be reported as an ordinary end of
    // session.
    EXPECT_FALSE(sink_->Has({"level=INFO", "msg=\"session ended\""}));
    ASSERT_FALSE(Stop());
    EXPECT_EQ(gw1.Connections(), 1);
  }
}

// While a planned move waits for a running task, the gateway's new tasks are refused as busy;
// the next gateway's welcome ends the pause.
TEST_F(AgentTest, TasksAreRefusedAsBusyWhileMoving) {
  Provision();
  auto runner = std::make_shared<HeldRunner>();
  Latch listed;
  Gateway gw2(sctx_.get(), "gw2", [&](fakegateway::Peer& p, int conn) {
    if (!gw2.Welcome(p, conn)) return;
    p.WriteText(FrameText(proto::kFrameTask, PingTask("t3")));
    gw2.Drain(p, conn);
  });
  Gateway gw1(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
    if (!gw1.Welcome(p, conn, "", proto::NodeConfig{.gateways_rev = "r1"})) return;
    if (conn == 1) {
      p.WriteText(FrameText(proto::kFrameTask, PingTask("t1")));
      while (std::optional<proto::Frame> f = gw1.Next(p, conn)) {
        if (f->t == proto::kFrameAck) break;
      }
      if (!listed.Wait()) return;
      p.WriteText(FrameText(proto::kFrameConfig, proto::NodeConfig{.gateways_rev = "r2"}));
      // The second task must come after the pause has begun; sent earlier, it would be accepted
      // like the first. The log line is the sign that the move is waiting.
      if (!Eventually([&] { return sink_->Has({"migrating to another gateway"}); })) return;
      p.WriteText(FrameText(proto::kFrameTask, PingTask("t2")));
    }
    gw1.Drain(p, conn);
  });
  // Equal times, so speed gives no reason to move. The only reason is that gw1 is missing from the
  // new list.
  SetRTT(gw1.URL(), milliseconds(100));
  SetRTT(gw2.URL(), milliseconds(100));
  ServeBootstrap({Named(gw1)});
  Config c = BaseConfig();
  c.runner = runner;
  c.rand = [] { return 0.0; };  // no spread: refresh and move at once
  Start(std::move(c));
  ASSERT_TRUE(runner->started.Wait());
  ServeBootstrap({Named(gw2)});
  listed.Open();

  // Connection 1 also carries the ack of t1, so the type alone would find the wrong frame; the
  // predicate picks the ack by its task id.
  auto ack_of = [](std::string id) {
    return [id](const proto::Frame& f) { return PayloadOf<proto::Ack>(f).task_id == id; };
  };
  std::optional<proto::Frame> busy = gw1.seen.Wait("ack", 1, ack_of("t2"));
  ASSERT_TRUE(busy);
  proto::Ack refused = PayloadOf<proto::Ack>(*busy);
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.code, proto::ErrorCode("node_busy"));
  EXPECT_TRUE(sink_->Has({"migrating to another gateway", "gateway=gw1", "running_tasks=1"}));
  EXPECT_EQ(gw2.Connections(), 0) << "the move waits for the running task";

  // Lets t1 finish. With no task left, the agent leaves gw1 and connects to gw2, which then offers
  // t3.
  runner->Release();
  std::optional<proto::Frame> taken = gw2.seen.Wait("ack", 1, ack_of("t3"));
  ASSERT_TRUE(taken);
  EXPECT_TRUE(PayloadOf<proto::Ack>(*taken).accepted) << "the welcome ended the pause";
  ASSERT_FALSE(Stop());
  EXPECT_EQ(gw1.Connections(), 1);
}

// Every listed gateway, the current one included, gets a signed probe once it is due.
TEST_F(AgentTest, ListedGatewaysTimeAProbe) {
  Provision();
  std::atomic<bool> authed{false};
  std::atomic<int> probes{0};
  std::string user_agent;
  Latch probed;
  Gateway gw(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
    // The same gateway serves both the session and the probe; the path tells them apart.
    if (p.Path() != "/v1/rtt-probe") {
      if (gw.Welcome(p, conn)) gw.Drain(p, conn);
      return;
    }
    if (probes.fetch_add(1) > 0) return p.Refuse(429);  // later probes only repeat this one
    // Written before the latch opens and read after the test has passed it. As later probes are
    // refused above, nothing writes it again while the test reads.
    user_agent = p.Header("User-Agent");
    if (!p.Accept() || !p.ReadText()) return;
    p.WriteText(FrameText(proto::kFrameChallenge,
                          proto::Challenge{.nonce = "1.gw1.probe", .server_time_ms = NowMs()}));
    std::optional<std::string> auth = p.ReadText();
    Result<proto::Frame> f =
        auth ? proto::Decode(*auth) : Result<proto::Frame>(Fail(errors::New("none")));
    // The probe counts as signed when its second frame is an auth that answers the challenge.
    authed = f && f->t == proto::kFrameAuth;
    p.Close(1000, "ok");
    probed.Open();
    p.WaitGone();
  });
  SetRTT(gw.URL(), milliseconds(3));
  ServeBootstrap({Named(gw)});
  Config c = BaseConfig();
  c.rand = [] { return 0.0; };  // no settling wait; a period of exactly probe_every
  c.timings.probe_every = milliseconds(300);
  Start(std::move(c));
  ASSERT_TRUE(probed.Wait());
  EXPECT_TRUE(authed);
  EXPECT_EQ(user_agent, "Velmar-Agent/1.0.0 (linux; amd64)");
  EXPECT_TRUE(Eventually([&] {
    // One gateway is listed, and it is the one the agent is connected to, so a count of 1 shows
    // that the current gateway is not left out.
    return sink_->Has({"level=INFO", "probed the gateways", "gateways=1", "ok=1"});
  }));
  ASSERT_FALSE(Stop());
}

// An "upgrade" frame while a task runs: the upgrader gets the offer once, the restart waits for
// the task and for its result's acknowledgement, and Run asks for the restart; a signal during
// the drain ends the run without asking.
TEST_F(AgentTest, AnInstalledUpgradeRestartsAfterTheRunningTask) {
  for (bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "signal during the drain" : "restart");
    Provision();
    auto runner = std::make_shared<HeldRunner>();
    auto script = std::make_shared<testing::UpgraderScript>();
    script->answer = [](const proto::Upgrade&, bool) { return std::pair<bool, Error>{true, {}}; };
    std::atomic<bool> result_seen{false};
    Gateway gw(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
      if (!gw.Welcome(p, conn)) return;
      p.WriteText(FrameText(proto::kFrameTask, PingTask("t1")));
      while (std::optional<proto::Frame> f = gw.Next(p, conn)) {
        if (f->t == proto::kFrameAck) {
          // The offer follows the ack of t1, so the task is already taken when the upgrade
          // arrives.
          p.WriteText(FrameText(proto::kFrameUpgrade,
                                proto::Upgrade{.version = "2.0.0", .channel = "stable"}));
        } else if (f->t == proto::kFrameResult) {
          result_seen = true;
          p.WriteText(FrameText(proto::kFrameResultAck, proto::TaskRef{.task_id = "t1"}));
        }
      }
    });
    SetRTT(gw.URL(), milliseconds(3));
    ServeBootstrap({Named(gw)});
    Config c = BaseConfig();
    c.runner = runner;
    c.new_upgrader = testing::FakeUpgraderFactory(script);
    Start(std::move(c));
    ASSERT_TRUE(runner->started.Wait());
    ASSERT_TRUE(script->WaitApplied(1));
    // The offer has been applied by now, yet the run must still be going after 200 ms because t1
    // has not finished.
    EXPECT_EQ(run_.wait_for(milliseconds(200)), std::future_status::timeout)
        << "the restart waits for the running task";
    if (signal) {
      // Stop gives no error here, so the installed upgrade does not turn a stop signal into a
      // request to restart.
      EXPECT_FALSE(Stop());
    } else {
      runner->Release();
      ASSERT_EQ(run_.wait_for(kLimit), std::future_status::ready);
      EXPECT_TRUE(errors::Is(run_.get(), ErrRestartRequested));
      EXPECT_TRUE(result_seen) << "the result went out before the restart";
      EXPECT_EQ(ReadStatusFile()->phase, "stopped");
    }
    // One entry, so the offer was applied once. An offer from a gateway frame is recorded as the
    // bare version; one from the center has "@center" after it, as in the next test.
    EXPECT_EQ(script->Applied(), std::vector<std::string>{"2.0.0"});
    ASSERT_TRUE(gw.WaitEnded(1));
  }
}

TEST_F(AgentTest, AnOfferOfTheCenterRestartsBeforeAnyDial) {
  Provision();
  Gateway gw(sctx_.get(), "gw1", [&](fakegateway::Peer& p, int conn) {
    if (gw.Welcome(p, conn)) gw.Drain(p, conn);
  });
  SetRTT(gw.URL(), milliseconds(3));
  proto::Bootstrap boot{.gateways = {Named(gw)},
                        .fallback_url = fallback_url_,
                        .upgrade = proto::Upgrade{.version = "2.0.0",
                                                  .channel = "stable",
                                                  .url = center_->URL("/dl/velmar-agent"),
                                                  .sha256 = std::string(64, 'a'),
                                                  .signature = "c2ln",
                                                  .size = 100}};
  center_->Handle("/api/agent/bootstrap", fakecenter::Reply{.body = *json::Encode(boot)});
  auto script = std::make_shared<testing::UpgraderScript>();
  // Reports an installed upgrade only for an offer that came from the center, so a restart here
  // proves which way the offer was passed on.
  script->answer = [](const proto::Upgrade&, bool center) {
    return std::pair<bool, Error>{center, {}};
  };
  Config c = BaseConfig();
  c.new_upgrader = testing::FakeUpgraderFactory(script);
  Start(std::move(c));
  ASSERT_EQ(run_.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(errors::Is(run_.get(), ErrRestartRequested));
  EXPECT_EQ(script->Applied(), std::vector<std::string>{"2.0.0@center"});
  EXPECT_EQ(gw.Connections(), 0);
}

TEST_F(AgentTest, AnUpgradeThatNoWelcomeConfirmsIsRolledBack) {
  Provision();
  // The center fails, nothing is cached and nothing listens at the fallback URL, so no welcome can
  // arrive within the 100 ms allowed below.
  center_->Handle("/api/agent/bootstrap", fakecenter::Reply{.status = 503});
  auto script = std::make_shared<testing::UpgraderScript>();
  script->pending = true;
  Config c = BaseConfig();
  c.settings.upgrade_health = milliseconds(100);
  c.new_upgrader = testing::FakeUpgraderFactory(script);
  Start(std::move(c));
  ASSERT_EQ(run_.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(errors::Is(run_.get(), ErrRestartRequested));
  EXPECT_EQ(script->expires, 1);
}

TEST(ReadStatusTest, RoundTripAndLimits) {
  tempdir::TempDir tmp;
  const std::string path = Join(tmp.Path(), "status.json");
  Status st{.version = "1.2.3", .platform = "docker", .phase = "waiting", .last_error = "x<y"};
  ASSERT_FALSE(WriteStatus(path, st));
  Result<Status> back = ReadStatus(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, st);
  // The character "<" is written as a six-byte escape, which is why a limit on last_error has to
  // allow for growth.
  EXPECT_NE(ReadFile(path).find("x\\u003cy"), std::string::npos);

  // One byte over the limit: 262145 bytes against an allowed 262144.
  ASSERT_TRUE(tmp.Write("big.json", std::string(kMaxStatusBytes + 1, ' ')));
  Result<Status> big = ReadStatus(Join(tmp.Path(), "big.json"));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("larger than 262144 bytes"), std::string::npos)
      << big.error().Message();
  ASSERT_TRUE(tmp.Write("bad.json", "{\"phase\": "));
  EXPECT_FALSE(ReadStatus(Join(tmp.Path(), "bad.json")));
  EXPECT_FALSE(ReadStatus(Join(tmp.Path(), "missing.json")));

  // An error text of any length leaves a file that the status command can read: it is cut, on
  // a character boundary, however much escaping would make of it.
  st.last_error = "\xc3\xa9" + std::string(kMaxStatusBytes, '<');
  ASSERT_FALSE(WriteStatus(path, st));
  back = ReadStatus(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->last_error, "\xc3\xa9" + std::string(kMaxLastErrorBytes - 2, '<'));
  // 4095 bytes and then a two-byte character: a cut at 4096 would split it, so the whole character
  // is dropped and 4095 bytes remain.
  st.last_error = std::string(kMaxLastErrorBytes - 1, 'x') + "\xc3\xa9";
  ASSERT_FALSE(WriteStatus(path, st));
  EXPECT_EQ(ReadStatus(path)->last_error, std::string(kMaxLastErrorBytes - 1, 'x'));
}

}  // namespace
}  // namespace velmar::agent
