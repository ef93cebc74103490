// The agent object, its start and stop sequences, registration and the status file.

#include "runtime/agent/agent.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json/json.h"
#include "base/text/cut.h"
#include "runtime/agent/internal.h"
#include "runtime/backoff/backoff.h"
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
  for (const std::filesystem::path& part : p) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), mode) == 0 || errno == EEXIST) continue;
    return DirErr("mkdir", prefix.string(), errno);
  }
  struct stat sb;
  if (::stat(dir.c_str(), &sb) != 0) return DirErr("stat", dir, errno);
  if (!S_ISDIR(sb.st_mode)) return DirErr("mkdir", dir, ENOTDIR);
  return {};
}

}  // namespace

void LiveRunner::Set(std::shared_ptr<tasks::Runner> r, tasks::TrafficFunc traffic) {
  std::unique_lock lock(mu_);
  r_ = std::move(r);
  traffic_ = std::move(traffic);
}

std::pair<std::shared_ptr<tasks::Runner>, tasks::TrafficFunc> LiveRunner::Get() const {
  std::shared_lock lock(mu_);
  return {r_, traffic_};
}

tasks::Verdict LiveRunner::Check(const proto::Task& task, const proto::NodeConfig& cfg) {
  return Get().first->Check(task, cfg);
}

proto::Result LiveRunner::Run(const ctx::Context& c, const proto::Task& task,
                              const proto::NodeConfig& cfg, const tasks::Emit& emit) {
  return Get().first->Run(c, task, cfg, emit);
}

int64_t LiveRunner::Estimate(const proto::Task& task, const proto::Result& result) const {
  tasks::TrafficFunc f = Get().second;
  return f ? f(task, result) : 0;
}

Error AdmitCounter::Check(const netip::Addr& addr) const {
  Error err = inner_->Check(addr);
  if (!err) admitted_.fetch_add(1);
  return err;
}

Agent::Agent(Config c) : c_(std::move(c)), log_(*c_.log) {
  started_ = clock::SystemClock().Now();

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
      .now = c_.now,
  });
  buf_ = std::make_shared<resultbuf::Buffer>(c_.profile.result_buffer_bytes, c_.now);
  sys_.root = c_.sys_root;
  caps_.store(std::make_shared<const std::vector<proto::Capability>>(c_.caps));

  live_ = std::make_shared<LiveRunner>(c_.runner, c_.traffic);
  tasks::TrafficFunc traffic;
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
      .now = c_.now,
      .log = log_,
  });

  http::Options upgrade_http = transport;
  upgrade_http.timeout = std::chrono::minutes(10);
  guard_ = std::make_shared<AdmitCounter>(c_.upgrade_checker);
  if (c_.new_upgrader) {
    upg_ = c_.new_upgrader(upgrade::Options{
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
        .checker = guard_,
        .resolver = c_.upgrade_resolver,
        .health_window = c_.settings.upgrade_health,
        .pin_file = c_.pin_file,
        .now = c_.now,
        .log = log_,
    });
  }

  st_.version = c_.self.version;
  st_.platform = std::string(c_.profile.platform.view());
  st_.phase = "starting";

  if (!c_.measure_perf) {
    c_.measure_perf = [sys = sys_](const ctx::Context& mc) {
      return perf::Measure(mc, perf::Options{.load1 = [sys] { return sys.Load1(); }});
    };
  }
}

Agent::~Agent() = default;

bool Agent::Spawn(std::function<void()> fn) {
  std::lock_guard lock(bg_mu_);
  if (bg_closed_) return false;
  ++bg_;
  std::thread([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // whatever the function holds goes before the stop sequence may go on
    std::lock_guard lock(bg_mu_);
    --bg_;
    bg_cv_.notify_all();
  }).detach();
  return true;
}

void Agent::Begin(const ctx::Context& parent) {
  auto [c, cancel] = ctx::WithCancelCause(parent);
  ctx_ = c;
  cancel_ = cancel;
  // A refresh loop waiting for its retry wakes when the run ends.
  kick_wake_ = ctx::AfterFunc(ctx_, [this] {
    std::lock_guard lock(kick_mu_);
    kick_cv_.notify_all();
  });
}

