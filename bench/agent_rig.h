// The in-process set-up the agent benchmarks share: a fake center whose bootstrap names one fake
// gateway on 127.0.0.1, a provisioned identity in a temporary directory, TLS roots that trust
// both fakes, and an agent::Config pointed at them. What the gateway does is the benchmark's
// own, passed in as its handler.
//
//   std::atomic<bool> welcomed{false};  // outlives the rig, whose gateway calls the handler
//   Result<std::unique_ptr<agentrig::Rig>> rig = agentrig::Rig::Start(handler);
//   agent::Config c = (*rig)->AgentConfig(4);
//   agentrig::AgentThread agent(c);  // declared after c: stops before c goes
//   if (!agent.WaitWelcomed(welcomed, seconds(10))) ...
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/tls/roots.h"
#include "proto/messages.h"
#include "runtime/agent/agent.h"
#include "runtime/identity/identity.h"
#include "testing/certs/local_tls.h"
#include "testing/fakecenter/fakecenter.h"
#include "testing/fakegateway/fakegateway.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::agentrig {

// Resident memory of the whole process, fakes included.
inline double RssMB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

class Rig {
 public:
  static Result<std::unique_ptr<Rig>> Start(fakegateway::Handler gateway) {
    auto rig = std::unique_ptr<Rig>(new Rig());
    Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
    if (!pki) return Fail(errors::Wrap(pki.error(), "bench: cannot start the fakes"));
    rig->pki_ = std::move(*pki);
    Result<std::unique_ptr<fakecenter::Server>> center = fakecenter::Server::Start();
    if (!center) return Fail(errors::Wrap(center.error(), "bench: cannot start the fakes"));
    rig->center_ = std::move(*center);
    Result<std::unique_ptr<fakegateway::FakeGateway>> gw =
        fakegateway::FakeGateway::Start(rig->pki_.server.get(), std::move(gateway));
    if (!gw) return Fail(errors::Wrap(gw.error(), "bench: cannot start the fake gateway"));
    rig->gateway_ = std::move(*gw);

    const std::string gw_url = rig->GatewayURL();
    proto::Bootstrap boot{.gateways = {{.id = "gw1", .url = gw_url, .region = "bench"}},
                          .fallback_url = gw_url};
    rig->center_->Handle("/api/agent/bootstrap", fakecenter::Reply{.body = *json::Encode(boot)});

    Result<identity::Identity> id = identity::LoadOrCreate(rig->Dir("config"));
    if (id) id = identity::WithNodeID(*id, rig->Dir("config"), "node1");
    if (!id) return Fail(errors::Wrap(id.error(), "bench: cannot provision the identity"));

    tls::Roots roots = rig->pki_.roots;
    roots.AddAll(rig->center_->Roots());
    rig->tls_ = std::make_shared<tls::Config>();
    rig->tls_->roots = roots;
    return rig;
  }

  // An agent that finds the fakes through the center, with a 1 MiB result buffer, discarding its
  // log and measuring every gateway at 1 ms.
  agent::Config AgentConfig(int max_concurrency) const {
    agent::Config c;
    c.profile.platform = "linux";
    c.profile.config_dir = Dir("config");
    c.profile.state_dir = Dir("state");
    c.profile.run_dir = Dir("run");
    c.profile.bin_dir = Dir("bin");
    c.profile.default_max_concurrency = max_concurrency;
    c.profile.result_buffer_bytes = 1 << 20;
    std::string center_url = center_->URL("");
    if (center_url.ends_with('/')) center_url.pop_back();
    c.settings.center_url = center_url;
    c.settings.fallback_url = GatewayURL();
    c.self = {.version = "1.0.0", .path = "/usr/bin/velmar-agent"};
    c.arch = "amd64";
    c.tls = tls_;
    c.log = log::Discard();
    c.test.getenv = [](std::string_view) { return std::string(); };
    c.test.connect_prober = [](const ctx::Context&, gwselect::Candidate) {
      return gwselect::Measurement{.rtt = std::chrono::milliseconds(1)};
    };
    return c;
  }

 private:
  Rig() = default;

  std::string Dir(std::string_view name) const {
    return (std::filesystem::path(tmp_.Path()) / name).string();
  }
  std::string GatewayURL() const { return gateway_->URL("/v1/ws"); }

  // Destroyed from the bottom up: the directory, then the gateway (joining its handlers), then
  // the center, and the certificates the gateway presents last.
  testcerts::LocalTLS pki_;
  std::unique_ptr<fakecenter::Server> center_;
  std::unique_ptr<fakegateway::FakeGateway> gateway_;
  tempdir::TempDir tmp_;
  std::shared_ptr<tls::Config> tls_;
};

// agent::Run on its own thread, from construction until Stop or destruction.
class AgentThread {
 public:
  explicit AgentThread(const agent::Config& c) {
    auto [run_ctx, cancel] = ctx::WithCancel(ctx::Background());
    cancel_ = std::move(cancel);
    thread_ = std::thread([&c, run_ctx = run_ctx] { (void)agent::Run(run_ctx, c); });
  }
  ~AgentThread() { Stop(); }
  AgentThread(const AgentThread&) = delete;
  AgentThread& operator=(const AgentThread&) = delete;

  // Waits up to limit for the gateway to set welcomed, then half a second more so that the
  // welcome's own work settles before anything is measured. False (the agent stopped) if no
  // welcome came.
  bool WaitWelcomed(const std::atomic<bool>& welcomed, std::chrono::milliseconds limit) {
    constexpr std::chrono::milliseconds kStep(10);
    for (int i = 0; i < limit / kStep && !welcomed; ++i) ctx::Background().Wait(kStep);
    if (!welcomed) {
      Stop();
      return false;
    }
    ctx::Background().Wait(std::chrono::milliseconds(500));
    return true;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }

 private:
  ctx::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace velmar::agentrig
