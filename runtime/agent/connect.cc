// The connect loop: the round's gateway list, ranking, one session attempt per candidate, the
// hello, the session handler and the waits between rounds.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>

#include "runtime/agent/agent_impl.h"
#include "runtime/agent/classify.h"
#include "runtime/agent/config.h"
#include "runtime/agent/hello.h"
#include "runtime/agent/user_agent.h"
#include "runtime/backoff/backoff.h"
#include "version/version.h"

namespace velmar::agent::detail {

namespace {

// Handshake limit that Attempt sets for a candidate already carrying an error, so that one likely
// to fail again holds up the round for less time.
constexpr Duration kShortHandshake = std::chrono::seconds(5);
constexpr int kHelloBufferedIDs = 256;

}  // namespace

// The agent's side of one session attempt.
class SessionHandler : public session::Handler {
 public:
  // The handler lives on Attempt's stack and borrows the agent. It holds the report uncut, while
  // the hello carries the copy cut by HelloReport.
  SessionHandler(Agent* a, std::optional<proto::UpgradeReport> report, std::shared_ptr<Live> l)
      : a_(a), report_(std::move(report)), live_(std::move(l)) {}

  void Cancel(const proto::TaskRef& ref) override { a_->mgr_->Cancel(ref.task_id); }
  void ResultAck(const proto::TaskRef& ref) override { a_->mgr_->Ack(ref.task_id); }
  void Task(const proto::Task& task) override { a_->mgr_->Handle(task); }
  void Upgrade(const proto::Upgrade& offer) override { a_->upgrades_->Queue(offer); }

  void Config(const proto::NodeConfig& cfg) override {
    a_->ApplyConfig(cfg);
    a_->follower_->ConfigRev(cfg.gateways_rev);
  }

  // The order matters: the manager gets the server's time and the limits of the welcome before it
  // gets a sender, and the flush of buffered results starts only once that sender is set. Attempt
  // takes the sender away again when the session ends.
  void Welcome(std::shared_ptr<session::Session> s, const proto::Welcome& w,
               const session::Clock& clk) override {
    a_->mgr_->SetClock(clk.server_time_ms, clk.at);
    a_->ApplyConfig(w.config);
    a_->upgrades_->Welcomed(report_);
    a_->status_->Connected(w.gateway_id);
    a_->Welcomed(live_, w.config.gateways_rev);
    a_->mgr_->SetSender(std::move(s));
    // The flush runs on its own thread and may outlast this handler, so the lambda captures the
    // manager and not the handler.
    tasks::Manager* mgr = a_->mgr_.get();
    a_->spawner_.Spawn([mgr] { mgr->FlushBuffered(); });
    a_->status_->Write();
    a_->log_.Info("connected", "gateway", w.gateway_id, "session", w.session_id);
  }

