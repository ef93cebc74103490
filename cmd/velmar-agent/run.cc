// The run command: from the command line, the platform, the settings file and the environment
// to the agent's Config, then the agent on the calling thread.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "base/clock/clock.h"
#include "base/crypto/ed25519.h"
#include "base/ctx/ctx.h"
#include "cmd/velmar-agent/agent_link.h"
#include "cmd/velmar-agent/android.h"
#include "cmd/velmar-agent/cli.h"
#include "cmd/velmar-agent/measurement.h"
#include "cmd/velmar-agent/netraw.h"
#include "cmd/velmar-agent/signals.h"
#include "cmd/velmar-agent/upgrader.h"
#include "keys/release_key.h"
#include "proto/messages.h"
#include "proto/vocab.h"
#include "runtime/logfile/logfile.h"
#include "runtime/settings/settings.h"
#include "runtime/upgrade/launch.h"
#include "version/version.h"

#ifndef VELMAR_BUILD_ARCH
#define VELMAR_BUILD_ARCH ""
#endif

namespace velmar::cmd {

std::string_view BuildArch() { return VELMAR_BUILD_ARCH; }

size_t TeeWriter::WriteBytes(std::string_view bytes) {
  for (const Output& o : outputs_) o(bytes);
  return bytes.size();
}

Result<std::string> OwnExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) {
    return Fail(errors::Errorf("cmd: readlink /proc/self/exe: {}",
                               std::error_code(errno, std::system_category()).message()));
  }
  if (static_cast<size_t>(n) == sizeof buf) {
    return Fail(errors::New("cmd: readlink /proc/self/exe: path too long"));
  }
  return std::string(buf, static_cast<size_t>(n));
}

Result<upgrade::Binary> SelfBinaryFrom(const std::function<Result<std::string>()>& exe_path) {
  Result<std::string> path = exe_path();
  if (!path) return Fail(path.error());
  upgrade::Binary b{.version = version::String(), .path = *path};
  if (char* real = ::realpath(path->c_str(), nullptr)) {
    b.path = real;
    std::free(real);
  }
  return b;
}

Result<tls::Config> TLSConfigWith(const std::function<Result<tls::Roots>()>& system_roots,
                                  const std::string& extra_ca_file, const log::Logger& log) {
  Result<tls::Roots> sys = system_roots();
  tls::Roots pool;
  if (!sys || sys->Size() == 0) {
    log.Warn(
        "no system CA certificates; TLS to the center and the gateways will fail (install a CA "
        "bundle such as ca-bundle or ca-certificates)",
        "err", sys ? Error() : sys.error());
  } else {
    pool = *sys;
  }
  if (!extra_ca_file.empty()) {
    if (Error err = pool.AddPEMFile(extra_ca_file)) return Fail(err);
  }
  tls::Config cfg;
  cfg.min_version = tls::Version::kTLS12;
  cfg.roots = std::move(pool);
  return cfg;
}

std::string PackageVersion(std::string_view platform, const std::string& path) {
  if (platform != proto::kPlatformOpenWrt.view()) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  // One byte past the longest valid version and its newline tells a longer text apart.
  constexpr size_t kMax = 34;
  std::string text(kMax, '\0');
  size_t got = 0;
  while (got < kMax) {
    ssize_t n = ::read(fd, text.data() + got, kMax - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (text.ends_with('\n')) text.pop_back();
  return proto::ValidPackageVersion(text) ? text : "";
}

std::string AndroidCADir(const Getenv& getenv, std::span<const std::string_view> dirs) {
  if (!getenv("SSL_CERT_FILE").empty() || !getenv("SSL_CERT_DIR").empty()) return "";
  for (std::string_view dir : dirs) {
    DIR* d = ::opendir(std::string(dir).c_str());
    if (d == nullptr) continue;
    bool any = false;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") {
        any = true;
        break;
      }
    }
    ::closedir(d);
    if (any) return std::string(dir);
  }
  return "";
}

