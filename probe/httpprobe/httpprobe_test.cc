// The probe against the scripted server: redirects, credentials, pinning, limits, failures.
#include "probe/httpprobe/httpprobe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netguard/resolve.h"
#include "probe/httpprobe/test_util.h"
#include "testing/fakecenter/fakecenter.h"

namespace velmar::httpprobe {
namespace {

using namespace testutil;
using fakecenter::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fresh pair of servers per test keeps request logs and connection counts at zero and stops one
// test's handlers from reaching another. Tests change env_ before they call Probe, which uses it
// as it stands at that moment.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = StartServer({});
    plain_ = StartServer({.tls = false});
    env_.guard = std::make_shared<AllowLoopback>();
    // Tests below depend on first.test and unknown.test being absent from this set: one must be
    // reachable by pin alone, the other must fail to resolve.
    env_.resolver = std::make_shared<TestResolver>(std::set<std::string>{"other.test"});
    // These roots belong to tls_. A test that probes another TLS server has to replace them first,
    // as MethodAfterRedirects does, or the handshake fails.
    env_.root_cas = tls_->Roots();
    env_.user_agent = "Velmar/9.9 (+https://test.example)";
  }

  // ASSERT macros need a function returning void, so a failed start is recorded with EXPECT and
  // the caller gets a null pointer.
  static std::unique_ptr<fakecenter::Server> StartServer(fakecenter::Options o) {
    Result<std::unique_ptr<fakecenter::Server>> s = fakecenter::Server::Start(std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *std::move(s) : nullptr;
  }

  Report Probe(const proto::HTTPParams& p, std::chrono::nanoseconds limit = 30s) {
    return RunFor(env_, p, limit);
  }

  // Requests() accumulates over the life of a server, so a test that probes several times sees the
  // requests of all its probes, in order of arrival.
  std::unique_ptr<fakecenter::Server> tls_;
  std::unique_ptr<fakecenter::Server> plain_;
  Env env_;
};

TEST_F(ProbeTest, LocationLengths) {
  const std::string base = tls_->URL("/");
  // Needs n to be at least base.size(), since the unsigned subtraction would wrap otherwise. A
  // 24-byte base padded to 2048 gets 2024 letters.
  auto padded = [&](std::size_t n) { return base + std::string(n - base.size(), 'a'); };
  struct Case {
    std::string what;
    std::string location;
    std::string error;  // empty: followed
  };
  const std::vector<Case> cases = {
      {"2048 bytes", padded(2048), ""},
      {"2049 bytes", padded(2049), "httpprobe: redirect location of 2049 bytes exceeds 2048"},
      {"2048 bytes that grow when resolved", "/" + std::string(2047, 'b'),
       fmt::format("httpprobe: redirect location of {} bytes exceeds 2048", base.size() + 2047)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tls_->Handle("/go", Reply::Redirect(302, c.location));
    Report rep = Probe(Params(tls_->URL("/go")));
    ASSERT_TRUE(rep.record);
    // The redirect was answered, so it counts as a hop whether or not its target is then accepted.
    ASSERT_EQ(rep.record->hops.size(), 1u);
    EXPECT_EQ(rep.record->hops[0].status, 302);
    if (c.error.empty()) {
      EXPECT_FALSE(rep.err) << rep.err.Message();
      EXPECT_EQ(rep.record->status, 404);  // no handler there
      EXPECT_EQ(rep.record->url, c.location);
      continue;
    }
    ASSERT_TRUE(rep.err);
    EXPECT_EQ(rep.err.Message(), c.error);
    EXPECT_EQ(RecordOf(rep.err).code.value, "http_failed");
    // An overlong target does not enter the record: the URL stays at the address that redirected.
    // UnusableLocations shows the opposite for short targets.
    EXPECT_EQ(rep.record->url, tls_->URL("/go"));
  }
}

// One location per ground for refusal: a scheme other than http or https, user info, a missing
// host, a space in the host. The second names the running server and a valid port, so the user
// part alone makes it fail.
TEST_F(ProbeTest, UnusableLocations) {
  const std::string with_user = fmt::format("https://user@127.0.0.1:{}/x", tls_->Port());
  for (const std::string& location : {std::string("ftp://files.example/a"), with_user,
                                      std::string("https:///nohost"), std::string("http://a b/")}) {
    SCOPED_TRACE(location);
    tls_->Handle("/go", Reply::Redirect(301, location));
    Report rep = Probe(Params(tls_->URL("/go")));
    ASSERT_TRUE(rep.err);
    EXPECT_EQ(rep.err.Message(),
              fmt::format("httpprobe: unusable redirect location \"{}\"", location));
    EXPECT_EQ(RecordOf(rep.err).code.value, "http_failed");
    ASSERT_TRUE(rep.record);
    // The record names the refused target as it was received, although no request went there.
    EXPECT_EQ(rep.record->url, location);
    EXPECT_EQ(rep.record->hops.size(), 1u);
  }
}

TEST_F(ProbeTest, RedirectsWithoutLocationOrPastTheLimitAreFinal) {
  // A redirect status without a Location is an ordinary final response: no error, no hop, and its
  // body is read, here the 11 bytes of "no location".
  tls_->Handle("/none", Reply{.status = 302, .body = "no location"});
  Report rep = Probe(Params(tls_->URL("/none")));
  ASSERT_FALSE(rep.err) << rep.err.Message();
  EXPECT_EQ(rep.record->status, 302);
  EXPECT_TRUE(rep.record->hops.empty());
  EXPECT_EQ(rep.record->body_bytes, 11);

  tls_->Handle("/loop", Reply::Redirect(307, "/loop"));
  proto::HTTPParams p = Params(tls_->URL("/loop"));
  // Two allowed redirects mean three requests. The first two 307 replies become hops; the third is
  // the result, and running into the limit is not an error.
  p.max_redirects = 2;
  rep = Probe(p);
  ASSERT_FALSE(rep.err) << rep.err.Message();
  EXPECT_EQ(rep.record->status, 307);
  EXPECT_EQ(rep.record->hops.size(), 2u);
  EXPECT_EQ(tls_->Requests().size(), 4u);  // /none, then /loop three times
  EXPECT_EQ(tls_->Connections(), 4);       // never a reused connection
}

// A 303 normally turns the next request into a GET, but a HEAD has to stay a HEAD, or the probe
// would start downloading bodies nobody asked for.
TEST_F(ProbeTest, MethodAfterRedirects) {
  struct Case {
    std::string method;
    int status;
    std::string then;
  };
  const std::vector<Case> cases = {
      {"GET", 303, "GET"}, {"HEAD", 303, "HEAD"}, {"HEAD", 307, "HEAD"}, {"HEAD", 301, "HEAD"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.status));
    // A server per case keeps its log to exactly two entries, so seen[0] is the request for /a and
    // seen[1] the one for /b.
    auto server = StartServer({});
    server->Handle("/a", Reply::Redirect(c.status, "/b"));
    server->Handle("/b", Reply{.body = "b"});
    // The probe has to trust this case's server rather than the fixture's.
    env_.root_cas = server->Roots();
    proto::HTTPParams p = Params(server->URL("/a"));
    p.method = c.method;
    Report rep = Probe(p);
    ASSERT_FALSE(rep.err) << rep.err.Message();
    std::vector<fakecenter::Seen> seen = server->Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[1].method, c.then);
  }
}

