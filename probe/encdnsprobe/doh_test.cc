// DNS over HTTPS: the request forms' text rules, the refusals before any traffic, the records
// of a connection that fails, and the HTTP/3 slot. The servers we did not write are in
// doh_peers_test.cc.

#include "probe/encdnsprobe/doh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/ctx.h"
#include "probe/core/failure.h"
#include "probe/encdnsprobe/encdnsprobe.h"
#include "probe/encdnsprobe/message.h"
#include "probe/encdnsprobe/test_util.h"
#include "testing/certs/local_tls.h"
#include "testing/certs/tls_server.h"
#include "testing/encdnslab/encdnslab.h"
#include "testing/peers/peers.h"

namespace velmar::encdnsprobe {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Dropped keys match in full and by case, so "Name=a" survives a drop of "name". In the first case
// "x=1&dns=old&&y" loses its dns part and the empty part between the two "&", leaving "x=1&y"
// before "&dns=AAAB" is appended.
TEST(WithParams, KeepsPartsInOrderAndAppendsEscapedPairs) {
  struct Case {
    std::string raw;
    std::vector<std::string_view> drop;
    std::vector<std::pair<std::string, std::string>> add;
    std::string want;
  };
  // "%64ns" and "d%6Es" both unescape to "dns", so both go, the second although it has no "=". In
  // the last case the added value's "&" and "=" come out as %26 and %3D, which keeps an added
  // value from splitting into further pairs.
  const std::vector<Case> cases = {
      {"x=1&dns=old&&y", {"dns"}, {{"dns", "AAAB"}}, "x=1&y&dns=AAAB"},
      {"", {"dns"}, {{"dns", "q"}}, "dns=q"},
      // The key is compared unescaped; one that does not unescape stays.
      {"%64ns=1&%zz=2&d%6Es", {"dns"}, {}, "%zz=2"},
      {"Name=a&name=b&type&do=0&cd=1&keep=1",
       {"name", "type", "do", "cd"},
       {{"name", "example.com"}, {"type", "AAAA"}, {"do", "1"}},
       "Name=a&keep=1&name=example.com&type=AAAA&do=1"},
      {"a=1", {}, {{"k y", "v&w=/"}}, "a=1&k+y=v%26w%3D%2F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithParams(c.raw, c.drop, c.add), c.want) << c.raw;
  }
}

// Parameters are cut at the ";" before the trim, so the space in front of it goes too. An empty
// value stays empty.
TEST(MediaType, CutTrimmedLowered) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"application/dns-message", "application/dns-message"},
      {" Application/DNS-Message ; charset=utf-8", "application/dns-message"},
      {"text/html;q=1", "text/html"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MediaType(in), want) << in;
}

