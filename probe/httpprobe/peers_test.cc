// The probe against nghttpd and openssl s_server, servers we did not write.
#include "testing/peers/peers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "probe/httpprobe/test_util.h"
#include "testing/certs/certs.h"
#include "testing/peers/tls_peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::httpprobe {
namespace {

using namespace testutil;
using ::testing::HasSubstr;

constexpr const char* kNghttpd = "/usr/sbin/nghttpd";

// Each test gets a new CA, a localhost certificate issued by it and a page to serve, all written
// to its own directory because the servers read them from disk. The CA goes into env_.root_cas,
// which is what lets the tests expect a verified chain. A fatal failure in SetUp keeps the test
// body from running.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testcerts::CA> ca = testcerts::CA::New("peers test CA");
    ASSERT_TRUE(ca) << ca.error().Message();
    Result<testcerts::Issued> leaf = ca->Issue(testcerts::Localhost());
    ASSERT_TRUE(leaf) << leaf.error().Message();
    Result<std::string> cert = dir_.Write("cert.pem", leaf->ChainPEM());
    Result<std::string> key = dir_.Write("key.pem", leaf->key.PrivatePEM());
    ASSERT_TRUE(cert && key);
    cert_ = *cert;
    key_ = *key;
    std::filesystem::create_directories(dir_.Path("www"));
    ASSERT_TRUE(dir_.Write("www/page.html", page_));
    tls::Roots roots;
    // An Error is true when it holds a failure, the reverse of a Result, hence ASSERT_FALSE here.
    ASSERT_FALSE(roots.AddPEM(ca->Certificate().PEM()));
    env_.guard = std::make_shared<AllowLoopback>();
    env_.resolver = std::make_shared<TestResolver>();
    env_.root_cas = roots;
  }

  // nghttpd on a free loopback port, over TLS or in the clear (prior knowledge only).
  std::uint16_t Nghttpd(bool tls) {
    // Port 0 stands for failure: ASSERT macros need a function returning void, so the helper
    // reports with EXPECT and leaves it to the caller to stop on 0.
    if (!testpeers::Executable(kNghttpd)) return 0;
    std::uint16_t port = testpeers::FreePort();
    std::vector<std::string> argv = {kNghttpd, "-a", "127.0.0.1", "-d", dir_.Path("www")};
    if (!tls) argv.push_back("--no-tls");
    // nghttpd takes its positional arguments in this order: the port, then the private key, then
    // the certificate. Options must already be in place before them.
    argv.push_back(std::to_string(port));
    if (tls) {
      argv.push_back(key_);
      argv.push_back(cert_);
    }
    Result<testpeers::Peer> p = testpeers::StartListening(argv, dir_.Path("nghttpd.log"), {port});
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return 0;
    peers_.push_back(std::move(*p));
    return port;
  }

  // At 33 + 100000 bytes the page is larger than HTTP/2's default flow-control window of 65535
  // bytes, so the body cannot be a single small frame.
  const std::string page_ = "<html><title>nghttpd page</title>" + std::string(100000, 'p');
  tempdir::TempDir dir_;
  std::string cert_, key_;
  Env env_;
  // Declared after dir_ and so destroyed before it: the peers go before the directory with their
  // keys, pages and log.
  std::vector<testpeers::Peer> peers_;
};

TEST_F(PeersTest, NghttpdOverTLSAndByPriorKnowledge) {
  if (!testpeers::Executable(kNghttpd)) GTEST_SKIP() << "nghttpd is not installed";
  struct Case {
    bool tls;
    std::string version;
  };
  // Cleartext with "auto" is left out, since Protocols gives no unencrypted_http2 for it and this
  // server speaks HTTP/2 by prior knowledge only. Each round starts another server on its own
  // port, kept in peers_ until the test ends.
  for (const Case& c : std::vector<Case>{{true, "2"}, {true, "auto"}, {false, "2"}}) {
    SCOPED_TRACE(fmt::format("tls={} {}", c.tls, c.version));
    std::uint16_t port = Nghttpd(c.tls);
    ASSERT_NE(port, 0);
    std::string url = fmt::format("{}://127.0.0.1:{}/page.html", c.tls ? "https" : "http", port);
    Report rep = RunFor(env_, Params(url, c.version));
    ASSERT_FALSE(rep.err) << rep.err.Message();
    const proto::HTTPResult& r = *rep.record;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.proto, "HTTP/2.0");
    EXPECT_EQ(r.body_bytes, static_cast<std::int64_t>(page_.size()));
    EXPECT_EQ(r.body_sha256, Sha256Hex(page_));
    EXPECT_EQ(r.title, "nghttpd page");
    EXPECT_TRUE(r.headers.contains("Content-Length"));  // names arrive lower-case
    EXPECT_EQ(r.tls.has_value(), c.tls);
    if (c.tls) {
      EXPECT_EQ(r.tls->alpn, "h2");
      EXPECT_EQ(r.tls->verified, true);
    }
    ExpectOrdered(r.timing);
  }
}

TEST_F(PeersTest, SServerIgnoringALPN) {
  // s_server -www without -alpn answers any ALPN offer with none.
  testpeers::SServer server({"-cert", cert_, "-key", key_, "-www"}, dir_.Path("s_server.log"));
  ASSERT_NE(server.Port(), 0) << server.Stderr();
  std::string url = fmt::format("https://127.0.0.1:{}/", server.Port());

  Report rep = RunFor(env_, Params(url, "2"));
  ASSERT_TRUE(rep.err);
  EXPECT_EQ(rep.err.Message(), "httpprobe: server does not support HTTP/2");
  core::FailureRecord f = RecordOf(rep.err);
  EXPECT_EQ(f.code.value, "http_failed");
  EXPECT_TRUE(f.plain);
  // The refusal comes after a completed handshake, so the report carries an error and a record
  // together, with the TLS details and the peer's address filled in.
  ASSERT_TRUE(rep.record);
  ASSERT_TRUE(rep.record->tls);
  EXPECT_EQ(rep.record->tls->verified, true);
  EXPECT_EQ(rep.record->tls->alpn, "");
  EXPECT_EQ(rep.record->remote_ip, "127.0.0.1");

  // Without a demand for HTTP/2 the same server answers over HTTP/1.0, its body ending with
  // the connection.
  rep = RunFor(env_, Params(url, "auto"));
  ASSERT_FALSE(rep.err) << rep.err.Message();
  EXPECT_EQ(rep.record->status, 200);
  EXPECT_EQ(rep.record->proto, "HTTP/1.0");
  // The status page is the server's own, so its exact size is not fixed here.
  EXPECT_GT(rep.record->body_bytes, 0);
  EXPECT_EQ(rep.record->tls->verified, true);
}

}  // namespace
}  // namespace velmar::httpprobe
