// The dialogues against nginx's mail proxy, a server we did not write, so that our dialogues and
// our scripted servers cannot agree on a mistake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "base/net/dial.h"
#include "probe/core/failure.h"
#include "probe/tlsprobe/starttls.h"
#include "probe/tlsprobe/tlsprobe.h"
#include "testing/certs/local_tls.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::tlsprobe {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kMailModule = "/usr/lib/nginx/modules/ngx_mail_module.so";

// SetUp makes the certificates, a test calls Start once to choose whether STARTTLS is on, and
// Dialogue then connects to the port of one protocol. Start must come first, since the ports are
// zero until then.
class NginxMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both files are needed: without the module, load_module would make nginx reject the
    // configuration. A skip in SetUp also keeps the test body from running.
    if (!testpeers::Executable(kNginx) || ::access(kMailModule, R_OK) != 0) {
      GTEST_SKIP() << "nginx with its mail module is not installed";
    }
    Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = std::move(*pki);
  }

  // nginx on three loopback ports, one per protocol; starttls on or off. Its authentication
  // server is a loopback port nobody listens on: the dialogues end before any login.
  void Start(bool starttls) {
    // An ASSERT here leaves Start alone and not the test, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    const std::string& d = dir_.Path();
    Result<std::string> cert = dir_.Write("cert.pem", pki_.leaf.ChainPEM());
    Result<std::string> key = dir_.Write("key.pem", pki_.leaf.key.PrivatePEM());
    ASSERT_TRUE(cert && key);
    // The ports are chosen before the configuration is composed, because its listen lines name
    // them.
    for (auto& [proto, port] : ports_) port = testpeers::FreePort();
    // Doubled braces come out as the single braces of nginx blocks; single ones are the named
    // arguments below. With daemon and master_process off, nginx stays in the foreground as one
    // process, the one that was started.
    std::string conf = fmt::format(
        R"(daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log info;
load_module {module};
events {{ worker_connections 64; }}
mail {{
  server_name mail.test;
  auth_http 127.0.0.1:1/auth;
  ssl_certificate {cert};
  ssl_certificate_key {key};
  starttls {starttls};
  server {{ listen 127.0.0.1:{smtp}; protocol smtp; smtp_auth plain; }}
  server {{ listen 127.0.0.1:{imap}; protocol imap; }}
  server {{ listen 127.0.0.1:{pop3}; protocol pop3; }}
}}
)",
        fmt::arg("d", d), fmt::arg("module", kMailModule), fmt::arg("cert", *cert),
        fmt::arg("key", *key), fmt::arg("starttls", starttls ? "on" : "off"),
        fmt::arg("smtp", ports_.at("smtp")), fmt::arg("imap", ports_.at("imap")),
        fmt::arg("pop3", ports_.at("pop3")));
    Result<std::string> path = dir_.Write("nginx.conf", conf);
    ASSERT_TRUE(path);
    // The -p option sets nginx's prefix directory, and -e names the log it uses before the
    // configuration has been read.
    Result<testpeers::Peer> nginx = testpeers::StartListening(
        {kNginx, "-p", d, "-e", d + "/error.log", "-c", *path}, d + "/stderr.log",
        {ports_.at("smtp"), ports_.at("imap"), ports_.at("pop3")});
    ASSERT_TRUE(nginx) << nginx.error().Message();
    nginx_ = std::move(*nginx);
  }

  // The dialogue on a fresh connection, then the handshake when it gave the go-ahead.
  Error Dialogue(const std::string& protocol) {
    // One deadline covers the dial, the dialogue, the handshake and the close.
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
    Result<net::Socket> sock = net::Dialer{}.Dial(
        c, "tcp", netip::AddrPort(*netip::ParseAddr("127.0.0.1"), ports_.at(protocol)));
    if (!sock) return sock.error();
    // Held by pointer because StartTLS only borrows the stream, while tls::Client takes it over
    // afterwards.
    auto stream = std::make_unique<tls::SocketStream>(std::move(*sock));
    Result<std::string> got = StartTLS(c, *stream, protocol);
    if (!got) return got.error();
    tls::Config cfg;
    // The dial goes to an address, so the name to check the certificate against has to be given
    // separately.
    cfg.server_name = "localhost";
    cfg.roots = pki_.roots;
    Result<tls::Conn> conn = tls::Client(c, std::move(stream), cfg);
    if (!conn) return conn.error();
    // The farewell has to be written before Close ends the connection. Its own failure stays
    // unseen; what the caller gets is the result of Close.
    Goodbye(c, *conn, *got);
    return conn->Close(c);
  }

  testcerts::LocalTLS pki_;
  tempdir::TempDir dir_;
  // The keys serve both as the protocol argument of StartTLS and as the lookup for its port.
  std::map<std::string, std::uint16_t> ports_ = {{"smtp", 0}, {"imap", 0}, {"pop3", 0}};
  // Declared after dir_, so it is destroyed before the directory that holds its configuration and
  // logs.
  std::optional<testpeers::Peer> nginx_;
};