 private:
  Agent* a_;
  std::optional<proto::UpgradeReport> report_;
  std::shared_ptr<Live> live_;
};

// The follower adopts the attempt before the two threads start and before the welcome's list
// revision is handed over. Each thread holds its own share of l, which keeps it valid after
// Attempt has returned.
void Agent::Welcomed(const std::shared_ptr<Live>& l, const std::string& rev) {
  follower_->Adopt(l);
  spawner_.Spawn([this, l] { follower_->Follow(l); });
  spawner_.Spawn([this, l] { probes_->Run(l); });
  follower_->WelcomeRev(rev);
}

// Gives min back when this agent's version is lower, else an empty string. With version 1.4.0 and
// min 1.5.0 the result is "1.5.0". A missing minimum and a failed comparison both count as not
// below, so neither stops the agent from connecting.
std::string Agent::BelowMinimum(const std::string& min) const {
  if (min.empty()) return "";
  Result<int> cmp = version::Compare(c_.self.version, min);
  return cmp && *cmp < 0 ? min : "";
}

// Runs until c ends. The backoff lives outside the rounds, so its delays carry over from one round
// to the next until a planned move or a session that ResetsBackoff accepts starts it afresh.
void Agent::ConnectLoop(const ctx::Context& c) {
  const Timings& t = c_.timings;
  const clock::Clock& clk = *c_.clock;
  backoff::Backoff bo;
  bo.min = t.backoff_min;
  bo.max = t.backoff_max;
  RankCache::RankFunc rank = [this](const ctx::Context& rc, const proto::Bootstrap& b) {
    return gwselect::Rank(rc, b, c_.test.connect_prober, c_.clock);
  };
  ListFollower::RoundFetch round = [this](const ctx::Context& rc, const proto::Bootstrap& mem) {
    return source_->WithFallbacks(rc, mem);
  };
  for (;;) {
    if (c.Done()) return;
    auto [boot, min] = follower_->NextBootstrap(c, round);
    if (c.Done()) return;
    if (boot.upgrade) upgrades_->Apply(c, *boot.upgrade, true);
    // Once a restart is under way no new session may begin, so the thread parks here until the run
    // context ends.
    if (upgrades_->Restarting()) {
      c.WaitDone();
      return;
    }
    // A version that is too old blocks the round only while no upgrade is pending for this agent.
    // The blocked path waits long_wait without touching the backoff, then asks for the list again,
    // which may bring a new offer.
    if (std::string below = BelowMinimum(min); !below.empty() && !upgrades_->PendingForSelf()) {
      std::string msg = fmt::format(
          "agent {} is older than the minimum version {} and no upgrade could be installed",
          c_.self.version, below);
      log_.Warn(msg + "; waiting", "wait", t.long_wait);
      status_->Update([&](Status& st) { st.last_error = msg; });
      status_->Phase("waiting");
      if (clk.Wait(c, t.long_wait)) return;
      continue;
    }

    std::vector<std::string> known;
    for (const proto::GatewayInfo& g : boot.gateways) known.push_back(g.id);
    // Ids of gateways that answered with an error frame; further candidates with the same id are
    // passed over this round. Fallback candidates are neither added nor skipped.
    std::set<std::string> skip;
    Duration parked{0};
    Duration remote{0};
    bool welcomed = false;
    bool moved = false;
    std::vector<gwselect::Candidate> cands = rank_.Candidates(c, boot, rank, clk);
    for (const gwselect::Candidate& cand : cands) {
      if (!cand.fallback && skip.contains(cand.id)) continue;
      // Parking time is shared by the whole round. With a budget of 60 s and 45 s already parked,
      // the next attempt may park 15 s; after 70 s it gets zero, not a negative value.
      Duration budget = std::max(Duration::zero(), t.park_round_budget - parked);
      auto [out, err] = Attempt(c, cand, known, budget);
      if (c.Done()) return;
      parked += out.parked;
      // A planned move is no failure: this leaves before the candidate could be demoted, drops the
      // cached ranking so that the next round measures anew, and skips the wait between rounds.
      if (errors::Is(err, ErrMoving)) {
        bo.Reset();
        rank_.Clear();
        moved = true;
        break;
      }
      if (ResetsBackoff(out)) bo.Reset();
      Duration rw = RemoteWait(t, err);
      // After a welcome only this session's requested wait counts, replacing those of earlier
      // candidates. Without one, the longest wait that any tried gateway asked for is kept.
      if (out.welcomed) {
        remote = rw;
        welcomed = true;
        break;
      }
      remote = std::max(remote, rw);
      rank_.Unreachable(cand, err);
      if (errors::As<session::RemoteError>(err) && !cand.fallback) skip.insert(cand.id);
      if (upgrades_->Restarting()) break;
    }
    if (moved) continue;

    // The longest of the delays wins; they are not added up. After a welcomed session with a
    // backoff of 2 s, a random spread of 7 s and a gateway asking for 30 s, the wait is 30 s. Next
    // is called in either case, so the backoff advances even when another delay prevails.
    Duration wait = bo.Next();
    if (welcomed) wait = std::max(wait, RandUpTo(c_.rand, t.reconnect_spread));
    wait = std::max(wait, remote);
    status_->Phase("waiting");
    if (clk.Wait(c, wait)) return;
  }
}

// The part of the hello that sessions and gateway probes share. Attempt adds the buffered task ids
// and the last upgrade report, which a probe's hello leaves unset.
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
  // The loaded pointer keeps this list alive even if another thread publishes a new one meanwhile.
  // Before the first list is stored it is null, and no capabilities are announced.
  std::shared_ptr<const std::vector<proto::Capability>> caps = caps_.load();
  h.capabilities =
      HelloCaps(caps ? *caps : std::vector<proto::Capability>{}, c_.settings.allowed_kinds);
  h.emulator = c_.emulator;
  h.package_version = c_.package_version;
  if (upgrade::Upgrader* upg = upgrades_->Upgrader()) h.release_keys = upg->ReleaseKeys();
  if (c_.net_type) h.net_type = c_.net_type();
  return h;
}

