// The tls kind behind the real target guard, in namespaces this test makes: the guard reads the
// agent namespace's own networks, and the server lives one router away.
#include <gtest/gtest.h>

#include "netguard/guard.h"
#include "probe/tlsprobe/tlsprobe.h"
#include "testing/certs/certs.h"
#include "testing/certs/tls_server.h"
#include "testing/netlab/netlab.h"

namespace velmar::tlsprobe {
namespace {

using namespace std::chrono_literals;

// Fails every lookup, so the test can pass only if an address literal goes through without one.
class NoResolver final : public net::Resolver {
 public:
  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context&, std::string_view,
                                               std::string_view) const override {
    return Fail(errors::Wrap(net::ErrNoSuchHost, "no such host"));
  }
};

TEST(TLSProbeLab, TheRealGuardAllowsThePeerAndRefusesTheBlockList) {
  Result<netlab::RouterLab> lab = netlab::RouterLab::New();
  if (!lab) GTEST_SKIP() << "no network namespaces: " << lab.error().Message();
  Result<testcerts::CA> ca = testcerts::CA::New();
  ASSERT_TRUE(ca);
  testcerts::CertOptions o;
  // The probe is given no tls_name, so it checks the certificate against the address itself.
  // Without this entry the allowed case would not come out as verified.
  o.ip_addresses = {"12.0.0.2"};
  Result<testcerts::Issued> leaf = ca->Issue(o);
  ASSERT_TRUE(leaf);
  Result<testcerts::SSLCtxPtr> sctx = testcerts::ServerContext(*leaf);
  ASSERT_TRUE(sctx);
  Result<std::unique_ptr<testcerts::TLSServer>> server = [&] {
    // On Linux a socket stays in the network namespace it was created in, so the server keeps
    // listening on the peer's side after this scope ends.
    netlab::Enter in(lab->peer);
    EXPECT_FALSE(in.Err()) << in.Err().Message();
    return testcerts::TLSServer::Start(sctx->get(), {}, "12.0.0.2");
  }();
  ASSERT_TRUE(server) << server.error().Message();
  tls::Roots roots;
  ASSERT_FALSE(roots.AddDER(ca->Certificate().DER()));

  struct Case {
    std::string what;
    std::vector<std::string> blocked;
    bool want_record;
  };
  // The same server and address serve both cases; only the block list differs, so a different
  // outcome has to come from the guard.
  for (const Case& tc :
       {Case{"allowed", {}, true}, Case{"on the block list", {"12.0.0.0/8"}, false}}) {
    // Entered anew for each case and held until its end, so Run dials from the agent's side as
    // well.
    netlab::Enter in(lab->agent);
    ASSERT_FALSE(in.Err()) << in.Err().Message();
    // Built in the agent namespace, so it reads that namespace's networks.
    Result<std::shared_ptr<netguard::Guard>> guard = netguard::New(tc.blocked);
    ASSERT_TRUE(guard) << guard.error().Message();
    Env env{.guard = *guard,
            .resolver = std::make_shared<NoResolver>(),
            .family = 0,
            .root_cas = roots};
    proto::TLSParams p;
    p.host = "12.0.0.2";
    p.port = (*server)->Port();
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
    Report rep = tlsprobe::Run(c, env, p);
    // The blocked address is refused while resolving, before any dial, and that path returns no
    // record at all.
    EXPECT_EQ(rep.record.has_value(), tc.want_record) << tc.what << ": " << rep.err.Message();
    if (tc.want_record) {
      ASSERT_FALSE(rep.err) << tc.what << ": " << rep.err.Message();
      EXPECT_EQ(rep.record->server.ip, "12.0.0.2");
      // Holds only if both the test CA is among the roots and the address is in the certificate.
      EXPECT_EQ(rep.record->tls->verified, std::optional<bool>(true));
    } else {
      EXPECT_TRUE(netguard::IsBlocked(rep.err)) << tc.what << ": " << rep.err.Message();
    }
  }
}

}  // namespace
}  // namespace velmar::tlsprobe
