// The netinfo command: the phone's default network once, read as the run's monitor reads it.
#include <fmt/format.h>

#include <utility>

#include "cmd/velmar-agent/android.h"
#include "cmd/velmar-agent/cli.h"
#include "runtime/androidnet/connectivity.h"

namespace velmar::cmd {

int NetinfoWith(std::function<Result<std::string>(const ctx::Context&)> report, std::FILE* out,
                std::FILE* err) {
  androidnet::Options o;
  o.dumpsys = std::move(report);
  std::shared_ptr<androidnet::Monitor> m = androidnet::Monitor::New(std::move(o));
  // No cancellation of its own: the report's time limit bounds it.
  Error e = m->Refresh(ctx::Background());
  if (errors::Is(e, androidnet::ErrNoDefault)) {
    fmt::print(out, "transport=none\n");
    std::fflush(out);
    return kExitNotConnected;
  }
  std::optional<androidnet::Network> n = m->Current();
  if (e || !n) {
    fmt::print(err, "{}\n", e ? e.Message() : std::string("androidnet: no default network"));
    std::fflush(err);
    return kExitUnreadable;
  }
  fmt::print(out, "transport={} interface={} dns={} nat64={}\n", n->transport, n->interface,
             n->dns.size(), n->nat64 ? "yes" : "no");
  std::fflush(out);
  return kExitOK;
}

int CmdNetinfo(std::FILE* out, std::FILE* err) { return NetinfoWith(nullptr, out, err); }

}  // namespace velmar::cmd
