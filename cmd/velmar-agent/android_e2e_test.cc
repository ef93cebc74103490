// The agent on the platform "android" from start to a gateway session, in a network namespace
// and a mount namespace of its own: a root in memory with the host's /usr, /etc, /dev and /tmp,
// the phone's tools (fakes) in /system/bin and the center's CA in the phone's CA store. The
// center's and the gateway's names are known only to the phone's DNS server; once the phone has
// no default network, the agent's own lookups go to the public fallback (a server in the
// namespace at its address). A dns task that names no resolver asks the phone's first DNS
// server, and its result says only "system" for it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "proto/center.h"
#include "proto/messages.h"
#include "proto/results.h"
#include "runtime/androidnet/monitor_testing.h"
#include "testing/certs/certs.h"
#include "testing/certs/tls_server.h"
#include "testing/childproc/childproc.h"
#include "testing/dnslab/dnslab.h"
#include "testing/fakecenter/fakecenter.h"
#include "testing/fakegateway/fakegateway.h"
#include "testing/faketool/faketool.h"
#include "testing/netlab/netlab.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Far above what each step takes; the agent backs off a little between sessions.
constexpr auto kLimit = std::chrono::seconds(90);

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The agent started through nsenter, unshare and chroot, which each replace themselves, so the
// process is the agent's own; its standard output and error are read together.
class Agent {
 public:
  explicit Agent(const std::vector<std::string>& args)
      : c_(childproc::Options{
            .argv = args, .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, .merge_err = true}) {}

  // Waits until the output holds every part in one line; false when the agent ended or time
  // ran out first.
  bool WaitForLine(std::initializer_list<std::string_view> parts) {
    return c_.WaitForLine(parts, kLimit);
  }
  std::string Out() const { return c_.Out(); }
  // SIGTERM, then the exit status.
  int Stop() {
    c_.Signal(SIGTERM);
    return c_.Wait(kLimit);
  }

 private:
  childproc::Child c_;
};

// What the gateway saw of each session, and the test's word to end the current one. The first
// session also carries the task given, if any, and waits for its result.
struct Sessions {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<proto::Hello> hellos;          // guarded by mu
  int ended = 0;                             // sessions the test has ended; guarded by mu
  bool closing = false;                      // guarded by mu: the test is over
  std::string task;                          // set before the agent starts
  std::optional<fakegateway::Frame> result;  // the task's result frame; guarded by mu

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
      cv.notify_all();
    }
    p.SendChallenge("1.gw1.abc", fakegateway::kServerTimeMs);
    if (!(f = p.ReadFrame()) || f->t != "auth") return;
    p.SendWelcome("s" + std::to_string(mine), "gw1", 25);
    if (mine == 1 && !task.empty()) {
      if (!p.SendTask(task)) return;
      while ((f = p.ReadFrame()) && f->t != "result") {
      }
      if (!f) return;
      p.SendResultAck("dns1");
      std::lock_guard lk(mu);
      result = std::move(f);
      cv.notify_all();
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closing || ended >= mine; });
    lk.unlock();
    p.Close(1000, "session over");
  }
  bool WaitHellos(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kLimit, [&] { return hellos.size() >= n; });
  }
  std::optional<fakegateway::Frame> WaitResult() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, kLimit, [&] { return result.has_value(); });
    return result;
  }
  void End(bool all = false) {
    std::lock_guard lk(mu);
    ++ended;
    closing = closing || all;
    cv.notify_all();
  }
};

