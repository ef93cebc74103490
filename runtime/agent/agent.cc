// The agent object: building and wiring the parts, the start and stop sequences and the
// registration.

#include "runtime/agent/agent.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/agent/agent_impl.h"
#include "runtime/agent/config.h"
#include "runtime/agent/hello.h"
#include "runtime/agent/part_options.h"
#include "runtime/agent/redirect.h"
#include "runtime/agent/user_agent.h"
#include "runtime/backoff/backoff.h"
#include "runtime/clockcheck/clockcheck.h"
#include "runtime/fsutil/fsutil.h"
#include "runtime/perf/perf.h"
#include "version/version.h"

namespace velmar::agent {

namespace detail {

namespace {

std::string Join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

// A failed call on a path; the agent's own prefix is added by the caller, and the errno stays
// reachable as a PathError.
Error DirErr(std::string_view op, const std::string& path, int code) {
  return errors::Typed(fsutil::PathError{std::string(op), path, code},
                       fmt::format("{} {}: {}", op, path, std::strerror(code)));
}

// Creates dir and its missing parents with mode (as the umask allows); existing directories
// are left as they are.
Error MakeDir(const std::string& dir, mode_t mode) {
  std::filesystem::path p(dir);
  std::filesystem::path prefix;
  // Grows prefix by one component at a time: for /var/lib/x it tries /, /var, /var/lib and
  // /var/lib/x, and EEXIST passes over those already there.
  for (const std::filesystem::path& part : p) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), mode) == 0 || errno == EEXIST) continue;
    return DirErr("mkdir", prefix.string(), errno);
  }
  struct stat sb;
  // EEXIST is also the answer for a plain file, so only this check shows that dir is a directory.
  // An empty dir skips the loop and fails here.
  if (::stat(dir.c_str(), &sb) != 0) return DirErr("stat", dir, errno);
  if (!S_ISDIR(sb.st_mode)) return DirErr("mkdir", dir, ENOTDIR);
  return {};
}

}  // namespace

