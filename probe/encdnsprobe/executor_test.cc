// A dot and a doh task end to end through the executor's Check and Run and the real target
// guard: the agent's namespace reaches the server's public-looking address on the far
// namespace's loopback through the veth peer as its gateway, so the server is neither an own
// network nor a gateway.

#include "probe/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "probe/encdnsprobe/lab_fixture.h"
#include "probe/encdnsprobe/test_util.h"
#include "testing/certs/certs.h"
#include "testing/encdnslab/encdnslab.h"
#include "testing/netlab/netlab.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::encdnsprobe {
namespace {

using ::testing::HasSubstr;

constexpr const char* kServer = "13.0.0.53";

// Only kind and params differ between cases. The deadline is one millisecond after the epoch, long
// past, so the cases that expect "ok" also rely on Run not refusing a task for it.
proto::Task Task(proto::Kind kind, std::string params) {
  return proto::Task{.task_id = "task-1",
                     .test_id = "test-1",
                     .kind = std::move(kind),
                     .ref = "ref-1",
                     .params = json::Raw{std::move(params)},
                     .deadline_unix_ms = 1};
}

// unbound on the far side's public-looking address, with DoT on kTLSPort and DoH on kHTTPSPort,
// and an executor in the agent's namespace whose guard sees that namespace's own networks:
// 11.0.0.0/24 and the gateway 11.0.0.2.
class Executor : public ::testing::Test {
 protected:
  // Fixed ports will do, since unbound runs in a fresh namespace where nothing else listens.
  static constexpr std::uint16_t kTLSPort = 8853;
  static constexpr std::uint16_t kHTTPSPort = 8443;

  void SetUp() override {
    if (!testpeers::Executable(encdnslab::kUnbound)) GTEST_SKIP() << "unbound is not installed";
    Result<netlab::Namespace> agent = netlab::Namespace::New();
    if (!agent) GTEST_SKIP() << "no network namespaces: " << agent.error().Message();
    agent_.emplace(std::move(*agent));
    // The first namespace has just shown that they work here, so failing to get a second one is an
    // error and no longer a ground to skip.
    Result<netlab::Namespace> far = netlab::Namespace::New();
    ASSERT_TRUE(far) << far.error().Message();
    far_.emplace(std::move(*far));
    // This puts kServer on far's loopback, so it has to come before unbound is started on that
    // address.
    ASSERT_NO_FATAL_FAILURE(testutil::JoinThroughGateway(*agent_, *far_, kServer));

    testutil::DNSExampleCert pki;
    ASSERT_NO_FATAL_FAILURE(testutil::IssueDNSExample(pki));
    Result<std::string> cert = dir_.Write("leaf.pem", pki.leaf->ChainPEM());
    Result<std::string> key = dir_.Write("leaf.key", pki.leaf->key.PrivatePEM());
    ASSERT_TRUE(cert && key);

    // The lambda's scope limits the stay in far to the start of unbound. Its check is an EXPECT
    // because a fatal ASSERT returns void and cannot stand in a function that returns a Result.
    Result<testpeers::Peer> unbound = [&] {
      netlab::Enter in(*far_);
      EXPECT_FALSE(in.Err()) << in.Err().Message();
      return encdnslab::StartUnbound(dir_, {.address = kServer,
                                            .dns_port = 53,
                                            .tls_port = kTLSPort,
                                            .https_port = kHTTPSPort,
                                            .cert_file = *cert,
                                            .key_file = *key});
    }();
    ASSERT_TRUE(unbound) << unbound.error().Message();
    unbound_.emplace(std::move(*unbound));

    // Held in a member because the stay in the agent's namespace must outlast SetUp: the executor
    // is made in it, and the test body runs in it.
    in_ = std::make_unique<netlab::Enter>(*agent_);
    ASSERT_FALSE(in_->Err()) << in_->Err().Message();
    auto resolver = std::make_shared<testutil::FakeResolver>();
    resolver->names["dns.example"] = testutil::Addrs({kServer});
    // The far end of the veth pair, the agent's own gateway, which the guard has to refuse.
    resolver->names["gateway.example"] = testutil::Addrs({"11.0.0.2"});
    probe::Options opts;
    opts.caps = std::vector<proto::Capability>{"doh", "dot", "ipv4", "tcp", "tls"};
    opts.resolver = resolver;
    opts.root_cas = pki.roots;
    x_ = probe::New(std::move(opts));
  }

