// DNS over QUIC against the DoQ test server, which checks the framing of every query byte by
// byte and logs what the client did on the wire, and against the ngtcp2 example server, which
// speaks HTTP/3 only and logs the transport parameters it received.

#include "probe/encdnsprobe/doq.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "probe/core/failure.h"
#include "probe/encdnsprobe/encdnsprobe.h"
#include "probe/encdnsprobe/test_util.h"
#include "probe/tlsx/tlsx.h"
#include "testing/certs/local_tls.h"
#include "testing/doqserver/doqserver.h"
#include "testing/fakedns/fakedns.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::encdnsprobe {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;

using testutil::Entry;
using testutil::Failed;

proto::DoTParams Params(std::string host, std::uint16_t port, long count,
                        std::string tls_name = "") {
  return testutil::DoTTask("doq.zz", std::move(host), port, count, std::move(tls_name));
}

// The index of the first event of kind in log; -1 when there is none.
int Find(const std::vector<doqserver::Event>& log, doqserver::Event::Kind kind) {
  for (int i = 0; i < static_cast<int>(log.size()); ++i) {
    if (log[i].kind == kind) return i;
  }
  return -1;
}

class DoQTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dns = fakedns::Server::Start([](const fakedns::Query& q) {
      return fakedns::Send(fakedns::Reply(q, {.answer = {"doq.zz. 60 IN A 192.0.2.53"}}));
    });
    ASSERT_TRUE(dns) << dns.error().Message();
    dns_ = std::move(*dns);
    Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_.emplace(std::move(*pki));
    resolver_->names["dns.example"] = testutil::Addrs({"127.0.0.1"});
    env_ = Env{.guard = testutil::LoopbackOnly(), .resolver = resolver_, .root_cas = pki_->roots};
  }

  void Serve(doqserver::Script script = {}, int max_streams = -1) {
    auto s = doqserver::Server::Start({.upstream = dns_->Addr(),
                                       .cert_pem = pki_->leaf.ChainPEM(),
                                       .key_pem = pki_->leaf.key.PrivatePEM(),
                                       .max_streams = max_streams,
                                       .script = std::move(script)});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  std::uint16_t Port() const { return server_->Addr().Port(); }

  // Waits until the server saw the client close the connection; its log then.
  std::vector<doqserver::Event> LogAfterClose() const {
    EXPECT_TRUE(server_->WaitFor(
        [](const auto& log) { return doqserver::Count(log, doqserver::Event::kClientClose) > 0; },
        60s));
    return server_->Log();
  }

  static core::Explained Explain(const Error& err) {
    return core::Explain(ctx::Background(), err, proto::kCodeDNSFailed);
  }

  std::unique_ptr<fakedns::Server> dns_;
  std::optional<testcerts::LocalTLS> pki_;
  std::shared_ptr<testutil::FakeResolver> resolver_ = std::make_shared<testutil::FakeResolver>();
  Env env_;
  std::unique_ptr<doqserver::Server> server_;
};

TEST_F(DoQTest, EachQueryOnAStreamOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  Report rep = DoQ(ctx::Background(), env_, Params("dns.example", Port(), 2, "localhost"));
  ASSERT_FALSE(rep.err) << rep.err.Message();
  ASSERT_TRUE(rep.record);
  const proto::EncDNSResult& r = *rep.record;
  EXPECT_EQ(r.server,
            (proto::EncDNSServer{
                .host = "dns.example", .ip = "127.0.0.1", .port = Port(), .sni = "localhost"}));
  EXPECT_THAT(r.queries, ElementsAre(Entry(r.timing.cold_ms, false, "NOERROR"),
                                     Field(&proto::EncDNSQuery::reused, true)));
  EXPECT_GT(r.queries[1].ms, 0);
  ASSERT_TRUE(r.tls);
  EXPECT_TRUE(r.tls->verified);
  EXPECT_EQ(r.tls->alpn, "doq");
  ASSERT_TRUE(r.dns);
  ASSERT_EQ(r.dns->answers.size(), 1u);
  EXPECT_EQ(r.dns->answers[0].data, "192.0.2.53");
  EXPECT_EQ(r.bootstrap_class, "expected");
  EXPECT_FALSE(r.http);
  // The handshake is the connection: no TLS of its own, the first query from its end.
  EXPECT_GT(r.timing.connect_ms, 0);
  EXPECT_EQ(r.timing.tls_ms, 0);
  EXPECT_GT(r.timing.first_query_ms, 0);
  EXPECT_LE(r.timing.first_query_ms, r.timing.cold_ms - r.timing.connect_ms + 0.003);

  const std::vector<doqserver::Event> log = LogAfterClose();
  EXPECT_EQ(doqserver::Count(log, doqserver::Event::kHandshake), 1);
  EXPECT_EQ(doqserver::Count(log, doqserver::Event::kFraming), 0) << "prefix, FIN and ID 0";
  EXPECT_EQ(doqserver::Count(log, doqserver::Event::kResetStream), 0);
  const std::vector<doqserver::Query> got = server_->Queries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].conn, 0);
  EXPECT_EQ(got[1].conn, 0);
  EXPECT_NE(got[0].stream, got[1].stream);
  for (const doqserver::Query& q : got) {
    ASSERT_GE(q.message.size(), 12u);
    EXPECT_EQ(q.message[0] << 8 | q.message[1], 0) << "message ID";
  }
  EXPECT_EQ(log.back().kind, doqserver::Event::kClientClose);
  EXPECT_TRUE(log.back().application);
  EXPECT_EQ(log.back().code, kDoQNoError);
}

