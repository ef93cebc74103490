// The probe against nginx, a server we did not write, so that our client and our fake server
// cannot agree on a mistake.
#include "testing/nginx/nginx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "probe/httpprobe/test_util.h"

namespace velmar::httpprobe {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// 2 MiB, the most body bytes the probe keeps. A body of exactly this size is complete; one more
// byte makes it truncated.
constexpr std::size_t kBudget = 2'097'152;

// Depends on the index alone, so the longer file begins with the exact bytes of the shorter one,
// which BodiesAtAndPastTheBudget needs for its single hash. The i / 251 term shifts the sequence
// every 251 bytes, so misplaced or repeated blocks tend to change the hash: index 251 gives 'q'
// where the plain step of 7 would give 'p'.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The targets are paths on the same server, so the port is not needed. RedirectChains repeats
// these codes in this order; change both together.
std::string Redirects(std::uint16_t) {
  return R"(
    location = /r1 { return 301 /r2; }
    location = /r2 { return 302 /r3; }
    location = /r3 { return 303 /r4; }
    location = /r4 { return 307 /r5; }
    location = /r5 { return 308 /final.txt; }
)";
}

class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so tests need no check of their own.
    if (!testnginx::Installed()) GTEST_SKIP() << "nginx is not installed";
    env_.guard = std::make_shared<AllowLoopback>();
    env_.resolver = std::make_shared<TestResolver>();
  }

  // An nginx with the files and redirects of these tests; its roots become the probe's.
  testnginx::Nginx& Start(bool tls, bool http2) {
    auto n = std::make_unique<testnginx::Nginx>();
    std::string why = n->Start({.files = {{"final.txt", "final"},
                                          {"exact.bin", Pattern(kBudget)},
                                          {"plus.bin", Pattern(kBudget + 1)},
                                          {"title.html", title_html_}},
                                .server = Redirects,
                                .tls = tls,
                                .http2 = http2});
    EXPECT_EQ(why, "");
    // The latest server's roots replace the earlier ones, so a test with several servers has to
    // probe each one before it starts the next.
    env_.root_cas = n->Roots();
    // Servers live until the test ends. The vector holds pointers, so a reference returned earlier
    // stays valid when the vector grows.
    servers_.push_back(std::move(n));
    return *servers_.back();
  }

  // Gathers the awkward parts of a title: upper-case tags, an attribute, runs of spaces with a
  // line break, named and hexadecimal references, and an &amp without its semicolon.
  const std::string title_html_ =
      "<!doctype html><HTML><head><TITLE lang=\"fr\">  Caf&eacute;\n   cr&egrave;me &amp "
      "br&ucirc;l&#xE9;e</TITLE></head><body>x</body></HTML>";
  Env env_;
  std::vector<std::unique_ptr<testnginx::Nginx>> servers_;
};