// Builds the parts in the order in which they need each other. Several callbacks capture this and
// reach members that are built later, so none of them may be called before the constructor has
// finished.
Agent::Agent(Config c, const ctx::Context& parent) : c_(std::move(c)), log_(*c_.log) {
  auto [rc, cancel] = ctx::WithCancelCause(parent);
  ctx_ = rc;
  cancel_ = cancel;
  started_ = c_.clock->Now();

  http::Options transport;
  transport.tls = *c_.tls;
  transport.http2 = true;

  api_.base_url = c_.settings.center_url;
  api_.http = NewAPIHTTP(c_.settings.center_url, transport);
  api_.user_agent = UserAgent(c_);
  api_.log = log_;

  lim_ = std::make_shared<limits::Limits>(limits::Options{
      .profile = c_.profile,
      .settings = c_.settings,
      .store_path = Join(c_.profile.state_dir, limits::kFileName),
      .clock = c_.clock,
  });
  buf_ = std::make_shared<resultbuf::Buffer>(c_.profile.result_buffer_bytes, c_.clock);
  sys_.root = c_.test.sys_root;
  caps_.store(std::make_shared<const std::vector<proto::Capability>>(c_.caps));

  // The manager holds this wrapper instead of the runner itself, so Setup can swap in another
  // runner and traffic estimate later.
  live_ = std::make_shared<LiveRunner>(c_.runner, c_.traffic);
  tasks::TrafficFunc traffic;
  // A setup hook may bring an estimate later, so its presence is enough to install the callback.
  // With neither, the manager gets an empty function.
  if (c_.traffic || c_.setup) {
    traffic = [live = live_](const proto::Task& t, const proto::Result& r) {
      return live->Estimate(t, r);
    };
  }
  mgr_ = std::make_unique<tasks::Manager>(tasks::Options{
      .runner = live_,
      .traffic = std::move(traffic),
      .limits = lim_,
      .buffer = buf_,
      .load1 = [sys = sys_] { return sys.Load1(); },
      .clock = c_.clock,
      .log = log_,
  });

  // A copy, so the ten-minute timeout applies to upgrade requests and not to the API client made
  // above.
  http::Options upgrade_http = transport;
  upgrade_http.timeout = std::chrono::minutes(10);
  // One counter shared by two holders: the upgrader uses it as its checker, and Upgrades receives
  // it as guard.
  auto guard = std::make_shared<AdmitCounter>(c_.upgrade_checker);
  std::unique_ptr<upgrade::Upgrader> upg;
  Error no_upgrader;
  if (c_.new_upgrader) {
    Result<std::unique_ptr<upgrade::Upgrader>> made = c_.new_upgrader(upgrade::Options{
        .bin_dir = c_.profile.bin_dir,
        .self = c_.self,
        .platform = c_.profile.platform,
        .arch = c_.arch,
        .key = c_.release_key,
        .key_next = c_.release_key_next,
        .state_dir = c_.profile.state_dir,
        .channel = Channel(c_),
        .http = http::Client(upgrade_http),
        .allowed_origin = c_.settings.center_url,
        .checker = guard,
        .resolver = c_.upgrade_resolver,
        .health_window = c_.settings.upgrade_health,
        .pin_file = c_.pin_file,
        .clock = c_.clock,
        .log = log_,
    });
    if (made) {
      upg = std::move(*made);
    } else {
      // Not fatal: the agent is built without an upgrader, and the error goes to Upgrades as the
      // refusal.
      no_upgrader = made.error();
    }
  }

  Status first;
  first.version = c_.self.version;
  first.platform = std::string(c_.profile.platform.view());
  first.phase = "starting";
  // FillStatus reads upgrades_, which is still null here, so no status may be written until
  // construction is over.
  status_ = std::make_unique<StatusWriter>(
      StatusWriter::Options{.path = Join(c_.profile.run_dir, kStatusFile),
                            .clock = c_.clock,
                            .log = log_,
                            .live = [this](Status& st) { FillStatus(st); }},
      std::move(first));

  source_ = std::make_unique<ListSource>(ListSource::Options{
      .api = &api_,
      .platform = std::string(c_.profile.platform.view()),
      .arch = std::string(c_.arch.view()),
      .version = c_.self.version,
      .channel = Channel(c_),
      .cache_path = Join(c_.profile.state_dir, "bootstrap.json"),
      .fallback_url = c_.settings.fallback_url,
      .log = log_,
  });

  Upgrades::Options uo = UpgradeOptions(c_);
  uo.upgrader = std::move(upg);
  uo.refused = no_upgrader;
  uo.guard = std::move(guard);
  uo.spawner = &spawner_;
  uo.status = status_.get();
  uo.tasks = mgr_.get();
  uo.buffer = buf_.get();
  // follower_ does not exist yet, and it will in turn ask upgrades_ about a restart. Looking each
  // other up at call time is what lets the two be built one after the other.
  uo.connected = [this] { return follower_->Connected(); };
  // The cause given here is what Run examines at the end to tell a restart from a plain stop.
  uo.end_run = [this](Error cause) { cancel_(std::move(cause)); };
  upgrades_ = std::make_unique<Upgrades>(std::move(uo), ctx_);

  ListFollower::Options fo = FollowerOptions(c_);
  fo.fetch = [this](const ctx::Context& fc) { return source_->Fetch(fc); };
  fo.spawner = &spawner_;
  fo.tasks = mgr_.get();
  fo.restarting = [this] { return upgrades_->Restarting(); };
  follower_ = std::make_unique<ListFollower>(std::move(fo), ctx_);

  ProbeSchedule::Options po = ProbeOptions(c_);
  po.listed = [this] { return follower_->Listed(); };
  po.running = [this] { return mgr_->Running(); };
  po.probe_config = [this] { return ProbeConfig(); };
  probes_ = std::make_unique<ProbeSchedule>(std::move(po));

  SelfMeasure::Options mo = PerfOptions(c_);
  if (!mo.measure) {
    mo.measure = [sys = sys_](const ctx::Context& mc) {
      return perf::Measure(mc, perf::Options{.load1 = [sys] { return sys.Load1(); }});
    };
  }
  mo.running = [this] { return mgr_->Running(); };
  perf_ = std::make_unique<SelfMeasure>(std::move(mo));
}

