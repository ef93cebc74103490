// The client against an independent HTTPS server (Debian's nginx serving static bootstrap files),
// so that the client and the fake center cannot agree on a mistake.

#include "testing/nginx/nginx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/centerapi/centerapi.h"
#include "runtime/centerapi/test_support.h"
#include "runtime/clockcheck/clockcheck.h"

namespace velmar::centerapi {
namespace {

// StaticBootstrapOverBothProtocols compares the gateway's ID and address, the fallback URL and the
// minimum version with these literals, so a change here has to be made there too.
constexpr std::string_view kBootstrap =
    R"({"gateways":[{"id":"gw-a","url":"wss://gw-a.example/v1/ws","region":"eu",)"
    R"("addrs":["203.0.113.7:443"],"cert_pin":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}],)"
    R"("fallback_url":"wss://fallback.example/v1/ws","min_agent_version":"1.0.0"})";

// The bootstrap files (one over the body limit under /big) and the register refusal.
testnginx::Options CenterSite() {
  std::string head = R"({"gateways":[],"fallback_url":"","pad":")";
  // Comes to exactly kMaxBodyBytes + 1 bytes: the 2 taken off the padding are the closing quote
  // and brace. The file stays well-formed JSON with an empty gateway list, so a refusal can be put
  // down to its size alone.
  std::string big = head + std::string(kMaxBodyBytes + 1 - head.size() - 2, 'a') + "\"}";
  return testnginx::Options{
      .files = {{"api/agent/bootstrap", std::string(kBootstrap)}, {"big/api/agent/bootstrap", big}},
      .server = [](std::uint16_t) {
        // The exact-match location takes the register path away from the static files, and nginx
        // itself sends the 401 with this JSON body.
        return std::string(R"(    location = /api/agent/register {
      return 401 '{"code":"token_invalid","message_key":"errors.token_invalid","message":"no"}';
    })");
      }};
}

class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping inside SetUp also keeps the test body from running, so a machine without nginx
    // reports these tests as skipped, not failed.
    if (!testnginx::Installed()) GTEST_SKIP() << "nginx is not installed (scripts/setup)";
    std::string err = nginx_.Start(CenterSite());
    ASSERT_EQ(err, "");
  }

  // The prefix becomes part of the base URL: "/big" makes the client ask for
  // /big/api/agent/bootstrap and so selects the oversized file. A call builds a new http::Client,
  // so a test that wants a kept connection must hold on to one Client.
  Client ClientFor(bool h2, std::string_view prefix = "") const {
    return Client{.base_url = nginx_.BaseURL(prefix),
                  .http = http::Client(testing::ClientOptions(nginx_.Roots(), h2)),
                  .user_agent = std::string(testing::kTestUA),
                  .log = std::nullopt};
  }

  // GoogleTest builds a new fixture for each test, so the access log starts empty and holds the
  // requests of one test.
  testnginx::Nginx nginx_;
};

TEST_F(NginxTest, StaticBootstrapOverBothProtocols) {
  // HTTP/1.1 goes first; the access log compared below depends on this order.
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
  // The query has its parameters in alphabetical order, not in the order of Bootstrap's arguments.
  std::string target =
      "/api/agent/bootstrap?arch=amd64&channel=stable&platform=linux&version=1.2.3";
  // Two protocols times two rounds give four lines. The protocol is the one nginx saw, so a client
  // that quietly fell back to HTTP/1.1 would fail here.
  EXPECT_EQ(nginx_.AccessLogOf(4),
            fmt::format("HTTP/1.1 {0}\nHTTP/1.1 {0}\nHTTP/2.0 {0}\nHTTP/2.0 {0}\n", target));
}

TEST_F(NginxTest, ClockCheckWithItsDate) {
  for (bool h2 : {false, true}) {
    // The null clock selects the system clock. nginx runs on the same machine, so its Date agrees
    // with the local readings within the allowed seconds.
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
  // The text is built from the status, the code and the message of the JSON body; message_key does
  // not show up in it.
  EXPECT_EQ(node.error().Message(), "center: HTTP 401 token_invalid no");
  EXPECT_TRUE(IsPermanent(node.error()));

  // nginx's own 404 page is no center refusal.
  Result<proto::Bootstrap> b =
      ClientFor(false, "/nowhere").Bootstrap(ctx::Context(), "linux", "amd64", "1.2.3", "");
  ASSERT_FALSE(b);
  // The two trailing spaces are where the code and the message would stand: the HTML page supplies
  // neither, so both are empty.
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