void Agent::CloseSpawner() {
  std::unique_lock lock(bg_mu_);
  bg_closed_ = true;
  bg_cv_.wait(lock, [this] { return bg_ == 0; });
}

Error Agent::RunAll(const ctx::Context& parent) {
  Begin(parent);

  limits::ApplyMemLimit(lim_->MemLimitBytes(), c_.getenv);
  for (const std::string& w : c_.settings.warnings) log_.Warn(w);
  WriteStatusFile();
  Spawn([this] { Background(ctx_); });

  RunBody(ctx_);

  // Stop sequence.
  cancel_({});
  CloseSpawner();
  auto [ended, end_cancel] = ctx::WithCancel(ctx::Background());
  end_cancel();
  mgr_->Drain(ended);
  if (Error err = lim_->Save()) log_.Warn("cannot save traffic counters", "err", err);
  SetStatus([](Status& st) {
    st.phase = "stopped";
    st.connected = false;
    st.gateway_id.clear();
  });
  WriteStatusFile();
  if (errors::Is(ctx_.Cause(), ErrRestartRequested)) return ErrRestartRequested;
  return {};
}

void Agent::RunBody(const ctx::Context& c) {
  if (c_.profile.router) {
    Phase("clock");
    sysinfo::WaitOptions w;
    w.floor = sysinfo::ClockFloor(version::BuildTime());
    w.require_kernel_sync = true;
    w.kernel_synced = c_.kernel_synced;
    w.confirm = [this](const ctx::Context& cc) { return ConfirmClock(cc); };
    w.now = [now = c_.now] { return now().wall; };
    w.wait = c_.settings.clock_wait;
    Error err = sysinfo::WaitClock(c, w);
    if (errors::Is(err, sysinfo::ErrClockNotConfirmed)) {
      log_.Warn("clock not confirmed by NTP; TLS may fail until it is", "err", err);
    } else if (err) {
      return;
    }
  }
  if (PendingForSelf()) Spawn([this, c] { HealthWatch(c); });
  if (c_.setup) {
    Phase("starting");
    if (!Setup(c)) return;
  }
  if (!Register(c)) return;
  Spawn([this, c] { PerfLoop(c); });
  Spawn([this, c] { ChainLoop(c); });
  ConnectLoop(c);
}

Error Agent::ConfirmClock(const ctx::Context& c) {
  auto [cc, cancel] = ctx::WithTimeout(c, std::chrono::seconds(15));
  Error err = api_.CheckClock(cc, c_.profile.platform.view(), c_.arch.view(), c_.self.version,
                              Channel(c_), c_.now);
  cancel();
  if (err) {
    log_.Info("clock not yet confirmed by the center's time", "err", err);
    return err;
  }
  log_.Info("clock confirmed by the center's time (the kernel does not report NTP sync)");
  return {};
}

bool Agent::Setup(const ctx::Context& c) {
  SetupResult r = c_.setup(c);
  if (c.Done()) return false;
  std::shared_ptr<tasks::Runner> runner = r.runner;
  if (!runner) runner = std::make_shared<tasks::Unsupported>();
  live_->Set(std::move(runner), std::move(r.traffic));
  caps_.store(std::make_shared<const std::vector<proto::Capability>>(std::move(r.caps)));
  return true;
}

bool Agent::Register(const ctx::Context& c) {
  Result<identity::Identity> loaded = identity::LoadOrCreate(c_.profile.config_dir);
  if (!loaded) {
    Block(c, "identity_error", loaded.error());
    return false;
  }
  if (!loaded->node_id.empty()) {
    id_ = *loaded;
    SetStatus([&](Status& st) { st.node_id = id_.node_id; });
    return true;
  }
  if (c_.settings.token.empty()) {
    Block(c, "need_token", errors::New("no install token configured"));
    return false;
  }
  Phase("registering");
  backoff::Backoff bo;
  bo.min = c_.backoff_min;
  bo.max = c_.backoff_max;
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
      Result<identity::Identity> stored =
          identity::WithNodeID(*loaded, c_.profile.config_dir, *node);
      if (!stored) {
        Block(c, "identity_error", stored.error());
        return false;
      }
      id_ = *std::move(stored);
      SetStatus([&](Status& st) {
        st.node_id = id_.node_id;
        st.last_error.clear();
      });
      log_.Info("registered", "node", id_.node_id);
      return true;
    }
    if (c.Done()) return false;
    if (centerapi::IsPermanent(node.error())) {
      Block(c, "token_rejected", node.error());
      return false;
    }
    log_.Warn("registration failed, retrying", "err", node.error());
    SetStatus([&](Status& st) { st.last_error = node.error().Message(); });
    WriteStatusFile();
    if (backoff::Sleep(c, bo.Next())) return false;
  }
}