namespace {

constexpr std::string_view kAndroidCADirs[] = {"/apex/com.android.conscrypt/cacerts",
                                               "/system/etc/security/cacerts"};

// Restores the process-wide logger when the run command returns.
class DefaultLoggerScope {
 public:
  explicit DefaultLoggerScope(const log::Logger& l) : saved_(log::Default()) { log::SetDefault(l); }
  ~DefaultLoggerScope() { log::SetDefault(saved_); }
  DefaultLoggerScope(const DefaultLoggerScope&) = delete;
  DefaultLoggerScope& operator=(const DefaultLoggerScope&) = delete;

 private:
  log::Logger saved_;
};

struct RunFlags {
  DirFlags dirs;
  std::string config, log_file, pin_file;
};

void DefineDirFlags(flags::FlagSet& fs, DirFlags& d, bool run) {
  fs.String("platform", &d.platform,
            "linux | docker | openwrt | merlin | android (default: detect)");
  fs.String("run-dir", &d.run_dir, "status and runtime files (default: per platform)");
  if (!run) return;
  fs.String("config-dir", &d.config_dir,
            "identity.json and agent.conf, both (default: per platform)");
  fs.String("state-dir", &d.state_dir,
            "traffic counters and bootstrap cache (default: per platform)");
  fs.String("bin-dir", &d.bin_dir, "self-updated binaries and state.json (default: per platform)");
}

}  // namespace

void DefineStatusFlags(flags::FlagSet& fs, DirFlags& d) { DefineDirFlags(fs, d, false); }

