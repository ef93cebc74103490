// The agent object and the pieces of it that tests reach directly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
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

// A session that was welcomed and lasted a minute counts as a success that resets the backoff.
bool ResetsBackoff(const session::Outcome& out);

// The status note for an offer whose download the target guard refused; empty for other errors.
std::string BlockedDownloadMessage(const Error& err);

// The key of a gateway list for the ranking cache.
std::string RankKey(const proto::Bootstrap& b);

// The last ranking of a gateway list, reused for a short while. Used by one thread only.
class RankCache {
 public:
  static constexpr Duration kLife = std::chrono::seconds(120);
  static constexpr Duration kNoneAnsweredAge = std::chrono::seconds(105);

  using RankFunc =
      std::function<std::vector<gwselect::Candidate>(const ctx::Context&, const proto::Bootstrap&)>;

  // The ranked candidates of boot: the cached ranking while it is fresh, else a new one. now is
  // read again after a ranking, which can take many seconds, so that its lifetime starts then.
  std::vector<gwselect::Candidate> Candidates(const ctx::Context& c, const proto::Bootstrap& boot,
                                              const RankFunc& rank,
                                              const std::function<clock::Time()>& now);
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

// Why the agent should move to another gateway after a list refresh.
enum class MoveReason : int {
  kStay = 0,
  kLeftList = 1,
  kUnreachable = 2,
  kMuchFaster = 3,
  kFallbackAnswers = 4,
};

// The reason's text for logs; any unknown value reads "stay".
std::string_view ReasonText(MoveReason r);
// A reason that calls for a move soon (within the migrate delay rather than the switch delay).
bool Soon(MoveReason r);

// What a refreshed gateway list means for the current session: stay or move, and why. rank
// measures the list; it is not called when the answer does not need it.
MoveReason Decide(const gwselect::Candidate& cur, const proto::Bootstrap& boot,
                  const std::function<std::vector<gwselect::Candidate>()>& rank);

// Whether a scheduled move stays as it is when a new decision arrives.
bool KeepScheduled(MoveReason scheduled, std::chrono::steady_clock::time_point scheduled_at,
                   MoveReason next, std::chrono::steady_clock::time_point next_at);

// One session attempt: its candidate and context, the latest move decision of a list refresh,
// and the signal that a refresh finished.
struct Live {
  Live(gwselect::Candidate c, ctx::Context lc, ctx::CancelCauseFunc cf);
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // A refresh has finished (nothing happens when one is already signalled).
  void RefreshDone();
  // Replaces a decision still waiting by this one.
  void Plan(MoveReason r);

  gwselect::Candidate cand;
  ctx::Context ctx;
  ctx::CancelCauseFunc cancel;

  // Guards plan and refreshed; never held while another lock is taken.
  std::mutex mu;
  std::condition_variable cv;  // plan, refreshed or the end of ctx
  std::optional<MoveReason> plan;
  bool refreshed = false;
  ctx::Registration on_end;  // last: stopped before the rest goes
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
  // Derives the agent's own context from parent (the first step of a run).
  void Begin(const ctx::Context& parent);
  // Refuses new threads from now on and waits for the spawned ones.
  void CloseSpawner();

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
  void RequestRefresh(bool by_rev);
  void RefreshLoop(bool by_rev);
  void EndRefreshing();
  bool Refresh(const std::shared_ptr<Live>& l, const std::string& rev);
  void Follow(const std::shared_ptr<Live>& l);
  void Migrate(const std::shared_ptr<Live>& l, MoveReason reason);
  // Waits d on the run context; whether the agent still runs.
  bool SleepRun(Duration d);
  Duration RevFetchSpread();
  Duration RefreshPeriod();
  Duration MaxDelay(MoveReason r);

  // --- background loops (loops.cc)
  void PerfLoop(const ctx::Context& c);
  bool PerfIdle(const ctx::Context& c);
  void ProbeLoop(const std::shared_ptr<Live>& l);
  std::pair<std::vector<proto::GatewayInfo>, Duration> DueProbes();
  bool ClaimProbe(const std::string& id);
  void ProbeDone(const std::string& id);
  void PostponeProbes(std::span<const proto::GatewayInfo> entries, Duration d);
  void ProbeRound(const std::shared_ptr<Live>& l, const std::vector<proto::GatewayInfo>& due);
  Duration ProbePeriod();
  void ChainLoop(const ctx::Context& c);

  // --- upgrades (upgrades.cc)
  void ApplyUpgrade(const ctx::Context& c, const proto::Upgrade& offer, bool from_center);
  void QueueUpgrade(const proto::Upgrade& offer);
  void DrainUpgrades(int slot);
  bool PendingForSelf();
  void SetBlockNote(const std::string& note);
  void RequestRestart();
  void RestartSequence();
  void WaitResultAcks();
  void HealthWatch(const ctx::Context& c);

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
  std::once_flag restart_once_;
  std::atomic<bool> restarting_{false};
  std::atomic<bool> confirmed_{false};
  // How long a restart waits for outstanding result acknowledgements while connected.
  Duration ack_wait_ = std::chrono::seconds(5);

  std::mutex upg_q_mu_;  // the upgrade-queue lock; slot 0 forward offers, slot 1 rollbacks
  std::optional<proto::Upgrade> upg_q_[2];
  bool upg_q_busy_[2] = {false, false};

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
  bool refreshing_ = false;
  bool refresh_again_ = false;
  bool again_by_rev_ = false;
  // A pending kick of a refresh loop waiting for its retry; kick_mu_ is taken last.
  std::mutex kick_mu_;
  std::condition_variable kick_cv_;  // a kick, or the end of the run context
  bool refresh_kick_ = false;
  ctx::Registration kick_wake_;  // wakes kick_cv_ when the run context ends

  std::mutex probe_mu_;  // the probe schedule
  std::map<std::string, clock::Time> probe_next_;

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