  // The executor goes first, while its namespace is still entered. GoogleTest calls this after a
  // skipped or failed SetUp too, when some of these are still empty; resetting them is then a
  // no-op.
  void TearDown() override {
    x_.reset();
    in_.reset();
    unbound_.reset();
  }

  struct Case {
    std::string name;
    std::string params;
    std::string status;
    std::vector<std::string> data;  // parts of the result's data
  };

  // Check has to accept every case, even those that end as "failed": the refusal depends on the
  // address a name resolves to, which is found out in Run.
  void RunCases(const proto::Kind& kind, std::span<const Case> cases) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name);
      const proto::Task task = Task(kind, tc.params);
      const probe::Verdict v = x_->Check(task, {});
      EXPECT_TRUE(v.code.value.empty()) << v.code.value;
      const proto::Result r = x_->Run(ctx::Background(), task, {}, probe::Emit());
      EXPECT_EQ(r.status.value, tc.status) << r.code.value << " " << r.message << "\n"
                                           << unbound_->Stderr();
      // The parts are looked up in the raw JSON text, so the order of members is free but the
      // spacing is not.
      for (const std::string& part : tc.data) EXPECT_THAT(r.data.bytes, HasSubstr(part));
      if (tc.status == "failed") {
        EXPECT_EQ(r.code.value, "blocked_by_policy");
      }
    }
  }

  tempdir::TempDir dir_;
  std::optional<netlab::Namespace> agent_, far_;
  std::optional<testpeers::Peer> unbound_;
  std::unique_ptr<netlab::Enter> in_;
  std::shared_ptr<probe::Executor> x_;
};

// With count 2 the first query opens the connection ("reused":false) and the second goes over it
// ("reused":true). The gateway case must end at the guard, with the refused address listed.
TEST_F(Executor, DoTEndToEnd) {
  const std::string port = std::to_string(kTLSPort);
  const Case cases[] = {
      {"a public server through the gateway",
       R"({"host":"dns.example","port":)" + port + R"(,"name":"dot.zz","count":2})",
       "ok",
       {R"("ip":"13.0.0.53")", R"("sni":"dns.example")", R"("reused":false)", R"("reused":true)",
        R"("verified":true)", R"("data":"192.0.2.53")", R"("bootstrap_class":"expected")"}},
      {"the gateway itself",
       R"({"host":"gateway.example","port":)" + port + R"(,"name":"dot.zz"})",
       "failed",
       {R"("bootstrap_class":"refused_local")", R"("bootstrap_ips":["11.0.0.2"])"}},
  };
  RunCases(proto::kKindDoT, cases);
}

// The same two outcomes over HTTPS, with the port inside the URL. The first case leaves the method
// out, the second asks for "get".
TEST_F(Executor, DoHEndToEnd) {
  const std::string port = std::to_string(kHTTPSPort);
  const Case cases[] = {
      {"a public server through the gateway",
       R"({"url":"https://dns.example:)" + port + R"(/dns-query","name":"dot.zz","count":2})",
       "ok",
       {R"("ip":"13.0.0.53")", R"("sni":"dns.example")", R"("reused":false)", R"("reused":true)",
        R"("proto":"HTTP/2.0")", R"("status":200)", R"("verified":true)", R"("data":"192.0.2.53")",
        R"("bootstrap_class":"expected")"}},
      {"the gateway itself",
       R"({"url":"https://gateway.example:)" + port +
           R"(/dns-query","name":"dot.zz","method":"get"})",
       "failed",
       {R"("bootstrap_class":"refused_local")", R"("bootstrap_ips":["11.0.0.2"])"}},
  };
  RunCases(proto::kKindDoH, cases);
}

}  // namespace
}  // namespace velmar::encdnsprobe