void Agent::Block(const ctx::Context& c, std::string_view phase, const Error& err) {
  SetStatus([&](Status& st) {
    st.phase = std::string(phase);
    if (err) st.last_error = err.Message();
  });
  WriteStatusFile();
  log_.Error("waiting for the node owner", "phase", phase, "err", err);
  c.WaitDone();
}

void Agent::Phase(std::string_view name) {
  SetStatus([&](Status& st) { st.phase = std::string(name); });
  WriteStatusFile();
}

void Agent::SetStatus(const std::function<void(Status&)>& change) {
  std::lock_guard lock(st_mu_);
  change(st_);
}

Status Agent::StatusSnapshot() {
  limits::TrafficCounts traffic = lim_->Traffic();
  Status st;
  {
    std::lock_guard lock(st_mu_);
    st = st_;
  }
  st.running_tasks = mgr_->Running();
  st.buffered_results = buf_->Len();
  st.traffic_day_bytes = traffic.day_bytes;
  st.traffic_month_bytes = traffic.month_bytes;
  st.limited_by = lim_->LimitedBy();
  if (upg_) st.last_upgrade = HelloReport(upg_->Report());
  st.updated_unix_ms = clock::SystemClock().Now().UnixMillis();
  return st;
}

void Agent::WriteStatusFile() {
  std::lock_guard lock(w_mu_);
  Status st = StatusSnapshot();
  if (Error err = WriteStatus(Join(c_.profile.run_dir, kStatusFile), st)) {
    log_.Debug("cannot write status", "err", err);
  }
}

void Agent::Background(const ctx::Context& c) {
  using Steady = std::chrono::steady_clock;
  Steady::time_point next_status = Steady::now() + c_.status_every;
  Steady::time_point next_save = Steady::now() + c_.profile.traffic_save_every;
  for (;;) {
    if (c.WaitUntil(std::min(next_status, next_save))) return;
    Steady::time_point now = Steady::now();
    if (now >= next_status) {
      WriteStatusFile();
      next_status += c_.status_every;
      if (next_status <= now) next_status = now + c_.status_every;
    }
    if (now >= next_save) {
      if (Error err = lim_->Save()) log_.Warn("cannot save traffic counters", "err", err);
      next_save += c_.profile.traffic_save_every;
      if (next_save <= now) next_save = now + c_.profile.traffic_save_every;
    }
  }
}

}  // namespace detail

Error WriteStatus(const std::string& path, const Status& st) {
  Status bounded = st;
  bounded.last_error.resize(text::CutUTF8(st.last_error, kMaxLastErrorBytes).size());
  Result<std::string> data = json::EncodeIndented(bounded);
  if (!data) return data.error();
  return fsutil::WriteFileAtomic(path, *data, 0644);
}

Result<Status> ReadStatus(const std::string& path) {
  Result<std::string> data = fsutil::ReadRegular(path, kMaxStatusBytes);
  if (!data) return Fail(data.error());
  return ParseStatus(*data);
}

Result<Status> ParseStatus(std::string_view data) {
  Status st;
  if (Error err = json::Decode(data, st)) return Fail(err);
  return st;
}

Error Run(const ctx::Context& c, Config cfg) {
  Result<Config> full = detail::WithDefaults(std::move(cfg));
  if (!full) return full.error();
  const platform::Profile& p = full->profile;
  for (auto [dir, mode] : {std::pair{&p.config_dir, 0700}, std::pair{&p.state_dir, 0700},
                           std::pair{&p.run_dir, 0755}, std::pair{&p.bin_dir, 0755}}) {
    if (Error err = detail::MakeDir(*dir, static_cast<mode_t>(mode))) {
      return errors::Errorf("agent: {}", err);
    }
  }
  detail::Agent a(*std::move(full));
  return a.RunAll(c);
}

}  // namespace velmar::agent
