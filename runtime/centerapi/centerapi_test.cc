#include "runtime/centerapi/centerapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/tls/tls.h"
#include "runtime/centerapi/test_support.h"
#include "testing/certs/certs.h"

namespace velmar::centerapi {
namespace {

using testing::ClientFor;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::StartServer;

constexpr std::string_view kToken = "install-token-4f9a1c77e2";
constexpr std::string_view kBootstrapTarget =
    "/api/agent/bootstrap?arch=amd64&channel=stable&platform=linux&version=1.2.3";
constexpr std::string_view kGoodBootstrap =
    R"({"gateways":[{"id":"gw1","url":"wss://gw1.example/v1/ws","region":"eu"}],)"
    R"("fallback_url":"wss://fallback.example/v1/ws"})";

proto::RegisterRequest Request() {
  return proto::RegisterRequest{
      .token = std::string(kToken),
      .public_key = "MCowBQYDK2VwAyEAq83vEjmB1Hh9i2Qm3xTqGvh8Lr4kzRZ0oWd1sYUjq5w=",
      .agent_version = "1.2.3",
      .platform = "linux",
      .os = "linux",
      .arch = "amd64"};
}

// One fake center and a client for it, over HTTP/1.1 or HTTP/2 as the parameter says.
class CenterTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server_ = StartServer();
    ASSERT_TRUE(server_);
    client_ = ClientFor(*server_, GetParam());
    client_.log = log::Logger(log::Options{
        .level = log::Level::kDebug, .err_out = nullptr, .sink = sink_, .clock = nullptr});
  }

  Result<proto::Bootstrap> Fetch() {
    return client_.Bootstrap(ctx::Context(), "linux", "amd64", "1.2.3", "stable");
  }

  std::string WantProto() const { return GetParam() ? "HTTP/2" : "HTTP/1.1"; }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::unique_ptr<fakecenter::Server> server_;
  Client client_;
};

INSTANTIATE_TEST_SUITE_P(Protocols, CenterTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HTTP2" : "HTTP1"; });

TEST_P(CenterTest, RegisterSendsTheRequestAndReturnsTheNodeID) {
  server_->Handle("/api/agent/register",
                  fakecenter::Reply{.status = 200, .body = R"({"NODE_ID":"n0de42","extra":1})"});
  Result<std::string> node = client_.Register(ctx::Context(), Request());
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_EQ(*node, "n0de42");

  std::vector<fakecenter::Seen> seen = server_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/agent/register");
  EXPECT_EQ(seen[0].proto, WantProto());
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].headers.Get("User-Agent"), testing::kTestUA);
  EXPECT_EQ(seen[0].body, *json::Encode(Request()));
  EXPECT_EQ(seen[0].body.find('\n'), std::string::npos);
}

TEST_P(CenterTest, BootstrapSendsTheQueryAndReturnsTheList) {
  server_->Handle("/api/agent/bootstrap", fakecenter::Reply{.body = std::string(kGoodBootstrap)});
  Result<proto::Bootstrap> b = Fetch();
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(b->gateways.size(), 1u);
  EXPECT_EQ(b->gateways[0].id, "gw1");
  EXPECT_EQ(b->fallback_url, "wss://fallback.example/v1/ws");

  std::vector<fakecenter::Seen> seen = server_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, kBootstrapTarget);
  EXPECT_EQ(seen[0].proto, WantProto());
  EXPECT_EQ(seen[0].headers.Get("User-Agent"), testing::kTestUA);
  EXPECT_FALSE(seen[0].headers.Has("Content-Type"));
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_P(CenterTest, BootstrapWarningsAreLoggedAndTheFieldsDropped) {
  server_->Handle("/api/agent/bootstrap",
                  fakecenter::Reply{.body = R"({"gateways":[],"fallback_url":"",)"
                                            R"("min_agent_version":"1.2",)"
                                            R"("upgrade":{"version":"2.0.0","rollback":true}})"});
  Result<proto::Bootstrap> b = Fetch();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->min_agent_version, "");
  EXPECT_FALSE(b->upgrade.has_value());
  std::vector<std::string> lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=\"center: ignoring the bootstrap's invalid "
                                  "min_agent_version: version: invalid version \\\"1.2\\\"\""));
  EXPECT_THAT(lines[1], HasSubstr("level=WARN msg=\"center: ignoring the bootstrap's invalid "
                                  "upgrade offer: it is a rollback\""));
}