TEST_F(ProbeTest, CredentialsAcrossHops) {
  // https -> http on the same host strips them for good, also back on https; the same
  // effective port keeps them; another host strips them.
  tls_->Handle("/c1", Reply::Redirect(302, plain_->URL("/c2")));
  plain_->Handle("/c2", Reply::Redirect(302, tls_->URL("/c3")));
  tls_->Handle("/c3", Reply{.body = "end"});
  // The upper-case scheme checks that URLs are compared without regard to case: /k2 is still the
  // same origin and keeps the credentials.
  plain_->Handle("/k1",
                 Reply::Redirect(302, fmt::format("HTTP://127.0.0.1:{}/k2", plain_->Port())));
  plain_->Handle("/k2",
                 Reply::Redirect(302, fmt::format("http://localhost:{}/k3", plain_->Port())));
  plain_->Handle("/k3", Reply{.body = "end"});
  for (const std::string& start : {tls_->URL("/c1"), plain_->URL("/k1")}) {
    proto::HTTPParams p = Params(start);
    // Lower-case names check that credentials are recognised whatever their spelling. x-keep is
    // the control: it has to survive all hops, so the stripping cannot be dropping headers
    // wholesale.
    p.headers = {{"cookie", "c=1"}, {"Authorization", "Bearer t"}, {"x-keep", "k"}};
    Report rep = Probe(p);
    ASSERT_FALSE(rep.err) << rep.err.Message();
    EXPECT_EQ(rep.record->hops.size(), 2u);
  }
  std::vector<fakecenter::Seen> seen = tls_->Requests();
  // The two logs are simply joined. Order does not matter, because the results are keyed by path
  // and the six paths are distinct.
  for (const fakecenter::Seen& s : plain_->Requests()) seen.push_back(s);
  std::map<std::string, std::pair<bool, bool>> got;  // path: cookie, authorization
  for (const fakecenter::Seen& s : seen) {
    EXPECT_EQ(s.headers.Get("X-Keep"), "k") << s.path;
    got[s.path] = {s.headers.Has("Cookie"), s.headers.Has("Authorization")};
    if (s.headers.Has("Cookie")) {
      EXPECT_EQ(s.headers.Get("Cookie"), "c=1");
    }
  }
  std::map<std::string, std::pair<bool, bool>> want = {
      {"/c1", {true, true}}, {"/c2", {false, false}}, {"/c3", {false, false}},
      {"/k1", {true, true}}, {"/k2", {true, true}},   {"/k3", {false, false}}};
  // Comparing whole maps also proves that all six paths were requested; a chain that stopped early
  // would leave a key out.
  EXPECT_EQ(got, want);
}

