// The connect loop: the round's gateway list and its fallbacks, ranking, one session attempt
// per candidate, the hello, the session handler and the waits between rounds.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "runtime/agent/internal.h"
#include "runtime/backoff/backoff.h"
#include "runtime/centerapi/centerapi.h"
#include "runtime/session/session.h"
#include "version/version.h"

namespace velmar::agent::detail {

namespace {

constexpr Duration kFetchLimit = std::chrono::seconds(20);
constexpr Duration kDefaultParkBudget = std::chrono::seconds(25);
constexpr Duration kShortHandshake = std::chrono::seconds(5);
constexpr int kHelloBufferedIDs = 256;

std::string CachePath(const Config& c) {
  return (std::filesystem::path(c.profile.state_dir) / "bootstrap.json").string();
}

// The agent's side of one session attempt.
class SessionHandler : public session::Handler {
 public:
  SessionHandler(Agent* a, std::optional<proto::UpgradeReport> report, std::shared_ptr<Live> l)
      : a_(a), report_(std::move(report)), live_(std::move(l)) {}

  void Cancel(const proto::TaskRef& ref) override { a_->mgr_->Cancel(ref.task_id); }
  void ResultAck(const proto::TaskRef& ref) override { a_->mgr_->Ack(ref.task_id); }
  void Task(const proto::Task& task) override { a_->mgr_->Handle(task); }
  void Upgrade(const proto::Upgrade& offer) override { a_->QueueUpgrade(offer); }

  void Config(const proto::NodeConfig& cfg) override {
    a_->ApplyConfig(cfg);
    a_->ConfigRev(cfg.gateways_rev);
  }

  void Welcome(std::shared_ptr<session::Session> s, const proto::Welcome& w,
               const session::Clock& clk) override {
    a_->mgr_->SetClock(clk.server_time_ms, clk.at);
    a_->ApplyConfig(w.config);
    if (report_ && a_->upg_) {
      if (Error err = a_->upg_->ClearReport(report_)) {
        a_->log_.Warn("cannot clear upgrade report", "err", err);
      }
    }
    if (a_->PendingForSelf()) {
      if (Error err = a_->upg_->Confirm()) {
        a_->log_.Warn("cannot confirm upgrade", "err", err);
      } else {
        a_->confirmed_.store(true);
      }
    }
    a_->SetStatus([&](Status& st) {
      st.connected = true;
      st.gateway_id = w.gateway_id;
      st.phase = "connected";
      st.last_error = a_->block_note_;
    });
    a_->StartFollowing(live_, w.config.gateways_rev);
    a_->mgr_->SetSender(std::move(s));
    tasks::Manager* mgr = a_->mgr_.get();
    a_->Spawn([mgr] { mgr->FlushBuffered(); });
    a_->WriteStatusFile();
    a_->log_.Info("connected", "gateway", w.gateway_id, "session", w.session_id);
  }

