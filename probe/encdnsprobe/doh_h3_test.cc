// DNS over HTTPS over HTTP/3 against gtlsserver (package ngtcp2-server) on loopback: its static
// files carry canned answers, their media types from its --mime-types-file.
#include "probe/encdnsprobe/doh_h3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/quic/udp_conn.h"
#include "netguard/resolve.h"
#include "probe/core/failure.h"
#include "probe/encdnsprobe/doh.h"
#include "probe/encdnsprobe/message.h"
#include "probe/encdnsprobe/test_util.h"
#include "testing/certs/local_tls.h"
#include "testing/peers/h3server.h"
#include "testing/peers/peers.h"
#include "testing/peers/udp_peer.h"

namespace velmar::encdnsprobe {
namespace {

using namespace std::chrono_literals;

proto::DoHParams Params(std::string url, std::string method, long count) {
  proto::DoHParams p;
  p.url = std::move(url);
  p.method = std::move(method);
  p.http_version = "3";
  p.name = "example.com";
  p.type = "AAAA";
  p.count = count;
  return p;
}

// The wire answer to the query of p: the query itself (ID 0, as every DoH query) marked as a
// response.
std::string WireReply(const proto::DoHParams& p) {
  Result<Query> q = NewQuery(p, 0);
  EXPECT_TRUE(q);
  if (!q) return "";
  std::vector<std::uint8_t> w = q->wire;
  w[2] |= 0x80;  // QR
  return std::string(w.begin(), w.end());
}

constexpr const char* kJSONAnswer =
    R"({"Status":0,"TC":false,"RD":true,"RA":true,"AD":false,"CD":false,)"
    R"("Question":[{"name":"example.com.","type":28}],)"
    R"("Answer":[{"name":"example.com.","type":28,"TTL":300,"data":"2001:db8::1"}]})";

// gtlsserver on 127.0.0.1 serving /answer.dns as application/dns-message and /answer.json as
// application/dns-json; its log holds the transport parameters we sent.
class Server : public testpeers::H3Server {
 public:
  Server(const testcerts::Issued& leaf, const std::string& wire)
      : H3Server({.cert_pem = leaf.ChainPEM(),
                  .key_pem = leaf.key.PrivatePEM(),
                  .files = {{"answer.dns", wire}, {"answer.json", kJSONAnswer}},
                  .mime_types = "application/dns-message dns\napplication/dns-json json\n",
                  .quic_dump = true}) {}

  std::string URL(const std::string& path) const {
    return "https://localhost:" + std::to_string(Port()) + path;
  }
};

class DoHH3 : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = std::move(*pki);
    auto resolver = std::make_shared<testutil::FakeResolver>();
    resolver->names["localhost"] = testutil::Addrs({"127.0.0.1"});
    env_ = Env{.guard = testutil::LoopbackOnly(), .resolver = resolver, .root_cas = pki_.roots};
    SetHTTP3(DoHOverHTTP3());
  }
  void TearDown() override { SetHTTP3(nullptr); }

  Report Run(const proto::DoHParams& p) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    Report rep = DoH(c, env_, p);
    cancel();
    return rep;
  }

  testcerts::LocalTLS pki_;
  Env env_;
};

// Every form over one connection: query 2 reuses it, and the handshake counts as connecting.
// The server saw the DoH windows.
TEST_F(DoHH3, TheThreeFormsOverOneConnection) {
  if (!testpeers::Executable(testpeers::kH3Server)) GTEST_SKIP() << "gtlsserver missing";
  const std::string wire = WireReply(Params("", "post", 1));
  Server s(pki_.leaf, wire);
  ASSERT_EQ(s.Why(), "");
  struct Case {
    std::string method, path, content_type;
    std::size_t body_bytes;
  };
  const Case cases[] = {
      {"post", "/answer.dns", "application/dns-message", wire.size()},
      {"get", "/answer.dns", "application/dns-message", wire.size()},
      {"json", "/answer.json", "application/dns-json", std::string(kJSONAnswer).size()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method);
    Report rep = Run(Params(s.URL(tc.path), tc.method, 2));
    ASSERT_FALSE(rep.err) << rep.err.Message() << s.Log();
    ASSERT_TRUE(rep.record);
    const proto::EncDNSResult& r = *rep.record;
    EXPECT_EQ(r.server.ip, "127.0.0.1");
    EXPECT_EQ(r.server.sni, "localhost");
    ASSERT_TRUE(r.http);
    EXPECT_EQ(r.http->status, 200);
    EXPECT_EQ(r.http->proto, "HTTP/3.0");
    EXPECT_EQ(r.http->content_type, tc.content_type);
    EXPECT_EQ(r.http->body_bytes, static_cast<std::int64_t>(tc.body_bytes));
    ASSERT_EQ(r.queries.size(), 2u);
    EXPECT_FALSE(r.queries[0].reused);
    EXPECT_TRUE(r.queries[1].reused);
    EXPECT_GT(r.queries[1].ms, 0);
    EXPECT_GT(r.timing.connect_ms, 0);
    EXPECT_EQ(r.timing.tls_ms, 0);
    EXPECT_GT(r.timing.first_query_ms, 0);
    ASSERT_TRUE(r.tls);
    EXPECT_TRUE(r.tls->verified) << r.tls->verify_error;
    EXPECT_EQ(r.tls->alpn, "h3");
  }
  const std::string log = s.Log();
  const std::string p = "remote transport_parameters ";
  EXPECT_THAT(log, ::testing::HasSubstr(p + "initial_max_stream_data_bidi_local=131072\n"));
  EXPECT_THAT(log, ::testing::HasSubstr(p + "initial_max_data=262144\n"));
  EXPECT_THAT(log, ::testing::HasSubstr(p + "initial_max_streams_bidi=0\n"));
}