TEST_F(ProbeTest, UserAgentHeader) {
  plain_->Handle("/ua", Reply{.body = "ua"});
  struct Case {
    std::string configured;
    std::vector<proto::Header> headers;
    std::string want;
  };
  const std::string def = DefaultUserAgent();
  // The request's own User-Agent is appended to the configured one after a space and does not
  // replace it. Of two such headers the last counts, so "first" is lost, and an empty one adds
  // nothing. A configured value without the Velmar/ prefix, or with a line break in it, gives way
  // to the default.
  const std::vector<Case> cases = {
      {"Velmar/9.9", {}, "Velmar/9.9"},
      {"Velmar/9.9", {{"user-agent", "first"}, {"User-Agent", "x"}}, "Velmar/9.9 x"},
      {"Velmar/9.9", {{"User-Agent", ""}}, "Velmar/9.9"},
      {"curl/8", {{"User-Agent", "x"}}, def + " x"},
      {"Velmar/9.9\r\nX: y", {}, def},
  };
  for (const Case& c : cases) {
    env_.user_agent = c.configured;
    proto::HTTPParams p = Params(plain_->URL("/ua"));
    p.headers = c.headers;
    Report rep = Probe(p);
    ASSERT_FALSE(rep.err) << rep.err.Message();
  }
  std::vector<fakecenter::Seen> seen = plain_->Requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Comparing the full list of values also checks that the header is sent once, not once per
    // source.
    EXPECT_EQ(seen[i].headers.Values("User-Agent"), std::vector<std::string_view>{cases[i].want});
  }
}

