// DNS over TLS against servers we did not write, unbound and dnsdist in front of it, so that our
// client and our scripted server cannot agree on a mistake. Both run in a namespace of the
// test's own, from local data alone.

#include "testing/peers/peers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <optional>
#include <string>

#include "probe/core/failure.h"
#include "probe/encdnsprobe/encdnsprobe.h"
#include "probe/encdnsprobe/lab_fixture.h"
#include "probe/encdnsprobe/test_util.h"
#include "testing/certs/local_tls.h"
#include "testing/encdnslab/encdnslab.h"
#include "testing/netlab/netlab.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::encdnsprobe {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Each test starts the servers through the base fixture, runs one DoT task against a returned port
// and checks the report. One test covers three answered queries on a verified connection, the
// other a handshake refused over the certificate's name.
class Peers : public testutil::LabPeers {
 protected:
  Peers() : LabPeers(Transport::kTLS, "dns.example") {}

  // The dialled host stays dns.example while tls_name varies by test. A count of 3 is the smallest
  // that shows reuse twice: one query on a fresh connection, then two on the same one.
  static proto::DoTParams Params(std::uint16_t port, std::string tls_name) {
    proto::DoTParams p;
    p.host = "dns.example";
    p.port = port;
    p.tls_name = std::move(tls_name);
    p.name = encdnslab::kName;
    p.type = "A";
    p.count = 3;
    return p;
  }
};

TEST_F(Peers, ThreeQueriesOverOneConnection) {
  // Port 0 means the server did not start, so the test stops before dialling it.
  const std::uint16_t unbound = StartUnbound();
  ASSERT_NE(unbound, 0);
  const std::uint16_t dnsdist = StartDnsdist(cert_, key_);
  ASSERT_NE(dnsdist, 0);
  for (std::uint16_t port : {unbound, dnsdist}) {
    SCOPED_TRACE(port == unbound ? "unbound" : "dnsdist");
    // Made inside the loop so that each server gets its own 30 seconds.
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
    Report rep = DoT(c, env_, Params(port, "localhost"));
    // Must come before the record is dereferenced; ASSERT returns from the test, so a failure with
    // unbound also skips dnsdist.
    ASSERT_FALSE(rep.err) << rep.err.Message();
    const proto::EncDNSResult& r = *rep.record;
    // ElementsAre fixes the length too: a fourth entry or a missing one fails.
    EXPECT_THAT(r.queries, ElementsAre(Field(&proto::EncDNSQuery::reused, false),
                                       Field(&proto::EncDNSQuery::reused, true),
                                       Field(&proto::EncDNSQuery::reused, true)));
    for (const proto::EncDNSQuery& q : r.queries) EXPECT_EQ(q.rcode, "NOERROR");
    ASSERT_TRUE(r.tls);
    EXPECT_TRUE(r.tls->verified);
    ASSERT_TRUE(r.dns);
    ASSERT_EQ(r.dns->answers.size(), 1u);
    EXPECT_EQ(r.dns->answers[0].data, encdnslab::kNameAddr);
    EXPECT_EQ(r.bootstrap_class, "expected");
  }
}

TEST_F(Peers, ACertificateForAnotherName) {
  // The port is only checked, not kept, because the query goes to dnsdist.
  ASSERT_NE(StartUnbound(), 0);
  testcerts::CertOptions other;
  other.dns_names = {"other.example"};
  Result<testcerts::Issued> leaf = pki_->ca.Issue(other);
  ASSERT_TRUE(leaf) << leaf.error().Message();
  const std::uint16_t port = StartDnsdist(Write("other.pem", leaf->ChainPEM()),
                                          Write("other.key", leaf->key.PrivatePEM()));
  ASSERT_NE(port, 0);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
  Report rep = DoT(c, env_, Params(port, ""));
  ASSERT_TRUE(rep.err);
  // kCodeDNSFailed is passed in but kCodeTLSFailed is expected below, so the error itself must
  // lead to the more specific code.
  const core::Explained e = core::Explain(c, rep.err, proto::kCodeDNSFailed);
  EXPECT_EQ(e.status, proto::kStatusFailed);
  EXPECT_EQ(e.code, proto::kCodeTLSFailed);
  EXPECT_EQ(e.reason, core::kReasonTLSCertInvalid);
  // A failed run still carries a record, with the TLS and bootstrap details gathered before the
  // failure.
  ASSERT_TRUE(rep.record);
  const proto::EncDNSResult& r = *rep.record;
  ASSERT_TRUE(r.tls);
  EXPECT_FALSE(r.tls->verified);
  EXPECT_EQ(r.tls->verify_error, "name_mismatch");
  // The handshake failed before any query was sent, so there is not even a failed entry.
  EXPECT_TRUE(r.queries.empty());
  EXPECT_EQ(r.bootstrap_class, "unexpected_public");
  EXPECT_THAT(r.bootstrap_ips, ElementsAre("127.0.0.1"));
}

}  // namespace
}  // namespace velmar::encdnsprobe
