// One node's whole upgrade road with real executables, the test being its process manager
// (restart on any exit):
//   1. agent 1.0.0 takes the bootstrap's offer of 1.1.0 (signed by the root key), installs it
//      and exits 75;
//   2. the launcher of 1.0.0 hands over to 1.1.0, which confirms on its welcome; the gateway
//      offers 1.2.0 signed by the root's successor, 1.1.0 fetches the chain that links the two,
//      installs 1.2.0 and exits 75;
//   3-5. 1.2.0, a stub that only knows its version, is handed over to and exits 1;
//   6. the launcher rolls it back as a crash loop and hands over to 1.1.0, which reports the
//      rollback in its hello, names both release keys and turns a repeated offer of 1.2.0 down
//      without a download; then it is stopped.
//
// The process runs in mount and network namespaces of its own. The peers listen there on a
// public-looking address (the target guard refuses loopback and private networks for downloads);
// the agent runs in a second namespace behind a veth pair with a route to them and nothing else.
// The center's name resolves through a hosts file mounted over /etc/hosts in this mount
// namespace only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"
#include "base/json/json.h"
#include "keys/chain.h"
#include "proto/center.h"
#include "proto/messages.h"
#include "proto/signing.h"
#include "proto/vocab.h"
#include "runtime/upgrade/state.h"
#include "testing/certs/certs.h"
#include "testing/certs/tls_server.h"
#include "testing/childproc/childproc.h"
#include "testing/fakecenter/fakecenter.h"
#include "testing/fakegateway/fakegateway.h"
#include "testing/netlab/netlab.h"
#include "testing/tempdir/tempdir.h"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;

// The whole scenario; each step takes a few seconds on an idle machine.
constexpr auto kScenarioLimit = std::chrono::seconds(120);
// More starts than the scenario has mean a loop the test must end.
constexpr int kMaxStarts = 10;

constexpr std::string_view kPeerAddr = "11.0.0.10";
constexpr std::string_view kCenterName = "center.e2e.test";

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Signer {
  crypto::PrivateKey priv;
  crypto::PublicKey pub;
};

// A key pair the build made, from its seed file.
Result<Signer> LoadSigner(const std::string& name) {
  std::string text = Read(std::string(E2E_KEYS) + "/" + name + ".key");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  Result<crypto::Bytes> seed = crypto::Base64Decode(text);
  if (!seed) return Fail(seed.error());
  Result<crypto::PrivateKey> priv = crypto::PrivateKeyFromSeed(*seed);
  if (!priv) return Fail(priv.error());
  return Signer{.priv = *priv, .pub = priv->Public()};
}

// An offer of the release at file, signed by key for this node's platform and arch.
Result<proto::Upgrade> Offer(const Signer& key, const std::string& version, const std::string& file,
                             const std::string& url) {
  const std::string bytes = Read(file);
  if (bytes.empty()) return Fail(errors::Errorf("e2e: {} is empty or missing", file));
  proto::Upgrade o{.version = version,
                   .channel = "stable",
                   .url = url,
                   .sha256 = crypto::HexEncode(crypto::ByteView(crypto::SHA256Sum(bytes))),
                   .signature = {},
                   .size = static_cast<int64_t>(bytes.size()),
                   .rollback = false};
  Result<crypto::Ed25519Signature> sig = crypto::Sign(
      key.priv, proto::UpgradeMessage(o, proto::kPlatformLinux, proto::Arch{E2E_ARCH}));
  if (!sig) return Fail(sig.error());
  o.signature = crypto::Base64Encode(crypto::ByteView(*sig));
  return o;
}

