// The session against a gateway peer that we did not write the WebSocket side of:
// testing/pyws/gateway.py on python3-websockets, checking our framing, handshake, signature,
// heartbeats and pings.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace velmar::session {
namespace {

using Clk = std::chrono::steady_clock;
using ::testing::Contains;

constexpr const char* kPython = "/usr/bin/python3";

// A child process with its standard output on a pipe; killed and reaped on every way out.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  bool Start(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // The next line of output, without its newline; nothing at the end of output or the deadline.
  std::optional<std::string> ReadLine(Clk::time_point deadline) {
    for (;;) {
      if (std::size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clk::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The exit status once the output has ended, or -1 at the deadline.
  int Wait(Clk::time_point deadline) {
    while (ReadLine(deadline)) {
    }
    if (Clk::now() >= deadline || pid_ <= 0) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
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
  testcerts::TempDir dir;
  Result<std::string> cert = dir.Write("cert.pem", leaf_.ChainPem());
  Result<std::string> key = dir.Write("key.pem", leaf_.key.PrivatePem());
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
  cfg_.clock = clk.get();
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