TEST_F(NginxMailTest, EveryProtocolReachesTLS) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  for (const std::string protocol : {"smtp", "imap", "pop3"}) {
    Error err = Dialogue(protocol);
    EXPECT_FALSE(err) << protocol << ": " << err.Message();
  }
}

TEST_F(NginxMailTest, WithoutSTARTTLSEveryProtocolRefuses) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  // The POP3 message also shows that nginx answered CAPA with a list: after -ERR the dialogue
  // would have sent STLS anyway and reported its answer instead.
  const std::map<std::string, std::string> want = {
      {"smtp", "starttls: STARTTLS not offered"},
      {"imap", "starttls: STARTTLS not offered"},
      {"pop3", "starttls: STLS not offered"},
  };
  for (const auto& [protocol, message] : want) {
    Error err = Dialogue(protocol);
    EXPECT_EQ(err.Message(), message) << protocol;
    // The message alone does not show the type, so the record is taken out of the error to check
    // its reason; the ASSERT protects the dereference that follows.
    const core::FailureRecord* rec = errors::As<core::FailureRecord>(err);
    ASSERT_NE(rec, nullptr) << protocol;
    EXPECT_EQ(rec->reason, kReasonStartTLSRefused) << protocol;
  }
}

// Lets every loopback address through: the only ones these tests reach.
class AllowLoopback final : public netguard::Checker {
 public:
  Error Check(const netip::Addr& addr) const override {
    // An empty Error means the address is allowed.
    return addr.IsLoopback() ? Error() : errors::New("test: not loopback");
  }
};

// The tasks name addresses: nothing is looked up.
class NoResolver final : public net::Resolver {
 public:
  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context&, std::string_view,
                                               std::string_view) const override {
    // If the check did try to look up a name, it would fail here instead of depending on the
    // machine's DNS.
    return Fail(errors::Wrap(net::ErrNoSuchHost, "no such host"));
  }
};

TEST_F(NginxMailTest, TheTLSKindOverEveryProtocol) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  Env env;
  env.guard = std::make_shared<AllowLoopback>();
  env.resolver = std::make_shared<NoResolver>();
  env.root_cas = pki_.roots;
  for (const std::string protocol : {"smtp", "imap", "pop3"}) {
    proto::TLSParams p;
    p.host = "127.0.0.1";
    p.port = ports_.at(protocol);
    // The host is a bare address, so the name expected in the certificate travels in its own
    // field.
    p.tls_name = "localhost";
    p.starttls = protocol;
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
    Report rep = tlsprobe::Run(c, env, p);
    ASSERT_FALSE(rep.err) << protocol << ": " << rep.err.Message();
    // Both levels are optional and are dereferenced below, so both are asserted first.
    ASSERT_TRUE(rep.record && rep.record->tls) << protocol;
    const proto::TLSCheckResult& r = *rep.record;
    EXPECT_EQ(r.starttls, protocol);
    EXPECT_GT(r.timing.starttls_ms, 0) << protocol;
    EXPECT_EQ(r.tls->alpn, "") << protocol;
    // Compared with a filled optional, so that an unset verdict fails just as false does.
    EXPECT_EQ(r.tls->verified, std::optional<bool>(true)) << protocol;
    ASSERT_EQ(r.versions.size(), 4u) << protocol;
    // Each check repeated the dialogue and got a TLS answer: yes, or a refusal (nginx 1.22
    // offers up to TLS 1.2 by default), never a dialogue failure.
    for (const proto::TLSVersionCheck& v : r.versions) {
      EXPECT_NE(v.support, "unknown") << protocol << " " << v.version << ": " << v.reason.value;
      // The version negotiated by the main handshake has to be confirmed by its own separate
      // check.
      if (v.version == r.tls->version) {
        EXPECT_EQ(v.support, "yes") << protocol;
      }
    }
  }
}

}  // namespace
}  // namespace velmar::tlsprobe
