// The surroundings of the upgrade engine's tests: the fake center it fetches from, a fake clock
// after the clock floor, a guard that admits loopback, a log kept in memory and the release key.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/log/log.h"
#include "keys/chain_fixture.h"
#include "netguard/guard.h"
#include "netguard/rules.h"
#include "runtime/sysinfo/sysinfo.h"
#include "runtime/upgrade/engine.h"
#include "testing/fakecenter/fakecenter.h"

namespace velmar::upgrade::fixture {

// After the clock floor, so that keys expire and the clock is trusted.
inline constexpr std::chrono::system_clock::time_point kStart =
    sysinfo::TimeFloor + std::chrono::days(40);

// Admits loopback until told to refuse everything.
class LoopbackChecker final : public netguard::Checker {
 public:
  std::atomic<bool> refuse{false};
  Error Check(const netip::Addr& addr) const override {
    if (refuse || !addr.IsLoopback()) return netguard::Blocked("", addr, "test_refusal");
    return Error();
  }
};

// A center reply held until the test releases it, for a request still running while the test
// does something else.
class HeldReply {
 public:
  // The handler: answers body once released.
  fakecenter::Handler Answer(std::string body) {
    return [this, body = std::move(body)](const fakecenter::Seen&) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
      return fakecenter::Reply{.body = body};
    };
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Holds the replies again.
  void Hold() {
    std::lock_guard lock(mu_);
    released_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
};

class CenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<fakecenter::Server>> s = fakecenter::Server::Start();
    ASSERT_TRUE(s) << s.error().Message();
    center_ = *std::move(s);
    clock_->SetWall(kStart);
  }

  // The center's origin, without the final slash.
  std::string Origin() const {
    std::string o = center_->URL("");
    if (o.ends_with('/')) o.pop_back();
    return o;
  }

  // A client that trusts the center.
  http::Client Client(bool h2 = true) const {
    http::Options ho;
    ho.tls.roots = center_->Roots();
    ho.http2 = h2;
    ho.timeout = std::chrono::seconds(60);
    return http::Client(ho);
  }

  // A logger writing every level into sink_.
  log::Logger Log() const {
    log::Options lo;
    lo.level = log::Level::kDebug;
    lo.err_out = nullptr;
    lo.sink = sink_;
    return log::Logger(lo);
  }

  std::shared_ptr<Engine> Make(Options o, Tuning t = {}) {
    Result<std::shared_ptr<Engine>> e = New(std::move(o), t);
    EXPECT_TRUE(e) << e.error().Message();
    return e ? *e : nullptr;
  }

  // How many requests the center has seen for path.
  int Requests(std::string_view path) const {
    int n = 0;
    for (const fakecenter::Seen& s : center_->Requests()) n += s.path == path;
    return n;
  }

  keys::fixture::Signer root_ = keys::fixture::NewSigner();
  std::unique_ptr<fakecenter::Server> center_;
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>();
  std::shared_ptr<LoopbackChecker> checker_ = std::make_shared<LoopbackChecker>();
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
};

}  // namespace velmar::upgrade::fixture