TEST_F(NginxTest, ProtocolsByVersionAndScheme) {
  struct Case {
    std::string version;
    bool tls;
    bool http2;  // nginx listens with http2 (in the clear: prior knowledge only)
    std::string proto;
    // Checked just for TLS cases, since ALPN is part of the handshake.
    std::string alpn;
  };
  // "auto" over TLS takes what ALPN settles on, HTTP/2 if the server has it and HTTP/1.1 if not.
  // In the clear there is no ALPN, so "auto" stays with HTTP/1.1 and "2" has to start with HTTP/2
  // at once.
  const std::vector<Case> cases = {
      {"auto", true, true, "HTTP/2.0", "h2"}, {"1.1", true, true, "HTTP/1.1", "http/1.1"},
      {"2", true, true, "HTTP/2.0", "h2"},    {"auto", true, false, "HTTP/1.1", "http/1.1"},
      {"auto", false, false, "HTTP/1.1", ""}, {"1.1", false, false, "HTTP/1.1", ""},
      {"2", false, true, "HTTP/2.0", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("{} tls={} http2={}", tc.version, tc.tls, tc.http2));
    testnginx::Nginx& n = Start(tc.tls, tc.http2);
    Report rep = RunFor(env_, Params(n.BaseURL("/final.txt"), tc.version));
    ASSERT_FALSE(rep.err) << rep.err.Message();
    ASSERT_TRUE(rep.record);
    const proto::HTTPResult& r = *rep.record;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.proto, tc.proto);
    EXPECT_EQ(r.url, n.BaseURL("/final.txt"));
    EXPECT_EQ(r.remote_ip, "127.0.0.1");
    EXPECT_EQ(r.body_bytes, 5);
    EXPECT_EQ(r.body_sha256, Sha256Hex("final"));
    // HTTP/2 sends header names in lower case, so finding this key in all cases shows that names
    // are brought to one form.
    EXPECT_EQ(r.headers.at("Content-Length"), std::vector<std::string>{"5"});
    EXPECT_EQ(r.headers.at("Server").size(), 1u);
    ASSERT_EQ(r.tls.has_value(), tc.tls);
    if (tc.tls) {
      EXPECT_EQ(r.tls->alpn, tc.alpn);
      EXPECT_EQ(r.tls->verified, true);
      EXPECT_FALSE(r.tls->leaf_spki.empty());
      EXPECT_GT(r.timing.tls_ms, 0);
    } else {
      // Without a handshake its marks are not set, and a span with a missing mark counts as zero.
      EXPECT_EQ(r.timing.tls_ms, 0);
    }
    EXPECT_EQ(r.timing.dns_ms, 0);  // an address literal
    EXPECT_GT(r.timing.connect_ms, 0);
    EXPECT_GT(r.timing.ttfb_ms, 0);
    ExpectOrdered(r.timing);
  }
}

TEST_F(NginxTest, BodiesAtAndPastTheBudget) {
  testnginx::Nginx& n = Start(true, true);
  // One hash serves both files: the extra byte of plus.bin is neither hashed nor counted, so
  // truncated is what tells the two results apart.
  const std::string want = Sha256Hex(Pattern(kBudget));
  for (const auto& [file, truncated] : {std::pair{"/exact.bin", false}, {"/plus.bin", true}}) {
    for (std::string version : {"1.1", "2"}) {
      SCOPED_TRACE(std::string(file) + " over " + version);
      Report rep = RunFor(env_, Params(n.BaseURL(file), version));
      ASSERT_FALSE(rep.err) << rep.err.Message();
      EXPECT_EQ(rep.record->body_bytes, static_cast<std::int64_t>(kBudget));
      EXPECT_EQ(rep.record->truncated, truncated);
      EXPECT_EQ(rep.record->body_sha256, want);
      EXPECT_GT(rep.record->speed_bps, 0);
      // The speed is rounded to a whole number before it is reported.
      EXPECT_EQ(rep.record->speed_bps, std::round(rep.record->speed_bps));
      ExpectOrdered(rep.record->timing);
    }
  }
}

TEST_F(NginxTest, HeadReadsNoBody) {
  testnginx::Nginx& n = Start(true, true);
  proto::HTTPParams p = Params(n.BaseURL("/title.html"));
  p.method = "HEAD";
  // The page does contain an x, so an empty match list shows that no body was searched.
  p.keywords = {"x"};
  Report rep = RunFor(env_, p);
  ASSERT_FALSE(rep.err) << rep.err.Message();
  const proto::HTTPResult& r = *rep.record;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_bytes, 0);
  EXPECT_EQ(r.speed_bps, 0);
  EXPECT_EQ(r.body_sha256, "");
  EXPECT_EQ(r.title, "");
  EXPECT_THAT(r.matched_keywords, IsEmpty());
  // The header describes the body a GET would have returned, so it is not zero although nothing
  // was read.
  EXPECT_EQ(r.headers.at("Content-Length"),
            std::vector<std::string>{std::to_string(title_html_.size())});
}

