// A doq task end to end through the executor's Check and Run and the real target guard, laid
// out like the dot one: the agent's namespace reaches the server's public-looking address on
// the far namespace's loopback through the veth peer as its gateway. The DoQ server hands its
// queries to unbound there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "probe/encdnsprobe/lab_fixture.h"
#include "probe/encdnsprobe/test_util.h"
#include "probe/executor.h"
#include "testing/certs/certs.h"
#include "testing/doqserver/doqserver.h"
#include "testing/encdnslab/encdnslab.h"
#include "testing/netlab/netlab.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::encdnsprobe {
namespace {

using ::testing::HasSubstr;

constexpr const char* kServer = "13.0.0.53";

proto::Task Task(std::string params) {
  return proto::Task{.task_id = "task-1",
                     .test_id = "test-1",
                     .kind = proto::kKindDoQ,
                     .ref = "ref-1",
                     .params = json::Raw{std::move(params)},
                     .deadline_unix_ms = 1};
}

TEST(Executor, DoQEndToEnd) {
  if (!testpeers::Executable(encdnslab::kUnbound)) GTEST_SKIP() << "unbound is not installed";
  Result<netlab::Namespace> agent = netlab::Namespace::New();
  if (!agent) GTEST_SKIP() << "no network namespaces: " << agent.error().Message();
  Result<netlab::Namespace> far = netlab::Namespace::New();
  ASSERT_TRUE(far) << far.error().Message();
  ASSERT_NO_FATAL_FAILURE(testutil::JoinThroughGateway(*agent, *far, kServer));

  testutil::DNSExampleCert pki;
  ASSERT_NO_FATAL_FAILURE(testutil::IssueDNSExample(pki));
  tempdir::TempDir dir;

  // unbound for the answers; a DoQ server on the default port, and one granting a single
  // stream on another.
  const netip::Addr server = *netip::ParseAddr(kServer);
  const std::uint16_t one_stream_port = 8853;
  std::unique_ptr<doqserver::Server> doq, one_stream;
  Result<testpeers::Peer> unbound = [&] {
    netlab::Enter in(*far);
    EXPECT_FALSE(in.Err()) << in.Err().Message();
    Result<testpeers::Peer> ub = encdnslab::StartUnbound(dir, {.address = kServer, .dns_port = 53});
    if (!ub) return ub;
    for (auto [port, streams, out] :
         {std::tuple{std::uint16_t{853}, -1, &doq}, std::tuple{one_stream_port, 1, &one_stream}}) {
      auto s = doqserver::Server::Start({.listen = netip::AddrPort(server, port),
                                         .upstream = netip::AddrPort(server, 53),
                                         .cert_pem = pki.leaf->ChainPEM(),
                                         .key_pem = pki.leaf->key.PrivatePEM(),
                                         .max_streams = streams});
      EXPECT_TRUE(s) << s.error().Message();
      if (s) *out = std::move(*s);
    }
    return ub;
  }();
  ASSERT_TRUE(unbound) << unbound.error().Message();
  ASSERT_TRUE(doq && one_stream);

  netlab::Enter in(*agent);
  ASSERT_FALSE(in.Err()) << in.Err().Message();
  auto resolver = std::make_shared<testutil::FakeResolver>();
  resolver->names["dns.example"] = testutil::Addrs({kServer});
  resolver->names["gateway.example"] = testutil::Addrs({"11.0.0.2"});
  probe::Options opts;
  opts.caps = std::vector<proto::Capability>{"doq", "ipv4"};
  opts.resolver = resolver;
  opts.root_cas = pki.roots;
  // The guard reads this namespace's own networks: 11.0.0.0/24 and the gateway 11.0.0.2.
  std::shared_ptr<probe::Executor> x = probe::New(std::move(opts));

  struct Case {
    std::string name;
    std::string params;
    std::string status;
    std::vector<std::string> data;  // parts of the result's data
  };
  const Case cases[] = {
      {"a public server through the gateway, on the default port",
       R"({"host":"dns.example","name":"dot.zz","count":2})",
       "ok",
       {R"("ip":"13.0.0.53")", R"("port":853)", R"("sni":"dns.example")", R"("reused":false)",
        R"("reused":true)", R"("verified":true)", R"("alpn":"doq")", R"("data":"192.0.2.53")",
        R"("bootstrap_class":"expected")"}},
      // The second query waits for a stream that never comes, until its own later deadline:
      // the task still ends in time and keeps the first answer.
      {"a server granting one stream",
       R"({"host":"dns.example","port":)" + std::to_string(one_stream_port) +
           R"(,"name":"dot.zz","count":2,"timeout_ms":2000})",
       "ok",
       {R"("reused":false)", R"("ms":-1,"reused":true)", R"("data":"192.0.2.53")"}},
      {"the gateway itself",
       R"({"host":"gateway.example","name":"dot.zz"})",
       "failed",
       {R"("bootstrap_class":"refused_local")", R"("bootstrap_ips":["11.0.0.2"])"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const proto::Task task = Task(tc.params);
    const probe::Verdict v = x->Check(task, {});
    EXPECT_TRUE(v.code.value.empty()) << v.code.value;
    const proto::Result r = x->Run(ctx::Background(), task, {}, probe::Emit());
    EXPECT_EQ(r.status.value, tc.status) << r.code.value << " " << r.message << "\n"
                                         << r.data.bytes;
    for (const std::string& part : tc.data) EXPECT_THAT(r.data.bytes, HasSubstr(part));
    if (tc.status == "failed") {
      EXPECT_EQ(r.code.value, "blocked_by_policy");
    }
  }
  EXPECT_EQ(doq->Queries().size(), 2u);
  EXPECT_EQ(one_stream->Queries().size(), 1u);
  EXPECT_EQ(doqserver::Count(doq->Log(), doqserver::Event::kFraming), 0);
}

}  // namespace
}  // namespace velmar::encdnsprobe
