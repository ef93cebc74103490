// DNS over HTTPS against servers we did not write, so that our client and a fake cannot agree on
// a mistake: dnsdist (HTTP/1.1 and HTTP/2) and unbound (HTTP/2 only) answering from local data
// in a namespace of the test's own; nginx with canned answers for what a DNS server never sends;
// nghttpd showing the HTTP/2 windows we announce.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/ctx.h"
#include "probe/core/failure.h"
#include "probe/encdnsprobe/doh.h"
#include "probe/encdnsprobe/encdnsprobe.h"
#include "probe/encdnsprobe/lab_fixture.h"
#include "probe/encdnsprobe/message.h"
#include "probe/encdnsprobe/test_util.h"
#include "testing/certs/local_tls.h"
#include "testing/encdnslab/encdnslab.h"
#include "testing/netlab/netlab.h"
#include "testing/nginx/nginx.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::encdnsprobe {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Asks for the lab's name with type A. The nginx fixture builds its canned replies from the same
// helper, so the question echoed in a reply is the one its tests send.
proto::DoHParams Params(std::string url, std::string method, std::string version, long count) {
  proto::DoHParams p;
  p.url = std::move(url);
  p.method = std::move(method);
  p.http_version = std::move(version);
  p.name = encdnslab::kName;
  p.type = "A";
  p.count = count;
  return p;
}

// A file that cannot be opened reads as an empty string, so polling a log simply finds nothing
// yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DoHPeers : public testutil::LabPeers {
 protected:
  DoHPeers() : LabPeers(Transport::kHTTPS, "localhost") {}

  static std::string URL(std::uint16_t port) {
    return "https://localhost:" + std::to_string(port) + "/dns-query";
  }
};

// Each case asks twice within one task. The reused flags, false and then true, show that the
// second query travelled over the connection the first one opened.
TEST_F(DoHPeers, TwoQueriesOverOneConnection) {
  const std::uint16_t unbound = StartUnbound();
  ASSERT_NE(unbound, 0);
  const std::uint16_t dnsdist = StartDnsdist(cert_, key_);
  ASSERT_NE(dnsdist, 0);
  struct Case {
    std::uint16_t port;
    std::string method;
    std::string version;
    std::string proto;
  };
  // Five cases for each of two methods, ten in all. "auto" has to end at HTTP/2 on both servers.
  // There is no unbound case with "1.1": that pairing fails and has a test of its own below.
  std::vector<Case> cases;
  for (const std::string method : {"post", "get"}) {
    cases.push_back({dnsdist, method, "auto", "HTTP/2.0"});
    cases.push_back({dnsdist, method, "1.1", "HTTP/1.1"});
    cases.push_back({dnsdist, method, "2", "HTTP/2.0"});
    cases.push_back({unbound, method, "auto", "HTTP/2.0"});
    cases.push_back({unbound, method, "2", "HTTP/2.0"});
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE((tc.port == unbound ? "unbound " : "dnsdist ") + tc.method + " " + tc.version);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
    Report rep = DoH(c, env_, Params(URL(tc.port), tc.method, tc.version, 2));
    ASSERT_FALSE(rep.err) << rep.err.Message();
    const proto::EncDNSResult& r = *rep.record;
    EXPECT_EQ(r.server.host, "localhost");
    EXPECT_EQ(r.server.ip, "127.0.0.1");
    EXPECT_EQ(r.server.sni, "localhost");
    EXPECT_THAT(r.queries, ElementsAre(Field(&proto::EncDNSQuery::reused, false),
                                       Field(&proto::EncDNSQuery::reused, true)));
    for (const proto::EncDNSQuery& q : r.queries) EXPECT_EQ(q.rcode, "NOERROR");
    ASSERT_TRUE(r.http);
    EXPECT_EQ(r.http->status, 200);
    EXPECT_EQ(r.http->proto, tc.proto);
    // Compared through MediaType, so a server may add parameters or use other letter case without
    // failing the test.
    EXPECT_EQ(MediaType(r.http->content_type), "application/dns-message");
    EXPECT_GT(r.http->body_bytes, 0);
    ASSERT_TRUE(r.tls);
    EXPECT_TRUE(r.tls->verified);
    ASSERT_TRUE(r.dns);
    ASSERT_EQ(r.dns->answers.size(), 1u);
    EXPECT_EQ(r.dns->answers[0].data, encdnslab::kNameAddr);
    EXPECT_EQ(r.bootstrap_class, "expected");
    EXPECT_GT(r.timing.tls_ms, 0);
    // Exact equality on two times works because both fields must hold the same measurement, not
    // two separate ones.
    EXPECT_EQ(r.queries[0].ms, r.timing.cold_ms);
  }
}