TEST_P(CenterTest, BootstrapRefusedByValidationIsAnError) {
  server_->Handle(
      "/api/agent/bootstrap",
      fakecenter::Reply{.body = R"({"gateways":[],"fallback_url":"https://x.example"})"});
  Result<proto::Bootstrap> b = Fetch();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), R"(center: invalid fallback URL "https://x.example")");
}

// The center's refusals: the text, the record's fields and whether retrying can help.
TEST_P(CenterTest, RefusalsCarryTheCenterErrorAndTheirPermanence) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    bool permanent;
  };
  auto body = [](std::string_view code, std::string_view key) {
    return fmt::format(R"({{"code":"{}","message_key":"{}","message":"refused","other":[1]}})",
                       code, key);
  };
  const std::vector<Case> cases = {
      {401, "", "center: HTTP 401  ", true},
      {422, "", "center: HTTP 422  ", true},
      {400, "<html>bad</html>", "center: HTTP 400  ", true},
      {409, body("conflict", "errors.conflict"), "center: HTTP 409 conflict refused", true},
      {410, "", "center: HTTP 410  ", true},
      {403, body("forbidden", "errors.forbidden"), "center: HTTP 403 forbidden refused", true},
      {403, body("forbidden", "errors.denied"), "center: HTTP 403 forbidden refused", false},
      {403, body("nope", "errors.nope"), "center: HTTP 403 nope refused", false},
      {403, "", "center: HTTP 403  ", false},
      {404, body("not_found", "errors.not_found"), "center: HTTP 404 not_found refused", true},
      {404, "", "center: HTTP 404  ", false},
      {429, body("token_invalid", "errors.token_invalid"), "center: HTTP 429 token_invalid refused",
       false},
      {500, "", "center: HTTP 500  ", false},
      {502, "", "center: HTTP 502  ", false},
      {503, "", "center: HTTP 503  ", false},
      {201, R"({"node_id":"abc"})", "center: HTTP 201  ", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {}", tc.status, tc.body));
    server_->Handle("/api/agent/register", fakecenter::Reply{.status = tc.status, .body = tc.body});
    Result<std::string> node = client_.Register(ctx::Context(), Request());
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().Message(), tc.text);
    EXPECT_EQ(IsPermanent(node.error()), tc.permanent);
    const Error* e = errors::As<Error>(node.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, tc.status);
    // Wrapping keeps the refusal reachable.
    EXPECT_EQ(IsPermanent(errors::Errorf("agent: register: {}", node.error())), tc.permanent);
  }
}

TEST_P(CenterTest, ErrorBodyFieldsAreTakenOnlyFromAWellFormedBody) {
  server_->Handle(
      "/api/agent/register",
      fakecenter::Reply{.status = 403, .body = R"({"code":"forbidden","message_key":7})"});
  Result<std::string> node = client_.Register(ctx::Context(), Request());
  ASSERT_FALSE(node);
  const Error* e = errors::As<Error>(node.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "");
  EXPECT_EQ(e->message_key, "");
  EXPECT_FALSE(IsPermanent(node.error()));
}

TEST_P(CenterTest, NodeIDRule) {
  struct Case {
    std::string id;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a", false}, {std::string(41, 'x'), false}, {"ab-c", false},   {"", false},
      {"ab", true}, {std::string(40, '7'), true},  {"Node0042", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.id);
    server_->Handle("/api/agent/register",
                    fakecenter::Reply{.body = fmt::format(R"({{"node_id":"{}"}})", tc.id)});
    Result<std::string> node = client_.Register(ctx::Context(), Request());
    if (tc.ok) {
      ASSERT_TRUE(node) << node.error().Message();
      EXPECT_EQ(*node, tc.id);
    } else {
      ASSERT_FALSE(node);
      EXPECT_EQ(node.error().Message(), fmt::format("center: invalid node ID {:?}", tc.id));
      EXPECT_FALSE(IsPermanent(node.error()));
    }
  }
}

