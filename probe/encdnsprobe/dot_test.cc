// DNS over TLS against a scripted server: the query run over one connection, the server name and
// the verification name, and what each failure leaves in the record.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "probe/core/failure.h"
#include "probe/encdnsprobe/common.h"
#include "probe/encdnsprobe/encdnsprobe.h"
#include "probe/encdnsprobe/test_util.h"
#include "testing/certs/tls_fixture.h"
#include "testing/dotserver/dotserver.h"
#include "testing/peers/peers.h"

namespace velmar::encdnsprobe {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;

using testutil::Entry;
using testutil::Failed;

// Builds a task that asks for dot.zz. With tls_name left empty the host itself is the name sent
// and verified, so "dns.example" goes out as the server name, while a literal address sends none.
proto::DoTParams Params(std::string host, std::uint16_t port, long count,
                        std::string tls_name = "") {
  return testutil::DoTTask("dot.zz", std::move(host), port, count, std::move(tls_name));
}

dotserver::Response Good(const dotserver::Query& q) {
  return dotserver::Answer(q, {.answer = {"dot.zz. 60 IN A 192.0.2.53"}});
}

class DoTTest : public testcerts::TLSFixture {
 protected:
  // The base class goes first because env_ takes roots_ from it. A fatal failure there returns
  // before env_ is filled.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TLSFixture::SetUp());
    resolver_->names["dns.example"] = testutil::Addrs({"127.0.0.1"});
    env_ = Env{.guard = testutil::LoopbackOnly(), .resolver = resolver_, .root_cas = roots_};
  }