// unbound accepts ALPN http/1.1 and then speaks HTTP/2 all the same.
TEST_F(DoHPeers, HTTP11AgainstAnHTTP2OnlyServer) {
  const std::uint16_t unbound = StartUnbound();
  ASSERT_NE(unbound, 0);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
  Report rep = DoH(c, env_, Params(URL(unbound), "post", "1.1", 2));
  ASSERT_TRUE(rep.err);
  const core::Explained e = core::Explain(c, rep.err, proto::kCodeHTTPFailed);
  EXPECT_EQ(e.status, proto::kStatusFailed);
  EXPECT_EQ(e.code, proto::kCodeHTTPFailed) << rep.err.Message();
  ASSERT_TRUE(rep.record);
  // The handshake itself succeeds and settles on http/1.1, so the mismatch shows up later, in the
  // HTTP exchange. That is why the code is http_failed and a verified TLS record is kept.
  ASSERT_TRUE(rep.record->tls);
  EXPECT_TRUE(rep.record->tls->verified);
  EXPECT_EQ(rep.record->tls->alpn, "http/1.1");
}

TEST_F(DoHPeers, ACertificateForAnotherName) {
  ASSERT_NE(StartUnbound(), 0);
  // The leaf comes from the fixture's own CA and differs in its DNS name, so the expected error is
  // name_mismatch and not an untrusted chain.
  testcerts::CertOptions other;
  other.dns_names = {"other.example"};
  Result<testcerts::Issued> leaf = pki_->ca.Issue(other);
  ASSERT_TRUE(leaf) << leaf.error().Message();
  const std::uint16_t port = StartDnsdist(Write("other.pem", leaf->ChainPEM()),
                                          Write("other.key", leaf->key.PrivatePEM()));
  ASSERT_NE(port, 0);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
  Report rep = DoH(c, env_, Params(URL(port), "post", "auto", 2));
  ASSERT_TRUE(rep.err);
  const core::Explained e = core::Explain(c, rep.err, proto::kCodeHTTPFailed);
  EXPECT_EQ(e.status, proto::kStatusFailed);
  // Explain was handed kCodeHTTPFailed, so the TLS code and its reason must come from the error
  // itself.
  EXPECT_EQ(e.code, proto::kCodeTLSFailed);
  EXPECT_EQ(e.reason, core::kReasonTLSCertInvalid);
  ASSERT_TRUE(rep.record);
  const proto::EncDNSResult& r = *rep.record;
  // A rejected certificate still leaves a TLS record, since verify_error is reported there;
  // HTTP2AgainstAnHTTP11OnlyServer shows a handshake that ends too early to leave one.
  ASSERT_TRUE(r.tls);
  EXPECT_FALSE(r.tls->verified);
  EXPECT_EQ(r.tls->verify_error, "name_mismatch");
  EXPECT_FALSE(r.http);
  EXPECT_TRUE(r.queries.empty());  // no connection was obtained
  EXPECT_EQ(r.bootstrap_class, "unexpected_public");
  EXPECT_THAT(r.bootstrap_ips, ElementsAre("127.0.0.1"));
}

// The wire answer to the query of p (ID 0, as every DoH query), size bytes long when size is not
// 0: a Padding option in the answer's OPT record fills it up.
std::string Reply(const proto::EncQuery& p, std::size_t size) {
  Result<Query> q = NewQuery(p, 0);
  EXPECT_TRUE(q);
  std::vector<std::uint8_t> w = q->wire;
  // With the response bit set, the echoed query decodes as a NOERROR answer without records. The
  // fixed ID 0 is what lets a static file match the query.
  w[2] |= 0x80;  // QR
  if (size != 0) {
    // Without NSID and padding asked, the query's OPT record is last and has no data: its data
    // length is the message's last two bytes.
    EXPECT_EQ(w[w.size() - 9], 41);
    EXPECT_EQ(w[w.size() - 2] | w[w.size() - 1], 0);
    // The option takes 4 bytes of header, code 12 and a length, plus pad bytes. For a 40-byte
    // query and size 65536, pad is 65492 and the record's data length 65496, written as 0xFF 0xD8;
    // 40 + 4 + 65492 gives 65536 again. size must be at least the query's length plus 4, because
    // the subtraction is unsigned.
    const std::size_t pad = size - w.size() - 4;
    w[w.size() - 2] = static_cast<std::uint8_t>((4 + pad) >> 8);
    w[w.size() - 1] = static_cast<std::uint8_t>(4 + pad);
    w.insert(w.end(), {0, 12, static_cast<std::uint8_t>(pad >> 8), static_cast<std::uint8_t>(pad)});
    w.resize(size, 0);
  }
  return std::string(w.begin(), w.end());
}