gwprobe::Config Agent::ProbeConfig() {
  gwprobe::Config pc;
  pc.identity = id_;
  pc.hello = BaseHello();
  pc.tls = c_.tls;
  pc.user_agent = UserAgent(c_);
  pc.log = log_;
  return pc;
}

// Blocks for the whole session and undoes its set-up before returning. The error is ErrMoving for
// a planned move, which ConnectLoop tells apart from a failure.
std::pair<session::Outcome, Error> Agent::Attempt(const ctx::Context& c,
                                                  const gwselect::Candidate& cand,
                                                  const std::vector<std::string>& known,
                                                  Duration park_budget) {
  // A candidate without a usable TLS configuration fails here, before the status changes or an
  // attempt is registered, and the loop goes on to the next one.
  Result<std::shared_ptr<const tls::Config>> tls_cfg = gwselect::TLSFor(c_.tls, cand);
  if (!tls_cfg) {
    log_.Warn("skipping gateway candidate", "gateway", cand.id, "err", tls_cfg.error());
    return {session::Outcome{}, tls_cfg.error()};
  }
  status_->Phase("connecting");
  std::shared_ptr<Live> l = Live::New(c, cand);
  std::optional<proto::UpgradeReport> report;
  if (upgrade::Upgrader* upg = upgrades_->Upgrader()) report = upg->Report();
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
  sc.clock = c_.clock;
  // The session runs on the attempt's own context, so it can be ended for a move while c and the
  // agent run on.
  auto [out, err] = session::Run(l->ctx, std::move(sc));

  follower_->Drop(l);
  // This must be judged before the cancel below, which ends the same context for plain cleanup and
  // could otherwise blur why the session ended.
  const bool migrated = ListFollower::SessionMigrated(c, *l, err);
  l->cancel({});
  mgr_->SetSender(nullptr);
  if (migrated) err = ErrMoving;
  status_->Update([&](Status& st) {
    st.connected = false;
    st.gateway_id.clear();
    // Shutdown and planned moves are not recorded as errors, and a session that ends without an
    // error leaves the previous last_error in place.
    if (err && !c.Done() && !migrated) st.last_error = err.Message();
  });
  status_->Write();
  const bool direct = !cand.pin.empty();
  if (migrated) {
    log_.Info("session ended to move to another gateway", "gateway", cand.id, "direct", direct);
  } else if (err && !c.Done()) {
    log_.Info("session ended", "gateway", cand.id, "direct", direct, "welcomed", out.welcomed,
              "err", err);
  }
  return {out, err};
}

// Used for the welcome's configuration and for later pushes. The limits take it first because the
// memory limit applied at the end is read back from them.
void Agent::ApplyConfig(const proto::NodeConfig& cfg) {
  lim_->SetConfig(cfg);
  mgr_->SetConfig(cfg);
  limits::ApplyMemLimit(lim_->MemLimitBytes(), c_.test.getenv);
}

proto::Heartbeat Agent::Heartbeat() {
  proto::Heartbeat hb;
  hb.load1 = sys_.Load1();
  hb.mem_used_mb = static_cast<long>(sys_.MemUsedMB());
  hb.running_tasks = mgr_->Running();
  hb.buffered_bytes = static_cast<long>(buf_->Bytes());
  // Whole seconds, rounded down: 59.9 s of uptime is reported as 59.
  hb.uptime_sec =
      std::chrono::duration_cast<std::chrono::seconds>(clock::Sub(c_.clock->Now(), started_))
          .count();
  limits::TrafficCounts t = lim_->Traffic();
  hb.traffic_day_bytes = t.day_bytes;
  hb.traffic_month_bytes = t.month_bytes;
  hb.limited_by = lim_->LimitedBy();
  return hb;
}

std::function<proto::Heartbeat()> Agent::SessionHeartbeat() {
  // Fetched once per attempt and reused for each of its heartbeats, while the other figures are
  // read anew on every call.
  std::function<void(proto::Heartbeat&)> perf = perf_->ForSession();
  return [this, perf = std::move(perf)] {
    proto::Heartbeat hb = Heartbeat();
    perf(hb);
    return hb;
  };
}

}  // namespace velmar::agent::detail