// The chain goes from the pinned host to a resolved one and back. The return uses another
// spelling, FIRST.test, so the pin has to match hosts without regard to case; otherwise the third
// request would fail in the resolver.
TEST_F(ProbeTest, PinnedFirstHostAndResolvedOthers) {
  // first.test is known to no resolver: only the pin reaches it.
  const std::uint16_t port = plain_->Port();
  plain_->Handle("/p1", Reply::Redirect(302, fmt::format("http://other.test:{}/p2", port)));
  plain_->Handle("/p2", Reply::Redirect(302, fmt::format("http://FIRST.test:{}/p3", port)));
  plain_->Handle("/p3", Reply{.body = "pinned"});
  proto::HTTPParams p = Params(fmt::format("http://first.test:{}/p1", port));
  p.resolve_ip = "127.0.0.1";
  Report rep = Probe(p);
  ASSERT_FALSE(rep.err) << rep.err.Message();
  const proto::HTTPResult& r = *rep.record;
  ASSERT_EQ(r.hops.size(), 2u);
  // A pinned host needs no lookup, so its DNS time is zero, here and on the final request.
  EXPECT_EQ(r.hops[0].timing.dns_ms, 0);
  EXPECT_GE(r.hops[1].timing.dns_ms, 1);  // the resolver takes a millisecond
  EXPECT_EQ(r.timing.dns_ms, 0);
  EXPECT_EQ(r.url, fmt::format("http://first.test:{}/p3", port));
  EXPECT_EQ(r.remote_ip, "127.0.0.1");
  std::vector<fakecenter::Seen> seen = plain_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authority, fmt::format("first.test:{}", port));
  EXPECT_EQ(seen[2].authority, fmt::format("first.test:{}", port));  // the URL's host, lowered
}

// NEEDLE at offset 1000 lies before the cut at 50000 and LATER! at 60000 lies behind it. A broken
// transfer still has to report what arrived: status, byte count, hash and the keywords seen so
// far.
TEST_F(ProbeTest, ResetInTheMiddleOfTheBody) {
  std::string body(100000, 'z');
  body.replace(1000, 6, "NEEDLE");
  body.replace(60000, 6, "LATER!");
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    tls_->Handle("/cut", Reply{.body = body, .cut_after = 50000});
    proto::HTTPParams p = Params(tls_->URL("/cut"), h2 ? "2" : "1.1");
    p.keywords = {"NEEDLE", "LATER!"};
    Report rep = Probe(p);
    ASSERT_TRUE(rep.err);
    EXPECT_THAT(rep.err.Message(), StartsWith("read body: "));
    EXPECT_EQ(RecordOf(rep.err).code.value, "http_failed");
    EXPECT_EQ(core::PhaseOf(rep.err), core::kPhaseHTTP);
    ASSERT_TRUE(rep.record);
    const proto::HTTPResult& r = *rep.record;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body_bytes, 50000);
    // The hash covers the received prefix, not the whole body the server meant to send.
    EXPECT_EQ(r.body_sha256, Sha256Hex(std::string_view(body).substr(0, 50000)));
    EXPECT_EQ(r.matched_keywords, std::vector<std::string>{"NEEDLE"});
    // truncated stands for a body stopped at the probe's own budget, not for one the connection
    // lost; the error tells of that.
    EXPECT_FALSE(r.truncated);
  }
}

TEST_F(ProbeTest, KeywordAcrossTheFirstRead) {
  std::string body(70000, '.');
  // The word covers offsets 32765 to 32770, so it straddles the 32 KiB mark: NEE before 32768, DLE
  // from there on. A search that looked at 32 KiB pieces one by one would miss it.
  body.replace(32765, 6, "NEEDLE");
  tls_->Handle("/k", Reply{.body = body});
  proto::HTTPParams p = Params(tls_->URL("/k"));
  // Matching is case-sensitive, so "needle" is not found, and a keyword listed twice is reported
  // twice.
  p.keywords = {"needle", "NEEDLE", "NEEDLE"};
  Report rep = Probe(p);
  ASSERT_FALSE(rep.err) << rep.err.Message();
  EXPECT_EQ(rep.record->matched_keywords, (std::vector<std::string>{"NEEDLE", "NEEDLE"}));
  EXPECT_EQ(rep.record->body_bytes, 70000);
}