// Type 28 is AAAA, so the test that fetches this text has to ask for example.com with AAAA instead
// of the defaults in Params.
constexpr const char* kJSONAnswer =
    R"({"Status":0,"TC":false,"RD":true,"RA":true,"AD":false,"CD":false,)"
    R"("Question":[{"name":"example.com.","type":28}],)"
    R"("Answer":[{"name":"example.com.","type":28,"TTL":300,"data":"2001:db8::1"}]})";

// Each path matches exactly and, except /moved, serves the file of the same name that Start
// writes. Those names have no extension for nginx to map, so default_type decides the
// Content-Type. /moved answers by itself and needs no file.
std::string NginxServer(std::uint16_t) {
  return R"(
    location = /wire { default_type application/dns-message; }
    location = /mixed { default_type "Application/DNS-Message; charset=utf-8"; }
    location = /html { default_type text/html; }
    location = /moved { return 301 /wire; }
    location = /fits { default_type application/dns-message; }
    location = /over { default_type application/dns-message; }
    location = /h3 { default_type application/dns-message; add_header Alt-Svc 'h3=":443"; ma=86400'; }
    location = /h3-29 { default_type application/dns-message; add_header Alt-Svc 'h3-29=":443"'; }
    location = /resolve { default_type application/dns-json; }
)";
}

class DoHNginx : public ::testing::Test {
 protected:
  // Called from each test and not from SetUp, because the tests differ in http2. GTEST_SKIP leaves
  // just this function, so a caller has to look at IsSkipped() before it goes on.
  void Start(bool http2) {
    if (!testnginx::Installed()) GTEST_SKIP() << "nginx is not installed";
    const proto::DoHParams p = Params("", "get", "", 1);
    // "fits" is exactly kMaxDoHBody bytes long and "over" one byte longer, which puts the size
    // check to the test on both sides of its limit.
    const std::string why = nginx_.Start({.files = {{"wire", Reply(p, 0)},
                                                    {"mixed", Reply(p, 0)},
                                                    {"html", Reply(p, 0)},
                                                    {"fits", Reply(p, 65536)},
                                                    {"over", Reply(p, 65537)},
                                                    {"h3", Reply(p, 0)},
                                                    {"h3-29", Reply(p, 0)},
                                                    {"resolve", kJSONAnswer}},
                                          .server = NginxServer,
                                          .http2 = http2});
    ASSERT_EQ(why, "");
    // The resolver is given no names: the tasks reach nginx by address, which is also why the
    // tests expect an empty SNI.
    env_ = Env{.guard = testutil::LoopbackOnly(),
               .resolver = std::make_shared<testutil::FakeResolver>(),
               .root_cas = nginx_.Roots()};
  }

  testnginx::Nginx nginx_;
  Env env_;
};