 private:
  Agent* a_;
  std::optional<proto::UpgradeReport> report_;
  std::shared_ptr<Live> live_;
};

}  // namespace

bool ResetsBackoff(const session::Outcome& out) {
  return out.welcomed && out.connected >= std::chrono::seconds(60);
}

Result<proto::Bootstrap> Agent::FetchBootstrap(const ctx::Context& c) {
  auto [fc, cancel] = ctx::WithTimeout(c, kFetchLimit);
  Result<proto::Bootstrap> b =
      api_.Bootstrap(fc, c_.profile.platform.view(), c_.arch.view(), c_.self.version, Channel(c_));
  cancel();
  if (!b) return b;
  if (b->fallback_url.empty()) b->fallback_url = c_.settings.fallback_url;
  if (!b->gateways.empty()) {
    if (Error err = centerapi::SaveCache(CachePath(c_), *b)) {
      log_.Warn("cannot cache bootstrap", "err", err);
    }
  }
  if (!b->min_agent_version.empty() && !b->upgrade) {
    Result<int> cmp = version::Compare(c_.self.version, b->min_agent_version);
    if (cmp && *cmp < 0) {
      log_.Warn("this agent is older than the minimum version and no upgrade is offered", "min",
                b->min_agent_version);
    }
  }
  return b;
}

std::pair<proto::Bootstrap, int> Agent::BootstrapWithFallbacks(const ctx::Context& c,
                                                               const proto::Bootstrap& remembered) {
  Result<proto::Bootstrap> fetched = FetchBootstrap(c);
  if (fetched && !fetched->gateways.empty()) return {*std::move(fetched), kFromCenter};
  if (!c.Done()) {
    if (!fetched) {
      log_.Warn("bootstrap failed, using the last known gateway list", "err", fetched.error());
    } else {
      log_.Warn("bootstrap lists no gateways, using the last known gateway list");
    }
  }
  std::pair<proto::Bootstrap, int> last = LastKnown(remembered);
  if (!fetched) return last;
  proto::Bootstrap out = std::move(last.first);
  out.fallback_url = fetched->fallback_url;
  out.min_agent_version = fetched->min_agent_version;
  out.upgrade = fetched->upgrade;
  return {std::move(out), kFromCenterEmpty};
}

std::pair<proto::Bootstrap, int> Agent::LastKnown(const proto::Bootstrap& remembered) {
  // The remembered offer never counts again: only the fields of the list are taken.
  proto::Bootstrap mem;
  mem.gateways = remembered.gateways;
  mem.fallback_url = remembered.fallback_url;
  mem.min_agent_version = remembered.min_agent_version;
  if (!mem.gateways.empty()) return {std::move(mem), kFromMemory};
  Result<proto::Bootstrap> cached = centerapi::LoadCache(CachePath(c_));
  if (cached && (!cached->gateways.empty() || mem.fallback_url.empty())) {
    cached->upgrade.reset();
    if (cached->fallback_url.empty()) {
      cached->fallback_url = mem.fallback_url.empty() ? c_.settings.fallback_url : mem.fallback_url;
    }
    return {*std::move(cached), kFromCache};
  }
  if (!mem.fallback_url.empty()) return {std::move(mem), kFromMemory};
  proto::Bootstrap only;
  only.fallback_url = c_.settings.fallback_url;
  return {std::move(only), kFromFallback};
}

std::string Agent::BelowMinimum(const std::string& min) {
  if (min.empty()) return "";
  Result<int> cmp = version::Compare(c_.self.version, min);
  return cmp && *cmp < 0 ? min : "";
}

void Agent::ConnectLoop(const ctx::Context& c) {
  backoff::Backoff bo;
  bo.min = c_.backoff_min;
  bo.max = c_.backoff_max;
  const Duration park_total =
      c_.park_round_budget <= Duration::zero() ? kDefaultParkBudget : c_.park_round_budget;
  RankCache::RankFunc rank = [this](const ctx::Context& rc, const proto::Bootstrap& b) {
    return gwselect::Rank(rc, b, c_.connect_prober);
  };
  for (;;) {
    if (c.Done()) return;
    auto [boot, min] = NextBootstrap(c);
    if (c.Done()) return;
    if (boot.upgrade) ApplyUpgrade(c, *boot.upgrade, true);
    if (restarting_.load()) {
      c.WaitDone();
      return;
    }
    if (std::string below = BelowMinimum(min); !below.empty() && !PendingForSelf()) {
      std::string msg = fmt::format(
          "agent {} is older than the minimum version {} and no upgrade could be installed",
          c_.self.version, below);
      log_.Warn(msg + "; waiting", "wait", c_.long_wait);
      SetStatus([&](Status& st) { st.last_error = msg; });
      Phase("waiting");
      if (backoff::Sleep(c, c_.long_wait)) return;
      continue;
    }

    std::vector<std::string> known;
    for (const proto::GatewayInfo& g : boot.gateways) known.push_back(g.id);
    std::set<std::string> skip;
    Duration parked{0};
    Duration remote{0};
    bool welcomed = false;
    bool moved = false;
    std::vector<gwselect::Candidate> cands = rank_.Candidates(c, boot, rank, c_.now);
    for (const gwselect::Candidate& cand : cands) {
      if (!cand.fallback && skip.contains(cand.id)) continue;
      Duration budget = std::max(Duration::zero(), park_total - parked);
      auto [out, err] = Attempt(c, cand, known, budget);
      if (c.Done()) return;
      parked += out.parked;
      if (errors::Is(err, ErrMoving)) {
        bo.Reset();
        rank_.Clear();
        moved = true;
        break;
      }
      if (ResetsBackoff(out)) bo.Reset();
      Duration rw = RemoteWait(c_, err);
      if (out.welcomed) {
        remote = rw;
        welcomed = true;
        break;
      }
      remote = std::max(remote, rw);
      rank_.Unreachable(cand, err);
      if (errors::As<session::RemoteError>(err) && !cand.fallback) skip.insert(cand.id);
      if (restarting_.load()) break;
    }
    if (moved) continue;

    Duration wait = bo.Next();
    if (welcomed) wait = std::max(wait, RandUpTo(c_, c_.reconnect_spread));
    wait = std::max(wait, remote);
    Phase("waiting");
    if (backoff::Sleep(c, wait)) return;
  }
}

proto::Hello Agent::BaseHello() {
  proto::Hello h;
  h.node_id = id_.node_id;
  h.agent_version = c_.self.version;
  h.platform = c_.profile.platform;
  h.os = "linux";
  h.arch = c_.arch;
  h.channel = Channel(c_);
  h.cpu_model = sys_.CPUModel();
  h.mem_total_mb = static_cast<long>(sys_.MemTotalMB());
  std::shared_ptr<const std::vector<proto::Capability>> caps = caps_.load();
  h.capabilities =
      HelloCaps(caps ? *caps : std::vector<proto::Capability>{}, c_.settings.allowed_kinds);
  h.emulator = c_.emulator;
  h.package_version = c_.package_version;
  if (upg_) h.release_keys = upg_->ReleaseKeys();
  if (c_.net_type) h.net_type = c_.net_type();
  return h;
}

std::pair<session::Outcome, Error> Agent::Attempt(const ctx::Context& c,
                                                  const gwselect::Candidate& cand,
                                                  const std::vector<std::string>& known,
                                                  Duration park_budget) {
  Result<std::shared_ptr<const tls::Config>> tls_cfg = gwselect::TLSFor(c_.tls, cand);
  if (!tls_cfg) {
    log_.Warn("skipping gateway candidate", "gateway", cand.id, "err", tls_cfg.error());
    return {session::Outcome{}, tls_cfg.error()};
  }
  Phase("connecting");
  std::shared_ptr<Live> l = NewLive(c, cand);
  std::optional<proto::UpgradeReport> report;
  if (upg_) report = upg_->Report();
  proto::Hello hello = BaseHello();
  hello.buffered_tasks = buf_->TaskIDs(kHelloBufferedIDs);
  hello.last_upgrade = HelloReport(report);
  SessionHandler handler(this, report, l);

  session::Config sc;
  sc.url = cand.url;
  sc.tls = **tls_cfg;
  sc.identity = id_;
  sc.hello = std::move(hello);
  sc.handler = &handler;
  sc.health = SessionHeartbeat();
  sc.user_agent = UserAgent(c_);
  if (cand.err) sc.handshake_timeout = kShortHandshake;
  sc.log = log_;
  sc.gateway_id = cand.id;
  sc.fallback = cand.fallback;
  sc.known_gateways = known;
  sc.park_budget = park_budget;
  auto [out, err] = session::Run(l->ctx, std::move(sc));

  StopFollowing(l);
  const bool migrated = SessionMigrated(c, *l, err);
  l->cancel({});
  mgr_->SetSender(nullptr);
  if (migrated) err = ErrMoving;
  SetStatus([&](Status& st) {
    st.connected = false;
    st.gateway_id.clear();
    if (err && !c.Done() && !migrated) st.last_error = err.Message();
  });
  WriteStatusFile();
  const bool direct = !cand.pin.empty();
  if (migrated) {
    log_.Info("session ended to move to another gateway", "gateway", cand.id, "direct", direct);
  } else if (err && !c.Done()) {
    log_.Info("session ended", "gateway", cand.id, "direct", direct, "welcomed", out.welcomed,
              "err", err);
  }
  return {out, err};
}

void Agent::ApplyConfig(const proto::NodeConfig& cfg) {
  lim_->SetConfig(cfg);
  mgr_->SetConfig(cfg);
  limits::ApplyMemLimit(lim_->MemLimitBytes(), c_.getenv);
}

proto::Heartbeat Agent::Heartbeat() {
  proto::Heartbeat hb;
  hb.load1 = sys_.Load1();
  hb.mem_used_mb = static_cast<long>(sys_.MemUsedMB());
  hb.running_tasks = mgr_->Running();
  hb.buffered_bytes = static_cast<long>(buf_->Bytes());
  hb.uptime_sec = std::chrono::duration_cast<std::chrono::seconds>(
                      clock::Sub(clock::SystemClock().Now(), started_))
                      .count();
  limits::TrafficCounts t = lim_->Traffic();
  hb.traffic_day_bytes = t.day_bytes;
  hb.traffic_month_bytes = t.month_bytes;
  hb.limited_by = lim_->LimitedBy();
  return hb;
}

std::function<proto::Heartbeat()> Agent::SessionHeartbeat() {
  auto reported = std::make_shared<std::atomic<uint64_t>>(0);
  return [this, reported] {
    proto::Heartbeat hb = Heartbeat();
    uint64_t gen = perf_gen_.load();
    if (gen != reported->load()) {
      if (std::shared_ptr<const proto::Perf> p = perf_last_.load()) hb.perf = *p;
      reported->store(gen);
    }
    return hb;
  };
}

}  // namespace velmar::agent::detail