Agent::~Agent() = default;

// Whatever makes RunBody return, be it a cancelled context or a failed start, the same stop
// sequence follows. The result is ErrRestartRequested if that was the cause of the cancel, and
// otherwise no error.
Error Agent::Run() {
  limits::ApplyMemLimit(lim_->MemLimitBytes(), c_.test.getenv);
  for (const std::string& w : c_.settings.warnings) log_.Warn(w);
  status_->Write();
  spawner_.Spawn([this] {
    status_->Ticker(ctx_, c_.timings.status_every, c_.profile.traffic_save_every, [this] {
      if (Error err = lim_->Save()) log_.Warn("cannot save traffic counters", "err", err);
    });
  });

  RunBody(ctx_);

  // Stop sequence.
  cancel_({});
  // The spawned work was given ctx_, so the cancel has to come before the spawner is closed.
  spawner_.Close();
  // Drain receives a context that has already ended, which grants the remaining tasks no waiting
  // time.
  auto [ended, end_cancel] = ctx::WithCancel(ctx::Background());
  end_cancel();
  mgr_->Drain(ended);
  // Saved again after the drain, so that traffic counted since the last periodic save is kept.
  if (Error err = lim_->Save()) log_.Warn("cannot save traffic counters", "err", err);
  status_->Update([](Status& st) {
    st.phase = "stopped";
    st.connected = false;
    st.gateway_id.clear();
  });
  status_->Write();
  // This relies on a cause set earlier through end_run outlasting the empty cancel above.
  if (errors::Is(ctx_.Cause(), ErrRestartRequested)) return ErrRestartRequested;
  return {};
}

// Passes through clock check, setup and registration before the connect loop. An early return from
// any of them leads Run into its stop sequence.
void Agent::RunBody(const ctx::Context& c) {
  if (c_.profile.router) {
    status_->Phase("clock");
    Error err = clockcheck::Confirm(
        c, clockcheck::ConfirmOptions{.center = &api_,
                                      .platform = std::string(c_.profile.platform.view()),
                                      .arch = std::string(c_.arch.view()),
                                      .version = c_.self.version,
                                      .channel = Channel(c_),
                                      .floor = sysinfo::ClockFloor(version::BuildTime()),
                                      .kernel_synced = c_.test.kernel_synced,
                                      .wait = c_.settings.clock_wait,
                                      .clock = c_.clock,
                                      .log = log_});
    // An unconfirmed clock is only worth a warning, and the start goes on; any other error ends
    // the run.
    if (errors::Is(err, clockcheck::ErrClockNotConfirmed)) {
      log_.Warn("clock not confirmed by NTP; TLS may fail until it is", "err", err);
    } else if (err) {
      return;
    }
  }
  // Started before setup and registration, so that a pending upgrade is watched even while one of
  // those is waiting.
  if (upgrades_->PendingForSelf()) spawner_.Spawn([this, c] { upgrades_->HealthWatch(c); });
  if (c_.setup) {
    status_->Phase("starting");
    if (!Setup(c)) return;
  }
  if (!Register(c)) return;
  spawner_.Spawn([this, c] { perf_->Run(c); });
  spawner_.Spawn([this, c] { upgrades_->ChainLoop(c); });
  ConnectLoop(c);
}

bool Agent::Setup(const ctx::Context& c) {
  SetupResult r = c_.setup(c);
  // If the run was cancelled during the hook, its result is dropped and the old runner and
  // capabilities stay in place.
  if (c.Done()) return false;
  std::shared_ptr<tasks::Runner> runner = r.runner;
  if (!runner) runner = std::make_shared<tasks::Unsupported>();
  live_->Set(std::move(runner), std::move(r.traffic));
  // Stores a new list instead of changing the old one, so a reader that already holds the earlier
  // pointer keeps a complete list.
  caps_.store(std::make_shared<const std::vector<proto::Capability>>(std::move(r.caps)));
  return true;
}