// nginx serves no POST to static files: the canned answers go out for get.
TEST_F(DoHNginx, ResponsesADNSServerDoesNotSend) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  if (IsSkipped()) return;
  struct Case {
    std::string path;
    proto::ErrorCode code;  // empty: the task succeeds
    proto::FailReason reason;
    std::string message;
    long status;
    std::int64_t body_bytes;
    bool alt_svc_h3;
    std::string content_type;
  };
  const std::int64_t small = static_cast<std::int64_t>(Reply(Params("", "get", "", 1), 0).size());
  // /moved points at a good answer, yet the task has to report 301 and not follow it. /over
  // records 65536 body bytes although its file has 65537, as the count stops at the limit. /h3-29
  // carries an Alt-Svc header too, but a draft version must not set alt_svc_h3.
  const std::vector<Case> cases = {
      {"/wire", {}, {}, "", 200, small, false, "application/dns-message"},
      {"/mixed", {}, {}, "", 200, small, false, "Application/DNS-Message; charset=utf-8"},
      {"/html", proto::kCodeHTTPFailed, kReasonDoHNotDNS, "Content-Type is not a DNS answer", 200,
       small, false, "text/html"},
      {"/moved", proto::kCodeHTTPFailed, kReasonDoHStatus, "HTTP status 301", 301, -1, false,
       "text/html"},
      {"/fits", {}, {}, "", 200, 65536, false, "application/dns-message"},
      {"/over", proto::kCodeDNSFailed, kReasonDNSMalformed, "answer larger than 65536 bytes", 200,
       65536, false, "application/dns-message"},
      {"/h3", {}, {}, "", 200, small, true, "application/dns-message"},
      {"/h3-29", {}, {}, "", 200, small, false, "application/dns-message"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
    Report rep = DoH(c, env_, Params(nginx_.BaseURL(tc.path), "get", "auto", 1));
    ASSERT_TRUE(rep.record);
    const proto::EncDNSResult& r = *rep.record;
    ASSERT_TRUE(r.http);
    EXPECT_EQ(r.http->status, tc.status);
    EXPECT_EQ(r.http->proto, "HTTP/2.0");
    // The 301 page is nginx's own text, so its length is left unchecked; -1 in the table stands
    // for that.
    if (tc.body_bytes >= 0) {
      EXPECT_EQ(r.http->body_bytes, tc.body_bytes);
    }
    EXPECT_EQ(r.http->alt_svc_h3, tc.alt_svc_h3);
    EXPECT_EQ(r.http->content_type, tc.content_type);
    EXPECT_EQ(r.server.sni, "");
    ASSERT_TRUE(r.tls);
    EXPECT_TRUE(r.tls->verified);
    // The entry exists even when the answer is rejected, because a connection was obtained; the
    // failure shows as ms -1 and a missing dns part.
    ASSERT_EQ(r.queries.size(), 1u);
    if (tc.code.empty()) {
      EXPECT_FALSE(rep.err) << rep.err.Message();
      EXPECT_EQ(r.queries[0].rcode, "NOERROR");
      ASSERT_TRUE(r.dns);
      EXPECT_EQ(r.dns->bytes, tc.body_bytes);
      continue;
    }
    ASSERT_TRUE(rep.err);
    EXPECT_THAT(rep.err.Message(), HasSubstr(tc.message));
    const core::Explained e = core::Explain(c, rep.err, proto::kCodeHTTPFailed);
    EXPECT_EQ(e.code, tc.code);
    EXPECT_EQ(e.reason, tc.reason);
    EXPECT_EQ(r.queries[0].ms, -1);
    EXPECT_FALSE(r.dns);
  }
}

TEST_F(DoHNginx, TheJSONFormSendsItsOwnParameters) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  if (IsSkipped()) return;
  // The URL's name, cd and type are dropped and x=1 stays in place; the task's own parameters
  // follow it. So "name=old&cd=1&x=1&type=MX" becomes "x=1&name=example.com&type=AAAA&do=1". cd
  // does not come back, since p does not ask for it.
  proto::DoHParams p = Params(nginx_.BaseURL("/resolve?name=old&cd=1&x=1&type=MX"), "json", "", 1);
  p.name = "example.com";
  p.type = "AAAA";
  p.do_bit = true;
  p.nsid = true;  // not sent: the JSON form carries name, type, do and cd alone
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
  Report rep = DoH(c, env_, p);
  ASSERT_FALSE(rep.err) << rep.err.Message();
  ASSERT_TRUE(rep.record && rep.record->dns);
  ASSERT_EQ(rep.record->dns->answers.size(), 1u);
  EXPECT_EQ(rep.record->dns->answers[0].data, "2001:db8::1");
  EXPECT_EQ(rep.record->dns->answers[0].type, "AAAA");
  EXPECT_EQ(rep.record->http->content_type, "application/dns-json");
  EXPECT_EQ(nginx_.AccessLogOf(1), "HTTP/2.0 /resolve?x=1&name=example.com&type=AAAA&do=1\n");
}

