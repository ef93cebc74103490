// The executable's commands: run, status, netinfo, version, licenses and help, with their flags,
// their output and their exit statuses. main() hands the process's arguments, environment and
// standard streams to RealMain and exits with what it gives.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/flags/flags.h"
#include "base/log/log.h"
#include "base/tls/roots.h"
#include "base/tls/tls.h"
#include "runtime/platform/platform.h"
#include "runtime/upgrade/upgrade.h"

namespace velmar::cmd {

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitNotConnected = 3;
inline constexpr int kExitNoStatus = 4;
inline constexpr int kExitUnreadable = 4;  // netinfo: Android's answer cannot be read
inline constexpr int kExitRestart = 75;
inline constexpr int kExitConfig = 78;

// Reads an environment variable; empty when unset.
using Getenv = std::function<std::string(std::string_view name)>;

// The whole executable: args[0] is the program name.
int RealMain(std::span<const std::string> args, const Getenv& getenv, std::FILE* out,
             std::FILE* err);

// The usage text, final newline included.
std::string_view Usage();

// The outcome of parsing a command's flags: the exit status to give when not to continue.
struct ParseOutcome {
  int status = kExitOK;
  bool proceed = false;
};

// Parses args with fs; help, a bad flag and a stray argument print to err as the commands do.
ParseOutcome Parse(flags::FlagSet& fs, std::span<const std::string> args, std::FILE* err);

// The directory overrides of run and status, each empty when not given.
struct DirFlags {
  std::string platform;
  std::string config_dir;
  std::string state_dir;
  std::string run_dir;
  std::string bin_dir;
};

// Defines --platform and --run-dir, the flags of status.
void DefineStatusFlags(flags::FlagSet& fs, DirFlags& dirs);

// The profile of --platform (or the detected platform, under root) with the overrides applied,
// each made absolute against the working directory.
Result<platform::Profile> ProfileFor(const DirFlags& dirs, const Getenv& getenv,
                                     const std::string& root = "/");

// The running executable: its absolute path with symbolic links resolved (unresolved when that
// fails) and the build's version. exe_path asks the system for the path.
Result<upgrade::Binary> SelfBinaryFrom(const std::function<Result<std::string>()>& exe_path);
// The system's answer: /proc/self/exe.
Result<std::string> OwnExecutablePath();

// The TLS settings towards the center and the gateways: the system roots (a warning when there
// are none) plus every certificate of extra_ca_file when it is not empty, TLS 1.2 at least.
Result<tls::Config> TLSConfigWith(const std::function<Result<tls::Roots>()>& system_roots,
                                  const std::string& extra_ca_file, const log::Logger& log);

// The OpenWrt package version read from path; empty on other platforms, when the file cannot
// be read or when it does not hold a valid package version.
std::string PackageVersion(std::string_view platform, const std::string& path);
inline constexpr const char* kPackageVersionFile = "/usr/share/velmar/package-version";

// The Android CA directory: when the environment names neither SSL_CERT_FILE nor SSL_CERT_DIR,
// the first of dirs that can be listed and holds an entry; otherwise none (empty).
std::string AndroidCADir(const Getenv& getenv, std::span<const std::string_view> dirs);

// The build's architecture name as fixed when it was built.
std::string_view BuildArch();

// Writes the same bytes to each output in order, whatever each one answers.
class TeeWriter : public log::Sink {
 public:
  using Output = std::function<void(std::string_view)>;
  explicit TeeWriter(std::vector<Output> outputs) : outputs_(std::move(outputs)) {}
  // Always the whole length.
  size_t WriteBytes(std::string_view bytes);
  void Write(std::string_view line) override { WriteBytes(line); }

 private:
  std::vector<Output> outputs_;
};

// The run command's exit status for what the agent returned: 75 for a restart request (also
// wrapped), 1 for any other error, 0 after a stop; logs the first two.
int ExitStatusOf(const Error& agent_err, const log::Logger& log);

// The commands; args are those after the command's name.
int CmdRun(std::span<const std::string> all_args, const Getenv& getenv, std::FILE* err);
int CmdStatus(std::span<const std::string> args, const Getenv& getenv, std::FILE* out,
              std::FILE* err);
int CmdLicenses(std::span<const std::string> args, std::FILE* out, std::FILE* err);
int CmdNetinfo(std::FILE* out, std::FILE* err);

}  // namespace velmar::cmd