TEST_F(ProbeTest, HeadOverTheLimit) {
  // Over HTTP/1.1 only: the scripted server's HTTP/2 library does not send a head larger than
  // the 64 KiB list size our client announces, so over HTTP/2 the client would only wait.
  Reply big{.body = "x"};
  // 70000 bytes in one value already exceed 64 KiB (65536) before the rest of the head is counted.
  big.headers.Add("X-Big", std::string(70000, 'h'));
  tls_->Handle("/big", big);
  Report rep = Probe(Params(tls_->URL("/big"), "1.1"));
  ASSERT_TRUE(rep.err);
  EXPECT_NE(errors::As<http::HeaderTooLargeError>(rep.err), nullptr) << rep.err.Message();
  EXPECT_EQ(core::PhaseOf(rep.err), core::kPhaseHTTP);
  ASSERT_TRUE(rep.record);
  // The head never became complete, so there is no status, but what the connection already showed,
  // its address and TLS summary, stays in the record.
  EXPECT_EQ(rep.record->status, 0);
  EXPECT_EQ(rep.record->remote_ip, "127.0.0.1");
  EXPECT_TRUE(rep.record->tls);

  // Just under it, the head arrives whole.
  Reply fits{.body = "x"};
  // 60000 leaves 5536 bytes below 64 KiB for the status and the other headers.
  fits.headers.Add("X-Big", std::string(60000, 'h'));
  tls_->Handle("/fits", fits);
  for (std::string version : {"1.1", "2"}) {
    rep = Probe(Params(tls_->URL("/fits"), version));
    ASSERT_FALSE(rep.err) << version << ": " << rep.err.Message();
    EXPECT_EQ(rep.record->headers.at("X-Big")[0].size(), 60000u);
  }
}

TEST_F(ProbeTest, UntrustedCertificate) {
  // The probe gets a valid root that did not sign the server's certificate, so the handshake goes
  // as far as verification and fails there.
  Result<testcerts::CA> other = testcerts::CA::New("another CA");
  ASSERT_TRUE(other);
  tls::Roots roots;
  ASSERT_FALSE(roots.AddPEM(other->Certificate().PEM()));
  env_.root_cas = roots;
  Report rep = Probe(Params(tls_->URL("/")));
  ASSERT_TRUE(rep.err);
  core::FailureRecord f = RecordOf(rep.err);
  EXPECT_EQ(f.code.value, "tls_failed");
  EXPECT_EQ(f.reason.value, "tls_cert_invalid");
  ASSERT_TRUE(rep.record);
  ASSERT_TRUE(rep.record->tls);
  // A failed verification must not discard the evidence: the certificates are reported, marked as
  // not verified, and the handshake time is kept.
  EXPECT_EQ(rep.record->tls->verified, false);
  EXPECT_FALSE(rep.record->tls->certs.empty());
  EXPECT_EQ(rep.record->remote_ip, "127.0.0.1");
  EXPECT_GT(rep.record->timing.connect_ms, 0);
  EXPECT_GT(rep.record->timing.tls_ms, 0);
  EXPECT_EQ(rep.record->url, tls_->URL("/"));
  // The handshake failed, so no request may have left on this connection.
  EXPECT_TRUE(tls_->Requests().empty());
}

