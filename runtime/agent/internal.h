// The agent object and the pieces of it that tests reach directly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/log/log.h"
#include "proto/center.h"
#include "proto/messages.h"
#include "runtime/agent/agent.h"
#include "runtime/centerapi/centerapi.h"
#include "runtime/gwselect/gwselect.h"
#include "runtime/identity/identity.h"
#include "runtime/limits/limits.h"
#include "runtime/resultbuf/resultbuf.h"
#include "runtime/session/session.h"
#include "runtime/sysinfo/sysinfo.h"
#include "runtime/tasks/tasks.h"
#include "runtime/upgrade/upgrade.h"

namespace velmar::agent::detail {

// The cancellation cause of a planned move to another gateway.
inline const Error ErrMoving = errors::New("agent: moving to another gateway");

// Fills the zero fields of c, or gives the first reason c cannot run.
Result<Config> WithDefaults(Config c);

// a's host is not empty and equals b's ignoring letter case, and the ports are equal (an
// absent port counting as 443 on both sides).
bool SameHostPort(std::string_view a, std::string_view b);

// The redirect rule of the center client: at most 10 requests per chain, https only, and only
// to the center's own host and port.
http::RedirectPolicy CenterRedirects(std::string center_url);

// The center client's HTTP client over the agent's transport options.
http::Client NewAPIHTTP(const std::string& center_url, http::Options transport);

// "Velmar-Agent/<version> (<platform>; <arch>)".
std::string UserAgent(const Config& c);
// The release channel, "stable" when the settings name none.
std::string Channel(const Config& c);
// c.rand() clamped to [0, 1].
double Rand(const Config& c);
// d * Rand(c) in whole nanoseconds for d > 0, else 0.
Duration RandUpTo(const Config& c, Duration d);

// The capabilities to announce: without the encrypted-DNS and TLS capabilities of kinds that
// the owner's allowed kinds exclude.
std::vector<proto::Capability> HelloCaps(const std::vector<proto::Capability>& caps,
                                         const std::optional<std::vector<proto::Kind>>& allowed);
// A copy of the report with its texts cut to the hello's limits.
std::optional<proto::UpgradeReport> HelloReport(const std::optional<proto::UpgradeReport>& r);
// The wait that a gateway's error frame asks for; 0 for other errors.
Duration RemoteWait(const Config& c, const Error& err);
// Whether a failed attempt says something about the network path to the candidate.
bool NetworkFailure(const Error& err);

// The key of a gateway list for the ranking cache.
std::string RankKey(const proto::Bootstrap& b);

// The last ranking of a gateway list, reused for a short while. Used by one thread only.
class RankCache {
 public:
  static constexpr Duration kLife = std::chrono::seconds(120);
  static constexpr Duration kNoneAnsweredAge = std::chrono::seconds(105);

  using RankFunc =
      std::function<std::vector<gwselect::Candidate>(const ctx::Context&, const proto::Bootstrap&)>;

  // The ranked candidates of boot: the cached ranking while it is fresh, else a new one.
  std::vector<gwselect::Candidate> Candidates(const ctx::Context& c, const proto::Bootstrap& boot,
                                              const RankFunc& rank, const clock::Time& now);
  // Demotes a candidate whose attempt failed on the network.
  void Unreachable(const gwselect::Candidate& cand, const Error& err);
  void Clear();

 private:
  std::string key_;
  clock::Time at_{};
  std::vector<gwselect::Candidate> list_;
};

// The runner that the task manager calls; the measurement set-up replaces what it holds.
class LiveRunner : public tasks::Runner {
 public:
  LiveRunner(std::shared_ptr<tasks::Runner> r, tasks::TrafficFunc traffic)
      : r_(std::move(r)), traffic_(std::move(traffic)) {}
  void Set(std::shared_ptr<tasks::Runner> r, tasks::TrafficFunc traffic);
  std::pair<std::shared_ptr<tasks::Runner>, tasks::TrafficFunc> Get() const;
  tasks::Verdict Check(const proto::Task& task, const proto::NodeConfig& cfg) override;
  proto::Result Run(const ctx::Context& c, const proto::Task& task, const proto::NodeConfig& cfg,
                    const tasks::Emit& emit) override;
  int64_t Estimate(const proto::Task& task, const proto::Result& result) const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<tasks::Runner> r_;
  tasks::TrafficFunc traffic_;
};

// The download guard handed to the upgrader, counting the addresses it let through.
class AdmitCounter : public netguard::Checker {
 public:
  explicit AdmitCounter(std::shared_ptr<const netguard::Checker> inner)
      : inner_(std::move(inner)) {}
  Error Check(const netip::Addr& addr) const override;
  int64_t Admitted() const { return admitted_.load(); }

