// The http kind over HTTP/3: gtlsserver (package ngtcp2-server) on loopback, peers that stay
// silent or answer garbage, and the real guard in namespaces.
#include "probe/httpprobe/h3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "base/net/socket.h"
#include "base/quic/udp_conn.h"
#include "netguard/guard.h"
#include "netguard/resolve.h"
#include "netguard/rules.h"
#include "probe/httpprobe/test_util.h"
#include "testing/certs/local_tls.h"
#include "testing/netlab/netlab.h"
#include "testing/peers/h3server.h"
#include "testing/peers/peers.h"
#include "testing/peers/udp_peer.h"

namespace velmar::httpprobe {
namespace {

using namespace testutil;

// gtlsserver with a leaf from certs on addr, serving /1k and /1m.
class Server : public testpeers::H3Server {
 public:
  Server(const testcerts::Issued& leaf, const std::string& addr, std::vector<std::string> extra)
      : H3Server(
            {.addr = addr,
             .cert_pem = leaf.ChainPEM(),
             .key_pem = leaf.key.PrivatePEM(),
             .files = {{"1k", testpeers::Pattern(1024)}, {"1m", testpeers::Pattern(1024 * 1024)}},
             .extra = std::move(extra)}),
        small(testpeers::Pattern(1024)),
        large(testpeers::Pattern(1024 * 1024)),
        port(Port()) {}

  std::string small, large;
  std::uint16_t port;
};

class H3Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testpeers::Executable(testpeers::kH3Server)) GTEST_SKIP() << "gtlsserver missing";
    Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = std::move(*pki);
    env_.guard = std::make_shared<AllowLoopback>();
    env_.resolver = std::make_shared<TestResolver>();
    env_.root_cas = pki_.roots;
    Register({});
  }
  void TearDown() override { SetHTTP3(nullptr); }

  static void Register(quic::Config qc) { SetHTTP3(HTTP3Exchange(std::move(qc))); }

  static std::string URL(std::uint16_t port, const std::string& path) {
    return "https://localhost:" + std::to_string(port) + path;
  }

  testcerts::LocalTLS pki_;
  Env env_;
};

TEST_F(H3Probe, GetsOverHTTP3WithTheHandshakeAsTLSTime) {
  Server s(pki_.leaf, "127.0.0.1", {});
  ASSERT_EQ(s.Why(), "");
  for (const auto& [path, want] :
       {std::pair<std::string, std::string*>{"/1k", &s.small}, {"/1m", &s.large}}) {
    SCOPED_TRACE(path);
    Report rep = RunFor(env_, Params(URL(s.port, path), "3"));
    ASSERT_FALSE(rep.err) << rep.err.Message() << s.Log();
    ASSERT_TRUE(rep.record);
    const proto::HTTPResult& r = *rep.record;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.proto, "HTTP/3.0");
    EXPECT_EQ(r.remote_ip, "127.0.0.1");
    EXPECT_EQ(r.body_sha256, Sha256Hex(*want));
    EXPECT_EQ(r.timing.connect_ms, 0);
    EXPECT_EQ(r.timing.tcp_rtt_us, 0);
    EXPECT_GT(r.timing.tls_ms, 0);
    EXPECT_GT(r.timing.dns_ms, 0);
    ExpectOrdered(r.timing);
    ASSERT_TRUE(r.tls);
    EXPECT_TRUE(r.tls->verified);
    EXPECT_EQ(r.tls->alpn, "h3");
  }
}