// The token must not reach an error text or a log line, even when the center echoes it back.
TEST_P(CenterTest, TokenNeverShowsInErrorsOrLogs) {
  std::string echo = fmt::format(R"({{"code":"token_invalid","message_key":"errors.token_invalid",)"
                                 R"x("message":"token {} is not known ({})"}})x",
                                 kToken, kToken);
  const std::vector<fakecenter::Reply> replies = {
      {.status = 401, .body = echo},
      {.status = 200, .body = "not json"},
      {.status = 200, .body = std::string(kMaxBodyBytes + 1, ' ')},
      // Echoed as the node id, which then fails the rule and is quoted in the refusal.
      {.status = 200, .body = fmt::format(R"({{"node_id":"{}"}})", kToken)},
      {.status = 200, .body = fmt::format(R"({{"node_id":"id {}"}})", kToken)},
  };
  for (const fakecenter::Reply& r : replies) {
    server_->Handle("/api/agent/register", r);
    Result<std::string> node = client_.Register(ctx::Context(), Request());
    ASSERT_FALSE(node);
    EXPECT_THAT(node.error().Message(), Not(HasSubstr(kToken)));
  }
  for (const std::string& line : sink_->Lines()) EXPECT_THAT(line, Not(HasSubstr(kToken)));
  // The refusal that echoed the token is still the center's permanent refusal.
  server_->Handle("/api/agent/register", fakecenter::Reply{.status = 401, .body = echo});
  Result<std::string> node = client_.Register(ctx::Context(), Request());
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().Message(),
            "center: HTTP 401 token_invalid token [redacted] is not known ([redacted])");
  EXPECT_TRUE(IsPermanent(node.error()));
}

// The center's words reach log lines and the status file; a long text is cut there as the
// gateway's are, never inside a character.
TEST_P(CenterTest, LongTextsFromTheCenterAreCut) {
  std::string long_text = "x";
  for (int i = 0; i < 100000; ++i) long_text += "\u00e9";  // "é", two bytes each in UTF-8
  const std::string cut = "x" + [] {
    std::string e;
    for (int i = 0; i < 255; ++i) e += "\xc3\xa9";
    return e;
  }();
  server_->Handle("/api/agent/register",
                  fakecenter::Reply{.status = 500,
                                    .body = R"({"code":")" + long_text.substr(0, 1001) +
                                            R"(","message":")" + long_text + R"("})"});
  Result<std::string> node = client_.Register(ctx::Context(), Request());
  ASSERT_FALSE(node);
  const Error* e = errors::As<Error>(node.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, cut);
  EXPECT_EQ(e->code, cut.substr(0, 63));
  EXPECT_EQ(node.error().Message(), "center: HTTP 500 " + e->code + " " + cut);

  server_->Handle("/api/agent/register",
                  fakecenter::Reply{.body = R"({"node_id":")" + std::string(80000, 'n') + "-\"}"});
  node = client_.Register(ctx::Context(), Request());
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().Message(),
            fmt::format("center: invalid node ID {:?}", std::string(64, 'n')));
}

TEST_P(CenterTest, BodyLimit) {
  // A 200 answer of exactly the limit is still read; unknown keys pad it.
  std::string head = R"({"gateways":[],"fallback_url":"","pad":")";
  std::string exact = head + std::string(kMaxBodyBytes - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), kMaxBodyBytes);
  server_->Handle("/api/agent/bootstrap", fakecenter::Reply{.body = exact});
  Result<proto::Bootstrap> b = Fetch();
  EXPECT_TRUE(b) << b.error().Message();

  std::string over = head + std::string(kMaxBodyBytes - head.size() - 1, 'a') + "\"}";
  ASSERT_EQ(over.size(), kMaxBodyBytes + 1);
  for (int status : {200, 401}) {
    SCOPED_TRACE(status);
    server_->Handle("/api/agent/bootstrap", fakecenter::Reply{.status = status, .body = over});
    b = Fetch();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), "center: response too large");
    EXPECT_FALSE(IsPermanent(b.error()));
  }

  // Without a declared length (HTTP/1.1 chunked) the limit holds all the same.
  server_->Handle(
      "/api/agent/bootstrap",
      fakecenter::Reply{
          .body = std::string(4 * kMaxBodyBytes, ' '), .chunked = true, .chunk_size = 1000});
  b = Fetch();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "center: response too large");
}