// A handshake nobody answers fails in the connect phase, one the server answered with garbage in
// the TLS phase; either way no connection was obtained, so no query entry is written.
TEST_F(DoHH3, AFailedHandshakeFallsInItsPhase) {
  testpeers::UDPPeer silent(testpeers::UDPPeer::Silent()), garbage(testpeers::UDPPeer::Junk());
  ASSERT_NE(silent.Port(), 0);
  ASSERT_NE(garbage.Port(), 0);
  struct Case {
    std::string name;
    std::uint16_t port;
    std::chrono::milliseconds handshake;
    core::Phase phase;
  };
  const Case cases[] = {
      {"silent", silent.Port(), 300ms, core::kPhaseConnect},
      // Long enough for the garbage to be read however busy the machine.
      {"garbage", garbage.Port(), 5s, core::kPhaseTLS},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    quic::Config qc;
    qc.handshake_timeout = tc.handshake;
    SetHTTP3(DoHOverHTTP3({.quic = qc}));
    Report rep = Run(Params("https://localhost:" + std::to_string(tc.port) + "/q", "post", 2));
    ASSERT_TRUE(rep.err);
    EXPECT_EQ(core::PhaseOf(rep.err), tc.phase) << rep.err.Message();
    core::Explained e = core::Explain(ctx::Background(), rep.err, proto::kCodeDNSFailed);
    EXPECT_EQ(e.code.value, "timeout") << rep.err.Message();
    ASSERT_TRUE(rep.record);
    EXPECT_EQ(rep.record->server.ip, "127.0.0.1");
    EXPECT_TRUE(rep.record->queries.empty());
    EXPECT_FALSE(rep.record->http);
  }
}

// A handshake that sends a datagram past the pinned destination: the pin's refusal replaces the
// handshake's own error, and the record keeps no server address.
TEST_F(DoHH3, AStraySendIsBlockedByPolicy) {
  std::atomic<int> dials{0};
  SetHTTP3(DoHOverHTTP3(
      {.handshake = [&dials](const ctx::Context&, quicx::PinnedConn& sock, const tls::Config&,
                             const quic::Config&) -> Result<std::shared_ptr<quic::Conn>> {
        ++dials;
        const std::uint8_t dgram[] = {0xc0, 0, 0, 0, 1};
        Result<std::size_t> sent =
            sock.WriteTo(dgram, netip::AddrPort(*netip::ParseAddr("127.0.0.2"), 443));
        EXPECT_FALSE(sent);
        return Fail(errors::New("test: handshake gave up"));
      }}));
  Report rep = Run(Params("https://localhost:8443/dns-query", "post", 2));
  ASSERT_TRUE(rep.err);
  EXPECT_EQ(dials.load(), 1);
  EXPECT_TRUE(netguard::IsBlocked(rep.err)) << rep.err.Message();
  const netguard::BlockedError* b = errors::As<netguard::BlockedError>(rep.err);
  ASSERT_NE(b, nullptr) << rep.err.Message();
  EXPECT_EQ(b->reason, "unchecked_address");
  EXPECT_EQ(b->host, "127.0.0.2:443");
  core::Explained e = core::Explain(ctx::Background(), rep.err, proto::kCodeDNSFailed);
  EXPECT_EQ(e.code, proto::kCodeBlockedByPolicy) << rep.err.Message();
  ASSERT_TRUE(rep.record);
  EXPECT_EQ(rep.record->server.ip, "");
  EXPECT_TRUE(rep.record->queries.empty());
  EXPECT_FALSE(rep.record->http);
}

}  // namespace
}  // namespace velmar::encdnsprobe
