// The client against an independent HTTPS server (Debian's nginx serving static bootstrap files),
// so that the client and the fake center cannot agree on a mistake.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/centerapi/centerapi.h"
#include "runtime/centerapi/test_support.h"
#include "runtime/clockcheck/clockcheck.h"
#include "testing/certs/certs.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::centerapi {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr std::string_view kBootstrap =
    R"({"gateways":[{"id":"gw-a","url":"wss://gw-a.example/v1/ws","region":"eu",)"
    R"("addrs":["203.0.113.7:443"],"cert_pin":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}],)"
    R"("fallback_url":"wss://fallback.example/v1/ws","min_agent_version":"1.0.0"})";

// nginx in the foreground on a loopback port, configured and rooted in a temporary directory.
class Nginx {
 public:
  // Empty on success, else why it did not start.
  std::string Start() {
    Result<testcerts::CA> ca = testcerts::CA::New("nginx test CA");
    if (!ca) return ca.error().Message();
    Result<testcerts::Issued> leaf = ca->Issue(testcerts::Localhost());
    if (!leaf) return leaf.error().Message();
    if (errors::Error err = roots_.AddPEM(ca->Certificate().PEM())) return err.Message();
    const std::string& d = dir_.Path();
    std::filesystem::create_directories(d + "/www/api/agent");
    std::filesystem::create_directories(d + "/www/big/api/agent");
    std::string head = R"({"gateways":[],"fallback_url":"","pad":")";
    std::string big = head + std::string(kMaxBodyBytes + 1 - head.size() - 2, 'a') + "\"}";
    for (auto [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"cert.pem", leaf->ChainPEM()},
             {"key.pem", leaf->key.PrivatePEM()},
             {"www/api/agent/bootstrap", std::string(kBootstrap)},
             {"www/big/api/agent/bootstrap", big}}) {
      if (Result<std::string> p = dir_.Write(name, content); !p) return p.error().Message();
    }
    // Another process may take the free port before nginx binds it; then try another.
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = testpeers::FreePort();
      if (port_ == 0) return "no free port";
      if (Result<std::string> p = dir_.Write("nginx.conf", Config()); !p) {
        return p.error().Message();
      }
      why = Spawn();
      if (why.empty() || !nginx_ || !nginx_->Exited()) break;
    }
    return why;
  }

  std::string BaseURL(std::string_view prefix = "") const {
    return fmt::format("https://127.0.0.1:{}{}", port_, prefix);
  }
  const tls::Roots& Roots() const { return roots_; }
  // One line per request: the protocol and the request target.
  std::string AccessLog() const { return Log("access.log"); }

  // nginx writes a request's log line after it has sent the answer, so the client can be done
  // before the line is there: poll the file (bounded) until it has `lines` lines.
  std::string AccessLogOf(std::size_t lines) const {
    std::string log;
    for (int i = 0; i < 500; ++i) {
      log = AccessLog();
      if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) >= lines) break;
      ctx::Background().Wait(std::chrono::milliseconds(10));
    }
    return log;
  }

 private:
  std::string Config() const {
    const std::string& d = dir_.Path();
    return fmt::format(R"(daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log info;
events {{ worker_connections 64; }}
http {{
  log_format proto '$server_protocol $request_uri';
  access_log {0}/access.log proto;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  default_type application/json;
  server {{
    listen 127.0.0.1:{1} ssl http2;
    ssl_certificate {0}/cert.pem;
    ssl_certificate_key {0}/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root {0}/www;
    location = /api/agent/register {{
      return 401 '{{"code":"token_invalid","message_key":"errors.token_invalid","message":"no"}}';
    }}
  }}
}}
)",
                       d, port_);
  }

  // Starts nginx and waits until it listens on its port, or has exited.
  std::string Spawn() {
    const std::string& d = dir_.Path();
    Result<testpeers::Peer> nginx = testpeers::Peer::Start(
        {.argv = {kNginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}});
    if (!nginx) return nginx.error().Message();
    nginx_ = std::move(*nginx);
    errors::Error err = nginx_->WaitListening(testpeers::Proto::kTCP, testpeers::Loopback(port_));
    return err ? err.Message() + ": " + Log() : "";
  }

  std::string Log(std::string_view name = "error.log") const {
    std::string out;
    std::FILE* f = std::fopen((dir_.Path() + "/" + std::string(name)).c_str(), "r");
    if (!f) return out;
    char buf[1024];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  tempdir::TempDir dir_;
  tls::Roots roots_;
  std::uint16_t port_ = 0;
  std::optional<testpeers::Peer> nginx_;
};

class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/setup)";
    std::string err = nginx_.Start();
    ASSERT_EQ(err, "");
  }

  Client ClientFor(bool h2, std::string_view prefix = "") const {
    return Client{.base_url = nginx_.BaseURL(prefix),
                  .http = http::Client(testing::ClientOptions(nginx_.Roots(), h2)),
                  .user_agent = std::string(testing::kTestUA),
                  .log = std::nullopt};
  }

  Nginx nginx_;
};

TEST_F(NginxTest, StaticBootstrapOverBothProtocols) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    Client cl = ClientFor(h2);
    for (int round = 0; round < 2; ++round) {  // the second one on the kept connection
      Result<proto::Bootstrap> b =
          cl.Bootstrap(ctx::Context(), "linux", "amd64", "1.2.3", "stable");
      ASSERT_TRUE(b) << b.error().Message();
      ASSERT_EQ(b->gateways.size(), 1u);
      EXPECT_EQ(b->gateways[0].id, "gw-a");
      EXPECT_EQ(b->gateways[0].addrs, std::vector<std::string>{"203.0.113.7:443"});
      EXPECT_EQ(b->fallback_url, "wss://fallback.example/v1/ws");
      EXPECT_EQ(b->min_agent_version, "1.0.0");
    }
  }
  std::string target =
      "/api/agent/bootstrap?arch=amd64&channel=stable&platform=linux&version=1.2.3";
  EXPECT_EQ(nginx_.AccessLogOf(4),
            fmt::format("HTTP/1.1 {0}\nHTTP/1.1 {0}\nHTTP/2.0 {0}\nHTTP/2.0 {0}\n", target));
}

TEST_F(NginxTest, ClockCheckWithItsDate) {
  for (bool h2 : {false, true}) {
    errors::Error err = clockcheck::CheckCenter(ClientFor(h2), ctx::Context(), "linux", "amd64",
                                                "1.2.3", "stable", nullptr);
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST_F(NginxTest, Refusals) {
  Result<std::string> node =
      ClientFor(true).Register(ctx::Context(), proto::RegisterRequest{.token = "t",
                                                                      .public_key = "k",
                                                                      .agent_version = "1.2.3",
                                                                      .platform = "linux",
                                                                      .os = "linux",
                                                                      .arch = "amd64"});
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().Message(), "center: HTTP 401 token_invalid no");
  EXPECT_TRUE(IsPermanent(node.error()));

  // nginx's own 404 page is no center refusal.
  Result<proto::Bootstrap> b =
      ClientFor(false, "/nowhere").Bootstrap(ctx::Context(), "linux", "amd64", "1.2.3", "");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "center: HTTP 404  ");
  EXPECT_FALSE(IsPermanent(b.error()));
}

TEST_F(NginxTest, BodyOverTheLimit) {
  for (bool h2 : {false, true}) {
    Result<proto::Bootstrap> b =
        ClientFor(h2, "/big").Bootstrap(ctx::Context(), "linux", "amd64", "1.2.3", "");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), "center: response too large");
  }
}

}  // namespace
}  // namespace velmar::centerapi