 private:
  std::shared_ptr<const netguard::Checker> inner_;
  mutable std::atomic<int64_t> admitted_{0};
};

// One session attempt.
struct Live {
  gwselect::Candidate cand;
  ctx::Context ctx;
  ctx::CancelCauseFunc cancel;
};

class Agent {
 public:
  // Builds the agent from a configuration that passed WithDefaults.
  explicit Agent(Config c);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The whole run: start, run and stop sequences.
  Error RunAll(const ctx::Context& parent);

  // Starts fn on a tracked thread; false (nothing started) once the agent stops.
  bool Spawn(std::function<void()> fn);

  // --- lifecycle (agent.cc)
  void RunBody(const ctx::Context& c);
  Error ConfirmClock(const ctx::Context& c);
  bool Register(const ctx::Context& c);
  void Block(const ctx::Context& c, std::string_view phase, const Error& err);
  bool Setup(const ctx::Context& c);
  void Phase(std::string_view name);
  void SetStatus(const std::function<void(Status&)>& change);
  void WriteStatusFile();
  void Background(const ctx::Context& c);
  Status StatusSnapshot();

  // --- connect loop (connect.cc)
  void ConnectLoop(const ctx::Context& c);
  Result<proto::Bootstrap> FetchBootstrap(const ctx::Context& c);
  std::pair<proto::Bootstrap, int> BootstrapWithFallbacks(const ctx::Context& c,
                                                          const proto::Bootstrap& remembered);
  std::pair<proto::Bootstrap, int> LastKnown(const proto::Bootstrap& remembered);
  std::string BelowMinimum(const std::string& min);
  proto::Hello BaseHello();
  std::pair<session::Outcome, Error> Attempt(const ctx::Context& c, const gwselect::Candidate& cand,
                                             const std::vector<std::string>& known,
                                             Duration park_budget);
  void ApplyConfig(const proto::NodeConfig& cfg);
  proto::Heartbeat Heartbeat();
  std::function<proto::Heartbeat()> SessionHeartbeat();

  // --- gateway registry (registry.cc)
  std::pair<proto::Bootstrap, std::string> NextBootstrap(const ctx::Context& c);
  std::shared_ptr<Live> NewLive(const ctx::Context& c, const gwselect::Candidate& cand);
  void StartFollowing(const std::shared_ptr<Live>& l, const std::string& rev);
  void StopFollowing(const std::shared_ptr<Live>& l);
  void WelcomeRev(const std::string& rev);
  void ConfigRev(const std::string& rev);
  bool SessionMigrated(const ctx::Context& c, const Live& l, const Error& err);
  bool Connected();

  // --- upgrades (upgrades.cc)
  void ApplyUpgrade(const ctx::Context& c, const proto::Upgrade& offer, bool from_center);
  void QueueUpgrade(const proto::Upgrade& offer);
  bool PendingForSelf();

  Config c_;
  log::Logger log_;
  centerapi::Client api_;
  std::shared_ptr<limits::Limits> lim_;
  std::shared_ptr<resultbuf::Buffer> buf_;
  std::shared_ptr<LiveRunner> live_;
  std::unique_ptr<tasks::Manager> mgr_;
  std::unique_ptr<upgrade::Upgrader> upg_;  // absent: upgrades disabled
  std::shared_ptr<AdmitCounter> guard_;
  std::mutex upg_mu_;
  sysinfo::Reader sys_;
  std::atomic<std::shared_ptr<const std::vector<proto::Capability>>> caps_;
  identity::Identity id_;
  clock::Time started_;
  ctx::Context ctx_;
  ctx::CancelCauseFunc cancel_;
  std::atomic<bool> restarting_{false};
  std::atomic<bool> confirmed_{false};

  std::mutex bg_mu_;
  std::condition_variable bg_cv_;
  bool bg_closed_ = false;
  int bg_ = 0;

  std::mutex st_mu_;  // the status lock
  Status st_;
  std::string block_note_;
  std::mutex w_mu_;  // the status-file lock

  std::mutex reg_mu_;  // the registry lock
  proto::Bootstrap boot_;
  uint64_t boot_gen_ = 0;
  bool boot_fresh_ = false;
  bool boot_synced_ = false;
  std::string known_rev_;
  std::string last_rev_;
  std::shared_ptr<Live> cur_;

  RankCache rank_;
  std::atomic<std::shared_ptr<const proto::Perf>> perf_last_;
  std::atomic<uint64_t> perf_gen_{0};
};

// Origins of a round's gateway list.
inline constexpr int kFromCenter = 0;
inline constexpr int kFromMemory = 1;
inline constexpr int kFromCache = 2;
inline constexpr int kFromFallback = 3;
inline constexpr int kFromCenterEmpty = 4;

}  // namespace velmar::agent::detail
