// What the session's end-to-end tests share: a test CA and a leaf for 127.0.0.1, a node key, and a
// Handler that records what it is given.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/tls/roots.h"
#include "runtime/session/session.h"
#include "testing/certs/certs.h"
#include "testing/certs/tls_fixture.h"
#include "testing/certs/tls_server.h"

namespace velmar::session::testing {

inline constexpr const char* kGatewayID = "gw1";
inline constexpr const char* kNonce = "1.gw1.n0nce";
inline constexpr const char* kNodeID = "node1";

// Records every Handler call as a line, in order.
class Recorder : public Handler {
 public:
  void Cancel(const proto::TaskRef& c) override { Add("cancel:" + c.task_id); }
  void Config(const proto::NodeConfig& cfg) override {
    // Only the heartbeat value goes into the event, so a config with 30 seconds is recorded as
    // "config:30".
    Add("config:" + std::to_string(cfg.heartbeat_sec));
    if (on_config) on_config(cfg);
  }
  void ResultAck(const proto::TaskRef& ack) override { Add("ack:" + ack.task_id); }
  void Task(const proto::Task& task) override {
    Add("task:" + task.task_id);
    if (on_task) on_task(task);
  }
  void Upgrade(const proto::Upgrade& up) override { Add("upgrade:" + up.version); }
  void Welcome(std::shared_ptr<Session> s, const proto::Welcome& w, const Clock& clk) override {
    {
      // The session and clock are stored before the event is added. A test that has seen the
      // "welcome:" line in Events() therefore finds both of them set.
      std::lock_guard lk(mu_);
      session = s;
      clock = clk;
    }
    Add("welcome:" + w.session_id);
    if (on_welcome) on_welcome(s);
  }

  // Returns a copy made under the lock, so a test can look at the events while Run's thread is
  // still adding more.
  std::vector<std::string> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

  // The hooks run on the handler's calling thread after the event is recorded and with mu_ free,
  // so a hook may call Events(). They are read without the lock and must be set before the session
  // starts.
  std::function<void(std::shared_ptr<Session>)> on_welcome;
  std::function<void(const proto::Task&)> on_task;
  std::function<void(const proto::NodeConfig&)> on_config;
  // Shared ownership keeps the session usable after Run has returned.
  std::shared_ptr<Session> session;
  session::Clock clock;

 private:
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// A test CA, a server context for 127.0.0.1 and a Config that trusts it.
class Fixture : public testcerts::TLSFixture {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, as roots_ is read below; a fatal failure there ends
    // this SetUp too.
    ASSERT_NO_FATAL_FAILURE(TLSFixture::SetUp());
    tls::Config t;
    t.roots = roots_;
    cfg_.tls = t;
    // A fixed 32-byte seed gives the same node key in each run.
    const std::string seed(32, '\x07');
    Result<crypto::PrivateKey> key = crypto::PrivateKeyFromSeed(crypto::AsBytes(seed));
    ASSERT_TRUE(key);
    cfg_.identity = {.node_id = kNodeID, .key = *key};
    cfg_.hello.node_id = kNodeID;
    cfg_.gateway_id = kGatewayID;
    cfg_.handshake_timeout = std::chrono::seconds(5);
    // A plain pointer into the fixture: whatever runs with a copy of cfg_ must finish before the
    // fixture is destroyed.
    cfg_.handler = &rec_;
    cfg_.log = log::Logger(log::Options{
        .level = log::Level::kDebug, .err_out = nullptr, .sink = sink_, .clock = nullptr});
  }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  Recorder rec_;
  Config cfg_;
};

}  // namespace velmar::session::testing