int CmdRun(std::span<const std::string> all_args, const Getenv& getenv, std::FILE* err) {
  // Before anything that can take time: a stop asked for from here on is taken as a stop.
  EarlySignalBlock early_signals;
  flags::FlagSet fs("run");
  RunFlags f;
  DefineDirFlags(fs, f.dirs, true);
  fs.String("config", &f.config,
            "settings file (default: agent.conf in the platform's settings directory, or in "
            "--config-dir)");
  fs.String("log-file", &f.log_file, "also log here, capped at 512 KiB plus one rotation");
  fs.String("pin-file", &f.pin_file,
            "OpenWrt /tmp mode: record the confirmed version here (removed when a rollback "
            "undoes the version it names)");
  ParseOutcome parsed = Parse(fs, all_args.subspan(2), err);
  if (!parsed.proceed) return parsed.status;

  // Until the settings name the level and the log file, lines go to standard error at info.
  log::Options so;
  so.err_out = err;
  log::Logger start(so);

  Result<platform::Profile> profile = ProfileFor(f.dirs, getenv);
  if (!profile) {
    start.Error("bad platform or directory", "err", profile.error());
    return kExitConfig;
  }

  // Android keeps its CA store where OpenSSL does not look; the roots below honour the variable.
  if (profile->platform == proto::kPlatformAndroid) {
    if (std::string dir = AndroidCADir(getenv, kAndroidCADirs); !dir.empty()) {
      if (::setenv("SSL_CERT_DIR", dir.c_str(), 1) != 0) {
        start.Warn("cannot use the Android CA store", "dir", dir, "err",
                   errors::New(std::error_code(errno, std::system_category()).message()));
      }
    }
  }

  Result<upgrade::Binary> self = SelfBinaryFrom(OwnExecutablePath);
  if (!self) {
    start.Error("cannot locate own binary", "err", self.error());
    return kExitError;
  }

  // Before any thread starts, so that every thread, the hand-over's included, has it.
  if (Error e = KeepNetRawAcrossExec()) {
    start.Warn("cannot keep CAP_NET_RAW for an upgraded binary", "err", e);
  }

  // The hand-over to an installed release, on the thread that kept CAP_NET_RAW and before the
  // settings are read: a release must take over even where this executable's settings fail.
  // It either replaces this process or lets it go on.
  upgrade::LaunchOptions launch{
      .bin_dir = profile->bin_dir,
      .pin_file = f.pin_file,
      .platform = profile->platform,
      .self = *self,
      .args = std::vector<std::string>(all_args.begin(), all_args.end()),
      .now = clock::SystemClock().Now(),
      .log = start,
  };
  if (Error e = upgrade::Launch(launch)) {
    start.Error("cannot start the upgraded binary, continuing with this one", "err", e);
  }

  std::string settings_path = f.config;
  if (settings_path.empty()) settings_path = profile->settings_dir + "/agent.conf";
  Result<settings::Settings> st = settings::Load(settings_path, getenv);
  if (!st) {
    start.Error("invalid settings", "err", st.error());
    return kExitConfig;
  }

  // The run logger: the log file first, then standard error.
  // Shared with the sink, which copies of the logger may keep beyond this function.
  std::shared_ptr<logfile::Writer> file;
  if (!f.log_file.empty()) {
    Result<std::unique_ptr<logfile::Writer>> w =
        logfile::Writer::Open(f.log_file, logfile::kRunLimit);
    if (!w) {
      start.Warn("cannot open log file", "err", w.error());
    } else {
      file = std::move(*w);
    }
  }
  log::Options lo;
  lo.level = st->log_level;
  lo.err_out = err;
  // A flood of one message (a result buffer that keeps overflowing) would rotate real errors
  // out of the capped file and fill the system log behind standard error.
  lo.fold_repeats = true;
  if (file) {
    lo.err_out = nullptr;
    auto err_out = std::make_shared<log::StreamOutput>(err);
    lo.sink = std::make_shared<TeeWriter>(
        std::vector<TeeWriter::Output>{[file](std::string_view b) { file->Write(b); },
                                       [err_out](std::string_view b) { err_out->Write(b); }});
  }
  log::Logger run_log(lo);
  struct CloseFile {
    std::shared_ptr<logfile::Writer>& f;
    ~CloseFile() {
      if (f) (void)f->Close();
    }
  } close_file{file};
  DefaultLoggerScope default_log(run_log);

  Result<tls::Config> tls_cfg = TLSConfigWith(tls::Roots::System, st->extra_ca_file, run_log);
  if (!tls_cfg) {
    run_log.Error("invalid VLM_EXTRA_CA", "err", tls_cfg.error());
    return kExitConfig;
  }

  // Without a key the upgrader still runs, so that every offer is refused with its reason.
  std::optional<crypto::PublicKey> release_key = keys::ReleasePublicKey();
  if (!release_key) run_log.Warn("no release key built in; upgrades disabled");

  proto::Arch arch{std::string(BuildArch())};
  if (!proto::Valid(arch)) {
    run_log.Warn("build has no canonical arch; upgrades disabled", "arch", arch.value);
  }

  SignalContext signals;

  run_log.Info("starting", "version", self->version, "platform", profile->platform.value, "arch",
               arch.value, "binary", self->path);

  // Declared after the log file and the signals: the monitor's loop ends before either does.
  std::unique_ptr<AndroidRun> android;
  if (profile->platform == proto::kPlatformAndroid) {
    android = AndroidRun::Start(signals.Context(), run_log);
  }
  std::shared_ptr<androidnet::Monitor> monitor = android ? android->Monitor() : nullptr;

  agent::Config cfg;
  cfg.profile = *profile;
  cfg.settings = std::move(*st);
  cfg.self = *self;
  cfg.arch = arch;
  cfg.release_key = release_key;
  cfg.release_key_next = keys::NextReleaseKeyFingerprint();
  cfg.tls = std::make_shared<const tls::Config>(std::move(*tls_cfg));
  cfg.log = run_log;
  cfg.pin_file = f.pin_file;
  cfg.package_version = PackageVersion(profile->platform.view(), kPackageVersionFile);
  cfg.setup = [run_log, monitor](const ctx::Context& c) {
    return NewMeasurement(c, run_log, monitor);
  };
  if (monitor) cfg.net_type = AndroidNetType(monitor);
  if (android) cfg.emulator = android->Emulator();
  cfg.log_counters = ProbeCounters;
  cfg.new_upgrader = NewUpgrader(run_log);
  return ExitStatusOf(RunAgent(signals.Context(), std::move(cfg)), run_log);
}

int ExitStatusOf(const Error& agent_err, const log::Logger& log) {
  if (errors::Is(agent_err, agent::ErrRestartRequested)) {
    log.Info("exiting so the process manager restarts the agent");
    return kExitRestart;
  }
  if (agent_err) {
    log.Error("agent stopped", "err", agent_err);
    return kExitError;
  }
  return kExitOK;
}

}  // namespace velmar::cmd