TEST(OffersH3, OnlyTheEntryH3ItselfCounts) {
  struct Case {
    std::vector<std::string_view> values;
    bool want;
  };
  // Each string is one header value, and the entry may stand in any of them or after others in the
  // same one. The name must match exactly and in lower case, so h3-29 does not count. The port
  // plays no part: ":8443" is as good as ":443".
  const std::vector<Case> cases = {
      {{R"(h3=":443"; ma=86400)"}, true},
      {{R"(h3-29=":443")"}, false},
      {{R"(h2=":443", h3-29=":443",  h3=":8443")"}, true},
      {{R"(clear)", R"(h3=":443")"}, true},
      {{"h3"}, false},  // no "=": no entry
      {{R"(H3=":443")"}, false},
      {{}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OffersH3(c.values), c.want) << ::testing::PrintToString(c.values);
}

// Refuses every address: a refusal below must come before any traffic.
class Nowhere final : public netguard::Checker {
 public:
  // No address passes, so a case that got as far as the guard would report a blocked address and
  // miss the message it expects.
  Error Check(const netip::Addr& addr) const override {
    return netguard::Blocked("", addr, "test");
  }
};

Env NowhereEnv() {
  return Env{.guard = std::make_shared<Nowhere>(),
             .resolver = std::make_shared<testutil::FakeResolver>()};
}

proto::DoHParams Params(std::string url, std::string method = "post", std::string version = "") {
  proto::DoHParams p;
  p.url = std::move(url);
  p.method = std::move(method);
  p.http_version = std::move(version);
  p.name = encdnslab::kName;
  p.type = "A";
  // Two queries are asked for, so a record with one entry or none shows that the run stopped
  // early.
  p.count = 2;
  return p;
}

TEST(DoH, RefusalsBeforeAnyTraffic) {
  struct Case {
    proto::DoHParams params;
    proto::ErrorCode code;
    std::string message;
  };
  proto::DoHParams bad_type = Params("https://dns.example/dns-query");
  bad_type.type = "NOSUCHTYPE";
  // Ports 0 and 65536 are the nearest values on either side of the valid range. The "3" case
  // relies on the HTTP/3 slot being empty.
  const std::vector<Case> cases = {
      {Params("http://dns.example/dns-query"), proto::kCodeInvalidParams, "unusable DoH URL"},
      {Params("not a url"), proto::kCodeInvalidParams, "unusable DoH URL"},
      {Params("https:///dns-query"), proto::kCodeInvalidParams, "unusable DoH URL"},
      {Params("https://dns.example:0/dns-query"), proto::kCodeInvalidParams,
       "DoH URL port outside 1-65535"},
      {Params("https://dns.example:65536/dns-query"), proto::kCodeInvalidParams,
       "DoH URL port outside 1-65535"},
      {Params("https://dns.example/dns-query", "post", "3"), proto::kCodeUnsupported,
       "HTTP/3 is not built into this agent"},
      {Params("https://dns.example/dns-query", "put"), proto::kCodeInvalidParams,
       R"(method "put")"},
      {bad_type, proto::kCodeInvalidParams, "record type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.url + " " + c.params.method + " " + c.params.http_version);
    Report rep = DoH(ctx::Background(), NowhereEnv(), c.params);
    // A refusal has no record at all, unlike the failed connections below, which keep one.
    EXPECT_FALSE(rep.record);
    // The code passed in is what an error without a code of its own is reported as. None of the
    // cases expects it, so each refusal must carry its own.
    const core::Explained e = core::Explain(ctx::Background(), rep.err, proto::kCodeHTTPFailed);
    EXPECT_EQ(e.status, proto::kStatusFailed);
    EXPECT_EQ(e.code, c.code);
    EXPECT_THAT(rep.err.Message(), HasSubstr(c.message));
  }
}

TEST(DoH, ABracketedLiteralIsTheHostWithoutSNIOrLookup) {
  // Held in a local as well as in env, so that the lookups can be counted after the run.
  auto resolver = std::make_shared<testutil::FakeResolver>();
  Env env{.guard = testutil::LoopbackOnly(), .resolver = resolver};
  // Nothing listens there: the connection attempt ends the task, with the record.
  const std::string url = "https://[::1]:" + std::to_string(testpeers::FreePort("::1")) + "/q";
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
  Report rep = DoH(c, env, Params(url));
  ASSERT_TRUE(rep.err);
  ASSERT_TRUE(rep.record) << rep.err.Message();
  const proto::EncDNSResult& r = *rep.record;
  EXPECT_EQ(r.server.host, "::1");
  EXPECT_EQ(r.server.ip, "::1");
  // TLS server names cannot be IP literals, so none is sent for this host.
  EXPECT_EQ(r.server.sni, "");
  EXPECT_EQ(r.timing.dns_ms, 0);
  // No name was resolved, so there is no bootstrap answer to classify; the refused connection to
  // localhost below does get a class.
  EXPECT_EQ(r.bootstrap_class, "");
  EXPECT_EQ(resolver->Lookups(), 0);
}

// An HTTP/3 transport registered through the slot: answers every request with an empty
// dns-message body, saying whether the connection was reused.
class CannedH3 final : public RoundTripper {
 public:
  // The counter is borrowed and must outlive the transport; it lets the test see the close after
  // the transport itself is gone.
  explicit CannedH3(int* closed) : closed_(closed) {}
  Result<http::Response> RoundTrip(const ctx::Context&, http::Request req) const override {
    // Both the trace and its callback are optional.
    if (req.trace && req.trace->got_conn) req.trace->got_conn(http::ConnInfo{});
    http::Response resp;
    // Status and content type are those of a good answer, so the empty body is the only thing left
    // to refuse.
    resp.status = 200;
    resp.proto = "HTTP/3.0";
    resp.headers.Add("content-type", "application/dns-message");
    return resp;
  }
  void Close() override { ++*closed_; }

 private:
  int* closed_;
};

TEST(DoH, TheHTTP3SlotCarriesTheRequests) {
  int closed = 0;
  // Stays empty if the factory is never called, which tells an unused slot from a wrong address.
  std::optional<netip::AddrPort> at;
  SetHTTP3([&](const H3Dial& d) -> std::unique_ptr<RoundTripper> {
    at = d.at;
    EXPECT_THAT(d.tls.alpn, ElementsAre("h3"));
    return std::make_unique<CannedH3>(&closed);
  });
  Env env{.guard = testutil::LoopbackOnly(),
          .resolver = std::make_shared<testutil::FakeResolver>()};
  Report rep = DoH(ctx::Background(), env, Params("https://127.0.0.1:8443/q", "post", "3"));
  // The factory refers to this test's locals, and the slot is not part of env. It is emptied
  // before the first ASSERT that could return early, so that no later test finds it filled.
  SetHTTP3(nullptr);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->ToString(), "127.0.0.1:8443");
  // The transport is closed exactly once, even though its answer was refused.
  EXPECT_EQ(closed, 1);
  ASSERT_TRUE(rep.record);
  // The canned body is empty: the exchange ran, and its answer was refused as malformed.
  ASSERT_TRUE(rep.record->http);
  EXPECT_EQ(rep.record->http->proto, "HTTP/3.0");
  const core::Explained e = core::Explain(ctx::Background(), rep.err, proto::kCodeHTTPFailed);
  EXPECT_EQ(e.reason, kReasonDNSMalformed);
  // A failed query is entered with -1 ms. The single entry shows that the second query was not
  // tried after the first failed.
  EXPECT_THAT(rep.record->queries, ElementsAre(Field(&proto::EncDNSQuery::ms, -1)));
}

// Without roots root_cas stays unset; a test that needs a verified handshake passes those of its
// own PKI.
Env LocalhostEnv(std::optional<tls::Roots> roots) {
  auto resolver = std::make_shared<testutil::FakeResolver>();
  resolver->names["localhost"] = testutil::Addrs({"127.0.0.1"});
  return Env{.guard = testutil::LoopbackOnly(), .resolver = resolver, .root_cas = std::move(roots)};
}

TEST(DoH, AConnectionRefusedLeavesNoQueries) {
  const std::string url = "https://localhost:" + std::to_string(testpeers::FreePort()) + "/q";
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
  Report rep = DoH(c, LocalhostEnv(std::nullopt), Params(url, "post", "auto"));
  ASSERT_TRUE(rep.err);
  const core::Explained e = core::Explain(c, rep.err, proto::kCodeHTTPFailed);
  EXPECT_EQ(e.code, proto::kCodeConnectRefused) << rep.err.Message();
  EXPECT_EQ(e.reason, core::kReasonConnectRefused);
  ASSERT_TRUE(rep.record);
  const proto::EncDNSResult& r = *rep.record;
  EXPECT_EQ(r.server.ip, "127.0.0.1");
  // No request went out, so there is not even a failed entry, in contrast to the malformed answer
  // above.
  EXPECT_TRUE(r.queries.empty());
  EXPECT_FALSE(r.http);
  EXPECT_FALSE(r.tls);
  EXPECT_GT(r.timing.total_ms, 0);
  EXPECT_EQ(r.timing.cold_ms, 0);
  // No handshake vouched for 127.0.0.1. The next test reaches the same address with a verified
  // certificate and gets "expected".
  EXPECT_EQ(r.bootstrap_class, "unexpected_public");
}

// A server that completes the handshake without choosing a protocol: HTTP/2 demanded fails
// after a verified handshake, and the record keeps its summary.
TEST(DoH, HTTP2DemandedFromAServerThatChoosesNone) {
  Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
  ASSERT_TRUE(pki) << pki.error().Message();
  Result<std::unique_ptr<testcerts::TLSServer>> server =
      testcerts::TLSServer::Start(pki->server.get());
  ASSERT_TRUE(server) << server.error().Message();
  const std::string url = "https://localhost:" + std::to_string((*server)->Port()) + "/q";
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
  // The roots match the server's certificate, so verification succeeds and the missing protocol is
  // the only cause of failure.
  Report rep = DoH(c, LocalhostEnv(pki->roots), Params(url, "post", "2"));
  ASSERT_TRUE(rep.err);
  EXPECT_EQ(rep.err.Message(), "server does not support HTTP/2");
  const core::Explained e = core::Explain(c, rep.err, proto::kCodeHTTPFailed);
  EXPECT_EQ(e.code, proto::kCodeHTTPFailed);
  // The error has neither code nor reason of its own: the code is the one passed to Explain, and
  // the reason stays empty.
  EXPECT_EQ(e.reason, proto::FailReason{});
  ASSERT_TRUE(rep.record);
  ASSERT_TRUE(rep.record->tls);
  EXPECT_TRUE(rep.record->tls->verified);
  // Empty because the server selected no protocol, although the handshake itself completed.
  EXPECT_EQ(rep.record->tls->alpn, "");
  EXPECT_TRUE(rep.record->queries.empty());
  EXPECT_EQ(rep.record->bootstrap_class, "expected");
}

}  // namespace
}  // namespace velmar::encdnsprobe
