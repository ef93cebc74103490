// The session against a gateway peer that we did not write the WebSocket side of:
// testing/pyws/gateway.py on python3-websockets, checking our framing, handshake, signature,
// heartbeats and pings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/session/test_support.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::session {
namespace {

using Clk = std::chrono::steady_clock;
using ::testing::Contains;

constexpr const char* kPython = "/usr/bin/python3";

// The peer with its standard output on a pipe, read against the test's one deadline.
class Child {
 public:
  bool Start(const std::vector<std::string>& args) {
    Result<testpeers::Peer> peer = testpeers::Peer::Start({.argv = args, .stdout_pipe = true});
    if (peer) peer_ = std::move(*peer);
    return peer.has_value();
  }

  // The next line of output, without its newline; nothing at the end of output or the deadline.
  std::optional<std::string> ReadLine(Clk::time_point deadline) {
    return peer_->ReadLine(Left(deadline));
  }

  // The exit status once it has ended, or -1 at the deadline.
  int Wait(Clk::time_point deadline) {
    std::optional<int> status = peer_->Wait(Left(deadline));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

 private:
  static std::chrono::milliseconds Left(Clk::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clk::now());
  }

  std::optional<testpeers::Peer> peer_;
};

// Why the peer cannot run here; empty when it can.
std::string Unavailable() {
  if (::access(kPython, X_OK) != 0) return std::string(kPython) + " is not installed";
  Child probe;
  if (!probe.Start({kPython, "-c", "import websockets, cryptography"})) {
    return "cannot start python3";
  }
  if (probe.Wait(Clk::now() + std::chrono::seconds(20)) != 0) {
    return "python3-websockets or python3-cryptography is not installed";
  }
  return "";
}

// A clock on which every wait is over at once: the time jumps ahead by the wait.
class JumpingClock : public clock::Clock {
 public:
  clock::Time Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  bool Wait(const ctx::Context& c, std::chrono::nanoseconds d) const override {
    std::lock_guard lk(mu_);
    if (!c.Done() && d > std::chrono::nanoseconds::zero()) now_ = now_.Add(d);
    return c.Done();
  }

 private:
  mutable std::mutex mu_;
  mutable clock::Time now_ = clock::SystemClock().Now();
};

class PywsTest : public testing::Fixture {};

TEST_F(PywsTest, SessionWithAnIndependentPeer) {
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  tempdir::TempDir dir;
  Result<std::string> cert = dir.Write("cert.pem", leaf_.ChainPEM());
  Result<std::string> key = dir.Write("key.pem", leaf_.key.PrivatePEM());
  ASSERT_TRUE(cert && key);

  const Clk::time_point deadline = Clk::now() + std::chrono::seconds(20);
  cfg_.user_agent = "Velmar-Agent/1.0.0 (linux; amd64)";
  Child peer;
  ASSERT_TRUE(
      peer.Start({kPython, VELMAR_PYWS_DIR "/gateway.py", "--cert", *cert, "--key", *key,
                  "--node-id", testing::kNodeID, "--pubkey", cfg_.identity.PublicKeyBase64(),
                  "--gateway-id", "gwpy", "--user-agent", cfg_.user_agent, "--timeout", "15"}));
  std::optional<std::string> port = peer.ReadLine(deadline);
  ASSERT_TRUE(port && port->starts_with("PORT ")) << port.value_or("no output");

  cfg_.url = "wss://127.0.0.1:" + port->substr(5) + "/v1/ws";
  cfg_.gateway_id = "gwpy";
  // The heartbeat periods pass at once, so the run is quick, while the pings keep their limit of
  // 5 s of real time, which even a peer starved of processor time meets.
  auto clk = std::make_shared<JumpingClock>();
  cfg_.clock = clk;
  cfg_.heartbeat_unit = std::chrono::seconds(1);
  std::vector<std::jthread> task_threads;
  rec_.on_task = [&](const proto::Task& t) {
    task_threads.emplace_back([s = rec_.session, id = t.task_id] {
      EXPECT_FALSE(
          s->Send(proto::kFrameResult, R"({"task_id":")" + id + R"(","status":"ok","load1":0})"));
    });
  };
  auto [c, cancel] = ctx::WithDeadline(ctx::Background(), deadline);
  auto [out, err] = session::Run(c, cfg_);
  cancel();
  task_threads.clear();

  std::optional<std::string> result = peer.ReadLine(deadline);
  EXPECT_EQ(result.value_or("no result"), "RESULT ok");
  EXPECT_EQ(peer.Wait(deadline), 0);
  const RemoteError* re = errors::As<RemoteError>(err);
  ASSERT_NE(re, nullptr) << err.Message();
  EXPECT_EQ(re->code, "done");
  EXPECT_TRUE(out.welcomed);
  EXPECT_THAT(rec_.Events(), Contains("ack:t1"));
}

}  // namespace
}  // namespace velmar::session