// Returns true once id_ carries a node id, and false when the run should end. Failures that
// retrying cannot cure go through Block, which returns only after cancellation; others are retried
// with a growing delay.
bool Agent::Register(const ctx::Context& c) {
  Result<identity::Identity> loaded = identity::LoadOrCreate(c_.profile.config_dir);
  if (!loaded) {
    Block(c, "identity_error", loaded.error());
    return false;
  }
  // An identity that already has a node id needs neither the token nor the center.
  if (!loaded->node_id.empty()) {
    id_ = *loaded;
    status_->Update([&](Status& st) { st.node_id = id_.node_id; });
    return true;
  }
  if (c_.settings.token.empty()) {
    Block(c, "need_token", errors::New("no install token configured"));
    return false;
  }
  status_->Phase("registering");
  backoff::Backoff bo;
  bo.min = c_.timings.backoff_min;
  bo.max = c_.timings.backoff_max;
  proto::RegisterRequest req{
      .token = c_.settings.token,
      .public_key = loaded->PublicKeyBase64(),
      .agent_version = c_.self.version,
      .platform = c_.profile.platform,
      .os = "linux",
      .arch = c_.arch,
  };
  for (;;) {
    Result<std::string> node = api_.Register(c, req);
    if (node) {
      // The id is stored before it is used. If that fails the agent blocks, rather than carry on
      // with an id that the next start would not find.
      Result<identity::Identity> stored =
          identity::WithNodeID(*loaded, c_.profile.config_dir, *node);
      if (!stored) {
        Block(c, "identity_error", stored.error());
        return false;
      }
      id_ = *std::move(stored);
      status_->Update([&](Status& st) {
        st.node_id = id_.node_id;
        st.last_error.clear();
      });
      log_.Info("registered", "node", id_.node_id);
      return true;
    }
    // Checked before the error is classified, so that a shutdown during the call is not reported
    // as a rejected token.
    if (c.Done()) return false;
    if (centerapi::IsPermanent(node.error())) {
      Block(c, "token_rejected", node.error());
      return false;
    }
    log_.Warn("registration failed, retrying", "err", node.error());
    status_->Update([&](Status& st) { st.last_error = node.error().Message(); });
    status_->Write();
    // A true result means that c ended the wait before the delay was over.
    if (c_.clock->Wait(c, bo.Next())) return false;
  }
}

// Publishes the phase at once, without waiting for the ticker, then holds the caller until c is
// cancelled. Nothing is tried again in this run, so a corrected token or identity takes effect on
// the next start.
void Agent::Block(const ctx::Context& c, std::string_view phase, const Error& err) {
  status_->Update([&](Status& st) {
    st.phase = std::string(phase);
    if (err) st.last_error = err.Message();
  });
  status_->Write();
  log_.Error("waiting for the node owner", "phase", phase, "err", err);
  c.WaitDone();
}

// The live hook of StatusWriter: it takes the counters from their owners instead of having each
// change reported. Without an upgrader last_upgrade is left untouched.
void Agent::FillStatus(Status& st) {
  limits::TrafficCounts traffic = lim_->Traffic();
  st.running_tasks = mgr_->Running();
  st.buffered_results = buf_->Len();
  st.traffic_day_bytes = traffic.day_bytes;
  st.traffic_month_bytes = traffic.month_bytes;
  st.limited_by = lim_->LimitedBy();
  if (upgrade::Upgrader* upg = upgrades_->Upgrader()) st.last_upgrade = HelloReport(upg->Report());
}

}  // namespace detail

Error Run(const ctx::Context& c, Config cfg) {
  Result<Config> full = detail::WithDefaults(std::move(cfg));
  if (!full) return full.error();
  const platform::Profile& p = full->profile;
  // The directories are made before the Agent, whose parts are given paths inside them. Config and
  // state are for the owner alone, while others may read run and bin as far as the umask allows.
  for (auto [dir, mode] : {std::pair{&p.config_dir, 0700}, std::pair{&p.state_dir, 0700},
                           std::pair{&p.run_dir, 0755}, std::pair{&p.bin_dir, 0755}}) {
    if (Error err = detail::MakeDir(*dir, static_cast<mode_t>(mode))) {
      return errors::Errorf("agent: {}", err);
    }
  }
  // p refers into full, which is moved from here, so p must not be used after this line.
  detail::Agent a(*std::move(full), c);
  return a.Run();
}

}  // namespace velmar::agent