// Everything every agent process wrote, in order, and how many of their outputs have ended,
// with waits on either.
class Output {
 public:
  void Append(std::string_view s) {
    std::lock_guard lk(mu_);
    text_.append(s);
    cv_.notify_all();
  }
  void Ended() {
    std::lock_guard lk(mu_);
    ++ended_;
    cv_.notify_all();
  }
  // Waits until pred(text, ended) holds; false at the deadline.
  bool Wait(const std::function<bool(const std::string&, int)>& pred, Clock::time_point until) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, until, [&] { return pred(text_, ended_); });
  }
  // Waits until the output holds a line with every part; false at the deadline.
  bool WaitForLine(std::initializer_list<std::string_view> parts, Clock::time_point until) {
    return Wait([&](const std::string& t, int) { return HasLine(t, parts); }, until);
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

  static bool HasLine(const std::string& text, std::initializer_list<std::string_view> parts) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (std::string_view p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;  // guarded by mu_
  int ended_ = 0;     // guarded by mu_
};

// One started agent: nsenter replaces itself, so the process is the agent's own. Its standard
// output and error go to the shared output.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::vector<std::string>& env, Output& out)
      : c_(childproc::Options{.argv = args,
                              .env = env,
                              .merge_err = true,
                              .on_output = [&out](std::string_view s) { out.Append(s); },
                              .on_end = [&out] { out.Ended(); }}) {}

  pid_t pid() const { return c_.pid(); }

  // The exit status; reaps the process.
  int Wait() { return c_.Wait(kScenarioLimit); }

 private:
  childproc::Child c_;
};

// The gateway's side: every hello in order, and an offer of 1.2.0 to each session of 1.1.0 (the
// first one only once 1.1.0 has confirmed itself: an agent on probation takes no offer).
struct Gateway {
  proto::Upgrade offer;
  Output* out = nullptr;
  Clock::time_point until;

  std::mutex mu;
  std::vector<proto::Hello> hellos;  // guarded by mu
  int offers_sent = 0;               // guarded by mu

  void Serve(fakegateway::Peer& p) {
    if (p.Path() != "/v1/ws") return p.Refuse(404);
    if (!p.Accept()) return;
    std::optional<fakegateway::Frame> f = p.ReadFrame();
    proto::Hello hello;
    if (!f || f->t != "hello" || json::Decode(f->d, hello)) return;
    int mine = 0;
    {
      std::lock_guard lk(mu);
      hellos.push_back(hello);
      mine = static_cast<int>(hellos.size());
    }
    p.SendChallenge("1.gw1.abc", fakegateway::kServerTimeMs);
    if (!(f = p.ReadFrame()) || f->t != "auth") return;
    p.SendWelcome("s" + std::to_string(mine), "gw1", 25);
    if (hello.agent_version == "1.1.0") {
      if (!hello.last_upgrade || hello.last_upgrade->outcome != "rolled_back") {
        if (!out->WaitForLine({"msg=\"upgrade confirmed\"", "version=1.1.0"}, until)) return;
      }
      Result<std::string> o = json::Encode(offer);
      if (!o || !p.SendUpgrade(*o)) return;
      std::lock_guard lk(mu);
      ++offers_sent;
    }
    p.WaitGone();
  }

  std::vector<proto::Hello> Hellos() {
    std::lock_guard lk(mu);
    return hellos;
  }
  int OffersSent() {
    std::lock_guard lk(mu);
    return offers_sent;
  }
};

class UpgradeEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespaces are the process's own (main); the peers' address is on their loopback.
    Result<netlab::Namespace> self = netlab::Namespace::Current();
    ASSERT_TRUE(self) << self.error().Message();
    peers_ = std::move(*self);
    ASSERT_FALSE(peers_->Ip("link set lo up"));
    ASSERT_FALSE(peers_->Ip("addr add " + std::string(kPeerAddr) + "/32 dev lo"));
    Result<netlab::Namespace> agent = netlab::Namespace::New();
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_ = std::move(*agent);
    ASSERT_FALSE(netlab::Veth(*peers_, "e2e-peers", *agent_, "e2e-agent"));
    ASSERT_FALSE(peers_->Ip("addr add 10.99.0.1/30 dev e2e-peers"));
    ASSERT_FALSE(agent_->Ip("addr add 10.99.0.2/30 dev e2e-agent"));
    ASSERT_FALSE(agent_->Ip("route add " + std::string(kPeerAddr) + "/32 via 10.99.0.1"));

    const std::string hosts = "127.0.0.1 localhost\n::1 localhost\n" + std::string(kPeerAddr) +
                              " " + std::string(kCenterName) + "\n";
    Result<std::string> hosts_file = dir_.Write("hosts", hosts);
    ASSERT_TRUE(hosts_file) << hosts_file.error().Message();
    ASSERT_EQ(::mount(hosts_file->c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
  }

  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }

  tempdir::TempDir dir_;
  std::optional<netlab::Namespace> peers_, agent_;
};

