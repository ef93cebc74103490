// The http kind behind the real target guard, in namespaces this test makes: nginx lives one
// router away, and a redirect may not lead the probe to the agent's gateway.
#include <gtest/gtest.h>

#include "netguard/guard.h"
#include "probe/httpprobe/test_util.h"
#include "testing/netlab/netlab.h"
#include "testing/nginx/nginx.h"

namespace velmar::httpprobe {
namespace {

using namespace testutil;

TEST(HTTPProbeLab, EveryHopPassesTheRealGuard) {
  if (!testnginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  Result<netlab::RouterLab> lab = netlab::RouterLab::New();
  if (!lab) GTEST_SKIP() << "no network namespaces: " << lab.error().Message();
  testnginx::Nginx nginx;
  {
    netlab::Enter in(lab->peer);
    ASSERT_FALSE(in.Err()) << in.Err().Message();
    testcerts::CertOptions cert;
    cert.ip_addresses = {"12.0.0.2"};
    std::string why = nginx.Start({.files = {{"end.txt", "end"}},
                                   .server =
                                       [](std::uint16_t port) {
                                         return fmt::format(R"(
    location = /start {{ return 302 https://12.0.0.2:{0}/next; }}
    location = /next {{ return 302 /end.txt; }}
    location = /gateway {{ return 302 https://11.255.0.254:{0}/end.txt; }}
    location = /self {{ return 302 https://11.0.0.1:{0}/end.txt; }}
)",
                                                            port);
                                       },
                                   .listen = {"12.0.0.2"},
                                   .cert = cert});
    ASSERT_EQ(why, "");
  }

  netlab::Enter in(lab->agent);
  ASSERT_FALSE(in.Err()) << in.Err().Message();
  // Built in the agent namespace, so it reads that namespace's networks and gateway.
  Result<std::shared_ptr<netguard::Guard>> guard = netguard::New({});
  ASSERT_TRUE(guard) << guard.error().Message();
  Env env;
  env.guard = *guard;
  env.resolver = std::make_shared<TestResolver>();
  env.root_cas = nginx.Roots();
  const std::string base = fmt::format("https://12.0.0.2:{}", nginx.Port());

  Report rep = RunFor(env, Params(base + "/start"));
  ASSERT_FALSE(rep.err) << rep.err.Message();
  EXPECT_EQ(rep.record->hops.size(), 2u);
  EXPECT_EQ(rep.record->status, 200);
  EXPECT_EQ(rep.record->remote_ip, "12.0.0.2");
  EXPECT_EQ(rep.record->body_sha256, Sha256Hex("end"));

  for (std::string path : {"/gateway", "/self"}) {
    SCOPED_TRACE(path);
    rep = RunFor(env, Params(base + path));
    ASSERT_TRUE(rep.err);
    EXPECT_TRUE(netguard::IsBlocked(rep.err)) << rep.err.Message();
    EXPECT_EQ(RecordOf(rep.err).code.value, "blocked_by_policy");
    ASSERT_TRUE(rep.record);
    ASSERT_EQ(rep.record->hops.size(), 1u);
    EXPECT_EQ(rep.record->hops[0].remote_ip, "12.0.0.2");
    EXPECT_EQ(rep.record->remote_ip, "");
  }

  // The pin passes the same guard: the gateway as resolve_ip is refused before any request.
  proto::HTTPParams p = Params(base + "/start");
  p.resolve_ip = "11.255.0.254";
  rep = RunFor(env, p);
  EXPECT_TRUE(netguard::IsBlocked(rep.err)) << rep.err.Message();
  EXPECT_FALSE(rep.record);
}

}  // namespace
}  // namespace velmar::httpprobe