TEST_P(CenterTest, TruncatedBodyGivesTheReadError) {
  server_->Handle("/api/agent/bootstrap",
                  fakecenter::Reply{.body = std::string(kGoodBootstrap), .cut_after = 20});
  Result<proto::Bootstrap> b = Fetch();
  ASSERT_FALSE(b);
  EXPECT_TRUE(errors::Is(b.error(), http::ErrUnexpectedEOF)) << b.error().Message();
  EXPECT_FALSE(IsPermanent(b.error()));
}

TEST_P(CenterTest, AnswersThatDoNotDecode) {
  struct Case {
    std::string name;
    fakecenter::Reply reply;
  };
  const std::vector<Case> cases = {
      {"html page", {.headers = {{"Content-Type", "text/html"}}, .body = "<html>hi</html>"}},
      {"malformed", {.body = R"({"gateways":[)"}},
      {"trailing data", {.body = R"({"gateways":[]} {})"}},
      {"mistyped", {.body = R"({"gateways":"gw1","fallback_url":""})"}},
      {"empty", {.body = ""}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_->Handle("/api/agent/bootstrap", tc.reply);
    Result<proto::Bootstrap> b = Fetch();
    ASSERT_FALSE(b);
    EXPECT_THAT(b.error().Message(),
                ::testing::StartsWith(fmt::format("center: decode {}: json: ", kBootstrapTarget)));
    EXPECT_FALSE(IsPermanent(b.error()));
  }
}

// The content type is not examined: a JSON answer labelled otherwise is read.
TEST_P(CenterTest, ContentTypeIsNotExamined) {
  server_->Handle("/api/agent/bootstrap",
                  fakecenter::Reply{.headers = {{"Content-Type", "text/plain"}},
                                    .body = std::string(kGoodBootstrap)});
  Result<proto::Bootstrap> b = Fetch();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->gateways.size(), 1u);
}

TEST_P(CenterTest, RedirectLoopEndsWithTheClientsError) {
  server_->Handle("/api/agent/bootstrap",
                  fakecenter::Reply::Redirect(302, std::string(kBootstrapTarget)));
  Result<proto::Bootstrap> b = Fetch();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "http: stopped after 10 redirects");
  EXPECT_FALSE(IsPermanent(b.error()));
  EXPECT_EQ(server_->Requests().size(), 11u);
}

TEST_P(CenterTest, HungAnswerEndsWithTheCallersDeadline) {
  server_->Handle("/api/agent/bootstrap", fakecenter::Reply{.hang = true});
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::milliseconds(200));
  Result<proto::Bootstrap> b = client_.Bootstrap(c, "linux", "amd64", "1.2.3", "stable");
  cancel();
  ASSERT_FALSE(b);
  EXPECT_TRUE(errors::Is(b.error(), ctx::DeadlineExceeded)) << b.error().Message();
}

// Certificates the client must not accept: the transport's error reaches the caller unchanged.
TEST(CenterTLS, UntrustedCertificatesAreRefused) {
  Result<testcerts::CA> ca = testcerts::CA::New("Center CA");
  ASSERT_TRUE(ca);
  testcerts::CertOptions expired = testcerts::Localhost();
  expired.not_before = -std::chrono::hours(48);
  expired.not_after = -std::chrono::hours(24);
  Result<testcerts::Issued> old = ca->Issue(expired);
  ASSERT_TRUE(old);
  Result<testcerts::CA> other = testcerts::CA::New("Someone Else");
  ASSERT_TRUE(other);
  tls::Roots center_roots;
  ASSERT_FALSE(center_roots.AddPEM(ca->Certificate().PEM()));
  tls::Roots other_roots;
  ASSERT_FALSE(other_roots.AddPEM(other->Certificate().PEM()));

  struct Case {
    std::string name;
    std::optional<testcerts::Issued> cert;  // empty: the server's own CA issues one
    bool trust_center_ca;
    long want_code;
  };
  const std::vector<Case> cases = {
      {"unknown CA", std::nullopt, false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"expired", *old, true, X509_V_ERR_CERT_HAS_EXPIRED},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<fakecenter::Server> s = StartServer(fakecenter::Options{.cert = tc.cert});
    ASSERT_TRUE(s);
    s->Handle("/api/agent/bootstrap", fakecenter::Reply{.body = std::string(kGoodBootstrap)});
    Client cl = ClientFor(*s, true);
    cl.http =
        http::Client(testing::ClientOptions(tc.trust_center_ca ? center_roots : other_roots, true));
    Result<proto::Bootstrap> b = cl.Bootstrap(ctx::Context(), "linux", "amd64", "1.2.3", "");
    ASSERT_FALSE(b);
    const tls::VerifyError* v = errors::As<tls::VerifyError>(b.error());
    ASSERT_NE(v, nullptr) << b.error().Message();
    EXPECT_EQ(v->code, tc.want_code) << v->reason;
    EXPECT_FALSE(IsPermanent(b.error()));
    EXPECT_TRUE(s->Requests().empty());
  }
}