// Failures of query 0 after a good handshake: the record keeps the connection and one entry.
TEST_F(DoQTest, FirstQueryFails) {
  struct Case {
    std::string name;
    doqserver::Action action;
    std::string reason;
    std::string message;  // a part of the error's text
    core::Phase phase;
  };
  const Case cases[] = {
      {"a reset stream",
       {.kind = doqserver::Action::kReset, .code = 5},
       "conn_reset",
       "reset",
       core::kPhaseDNS},
      {"an application close",
       {.kind = doqserver::Action::kClose, .code = 2},
       "conn_closed",
       "application error 0x2",
       core::kPhaseDNS},
      {"an answer with ID 1",
       {.kind = doqserver::Action::kAnswerID1},
       "dns_malformed",
       "answer ID 1, query ID 0",
       core::kPhaseNone},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_NO_FATAL_FAILURE(Serve([&](const doqserver::Query&) { return tc.action; }));
    Report rep = DoQ(ctx::Background(), env_, Params("127.0.0.1", Port(), 2));
    ASSERT_TRUE(rep.err);
    EXPECT_THAT(rep.err.Message(), HasSubstr(tc.message));
    EXPECT_EQ(core::PhaseOf(rep.err), tc.phase);
    const core::Explained e = Explain(rep.err);
    EXPECT_EQ(e.code, proto::kCodeDNSFailed);
    EXPECT_EQ(e.reason, proto::FailReason{tc.reason});
    ASSERT_TRUE(rep.record);
    EXPECT_EQ(rep.record->server.ip, "127.0.0.1");
    EXPECT_THAT(rep.record->queries, ElementsAre(Failed(false)));
    EXPECT_FALSE(rep.record->dns);
    EXPECT_TRUE(rep.record->tls);
    EXPECT_EQ(rep.record->timing.cold_ms, 0);
    EXPECT_GT(rep.record->timing.connect_ms, 0);
    EXPECT_EQ(server_->Queries().size(), 1u) << "no second query after the first failed";
  }
}

// A server that grants one stream: the second query waits for credit only until its own later
// deadline, so the task still ends before its deadline with the first answer.
TEST_F(DoQTest, AStalledSecondStreamCostsThatQueryOnly) {
  ASSERT_NO_FATAL_FAILURE(Serve({}, 1));
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 3s);
  Report rep = DoQ(c, env_, Params("127.0.0.1", Port(), 2));
  EXPECT_FALSE(c.Done()) << "the task's deadline passed: it would be reported as a time-out";
  ASSERT_FALSE(rep.err) << rep.err.Message();
  ASSERT_TRUE(rep.record);
  EXPECT_THAT(rep.record->queries,
              ElementsAre(Entry(rep.record->timing.cold_ms, false, "NOERROR"), Failed(true)));
  EXPECT_TRUE(rep.record->dns);
  EXPECT_EQ(server_->Queries().size(), 1u);
}

// A query abandoned at the task's deadline cancels its stream with REQUEST_CANCELLED before
// the connection closes with NO_ERROR. Once the query and its FIN are acknowledged the
// sending side is complete and QUIC has no RESET_STREAM left to send, only STOP_SENDING; a
// RESET_STREAM that does arrive must carry the code too.
TEST_F(DoQTest, AnAbandonedQueryCancelsItsStream) {
  ASSERT_NO_FATAL_FAILURE(Serve([](const doqserver::Query&) {
    return doqserver::Action{.kind = doqserver::Action::kSilence};
  }));
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 2s);
  Report rep = DoQ(c, env_, Params("127.0.0.1", Port(), 2));
  ASSERT_TRUE(rep.err);
  EXPECT_TRUE(errors::Is(rep.err, ctx::DeadlineExceeded)) << rep.err.Message();
  EXPECT_EQ(core::PhaseOf(rep.err), core::kPhaseDNS);
  ASSERT_TRUE(rep.record);
  EXPECT_THAT(rep.record->queries, ElementsAre(Failed(false)));

  const std::vector<doqserver::Event> log = LogAfterClose();
  ASSERT_EQ(server_->Queries().size(), 1u);
  EXPECT_EQ(doqserver::Count(log, doqserver::Event::kFraming), 0);
  for (const doqserver::Event& e : log) {
    if (e.kind != doqserver::Event::kResetStream && e.kind != doqserver::Event::kStopSending) {
      continue;
    }
    EXPECT_EQ(e.stream, server_->Queries()[0].stream);
    EXPECT_EQ(e.code, kDoQRequestCancelled);
  }
  const int stop = Find(log, doqserver::Event::kStopSending);
  ASSERT_GE(stop, 0) << "the stream was not cancelled";
  const int close = Find(log, doqserver::Event::kClientClose);
  EXPECT_GT(close, stop);
  ASSERT_EQ(close, static_cast<int>(log.size()) - 1) << "the close comes last";
  EXPECT_TRUE(log[close].application);
  EXPECT_EQ(log[close].code, kDoQNoError);
}

