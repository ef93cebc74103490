/*
 * Turns the command line into an exit status. RealMain picks the subcommand from args[1] and
 * returns that command's status, or answers help and version itself. Parse reads a command's flags
 * and reports bad ones together with the usage text. ProfileFor chooses the platform's profile and
 * lays the directory flags over it.
 */
#include "cmd/velmar-agent/cli.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/text/quote.h"
#include "version/version.h"

namespace velmar::cmd {

std::string_view Usage() {
  static constexpr std::string_view kUsage =
      "usage:\n"
      "  velmar-agent run [--platform P] [--config-dir D] [--state-dir D] [--run-dir D] "
      "[--bin-dir D]\n"
      "                   [--config FILE] [--log-file FILE] [--pin-file FILE]\n"
      "  velmar-agent status [--platform P] [--run-dir D]\n"
      "  velmar-agent version | --version\n"
      "  velmar-agent licenses          (LICENSE, NOTICE and the third-party notices)\n"
      "  velmar-agent netinfo           (Android: the phone's default network, for the Magisk "
      "module)\n"
      "\n"
      "exit codes:\n"
      "  run      0 stopped by SIGINT or SIGTERM, 1 error, 75 restart requested (upgrade or\n"
      "           rollback; the process manager starts the agent again), 78 configuration\n"
      "           error (bad settings, flag or subcommand)\n"
      "  status   0 connected, 3 not connected, 4 no status file, 78 bad flag\n"
      "  version  0\n"
      "  licenses 0, 78 stray argument\n"
      "  netinfo  0 a default network, 3 none, 4 Android's answer unreadable, 78 stray argument\n";
  return kUsage;
}

namespace {

// Written by length, because a string_view need not end in a NUL.
void PrintUsage(std::FILE* f) {
  std::string_view u = Usage();
  std::fwrite(u.data(), 1, u.size(), f);
  std::fflush(f);
}

}  // namespace

// The status alone does not tell the caller whether to go on: help gives kExitOK with false, and a
// good command line gives kExitOK with true. Flag errors and stray arguments give kExitConfig with
// false.
ParseOutcome Parse(flags::FlagSet& fs, std::span<const std::string> args, std::FILE* err) {
  if (Error e = fs.Parse(args)) {
    if (errors::Is(e, flags::ErrHelp)) {
      PrintUsage(err);
      return {kExitOK, false};
    }
    fmt::print(err, "{}\n", e.Message());
    PrintUsage(err);
    return {kExitConfig, false};
  }
  if (!fs.Args().empty()) {
    fmt::print(err, "{}: unexpected argument {}\n", fs.Name(), text::Quote(fs.Args().front()));
    PrintUsage(err);
    return {kExitConfig, false};
  }
  return {kExitOK, true};
}

namespace {

// Works on the text of the path, so the directory need not exist and symbolic links are not
// resolved. From /a, "x/../conf/" becomes "/a/conf/" and then "/a/conf". The size check keeps the
// root "/" from becoming empty.
Result<std::string> Absolute(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  if (ec) {
    return Fail(errors::Errorf("cmd: absolute path of {}: {}", text::Quote(dir), ec.message()));
  }
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// A platform flag wins over detection, and a name that platform::For refuses ends here with its
// error.
Result<platform::Profile> ProfileFor(const DirFlags& dirs, const Getenv& getenv,
                                     const std::string& root) {
  std::string name = dirs.platform;
  if (name.empty()) name = platform::Detect(root, getenv).value;
  Result<platform::Profile> p = platform::For(name);
  if (!p) return p;
  struct Override {
    const std::string& value;
    std::initializer_list<std::string platform::Profile::*> fields;
  };
  // The config directory flag moves two fields, so the settings directory follows it.
  const Override overrides[] = {
      {dirs.config_dir, {&platform::Profile::config_dir, &platform::Profile::settings_dir}},
      {dirs.state_dir, {&platform::Profile::state_dir}},
      {dirs.run_dir, {&platform::Profile::run_dir}},
      {dirs.bin_dir, {&platform::Profile::bin_dir}},
  };
  for (const Override& o : overrides) {
    // An empty flag keeps the profile's own directory. Without this check Absolute would be asked
    // to resolve an empty path.
    if (o.value.empty()) continue;
    Result<std::string> abs = Absolute(o.value);
    if (!abs) return Fail(abs.error());
    for (auto field : o.fields) (*p).*field = *abs;
  }
  return p;
}

// args[0] is the program's name. CmdRun gets the whole span, while status and licenses get only
// what follows the subcommand.
int RealMain(std::span<const std::string> args, const Getenv& getenv, std::FILE* out,
             std::FILE* err) {
  if (args.size() < 2) {
    PrintUsage(err);
    return kExitConfig;
  }
  const std::string& cmd = args[1];
  std::span<const std::string> rest = args.subspan(2);
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    PrintUsage(out);
    return kExitOK;
  }
  if (cmd == "run") return CmdRun(args, getenv, err);
  if (cmd == "status") return CmdStatus(rest, getenv, out, err);
  if (cmd == "netinfo") {
    // CmdNetinfo takes no arguments, so stray ones have to be refused here.
    if (!rest.empty()) {
      PrintUsage(err);
      return kExitConfig;
    }
    return CmdNetinfo(out, err);
  }
  if (cmd == "version" || cmd == "--version") {
    fmt::print(out, "{}\n", version::String());
    std::fflush(out);
    return kExitOK;
  }
  if (cmd == "licenses") return CmdLicenses(rest, out, err);
  PrintUsage(err);
  return kExitConfig;
}

}  // namespace velmar::cmd