  // A failed ASSERT in here returns from this helper alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE. A second call replaces the server along with its port and its logs,
  // so Port() and Received() must be read after it.
  void Serve(dotserver::Script script) {
    Result<std::unique_ptr<dotserver::Server>> s =
        dotserver::Server::Start(sctx_.get(), std::move(script));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  // kCodeDNSFailed does not settle the result by itself: errors from the handshake, the connect
  // and the query's construction keep their own codes through the same call.
  core::Explained Explain(const Error& err) const {
    return core::Explain(ctx::Background(), err, proto::kCodeDNSFailed);
  }

  // env_ holds the same pointer, so names a test adds after SetUp are seen by its DoT call.
  std::shared_ptr<testutil::FakeResolver> resolver_ = std::make_shared<testutil::FakeResolver>();
  Env env_;
  std::unique_ptr<dotserver::Server> server_;
};

// The host and the verified name differ on purpose: the certificate covers localhost but not
// dns.example, so verification passes only if tls_name is the name checked.
TEST_F(DoTTest, QueriesShareOneConnection) {
  ASSERT_NO_FATAL_FAILURE(Serve(Good));
  Report rep = DoT(ctx::Background(), env_, Params("dns.example", server_->Port(), 3, "localhost"));
  ASSERT_FALSE(rep.err) << rep.err.Message();
  ASSERT_TRUE(rep.record);
  const proto::EncDNSResult& r = *rep.record;
  EXPECT_EQ(
      r.server,
      (proto::EncDNSServer{
          .host = "dns.example", .ip = "127.0.0.1", .port = server_->Port(), .sni = "localhost"}));
  ASSERT_EQ(r.queries.size(), 3u);
  // The first entry's time must equal cold_ms, since query 0 also pays for the connection and the
  // handshake. For the reused ones only the flag is fixed here.
  EXPECT_THAT(r.queries, ElementsAre(Entry(r.timing.cold_ms, false, "NOERROR"),
                                     Field(&proto::EncDNSQuery::reused, true),
                                     Field(&proto::EncDNSQuery::reused, true)));
  for (const proto::EncDNSQuery& q : r.queries) EXPECT_GT(q.ms, 0);
  ASSERT_TRUE(r.tls);
  EXPECT_TRUE(r.tls->verified);
  EXPECT_EQ(r.tls->verify_error, "");
  EXPECT_EQ(r.tls->alpn, "dot");
  ASSERT_TRUE(r.dns);
  EXPECT_EQ(r.dns->rcode, "NOERROR");
  ASSERT_EQ(r.dns->answers.size(), 1u);
  EXPECT_EQ(r.dns->answers[0].data, "192.0.2.53");
  EXPECT_EQ(r.bootstrap_class, "expected");
  EXPECT_TRUE(r.bootstrap_ips.empty());
  EXPECT_GT(r.timing.connect_ms, 0);
  EXPECT_GT(r.timing.tls_ms, 0);
  // For example, with cold 10, connect 2 and TLS 3, the first query may take at most 5.003.
  EXPECT_GT(r.timing.first_query_ms, 0);
  // The cold query holds the connection, the handshake and the first exchange; what lies
  // between the marks of the connection's end and the handshake's start adds a little.
  EXPECT_LE(r.timing.first_query_ms,
            r.timing.cold_ms - r.timing.connect_ms - r.timing.tls_ms + 0.003);
  // An inequality, because the total also spans the two reused queries.
  EXPECT_GE(r.timing.total_ms, r.timing.dns_ms + r.timing.cold_ms);

  // Connection 0 for all three queries, together with the single ClientHello below, shows that no
  // query opened a connection of its own. Type 1 is an A query.
  const std::vector<dotserver::Query> got = server_->Received();
  ASSERT_EQ(got.size(), 3u);
  std::set<int> ids;
  for (const dotserver::Query& q : got) {
    EXPECT_EQ(q.conn, 0);
    EXPECT_EQ(q.name, "dot.zz.");
    EXPECT_EQ(q.type, 1);
    ids.insert(q.id);
  }
  // Each query has an ID of its own (three equal random ones: one chance in 2^32).
  EXPECT_GT(ids.size(), 1u);
  ASSERT_EQ(server_->Hellos().size(), 1u);
  EXPECT_EQ(server_->Hellos()[0].server_name, "localhost");
  EXPECT_EQ(server_->Hellos()[0].alpn, "dot");
}

TEST_F(DoTTest, ALiteralHostSendsNoServerName) {
  ASSERT_NO_FATAL_FAILURE(Serve(Good));
  Report rep = DoT(ctx::Background(), env_, Params("127.0.0.1", server_->Port(), 1));
  ASSERT_FALSE(rep.err) << rep.err.Message();
  const proto::EncDNSResult& r = *rep.record;
  EXPECT_EQ(r.server.sni, "");
  ASSERT_TRUE(r.tls);
  // The server name extension cannot carry an IP literal, yet the certificate is still checked,
  // here against 127.0.0.1.
  EXPECT_TRUE(r.tls->verified) << "verified against the address";
  // Nothing is resolved for a literal, so there is no DNS time and no class; the resolver's own
  // lookup count confirms it below.
  EXPECT_EQ(r.timing.dns_ms, 0);
  EXPECT_EQ(r.bootstrap_class, "");
  EXPECT_THAT(r.queries, ElementsAre(Entry(r.timing.cold_ms, false, "NOERROR")));
  ASSERT_EQ(server_->Hellos().size(), 1u);
  EXPECT_EQ(server_->Hellos()[0].server_name, "");
  EXPECT_EQ(resolver_->Lookups(), 0);
}

// Of three queries asked for, two leave an entry: query 1 fails on the closed connection and ends
// the run, so query 2 is not tried. The task still succeeds on its first answer.
TEST_F(DoTTest, AServerThatClosesAfterTheFirstAnswer) {
  ASSERT_NO_FATAL_FAILURE(Serve([](const dotserver::Query& q) {
    dotserver::Response r = Good(q);
    r.close = true;
    return r;
  }));
  Report rep = DoT(ctx::Background(), env_, Params("127.0.0.1", server_->Port(), 3));
  ASSERT_FALSE(rep.err) << rep.err.Message();
  EXPECT_THAT(rep.record->queries,
              ElementsAre(Entry(rep.record->timing.cold_ms, false, "NOERROR"), Failed(true)));
  ASSERT_TRUE(rep.record->dns);
}

// Failures of query 0: the record keeps the connection's details and one failed entry.
TEST_F(DoTTest, FirstAnswerRefused) {
  struct Case {
    std::string name;
    dotserver::Script script;
    std::string message;  // a prefix of the error's text
  };
  // XOR with a nonzero constant changes any ID, so the first case cannot match by chance. Only the
  // start of the text is compared because the IDs are random.
  const Case cases[] = {
      {"another ID",
       [](const dotserver::Query& q) { return dotserver::Answer(q, {.id = q.id ^ 0x5a5a}); },
       "answer ID "},
      {"a zero length prefix",
       [](const dotserver::Query&) {
         // A length of zero makes the answer read finish at once with an empty buffer, so the
         // failure comes from unpacking and not from the end of the stream.
         return dotserver::Response{.raw = {0, 0}};
       },
       "unpack answer: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_NO_FATAL_FAILURE(Serve(tc.script));
    Report rep = DoT(ctx::Background(), env_, Params("127.0.0.1", server_->Port(), 3));
    ASSERT_TRUE(rep.err);
    EXPECT_THAT(rep.err.Message(), ::testing::StartsWith(tc.message));
    const core::Explained e = Explain(rep.err);
    EXPECT_EQ(e.code, proto::kCodeDNSFailed);
    EXPECT_EQ(e.reason, proto::FailReason{"dns_malformed"});
    ASSERT_TRUE(rep.record);
    // The count is 3, but a failed query 0 ends the run with its one entry.
    EXPECT_THAT(rep.record->queries, ElementsAre(Failed(false)));
    EXPECT_FALSE(rep.record->dns);
    EXPECT_TRUE(rep.record->tls);
    // The query times stay zero without a usable answer, while the handshake had already completed
    // and keeps its time.
    EXPECT_EQ(rep.record->timing.first_query_ms, 0);
    EXPECT_EQ(rep.record->timing.cold_ms, 0);
    EXPECT_GT(rep.record->timing.tls_ms, 0);
  }
  // The message names both IDs, the answer's first.
  ASSERT_NO_FATAL_FAILURE(
      Serve([](const dotserver::Query& q) { return dotserver::Answer(q, {.id = q.id ^ 0x5a5a}); }));
  Report rep = DoT(ctx::Background(), env_, Params("127.0.0.1", server_->Port(), 1));
  ASSERT_EQ(server_->Received().size(), 1u);
  // The ID is drawn inside DoT, so the server's log is the place to learn it. For a query ID of 1
  // the text is "answer ID 23131, query ID 1".
  const int id = server_->Received()[0].id;
  EXPECT_EQ(rep.err.Message(), fmt::format("answer ID {}, query ID {}", id ^ 0x5a5a, id));
}

TEST_F(DoTTest, CancellingEndsAPendingRead) {
  ASSERT_NO_FATAL_FAILURE(
      Serve([](const dotserver::Query&) { return dotserver::Response{.stall = true}; }));
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // Declared before the thread that sets it: the jthread joins first on the way out, while the
  // promise still exists.
  std::promise<std::chrono::steady_clock::time_point> cancelled;
  std::jthread canceller([&, cancel = cancel] {
    // Waiting for the query makes the cancel hit a pending read and not the dial. If no query
    // comes, the wait gives up after 60s and cancels anyway, so the test cannot hang here.
    EXPECT_TRUE(server_->WaitReceived(1, 60s));
    cancelled.set_value(std::chrono::steady_clock::now());
    cancel();
  });
  Report rep = DoT(c, env_, Params("127.0.0.1", server_->Port(), 2));
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_LT(returned - cancelled.get_future().get(), 5s);
  ASSERT_TRUE(rep.err);
  EXPECT_TRUE(errors::Is(rep.err, ctx::Canceled)) << rep.err.Message();
  // The cancellation stays recognisable under the text and the phase that the exchange wraps
  // around it.
  EXPECT_EQ(core::PhaseOf(rep.err), core::kPhaseDNS);
  ASSERT_TRUE(rep.record);
  EXPECT_THAT(rep.record->queries, ElementsAre(Failed(false)));
}

TEST_F(DoTTest, AStalledReusedQueryEndsWithTheTasksTime) {
  // Answers the first query of the connection, then stays silent.
  ASSERT_NO_FATAL_FAILURE(
      Serve([n = std::make_shared<std::atomic<int>>(0)](const dotserver::Query& q) {
        // The counter sits behind a shared_ptr because an atomic cannot be copied; copies of the
        // script then count together.
        return n->fetch_add(1) == 0 ? Good(q) : dotserver::Response{.stall = true};
      }));
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 2s);
  Report rep = DoT(c, env_, Params("127.0.0.1", server_->Port(), 3));
  // A reused query's failure stops the run and leaves the task's outcome to the first.
  ASSERT_FALSE(rep.err) << rep.err.Message();
  ASSERT_TRUE(rep.record);
  EXPECT_THAT(rep.record->queries,
              ElementsAre(Entry(rep.record->timing.cold_ms, false, "NOERROR"), Failed(true)));
  // The third query is not sent once the second has run out of time.
  EXPECT_EQ(server_->Received().size(), 2u);
}

TEST_F(DoTTest, ACertificateForAnotherName) {
  ASSERT_NO_FATAL_FAILURE(Serve(Good));
  // Without a tls_name the certificate is checked against dns.example, which it does not cover.
  Report rep = DoT(ctx::Background(), env_, Params("dns.example", server_->Port(), 2));
  ASSERT_TRUE(rep.err);
  const core::Explained e = Explain(rep.err);
  EXPECT_EQ(e.code, proto::kCodeTLSFailed);
  EXPECT_EQ(e.reason, core::kReasonTLSCertInvalid);
  ASSERT_TRUE(rep.record);
  const proto::EncDNSResult& r = *rep.record;
  EXPECT_EQ(r.server.sni, "dns.example");
  EXPECT_EQ(r.server.ip, "127.0.0.1");
  // A failed verification still leaves a TLS summary, which carries the reason.
  ASSERT_TRUE(r.tls);
  EXPECT_FALSE(r.tls->verified);
  EXPECT_EQ(r.tls->verify_error, "name_mismatch");
  EXPECT_TRUE(r.queries.empty());
  EXPECT_FALSE(r.dns);
  EXPECT_EQ(r.bootstrap_class, "unexpected_public");
  EXPECT_THAT(r.bootstrap_ips, ElementsAre("127.0.0.1"));
  // The handshake fails before the first exchange, so no query reaches the server.
  EXPECT_TRUE(server_->Received().empty());
}

TEST_F(DoTTest, ARefusedConnection) {
  // Listening and then closing yields a port that was just free, so the connect is refused and
  // does not time out.
  testpeers::SilentListener gone;
  ASSERT_NE(gone.Port(), 0);
  gone.Close();
  Report rep = DoT(ctx::Background(), env_, Params("dns.example", gone.Port(), 2, "localhost"));
  ASSERT_TRUE(rep.err);
  EXPECT_EQ(core::PhaseOf(rep.err), core::kPhaseConnect);
  EXPECT_EQ(Explain(rep.err).code, proto::kCodeConnectRefused);
  ASSERT_TRUE(rep.record);
  EXPECT_EQ(rep.record->server.ip, "127.0.0.1");
  EXPECT_TRUE(rep.record->queries.empty());
  EXPECT_FALSE(rep.record->tls);
  // The dial returns its error before the handshake's start is marked.
  EXPECT_EQ(rep.record->timing.tls_ms, 0);
  EXPECT_EQ(rep.record->bootstrap_class, "unexpected_public");
}

// A refused resolution gives a record only with a class, and one that says nothing of a server.
TEST_F(DoTTest, ARefusedResolution) {
  resolver_->names["private.example"] = testutil::Addrs({"10.0.0.1"});
  Report rep = DoT(ctx::Background(), env_, Params("private.example", 853, 1, "localhost"));
  ASSERT_TRUE(rep.err);
  EXPECT_TRUE(netguard::IsBlocked(rep.err));
  EXPECT_EQ(core::PhaseOf(rep.err), core::kPhaseDNS);
  ASSERT_TRUE(rep.record);
  const proto::EncDNSResult& r = *rep.record;
  // Neither the address nor the server name is filled in, even though a tls_name was given.
  EXPECT_EQ(r.server, (proto::EncDNSServer{.host = "private.example", .port = 853}));
  EXPECT_EQ(r.bootstrap_class, "refused_private");
  // The total ends with the resolution, so both values are equal and the other times must be zero.
  EXPECT_EQ(r.timing,
            (proto::EncDNSTiming{.dns_ms = r.timing.dns_ms, .total_ms = r.timing.dns_ms}));
  EXPECT_TRUE(r.queries.empty());
  EXPECT_FALSE(r.tls);

  resolver_->names["other.example"] = testutil::Addrs({"9.9.9.9"});  // refused, never reached
  Report unclassed = DoT(ctx::Background(), env_, Params("other.example", 853, 1));
  EXPECT_TRUE(netguard::IsBlocked(unclassed.err));
  EXPECT_FALSE(unclassed.record) << "a refusal without a class gives no record";

  // The same private address given as a literal has no resolution to classify, so it yields no
  // record, though the error is still in the DNS phase.
  Report lit = DoT(ctx::Background(), env_, Params("10.0.0.1", 853, 1));
  EXPECT_TRUE(netguard::IsBlocked(lit.err));
  EXPECT_EQ(core::PhaseOf(lit.err), core::kPhaseDNS);
  EXPECT_FALSE(lit.record);
}

TEST_F(DoTTest, ARefusedQueryNeverConnects) {
  ASSERT_NO_FATAL_FAILURE(Serve(Good));
  proto::DoTParams p = Params("127.0.0.1", server_->Port(), 1);
  // An unknown type makes NewQuery fail before the session starts, so there is neither a record
  // nor a ClientHello.
  p.type = "NOPE";
  Report rep = DoT(ctx::Background(), env_, p);
  ASSERT_TRUE(rep.err);
  EXPECT_EQ(Explain(rep.err).code, proto::kCodeInvalidParams);
  EXPECT_FALSE(rep.record);
  EXPECT_TRUE(server_->Hellos().empty());
}

}  // namespace
}  // namespace velmar::encdnsprobe