// A UDP socket on loopback that never reads or answers.
class Silent {
 public:
  Silent() : sock_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage ss{};
    socklen_t len = *netip::ToSockaddr(testpeers::Loopback(0), &ss);
    EXPECT_EQ(::bind(sock_.FD(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  }
  std::uint16_t Port() const { return sock_.LocalAddr()->Port(); }

 private:
  net::Socket sock_;
};

// Handshakes that fail: where the failure is reported and what the bootstrap makes of it.
TEST_F(DoQTest, HandshakeFailures) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  {
    SCOPED_TRACE("no answer at all");
    Silent silent;
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 1s);
    Report rep = DoQ(c, env_, Params("dns.example", silent.Port(), 2, "localhost"));
    ASSERT_TRUE(rep.err);
    EXPECT_EQ(core::PhaseOf(rep.err), core::kPhaseConnect) << rep.err.Message();
    ASSERT_TRUE(rep.record);
    EXPECT_TRUE(rep.record->queries.empty());
    EXPECT_FALSE(rep.record->tls);
    EXPECT_EQ(rep.record->server.ip, "127.0.0.1");
    EXPECT_GT(rep.record->timing.connect_ms, 0);
  }
  {
    SCOPED_TRACE("a certificate for another name");
    Report rep = DoQ(ctx::Background(), env_, Params("dns.example", Port(), 2));
    ASSERT_TRUE(rep.err);
    const core::Explained e = Explain(rep.err);
    EXPECT_EQ(e.code, proto::kCodeTLSFailed);
    EXPECT_EQ(e.reason, core::kReasonTLSCertInvalid);
    ASSERT_TRUE(rep.record);
    const proto::EncDNSResult& r = *rep.record;
    EXPECT_EQ(r.server.sni, "dns.example");
    ASSERT_TRUE(r.tls);
    EXPECT_FALSE(r.tls->verified);
    EXPECT_EQ(r.tls->verify_error, "name_mismatch");
    EXPECT_TRUE(r.queries.empty());
    EXPECT_EQ(r.bootstrap_class, "unexpected_public");
    EXPECT_THAT(r.bootstrap_ips, ElementsAre("127.0.0.1"));
    EXPECT_TRUE(server_->Queries().empty());
  }
}

// The ngtcp2 example server offers "h3" alone: it refuses the ALPN, and logs the transport
// parameters the client sent, which say that the server may open no stream.
TEST_F(DoQTest, AServerWithoutDoQ) {
  const std::string server = "/usr/sbin/gtlsserver";
  if (!testpeers::Executable(server)) GTEST_SKIP() << "gtlsserver missing";
  tempdir::TempDir dir;
  ASSERT_TRUE(dir.Write("key.pem", pki_->leaf.key.PrivatePEM()));
  ASSERT_TRUE(dir.Write("cert.pem", pki_->leaf.ChainPEM()));
  const std::uint16_t port = testpeers::FreePort();
  ASSERT_NE(port, 0);
  Result<testpeers::Peer> peer = testpeers::Peer::Start(
      {.argv = {server, "--no-quic-dump", "--no-http-dump", "-d", dir.Path(), "127.0.0.1",
                std::to_string(port), dir.Path("key.pem"), dir.Path("cert.pem")},
       .stderr_file = dir.Path("server.log")});
  ASSERT_TRUE(peer) << peer.error().Message();
  Error listening = peer->WaitListening(testpeers::Proto::kUDP, testpeers::Loopback(port));
  ASSERT_FALSE(listening) << listening.Message() << peer->Stderr();

  Report rep = DoQ(ctx::Background(), env_, Params("dns.example", port, 2, "localhost"));
  ASSERT_TRUE(rep.err);
  EXPECT_TRUE(tlsx::IsNoApplicationProtocol(rep.err)) << rep.err.Message();
  EXPECT_EQ(core::PhaseOf(rep.err), core::kPhaseTLS) << rep.err.Message();
  ASSERT_TRUE(rep.record);
  EXPECT_EQ(rep.record->bootstrap_class, "") << "a refused protocol says nothing of the address";
  EXPECT_TRUE(rep.record->bootstrap_ips.empty());
  EXPECT_TRUE(rep.record->queries.empty());

  // The client's padded Initial, and the server's no_application_protocol alert as a
  // CRYPTO_ERROR: ALPN "doq" was offered and nothing else.
  const std::string log = peer->Stderr();
  EXPECT_THAT(log, HasSubstr("remote=[127.0.0.1]"));
  EXPECT_THAT(log, HasSubstr(" 1200 bytes"));
  EXPECT_THAT(log, HasSubstr("CONNECTION_CLOSE(0x1c) error_code=CRYPTO_ERROR(0x178)"));
}

}  // namespace
}  // namespace velmar::encdnsprobe