TEST_F(ProbeTest, FailuresBeforeAnyRequestGiveNoRecord) {
  struct Case {
    std::string what;
    proto::HTTPParams p;
    std::string code;
    // When empty, the message is not compared; the code is compared in all cases.
    std::string message;
  };
  // Takes the parameters by value and returns the changed copy, so a case can adjust one field
  // inside the table.
  auto with = [](proto::HTTPParams p, auto f) {
    f(p);
    return p;
  };
  // The first two cases fix the order of the checks: HTTP/3 with an http URL is reported as such,
  // before the question whether HTTP/3 is built in.
  const std::vector<Case> cases = {
      {"HTTP/3 over http", Params(plain_->URL("/"), "3"), "http_failed",
       "httpprobe: HTTP/3 needs an https URL"},
      {"HTTP/3 not built", Params(tls_->URL("/"), "3"), "unsupported",
       "httpprobe: HTTP/3 is not built into this agent"},
      {"a bad port", Params("http://127.0.0.1:70000/"), "http_failed",
       R"(httpprobe: port "70000" is outside 1-65535)"},
      {"an unknown name", Params("http://unknown.test/"), "", ""},
      {"a refused pin",
       with(Params(tls_->URL("/")), [](proto::HTTPParams& p) { p.resolve_ip = "192.0.2.1"; }),
       "blocked_by_policy", ""},
      {"an unparsable resolve_ip",
       with(Params(tls_->URL("/")), [](proto::HTTPParams& p) { p.resolve_ip = "1.2.3"; }),
       "invalid_params", ""},
      {"an unparsable url", Params("http://a b/"), "invalid_params", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Report rep = Probe(c.p);
    ASSERT_TRUE(rep.err);
    EXPECT_FALSE(rep.record);
    EXPECT_EQ(RecordOf(rep.err).code.value, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(rep.err.Message(), c.message);
    }
  }
  // The phase is what identifies a failed lookup, so this case runs once more to look at it.
  Report dns = Probe(Params("http://unknown.test/"));
  EXPECT_EQ(core::PhaseOf(dns.err), core::kPhaseDNS);
  EXPECT_TRUE(tls_->Requests().empty());
}

// The same mistake in the first URL gives no record at all. Here one response had already arrived,
// and its hop must not be lost.
TEST_F(ProbeTest, ABadPortAfterARedirectKeepsTheHops) {
  plain_->Handle("/go", Reply::Redirect(302, "http://127.0.0.1:99999/"));
  Report rep = Probe(Params(plain_->URL("/go")));
  ASSERT_TRUE(rep.err);
  EXPECT_EQ(rep.err.Message(), R"(httpprobe: port "99999" is outside 1-65535)");
  ASSERT_TRUE(rep.record);
  EXPECT_EQ(rep.record->hops.size(), 1u);
  EXPECT_EQ(rep.record->url, "http://127.0.0.1:99999/");
  // The address belongs to the last target, which was never dialled; the first hop's address must
  // not linger here.
  EXPECT_EQ(rep.record->remote_ip, "");
}

TEST_F(ProbeTest, GuardRefusesARedirectTarget) {
  env_.guard = std::make_shared<AllowLoopback>(std::set<std::string>{"127.0.0.2"});
  const std::string refused = fmt::format("http://127.0.0.2:{}/x", plain_->Port());
  plain_->Handle("/go", Reply::Redirect(302, refused));
  Report rep = Probe(Params(plain_->URL("/go")));
  ASSERT_TRUE(rep.err);
  EXPECT_EQ(RecordOf(rep.err).code.value, "blocked_by_policy");
  EXPECT_TRUE(netguard::IsBlocked(rep.err));
  ASSERT_TRUE(rep.record);
  ASSERT_EQ(rep.record->hops.size(), 1u);
  EXPECT_EQ(rep.record->hops[0].remote_ip, "127.0.0.1");
  EXPECT_EQ(rep.record->url, refused);
  EXPECT_EQ(rep.record->remote_ip, "");
  // Just /go arrived; the refused target was stopped before a request.
  EXPECT_EQ(plain_->Requests().size(), 1u);

  // The dial hook checks too: a guard that turns against the address after the resolution.
  class Flipping final : public netguard::Checker {
   public:
    Error Check(const netip::Addr& addr) const override {
      // The first check passes, and later ones on the same object are refused.
      if (calls_++ == 0) return {};
      return netguard::Blocked("", addr, "test");
    }
    // mutable because Check is const in the interface and still has to count.
    mutable std::atomic<int> calls_{0};
  };
  env_.guard = std::make_shared<Flipping>();
  plain_->Handle("/flip", Reply{.body = "never"});
  rep = Probe(Params(plain_->URL("/flip")));
  ASSERT_TRUE(rep.err);
  EXPECT_EQ(RecordOf(rep.err).code.value, "blocked_by_policy");
  ASSERT_TRUE(rep.record);
  EXPECT_EQ(rep.record->remote_ip, "");
  // Still the one request from /go above: /flip was refused at the dial and did not reach the
  // server.
  EXPECT_EQ(plain_->Requests().size(), 1u);
}

}  // namespace
}  // namespace velmar::httpprobe
