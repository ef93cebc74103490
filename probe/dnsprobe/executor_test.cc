// One task of each DNS kind through the executor's Check and Run, in a namespace of the test's
// own, against scripted servers on public-looking addresses.

#include "probe/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "probe/dnsprobe/dnsprobe.h"
#include "probe/dnsprobe/test_env.h"
#include "testing/fakedns/fakedns.h"

namespace velmar::dnsprobe {
namespace {

using FQ = fakedns::Query;
using fakedns::Reply;
using fakedns::Send;
using ::testing::HasSubstr;

// params is raw JSON text. The deadline is one millisecond after the epoch, so the ok cases also
// rely on Run not ending a task for it.
proto::Task Task(proto::Kind kind, std::string params) {
  return proto::Task{.task_id = "task-1",
                     .test_id = "test-1",
                     .kind = std::move(kind),
                     .ref = "ref-1",
                     .params = json::Raw{std::move(params)},
                     .deadline_unix_ms = 1};
}

// Runs each task through Check and Run against local servers that play a resolver, the root
// servers and a zone's name server.
TEST(Executor, DNSKinds) {
  // The options below offer no other root servers, so the trace goes to the built-in IPv4
  // addresses and the lab must hold every one of them.
  std::vector<std::string> addrs = {"11.0.0.2", "11.0.0.53"};
  for (std::string_view r : kRootsV4) addrs.emplace_back(r);
  testenv::Lab lab(addrs);
  ASSERT_TRUE(lab.Ok());
  auto root = [](const FQ& q) {
    return Send(Reply(
        q, {.authority = {"zz. 60 IN NS ns.zz."}, .additional = {"ns.zz. 60 IN A 11.0.0.2"}}));
  };
  auto answer = [](const FQ& q) {
    return Send(Reply(q, {.answer = {"www.ex.zz. 60 IN A 93.184.216.34"}}));
  };
  std::map<std::string, std::unique_ptr<fakedns::Server>> servers;
  // 0 lets the first server take a free port; the later ones reuse it, because a single
  // dns_port_for_test applies to them all.
  std::uint16_t port = 0;
  auto start = [&](const std::string& at, fakedns::Script s) {
    auto srv = fakedns::Server::Start(std::move(s), netip::AddrPort(*netip::ParseAddr(at), port));
    // A failed ASSERT leaves just this lambda, not the test, which is why servers is checked after
    // the first start.
    ASSERT_TRUE(srv.has_value()) << at << ": " << srv.error().Message();
    port = (*srv)->Addr().Port();
    servers[at] = std::move(*srv);
  };
  start("11.0.0.53", answer);
  if (servers.empty()) return;
  start("11.0.0.2", answer);
  for (std::string_view r : kRootsV4) start(std::string(r), root);

  probe::Options o;
  o.caps = std::vector<proto::Capability>{"dns_tcp", "ipv4"};
  // With an empty list, the lab's own 11.0.0.x addresses are not refused as belonging to a local
  // network.
  o.local_nets = [] { return Result<netguard::LocalNets>(netguard::LocalNets{}); };
  netip::AddrPort system(*netip::ParseAddr("11.0.0.53"), port);
  o.system_dns = [system]() -> Result<netip::AddrPort> { return system; };
  o.dns_port_for_test = port;
  std::shared_ptr<probe::Executor> x = probe::New(std::move(o));

  struct Case {
    std::string name;
    proto::Task task;
    std::string status;
    std::vector<std::string> data;  // parts of the result's data
  };
  // The port is spelled out because a bare resolver address would mean port 53.
  std::string named = "11.0.0.53:" + std::to_string(port);
  // The trace case expects a hop at the root and one at zz.; its resolver text stops after the
  // colon because the port differs from run to run.
  const std::vector<Case> cases = {
      {"named resolver",
       Task("dns", R"({"name":"www.ex.zz","resolver":")" + named + R"("})"),
       "ok",
       {R"("resolver":")" + named + R"(")", "93.184.216.34", R"("rx_clock":"kernel")"}},
      {"system resolver",
       Task("dns", R"({"name":"www.ex.zz"})"),
       "ok",
       {R"("resolver":"system")", "93.184.216.34"}},
      {"trace",
       Task("dns", R"({"name":"www.ex.zz","trace":true})"),
       "ok",
       {R"("zone":".")", R"("zone":"zz.")", R"("resolver":"11.0.0.2:)"}},
      {"pollution probe",
       Task("pollution_probe", R"({"probe_ip":"11.0.0.53","name":"www.ex.zz"})"),
       "ok",
       {R"("got_answer":true)", "93.184.216.34"}},
      {"pollution probe of a private address",
       Task("pollution_probe", R"({"probe_ip":"10.0.0.53","name":"www.ex.zz"})"),
       "failed",
       {}},
  };
  for (const Case& c : cases) {
    probe::Verdict v = x->Check(c.task, {});
    // An empty Emit is enough, as the two DNS runners send no progress.
    proto::Result r = x->Run(ctx::Background(), c.task, {}, probe::Emit());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.code.value << " " << r.message;
    for (const std::string& part : c.data) {
      EXPECT_THAT(r.data.bytes, HasSubstr(part)) << c.name;
    }
    if (c.status != "ok") {
      // The parameters already refuse a private probe_ip.
      EXPECT_EQ(r.code.value, "invalid_params") << c.name;
      EXPECT_EQ(v.code.value, "invalid_params") << c.name;
    } else {
      // An empty code is how Check says that it accepts the task.
      EXPECT_TRUE(v.code.value.empty()) << c.name << ": " << v.code.value;
    }
  }
}

}  // namespace
}  // namespace velmar::dnsprobe