TEST(CenterRequests, QueryIsFormEncodedWithEveryKey) {
  EXPECT_EQ(detail::BootstrapQuery("", "", "", ""), "arch=&channel=&platform=&version=");
  EXPECT_EQ(
      detail::BootstrapQuery("linux", "mips_softfloat", "1.0.0-rc.1+x", "a b&c=d/é"),
      "arch=mips_softfloat&channel=a+b%26c%3Dd%2F%C3%A9&platform=linux&version=1.0.0-rc.1%2Bx");
}

TEST(CenterRequests, BaseURLThatTheRequestBuilderRefuses) {
  Client cl{.base_url = "ftp://center.example",
            .http = http::Client(),
            .user_agent = "",
            .log = std::nullopt};
  Result<std::string> node = cl.Register(ctx::Context(), Request());
  ASSERT_FALSE(node);
  EXPECT_THAT(node.error().Message(), ::testing::StartsWith("http: "));
  EXPECT_FALSE(IsPermanent(node.error()));
}

TEST(CenterRequests, UserAgentText) {
  EXPECT_EQ(UserAgent("1.2.3", "openwrt", "mipsle_softfloat"),
            "Velmar-Agent/1.2.3 (openwrt; mipsle_softfloat)");
}

TEST(CenterRequests, EmptyUserAgentIsStillSent) {
  std::unique_ptr<fakecenter::Server> s = StartServer();
  ASSERT_TRUE(s);
  s->Handle("/api/agent/bootstrap", fakecenter::Reply{.body = std::string(kGoodBootstrap)});
  Client cl = ClientFor(*s, false);
  cl.user_agent.clear();
  ASSERT_TRUE(cl.Bootstrap(ctx::Context(), "linux", "amd64", "1.2.3", "stable"));
  std::vector<fakecenter::Seen> seen = s->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].headers.Has("User-Agent"));
  EXPECT_EQ(seen[0].headers.Get("User-Agent"), "");
}

TEST(CenterRequests, RedactURLHidesWhatCanCarryASecret) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://center.test/api/agent/register", "https://center.test/api/agent/register"},
      {"https://evil.test/cb?t=install-token-4f9a1c77e2", "https://evil.test/cb?[redacted]"},
      {"https://evil.test/#install-token-4f9a1c77e2", "https://evil.test/#[redacted]"},
      {"https://u:install-token-4f9a1c77e2@evil.test/?a=1#b",
       "https://u:xxxxx@evil.test/?[redacted]#[redacted]"},
      {"::not a url?t=install-token-4f9a1c77e2", "::not a url?[redacted]"},
      {"https://evil.test/" + std::string(1000, 'p'), "https://evil.test/" + std::string(494, 'p')},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(CenterErrors, IsPermanentNeedsACenterError) {
  EXPECT_FALSE(IsPermanent(errors::Error()));
  EXPECT_FALSE(IsPermanent(errors::New("center: HTTP 401  ")));
  EXPECT_TRUE(IsPermanent(errors::Typed(
      Error{.status = 401, .code = {}, .message_key = {}, .message = {}}, "center: HTTP 401  ")));
}

}  // namespace
}  // namespace velmar::centerapi