TEST_F(NginxTest, TitleWithCharacterReferences) {
  testnginx::Nginx& n = Start(true, true);
  proto::HTTPParams p = Params(n.BaseURL("/title.html"));
  // Keywords are looked for in the raw page, case-sensitively and tags included: <body> is written
  // in lower case, so BODY is missing, while </TITLE> matches as spelled.
  p.keywords = {"body", "BODY", "</TITLE>"};
  Report rep = RunFor(env_, p);
  ASSERT_FALSE(rep.err) << rep.err.Message();
  EXPECT_EQ(rep.record->title, "Café crème & brûlée");
  EXPECT_EQ(rep.record->matched_keywords, (std::vector<std::string>{"body", "</TITLE>"}));
}

TEST_F(NginxTest, RedirectChains) {
  for (bool tls : {true, false}) {
    // TLS and HTTP/2 are switched together, so the chain runs once over HTTP/2 and once over plain
    // HTTP/1.1.
    testnginx::Nginx& n = Start(tls, tls);
    struct Case {
      long max_redirects;
      std::size_t hops;
      long status;
      std::string url;
    };
    // With a limit of 2, /r1 and /r2 become hops and the 303 from /r3 is the result. With 0 the
    // first 301 is itself the result, and with 5 the chain just reaches the file.
    const std::vector<Case> cases = {
        {0, 0, 301, n.BaseURL("/r1")},
        {2, 2, 303, n.BaseURL("/r3")},
        {5, 5, 200, n.BaseURL("/final.txt")},
    };
    // Indexed by hop: hop i is the answer of /r(i+1), so hop 2 is the 303 from /r3.
    const std::vector<long> statuses = {301, 302, 303, 307, 308};
    for (const Case& tc : cases) {
      SCOPED_TRACE(fmt::format("tls={} max_redirects={}", tls, tc.max_redirects));
      proto::HTTPParams p = Params(n.BaseURL("/r1"));
      p.max_redirects = tc.max_redirects;
      Report rep = RunFor(env_, p);
      ASSERT_FALSE(rep.err) << rep.err.Message();
      const proto::HTTPResult& r = *rep.record;
      EXPECT_EQ(r.status, tc.status);
      EXPECT_EQ(r.url, tc.url);
      ASSERT_EQ(r.hops.size(), tc.hops);
      for (std::size_t i = 0; i < r.hops.size(); ++i) {
        EXPECT_EQ(r.hops[i].status, statuses[i]);
        EXPECT_EQ(r.hops[i].url, n.BaseURL(fmt::format("/r{}", i + 1)));
        EXPECT_EQ(r.hops[i].remote_ip, "127.0.0.1");
        EXPECT_GT(r.hops[i].timing.connect_ms, 0);  // every hop has its own connection
        ExpectOrdered(r.hops[i].timing);
      }
    }
  }
}

// Over https, version "2" offers HTTP/2 alone, so there is no fallback to HTTP/1.1 and the
// handshake itself fails.
TEST_F(NginxTest, HTTP2DemandedFromAServerWithoutIt) {
  testnginx::Nginx& n = Start(true, false);
  Report rep = RunFor(env_, Params(n.BaseURL("/final.txt"), "2"));
  ASSERT_TRUE(rep.err);
  core::FailureRecord f = RecordOf(rep.err);
  EXPECT_EQ(f.code.value, "http_failed");
  EXPECT_TRUE(f.plain);
  // nginx refuses ALPN "h2" alone with alert 120: both texts, and no summary of a handshake
  // that never finished.
  EXPECT_THAT(rep.err.Message(), HasSubstr("server does not support HTTP/2: "));
  EXPECT_THAT(rep.err.Message(), HasSubstr("no application protocol"));
  // The sentinel has to stay findable beneath the added text, so callers need not compare
  // messages.
  EXPECT_TRUE(errors::Is(rep.err, ErrNoHTTP2));
  ASSERT_TRUE(rep.record);
  EXPECT_FALSE(rep.record->tls);
  // TCP had connected before the handshake failed, so the address is known while the status is
  // still zero.
  EXPECT_EQ(rep.record->remote_ip, "127.0.0.1");
  EXPECT_EQ(rep.record->status, 0);
}

}  // namespace
}  // namespace velmar::httpprobe