// The reverse of HTTP11AgainstAnHTTP2OnlyServer: here the mismatch already ends the handshake, so
// there is neither a TLS record nor a query entry, although two queries were asked for.
TEST_F(DoHNginx, HTTP2AgainstAnHTTP11OnlyServer) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  if (IsSkipped()) return;
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
  Report rep = DoH(c, env_, Params(nginx_.BaseURL("/wire"), "get", "2", 2));
  ASSERT_TRUE(rep.err);
  EXPECT_EQ(rep.err.Message(), "server does not support HTTP/2");
  const core::Explained e = core::Explain(c, rep.err, proto::kCodeHTTPFailed);
  EXPECT_EQ(e.code, proto::kCodeHTTPFailed);
  EXPECT_EQ(e.reason, proto::FailReason{});
  ASSERT_TRUE(rep.record);
  // nginx ends the handshake with no_application_protocol, before any certificate check.
  EXPECT_FALSE(rep.record->tls);
  EXPECT_TRUE(rep.record->queries.empty());
  EXPECT_FALSE(rep.record->http);
}

// nghttpd -v prints the frames it receives: our SETTINGS and the connection's WINDOW_UPDATE.
TEST(DoHWindows, AnnouncedToTheServer) {
  constexpr const char* kNghttpd = "/usr/sbin/nghttpd";
  constexpr const char* kStdbuf = "/usr/bin/stdbuf";
  if (!testpeers::Executable(kNghttpd) || !testpeers::Executable(kStdbuf)) {
    GTEST_SKIP() << "nghttpd or stdbuf is not installed";
  }
  Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
  ASSERT_TRUE(pki) << pki.error().Message();
  tempdir::TempDir dir;
  Result<std::string> cert = dir.Write("leaf.pem", pki->leaf.ChainPEM());
  Result<std::string> key = dir.Write("leaf.key", pki->leaf.key.PrivatePEM());
  std::filesystem::create_directories(dir.Path() + "/www");
  // Named after the URL's path so that the GET finds a file and gets status 200; its content does
  // not matter.
  Result<std::string> page = dir.Write("www/dns-query", "x");
  ASSERT_TRUE(cert && key && page);
  const std::uint16_t port = testpeers::FreePort();
  const std::string log = dir.Path() + "/nghttpd.log";
  // Line-buffered, so that each frame is in the log as soon as it is printed.
  Result<testpeers::Peer> server =
      testpeers::StartListening({kStdbuf, "-oL", kNghttpd, "-v", "-a", "127.0.0.1", "-d",
                                 dir.Path() + "/www", std::to_string(port), *key, *cert},
                                log, {port});
  ASSERT_TRUE(server) << server.error().Message() << "\n" << ReadFile(log);

  auto resolver = std::make_shared<testutil::FakeResolver>();
  resolver->names["localhost"] = testutil::Addrs({"127.0.0.1"});
  Env env{.guard = testutil::LoopbackOnly(), .resolver = resolver, .root_cas = pki->roots};
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
  Report rep = DoH(
      c, env, Params("https://localhost:" + std::to_string(port) + "/dns-query", "get", "2", 1));
  // nghttpd's page is no DNS answer; the exchange itself is what counts here.
  ASSERT_TRUE(rep.record && rep.record->http) << rep.err.Message();
  EXPECT_EQ(rep.record->http->status, 200);

  constexpr std::string_view kSettings = "[SETTINGS_INITIAL_WINDOW_SIZE(0x04):131072]";
  // HTTP/2 starts a connection window at 65535 bytes, and 65535 + 196609 = 262144, twice the
  // 131072 given to each stream.
  constexpr std::string_view kUpdate = "(window_size_increment=196609)";
  std::string text;
  // The log is written by another process and may lag behind the response, so it is read again
  // every 10 ms, up to 1000 times, until both texts are there. If they do not appear, the checks
  // below fail and print what was logged.
  for (int i = 0; i < 1000; ++i) {
    text = ReadFile(log);
    if (text.find(kSettings) != std::string::npos && text.find(kUpdate) != std::string::npos) {
      break;
    }
    c.Wait(10ms);
  }
  EXPECT_THAT(text, HasSubstr(kSettings));
  // The stream-0 update after the SETTINGS frame lifts the connection window from 65535.
  const std::size_t update = text.find(kUpdate);
  ASSERT_NE(update, std::string::npos) << text;
  // Searches backwards from the increment to the nearest frame heading, so the stream ID checked
  // belongs to this very frame and not to another WINDOW_UPDATE in the log.
  const std::size_t frame = text.rfind("recv WINDOW_UPDATE frame", update);
  ASSERT_NE(frame, std::string::npos);
  EXPECT_THAT(text.substr(frame, update - frame), HasSubstr("stream_id=0>"));
}

}  // namespace
}  // namespace velmar::encdnsprobe