TEST_F(UpgradeEndToEndTest, BootstrapUpgradeKeyChangeAndCrashLoopRollback) {
  const Clock::time_point until = Clock::now() + kScenarioLimit;
  Result<Signer> root = LoadSigner("root");
  ASSERT_TRUE(root) << root.error().Message();
  Result<Signer> next = LoadSigner("next");
  ASSERT_TRUE(next) << next.error().Message();
  const std::string root_fp = keys::Fingerprint(root->pub);
  const std::string next_fp = keys::Fingerprint(next->pub);

  Result<testcerts::CA> ca = testcerts::CA::New("E2E Center Root");
  ASSERT_TRUE(ca) << ca.error().Message();
  testcerts::CertOptions names;
  names.dns_names = {std::string(kCenterName)};
  Result<testcerts::Issued> leaf = ca->Issue(names);
  ASSERT_TRUE(leaf) << leaf.error().Message();
  Result<testcerts::SSLCtxPtr> sctx = testcerts::ServerContext(*leaf);
  ASSERT_TRUE(sctx) << sctx.error().Message();
  Result<std::string> ca_file = dir_.Write("center-ca.pem", ca->Certificate().PEM());
  ASSERT_TRUE(ca_file) << ca_file.error().Message();

  Output out;
  Gateway gateway;
  gateway.out = &out;
  gateway.until = until;
  auto gw = fakegateway::FakeGateway::Start(
      sctx->get(), [&](fakegateway::Peer& p) { gateway.Serve(p); }, kPeerAddr);
  ASSERT_TRUE(gw) << gw.error().Message();
  auto started = fakecenter::Server::Start(
      fakecenter::Options{.cert = *leaf, .address = std::string(kPeerAddr)});
  ASSERT_TRUE(started) << started.error().Message();
  std::unique_ptr<fakecenter::Server> center = std::move(*started);

  const std::string origin =
      "https://" + std::string(kCenterName) + ":" + std::to_string(center->Port());
  const std::string gw_url =
      "wss://" + std::string(kCenterName) + ":" + std::to_string((*gw)->Port()) + "/v1/ws";
  Result<proto::Upgrade> offer_1_1 =
      Offer(*root, "1.1.0", E2E_SERVED_1_1_0, origin + "/dl/velmar-agent-1.1.0");
  ASSERT_TRUE(offer_1_1) << offer_1_1.error().Message();
  Result<proto::Upgrade> offer_1_2 =
      Offer(*next, "1.2.0", E2E_SERVED_1_2_0, origin + "/dl/velmar-agent-1.2.0");
  ASSERT_TRUE(offer_1_2) << offer_1_2.error().Message();
  gateway.offer = *offer_1_2;

  const fakecenter::Reply json_reply{.headers = {{"Content-Type", "application/json"}}};
  fakecenter::Reply reg = json_reply;
  reg.body = R"({"node_id":"e2e1"})";
  center->Handle("/api/agent/register", reg);
  proto::Bootstrap boot;
  boot.gateways.push_back(proto::GatewayInfo{.id = "gw1", .url = gw_url, .region = "e2e"});
  boot.fallback_url = gw_url;
  // The offer of 1.1.0 in the first answer only: later runs then log one turn-down alone, that
  // of the repeated 1.2.0 (the run's logger folds a message repeated within a second).
  std::vector<fakecenter::Reply> boot_replies;
  for (bool with_offer : {true, false}) {
    boot.upgrade = with_offer ? std::optional(*offer_1_1) : std::nullopt;
    Result<std::string> boot_json = json::Encode(boot);
    ASSERT_TRUE(boot_json);
    boot_replies.push_back(json_reply);
    boot_replies.back().body = *boot_json;
  }
  center->Script("/api/agent/bootstrap", boot_replies);
  center->Handle("/dl/velmar-agent-1.1.0", fakecenter::Reply{.body = Read(E2E_SERVED_1_1_0)});
  center->Handle("/dl/velmar-agent-1.2.0", fakecenter::Reply{.body = Read(E2E_SERVED_1_2_0)});
  // Root hands over to its successor; root stays accepted long after this test.
  keys::Link link{.seq = 2,
                  .from = keys::EncodeKey(root->pub),
                  .to = keys::EncodeKey(next->pub),
                  .next = "",
                  .old_until = keys::kMaxOldUntil,
                  .sig_old = {},
                  .sig_new = {}};
  for (auto [key, sig] : {std::pair{&*root, &link.sig_old}, std::pair{&*next, &link.sig_new}}) {
    Result<crypto::Ed25519Signature> s = crypto::Sign(key->priv, keys::LinkMessage(link));
    ASSERT_TRUE(s);
    *sig = crypto::Base64Encode(crypto::ByteView(*s));
  }
  keys::Chain chain;
  chain.links.push_back(link);
  Result<std::string> chain_json = keys::MarshalChain(chain);
  ASSERT_TRUE(chain_json);
  fakecenter::Reply chain_reply = json_reply;
  chain_reply.body = *chain_json;
  center->Handle("/dl/keys/release-chain.json", chain_reply);

  const std::string bin = Path("bin");
  const std::string pin = Path("pin");
  const std::string record = Path("stub-record");
  const std::vector<std::string> args = {"nsenter",
                                         "--net=" + agent_->Path(),
                                         "--",
                                         E2E_AGENT_1_0_0,
                                         "run",
                                         "--platform",
                                         "linux",
                                         "--state-dir",
                                         Path("state"),
                                         "--config-dir",
                                         Path("conf"),
                                         "--run-dir",
                                         Path("run"),
                                         "--bin-dir",
                                         bin,
                                         "--pin-file",
                                         pin};
  const std::vector<std::string> env = {
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "VLM_TOKEN=install-token-1", "VLM_CENTER=" + origin,
      "VLM_FALLBACK_URL=" + gw_url,         "VLM_EXTRA_CA=" + *ca_file,  "VLM_LOG_LEVEL=info",
      "E2E_STUB_RECORD=" + record,
  };

  // The process manager: restart on any exit until the rolled-back 1.1.0 has turned the
  // repeated offer down, then stop it.
  std::vector<int> statuses;
  bool stopped = false;
  const std::initializer_list<std::string_view> turned_down = {
      "msg=\"upgrade offer not installed\"", "version=1.2.0"};
  while (!stopped && static_cast<int>(statuses.size()) < kMaxStarts) {
    const int ended_before = static_cast<int>(statuses.size());
    Process agent(args, env, out);
    const bool woke = out.Wait(
        [&](const std::string& text, int ended) {
          return ended > ended_before || Output::HasLine(text, turned_down);
        },
        until);
    if (!woke) break;
    // The turn-down comes from the rolled-back 1.1.0 alone; the checks below say so.
    if (Output::HasLine(out.Text(), turned_down)) {
      ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
      stopped = true;
    }
    statuses.push_back(agent.Wait());
  }
  const std::string log = out.Text();
  ASSERT_TRUE(stopped) << ::testing::PrintToString(statuses) << "\n" << log;
  EXPECT_THAT(statuses, ElementsAre(75, 75, 1, 1, 1, 0)) << log;

  // The stub ran three times, handed over to with its own path first and one launch mark.
  const std::string stub_path = fs::canonical(bin).string() + "/velmar-agent-1.2.0";
  std::vector<std::vector<std::string>> starts(1);
  {
    std::istringstream in(Read(record));
    for (std::string line; std::getline(in, line);) {
      if (line == "end") {
        starts.emplace_back();
      } else {
        starts.back().push_back(line);
      }
    }
    starts.pop_back();
  }
  ASSERT_EQ(starts.size(), 3u) << Read(record);
  for (const std::vector<std::string>& s : starts) {
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0], "argv:" + stub_path);
    int marks = 0;
    for (const std::string& l : s) {
      if (l.starts_with("env:VLM_LAUNCHED=")) {
        ++marks;
        EXPECT_EQ(l, "env:VLM_LAUNCHED=1");
      }
    }
    EXPECT_EQ(marks, 1);
  }

  // The rolled-back 1.1.0 says so, names both keys, and the repeated offer fetched nothing.
  std::vector<proto::Hello> hellos = gateway.Hellos();
  ASSERT_FALSE(hellos.empty());
  const proto::Hello& last = hellos.back();
  EXPECT_EQ(last.agent_version, "1.1.0");
  ASSERT_TRUE(last.last_upgrade);
  EXPECT_EQ(last.last_upgrade->outcome, "rolled_back");
  EXPECT_EQ(last.last_upgrade->reason, "crash_loop");
  EXPECT_EQ(last.last_upgrade->from_version, "1.1.0");
  EXPECT_EQ(last.last_upgrade->to_version, "1.2.0");
  EXPECT_THAT(last.release_keys, UnorderedElementsAre(root_fp, next_fp));
  EXPECT_EQ(gateway.OffersSent(), 2) << "1.2.0 offered to both runs of 1.1.0";
  std::map<std::string, int> downloads;
  for (const fakecenter::Seen& s : center->Requests()) {
    if (s.path.starts_with("/dl/")) ++downloads[s.path];
  }
  EXPECT_EQ(downloads["/dl/velmar-agent-1.1.0"], 1);
  EXPECT_EQ(downloads["/dl/velmar-agent-1.2.0"], 1);
  EXPECT_GE(downloads["/dl/keys/release-chain.json"], 1);

  Result<upgrade::State> state = upgrade::LoadState(bin);
  ASSERT_TRUE(state) << state.error().Message();
  ASSERT_TRUE(state->current);
  EXPECT_EQ(state->current->version, "1.1.0");
  EXPECT_FALSE(state->pending);
  bool blocked = false;
  for (const upgrade::Blocked& b : state->blocked) {
    blocked = blocked || (b.version == "1.2.0" && b.url.empty());
  }
  EXPECT_TRUE(blocked) << Read(bin + "/state.json");
  EXPECT_FALSE(fs::exists(bin + "/velmar-agent-1.2.0")) << "the stub is pruned";
  EXPECT_THAT(Read(pin), StartsWith("VERSION=1.1.0\n"));

  gw->reset();
  center->Stop();
}

}  // namespace
}  // namespace velmar

// Root alone may make the namespaces; without it the test is skipped (77 to CTest). They are
// made before any thread starts, so that every thread of the test lives in them.
int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "upgrade_e2e: skipped: needs root for its namespaces\n");
    return 77;
  }
  // A sanitizer build's agent stays far beyond what an offer may announce even stripped (its
  // instrumentation data alone passes the limit): no offer of it can be made.
  struct stat served {};
  if (::stat(E2E_SERVED_1_1_0, &served) == 0 && served.st_size > velmar::proto::kMaxUpgradeSize) {
    std::fprintf(stderr,
                 "upgrade_e2e: skipped: the stripped 1.1.0 of this build is %lld bytes, beyond the "
                 "%lld an offer may announce\n",
                 static_cast<long long>(served.st_size),
                 static_cast<long long>(velmar::proto::kMaxUpgradeSize));
    return 77;
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "upgrade_e2e: unshare: %s\n", std::strerror(errno));
    return 1;
  }
  // Nothing mounted here (the hosts file) reaches the host's mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "upgrade_e2e: mount: %s\n", std::strerror(errno));
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