TEST(AndroidEndToEndTest, FollowsThePhonesNetworkAndFallsBackWithoutIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces and chroot";
  tempdir::TempDir dir;
  const std::string d = dir.Path();

  Result<netlab::Namespace> ns = netlab::Namespace::New();
  ASSERT_TRUE(ns) << ns.error().Message();
  for (const char* a : {"192.0.2.1/32", "192.0.2.2/32", "223.5.5.5/32"}) {
    ASSERT_FALSE(ns->Ip(std::string("addr add ") + a + " dev lo"));
  }
  // Each server gives "probe.test" an address of its own, so an answer tells who gave it.
  auto names = [](const std::string& probe_addr) {
    return std::vector<std::string>{"center.test,127.0.0.1", "gw.test,127.0.0.1",
                                    "probe.test," + probe_addr};
  };
  Result<testpeers::Peer> phone_dns =
      dnslab::StartDnsmasq(*ns, "192.0.2.1", names("11.22.33.1"), d + "/phone.log");
  ASSERT_TRUE(phone_dns) << phone_dns.error().Message();
  Result<testpeers::Peer> phone_dns2 =
      dnslab::StartDnsmasq(*ns, "192.0.2.2", names("11.22.33.2"), d + "/phone2.log");
  ASSERT_TRUE(phone_dns2) << phone_dns2.error().Message();
  Result<testpeers::Peer> public_dns =
      dnslab::StartDnsmasq(*ns, "223.5.5.5", names("11.22.33.5"), d + "/public.log");
  ASSERT_TRUE(public_dns) << public_dns.error().Message();

  Result<testcerts::CA> ca = testcerts::CA::New("Phone Store Root");
  ASSERT_TRUE(ca) << ca.error().Message();
  testcerts::CertOptions names_only;
  names_only.dns_names = {"center.test", "gw.test"};
  Result<testcerts::Issued> leaf = ca->Issue(names_only);
  ASSERT_TRUE(leaf) << leaf.error().Message();
  Result<testcerts::SSLCtxPtr> sctx = testcerts::ServerContext(*leaf);
  ASSERT_TRUE(sctx) << sctx.error().Message();

  Sessions sessions;
  sessions.task =
      fmt::format(R"({{"task_id":"dns1","test_id":"e2e","kind":"dns","ip_version":0,)"
                  R"("params":{{"name":"probe.test","type":"A"}},"deadline_unix_ms":{}}})",
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch() + kLimit)
                      .count());
  std::unique_ptr<fakegateway::FakeGateway> gw;
  std::unique_ptr<fakecenter::Server> center;
  {
    // Both listen on the namespace's loopback.
    netlab::Enter in(*ns);
    ASSERT_FALSE(in.Err());
    auto g = fakegateway::FakeGateway::Start(sctx->get(),
                                             [&](fakegateway::Peer& p) { sessions.Serve(p); });
    ASSERT_TRUE(g) << g.error().Message();
    gw = std::move(*g);
    auto c = fakecenter::Server::Start(fakecenter::Options{.cert = *leaf});
    ASSERT_TRUE(c) << c.error().Message();
    center = std::move(*c);
  }
  const std::string gw_url = "wss://gw.test:" + std::to_string(gw->Port()) + "/v1/ws";
  center->Handle("/api/agent/register",
                 fakecenter::Reply{.headers = {{"Content-Type", "application/json"}},
                                   .body = R"({"node_id":"android1"})"});
  proto::Bootstrap boot;
  boot.gateways.push_back(proto::GatewayInfo{.id = "gw1", .url = gw_url, .region = "local"});
  boot.fallback_url = gw_url;
  Result<std::string> boot_json = json::Encode(boot);
  ASSERT_TRUE(boot_json);
  center->Handle(
      "/api/agent/bootstrap",
      fakecenter::Reply{.headers = {{"Content-Type", "application/json"}}, .body = *boot_json});

  // The phone: its tools and its CA store, seen at /system inside the agent's root.
  fs::create_directories(d + "/system/bin");
  fs::create_directories(d + "/system/etc/security/cacerts");
  std::ofstream(d + "/system/etc/security/cacerts/5ed36f99.0") << ca->Certificate().PEM();
  const std::string dumpsys = d + "/system/bin/dumpsys";
  ASSERT_TRUE(faketool::Install(dumpsys,
                                androidnet::testutil::Report({.dns = {"192.0.2.1", "192.0.2.2"}})));
  ASSERT_TRUE(faketool::Install(d + "/system/bin/getprop",
                                "[ro.product.model]: [sdk_gphone64_x86_64]\n"
                                "[ro.kernel.qemu]: [1]\n"));
  fs::create_directories(d + "/conf");
  std::ofstream(d + "/conf/agent.conf")
      << "VLM_TOKEN=install-token-1\n"
      << "VLM_CENTER=https://center.test:" << center->Port() << "\n"
      << "VLM_FALLBACK_URL=" << gw_url << "\n"
      << "VLM_LOG_LEVEL=info\n";
  fs::create_directories(d + "/root");

  const std::string script =
      "set -e; r=$1; d=$2; shift 2\n"
      "mount -t tmpfs tmpfs \"$r\"\n"
      "for x in usr etc dev tmp proc system; do mkdir \"$r/$x\"; done\n"
      "for x in usr etc dev tmp; do mount --rbind \"/$x\" \"$r/$x\"; done\n"
      "mount -t proc proc \"$r/proc\"\n"
      "mount --bind \"$d/system\" \"$r/system\"\n"
      "for x in lib lib32 lib64 libx32 bin sbin; do\n"
      "  if [ -e \"/usr/$x\" ]; then ln -s \"usr/$x\" \"$r/$x\"; fi\n"
      "done\n"
      // The test's directory at its own path, wherever TMPDIR puts it.
      "mkdir -p \"$r$d\"; mount --bind \"$d\" \"$r$d\"\n"
      "touch \"$r/velmar-agent\"; mount --bind \"$AGENT\" \"$r/velmar-agent\"\n"
      "exec chroot \"$r\" /velmar-agent \"$@\"\n";
  Agent agent({"nsenter",    "--net=" + ns->Path(),
               "--",         "unshare",
               "-m",         "--propagation",
               "private",    "--",
               "env",        std::string("AGENT=") + VELMAR_AGENT_EXE,
               "sh",         "-c",
               script,       "sh",
               d + "/root",  d,
               "run",        "--platform",
               "android",    "--config-dir",
               d + "/conf",  "--state-dir",
               d + "/state", "--run-dir",
               d + "/run",   "--bin-dir",
               d + "/bin"});

  ASSERT_TRUE(sessions.WaitHellos(1)) << agent.Out();
  {
    std::lock_guard lk(sessions.mu);
    EXPECT_EQ(sessions.hellos[0].node_id, "android1");
    EXPECT_EQ(sessions.hellos[0].net_type, "wifi");
    EXPECT_EQ(sessions.hellos[0].emulator, std::optional<bool>(true));
  }
  const std::vector<fakecenter::Seen> seen = center->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, "/api/agent/register");
  EXPECT_THAT(Read(d + "/phone.log"), HasSubstr("center.test"));
  EXPECT_THAT(Read(d + "/phone.log"), HasSubstr("gw.test"));
  EXPECT_THAT(Read(d + "/public.log"), Not(HasSubstr(".test"))) << "nothing to the fallback yet";
  EXPECT_THAT(agent.Out(), HasSubstr("describes itself as an emulator"));
  EXPECT_THAT(agent.Out(), Not(HasSubstr("no system CA certificates")));

  // The dns task of the first session, which named no resolver.
  std::optional<fakegateway::Frame> frame = sessions.WaitResult();
  ASSERT_TRUE(frame) << agent.Out();
  proto::Result res;
  ASSERT_FALSE(json::Decode(frame->d, res)) << frame->raw;
  EXPECT_EQ(res.status, proto::kStatusOk) << frame->raw;
  proto::DNSResult dns;
  ASSERT_FALSE(json::Decode(res.data.bytes, dns)) << frame->raw;
  EXPECT_EQ(dns.resolver, proto::kResolverSystem) << frame->raw;
  ASSERT_EQ(dns.answers.size(), 1u) << frame->raw;
  EXPECT_EQ(dns.answers[0].data, "11.22.33.1") << "the answer of the phone's first server";
  EXPECT_THAT(frame->raw, Not(HasSubstr("192.0.2.1")));
  EXPECT_THAT(Read(d + "/phone.log"), HasSubstr("probe.test"));
  EXPECT_THAT(Read(d + "/phone2.log"), Not(HasSubstr("probe.test")));

  // The phone loses its network; the interfaces change, so the monitor reads it at once.
  ASSERT_FALSE(faketool::SetOut(dumpsys, androidnet::testutil::NoDefaultReport()));
  ASSERT_FALSE(ns->Ip("addr add 192.0.2.9/32 dev lo"));
  ASSERT_TRUE(agent.WaitForLine({"msg=\"android default network unknown\"", "kind=none"}))
      << agent.Out();
  sessions.End();

  ASSERT_TRUE(sessions.WaitHellos(2)) << agent.Out();
  {
    std::lock_guard lk(sessions.mu);
    EXPECT_EQ(sessions.hellos[1].net_type, "other") << "no network known";
  }
  EXPECT_THAT(Read(d + "/public.log"), HasSubstr("gw.test"));
  EXPECT_TRUE(agent.WaitForLine({"level=WARN",
                                 "the phone's network names no DNS server: the agent's own "
                                 "lookups use the public fallback"}))
      << agent.Out();

  sessions.End(/*all=*/true);
  EXPECT_EQ(agent.Stop(), 0) << agent.Out();
  gw.reset();
  center->Stop();
}

}  // namespace
}  // namespace velmar::cmd