// Where a failing exchange ends: nothing heard is the connect phase, anything heard the TLS
// phase; a leaf for another name is tls_cert_invalid.
TEST_F(H3Probe, FailuresFallInTheirPhase) {
  testcerts::CertOptions other_name;
  other_name.dns_names = {"other.example"};
  Result<testcerts::Issued> other = pki_.ca.Issue(other_name);
  ASSERT_TRUE(other) << other.error().Message();
  Server wrong_name(*other, "127.0.0.1", {});
  ASSERT_EQ(wrong_name.Why(), "");
  // A suite GnuTLS's QUIC priority never offers.
  Server no_suite(pki_.leaf, "127.0.0.1",
                  {"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-CCM-8"});
  ASSERT_EQ(no_suite.Why(), "");
  testpeers::UDPPeer silent(testpeers::UDPPeer::Silent()), garbage(testpeers::UDPPeer::Junk());

  struct Case {
    std::string name;
    std::uint16_t port;
    std::chrono::milliseconds handshake;
    std::optional<core::Phase> phase;  // none: the probe decided the failure itself
    std::string code, reason;
  };
  // A handshake that ran out of time is a time-out in either phase.
  const Case cases[] = {
      {"silent", silent.Port(), std::chrono::milliseconds(300), core::kPhaseConnect, "timeout", ""},
      // Long enough for the garbage to be read however busy the machine.
      {"garbage", garbage.Port(), std::chrono::seconds(5), core::kPhaseTLS, "timeout", ""},
      {"wrong name", wrong_name.port, std::chrono::seconds(20), std::nullopt, "tls_failed",
       "tls_cert_invalid"},
      {"no common suite", no_suite.port, std::chrono::seconds(20), core::kPhaseTLS, "tls_failed",
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    quic::Config qc;
    qc.handshake_timeout = tc.handshake;
    Register(qc);
    Report rep = RunFor(env_, Params(URL(tc.port, "/1k"), "3"));
    ASSERT_TRUE(rep.err);
    if (tc.phase) {
      EXPECT_EQ(core::PhaseOf(rep.err), *tc.phase) << rep.err.Message();
    }
    core::Explained e = core::Explain(ctx::Background(), rep.err, proto::kCodeHTTPFailed);
    EXPECT_EQ(e.code.value, tc.code) << rep.err.Message();
    if (!tc.reason.empty()) {
      EXPECT_EQ(e.reason.value, tc.reason) << rep.err.Message();
    }
    ASSERT_TRUE(rep.record);
    EXPECT_EQ(rep.record->remote_ip, "127.0.0.1");
    EXPECT_EQ(rep.record->timing.connect_ms, 0);
  }
}

// A transport that follows the server's preferred address sends there: the pin refuses the
// first such send, which ends the connection, and the task reports the refusal.
TEST_F(H3Probe, APreferredAddressIsRefusedByThePin) {
  std::uint16_t preferred = testpeers::FreePort("127.0.0.2");
  ASSERT_NE(preferred, 0);
  Server s(pki_.leaf, "127.0.0.1",
           {"--preferred-ipv4-addr=127.0.0.2:" + std::to_string(preferred)});
  ASSERT_EQ(s.Why(), "");
  quic::Config qc;
  qc.follow_preferred_address = true;
  Register(qc);
  Report rep = RunFor(env_, Params(URL(s.port, "/1m"), "3"));
  ASSERT_TRUE(rep.err);
  EXPECT_TRUE(netguard::IsBlocked(rep.err)) << rep.err.Message();
  const netguard::BlockedError* b = errors::As<netguard::BlockedError>(rep.err);
  ASSERT_NE(b, nullptr) << rep.err.Message();
  EXPECT_EQ(b->reason, "unchecked_address");
  EXPECT_EQ(b->host, "127.0.0.2:" + std::to_string(preferred));

  // Off by default: the same server serves the request on the pinned path.
  Register({});
  rep = RunFor(env_, Params(URL(s.port, "/1k"), "3"));
  EXPECT_FALSE(rep.err) << rep.err.Message();
}

TEST(H3ProbeLab, AnHTTP3TaskPassesTheRealGuard) {
  if (!testpeers::Executable(testpeers::kH3Server)) GTEST_SKIP() << "gtlsserver missing";
  Result<netlab::RouterLab> lab = netlab::RouterLab::New();
  if (!lab) GTEST_SKIP() << "no network namespaces: " << lab.error().Message();
  Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
  ASSERT_TRUE(pki) << pki.error().Message();
  testcerts::CertOptions lab_cert;
  lab_cert.ip_addresses = {"12.0.0.2"};
  Result<testcerts::Issued> leaf = pki->ca.Issue(lab_cert);
  ASSERT_TRUE(leaf) << leaf.error().Message();
  std::optional<Server> s;
  {
    netlab::Enter in(lab->peer);
    ASSERT_FALSE(in.Err()) << in.Err().Message();
    s.emplace(*leaf, "12.0.0.2", std::vector<std::string>{});
    ASSERT_EQ(s->Why(), "");
  }
  netlab::Enter in(lab->agent);
  ASSERT_FALSE(in.Err()) << in.Err().Message();
  Result<std::shared_ptr<netguard::Guard>> guard = netguard::New({});
  ASSERT_TRUE(guard) << guard.error().Message();
  RegisterHTTP3();
  Env env;
  env.guard = *guard;
  env.resolver = std::make_shared<TestResolver>();
  env.root_cas = pki->roots;

  Report rep = RunFor(env, Params("https://12.0.0.2:" + std::to_string(s->port) + "/1k", "3"));
  ASSERT_FALSE(rep.err) << rep.err.Message() << s->Log();
  EXPECT_EQ(rep.record->proto, "HTTP/3.0");
  EXPECT_EQ(rep.record->remote_ip, "12.0.0.2");
  EXPECT_EQ(rep.record->body_sha256, Sha256Hex(s->small));

  // The gateway is the agent's own network: refused before any socket.
  rep = RunFor(env, Params("https://11.255.0.254:" + std::to_string(s->port) + "/1k", "3"));
  EXPECT_TRUE(netguard::IsBlocked(rep.err)) << rep.err.Message();
  SetHTTP3(nullptr);
}

}  // namespace
}  // namespace velmar::httpprobe
