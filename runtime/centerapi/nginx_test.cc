// The client against an independent HTTPS server (Debian's nginx serving static bootstrap files),
// so that the client and the fake center cannot agree on a mistake.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/centerapi/centerapi.h"
#include "runtime/centerapi/test_support.h"
#include "runtime/clockcheck/clockcheck.h"
#include "testing/certs/certs.h"

extern char** environ;

namespace velmar::centerapi {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr std::string_view kBootstrap =
    R"({"gateways":[{"id":"gw-a","url":"wss://gw-a.example/v1/ws","region":"eu",)"
    R"("addrs":["203.0.113.7:443"],"cert_pin":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}],)"
    R"("fallback_url":"wss://fallback.example/v1/ws","min_agent_version":"1.0.0"})";

// A port that was free a moment ago on 127.0.0.1.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// nginx in the foreground on a loopback port, configured and rooted in a temporary directory.
class Nginx {
 public:
  ~Nginx() { Stop(); }

  // Empty on success, else why it did not start.
  std::string Start() {
    Result<testcerts::CA> ca = testcerts::CA::New("nginx test CA");
    if (!ca) return ca.error().Message();
    Result<testcerts::Issued> leaf = ca->Issue(testcerts::Localhost());
    if (!leaf) return leaf.error().Message();
    if (errors::Error err = roots_.AddPem(ca->Certificate().Pem())) return err.Message();
    const std::string& d = dir_.Path();
    std::filesystem::create_directories(d + "/www/api/agent");
    std::filesystem::create_directories(d + "/www/big/api/agent");
    std::string head = R"({"gateways":[],"fallback_url":"","pad":")";
    std::string big = head + std::string(kMaxBodyBytes + 1 - head.size() - 2, 'a') + "\"}";
    for (auto [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"cert.pem", leaf->ChainPem()},
             {"key.pem", leaf->key.PrivatePem()},
             {"www/api/agent/bootstrap", std::string(kBootstrap)},
             {"www/big/api/agent/bootstrap", big}}) {
      if (Result<std::string> p = dir_.Write(name, content); !p) return p.error().Message();
    }
    // Another process may take the free port before nginx binds it; then try another.
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      if (port_ <= 0) return "no free port";
      if (Result<std::string> p = dir_.Write("nginx.conf", Config()); !p) {
        return p.error().Message();
      }
      why = Spawn();
      if (why.empty() || !why.starts_with("nginx exited")) break;
      Stop();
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

  // Starts nginx and waits until it wrote its pid file, which it does only after it bound and
  // listens on its port; or until it exited.
  std::string Spawn() {
    const std::string& d = dir_.Path();
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0 || inotify_add_watch(in, d.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      if (in >= 0) close(in);
      return "inotify failed";
    }
    std::string conf = d + "/nginx.conf";
    std::string log = d + "/error.log";
    std::vector<std::string> args = {kNginx, "-p", d, "-c", conf, "-e", log};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kNginx, nullptr, nullptr, argv.data(), environ) != 0) {
      close(in);
      pid_ = -1;
      return "cannot run nginx";
    }
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    std::string pidfile = d + "/nginx.pid";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string result = "nginx did not start within 10 s";
    while (std::chrono::steady_clock::now() < deadline) {
      if (access(pidfile.c_str(), F_OK) == 0) {
        result.clear();
        break;
      }
      pollfd fds[2] = {{in, POLLIN, 0}, {pidfd_, POLLIN, 0}};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (poll(fds, 2, static_cast<int>(std::max<long>(left.count(), 1))) < 0) break;
      if (fds[1].revents & POLLIN) {
        result = "nginx exited: " + Log();
        break;
      }
      char buf[4096];
      while (read(in, buf, sizeof buf) > 0) {
      }
    }
    close(in);
    return result;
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

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      pollfd p = {pidfd_, POLLIN, 0};
      if (pidfd_ < 0 || poll(&p, 1, 5000) <= 0) kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
  }

  testcerts::TempDir dir_;
  tls::Roots roots_;
  int port_ = -1;
  pid_t pid_ = -1;
  int pidfd_ = -1;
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
