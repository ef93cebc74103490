/*
 * Keeps one record of the phone's default network and refreshes it from a child process. Run is
 * the loop: it sleeps in WaitTickOrKick until the next tick or a call to Invalidate, then decides
 * whether to call Refresh, which runs the report, parses it and stores the outcome for Current and
 * GetStats. Two locks split the shared state: mu_ covers the network, the counters and the last
 * attempt, kick_mu_ the pending request and the function that ends the wait. The report, the
 * logging and the waiting in Run happen with neither lock held.
 */
#include "runtime/androidnet/monitor.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/netip/sockaddr.h"
#include "base/proc/proc.h"

namespace velmar::androidnet {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr const char* kDumpsys = "/system/bin/dumpsys";

nanoseconds OrDefault(nanoseconds d, nanoseconds def) { return d > 0ns ? d : def; }

// Fills in whatever the caller left unset, so the rest of the class uses the hooks, the logger and
// the clock in o_ without testing them.
Options WithDefaults(Options o) {
  if (!o.dumpsys) o.dumpsys = RunDumpsys;
  if (!o.fingerprint) o.fingerprint = InterfaceFingerprint;
  if (!o.exists) {
    o.exists = [](std::string_view name) {
      // if_nametoindex needs a terminated string, which a string_view does not promise, hence the
      // copy.
      return ::if_nametoindex(std::string(name).c_str()) != 0;
    };
  }
  if (!o.log) o.log = log::Default();
  o.every = OrDefault(o.every, 60s);
  o.poll = OrDefault(o.poll, 3s);
  o.retry_after = OrDefault(o.retry_after, 10s);
  o.clock = clock::OrSystem(std::move(o.clock));
  return o;
}

// The DNS lists are compared in order, so the same servers in another order count as a change and
// are logged.
bool SameNetwork(const Network& a, const Network& b) {
  return a.net_id == b.net_id && a.interface == b.interface && a.transport == b.transport &&
         a.nat64 == b.nat64 && a.use_private_dns == b.use_private_dns &&
         a.private_dns == b.private_dns && a.dns == b.dns;
}

// The prefix length of a netmask; -1 when it is not one.
int MaskBits(const sockaddr* mask, int family) {
  const std::uint8_t* b = nullptr;
  std::size_t n = 0;
  if (mask == nullptr) return -1;
  if (family == AF_INET) {
    b = reinterpret_cast<const std::uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    b = reinterpret_cast<const std::uint8_t*>(
        &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

}  // namespace

const std::vector<netip::AddrPort>& FallbackDNS() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<netip::AddrPort> list = {*netip::ParseAddrPort("223.5.5.5:53"),
                                                    *netip::ParseAddrPort("1.1.1.1:53")};
  return list;
}

Result<std::string> RunDumpsys(const ctx::Context& c) {
  // A report of a few hundred networks is well under 1 MiB; the cap bounds a tool gone wrong.
  return proc::Run(c, kDumpsys, {"connectivity", "--short"}, {"PATH=/system/bin"}, 5s,
                   std::size_t{16} << 20);
}

std::string InterfaceFingerprint() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    // The error text serves as a fingerprint too: going from failure to success, or back, reads as
    // a change and leads to a refresh.
    return "error: " + std::string(std::strerror(errno));
  }
  std::vector<std::string> lines;
  std::vector<std::string> with_addr;
  std::vector<std::string> up;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_UP) == 0 || i->ifa_name == nullptr) continue;
    const std::string name = i->ifa_name;
    // getifaddrs gives an entry per address, so a name comes up repeatedly; up holds it once.
    if (std::find(up.begin(), up.end(), name) == up.end()) up.push_back(name);
    const sockaddr* sa = i->ifa_addr;
    // Entries without an IPv4 or IPv6 address still count through up, which is how an interface
    // with no address gets its bare line below.
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
    const socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    Result<netip::AddrPort> ap = netip::FromSockaddr(sa, len);
    if (!ap) continue;
    lines.push_back(fmt::format("{} {}/{}", name, ap->Addr().ToString(),
                                MaskBits(i->ifa_netmask, sa->sa_family)));
    with_addr.push_back(name);
  }
  ::freeifaddrs(list);
  for (const std::string& name : up) {
    if (std::find(with_addr.begin(), with_addr.end(), name) == with_addr.end()) {
      lines.push_back(name);
    }
  }
  // The order in which the system lists addresses must not look like a change.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::shared_ptr<Monitor> Monitor::New(Options o) {
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Monitor>(new Monitor(std::move(o)));
}

Monitor::Monitor(Options o) : o_(WithDefaults(std::move(o))) {}

// Runs and parses the report first, then takes mu_ once to record the outcome, and logs after
// letting it go. A failure is sorted into a kind, which decides the counter, whether the old
// network is kept and whether anything is logged.
Error Monitor::Refresh(const ctx::Context& c) {
  // The report runs without the lock: Current must not wait for a child process.
  Result<std::string> out = o_.dumpsys(c);
  std::string kind;
  Error err;
  Network n;
  if (!out) {
    err = errors::Errorf("androidnet: {} connectivity: {}", kDumpsys, out.error());
    // Cut short by its caller (the run ending): says nothing about the phone.
    if (c.Done()) return err;
    kind = "exec";
  } else if (Result<Network> parsed = ParseConnectivity(*out); !parsed) {
    err = parsed.error();
    kind = errors::Is(err, ErrNoDefault) ? "none" : "format";
  } else {
    n = std::move(*parsed);
  }

  const log::Logger& lg = *o_.log;
  std::unique_lock lock(mu_);
  // Set after the report has ended and on failures too, so retry_after and every also space out
  // attempts that fail.
  last_run_ = o_.clock->Now();
  ++stats_.refreshes;
  if (err) {
    if (kind == "exec") {
      ++stats_.exec_failures;
    } else if (kind == "none") {
      ++stats_.no_default;
      cur_.reset();
    } else {
      ++stats_.parse_failures;
    }
    stats_.last_error = err.Message();
    // A failed report says nothing about the network itself, so the old one is dropped only when
    // its interface is gone.
    if (kind != "none" && cur_ && !o_.exists(cur_->interface)) cur_.reset();
    // Logs only when the kind differs from the last failure: format, format, exec gives two lines.
    // The counters have already been raised.
    if (kind == fail_kind_) return err;
    fail_kind_ = kind;
    // Copied while locked, since another Refresh may change them once the lock is released for
    // logging.
    const bool keeping = cur_.has_value();
    const std::uint64_t exec_failures = stats_.exec_failures;
    const std::uint64_t parse_failures = stats_.parse_failures;
    lock.unlock();
    lg.Log(kind == "none" ? log::Level::kInfo : log::Level::kWarn,
           "android default network unknown", "kind", kind, "err", err, "keeping_previous", keeping,
           "exec_failures", exec_failures, "parse_failures", parse_failures);
    return err;
  }
  // Must be worked out before cur_ is overwritten. n is copied into cur_, not moved, because the
  // log lines below still read it.
  const bool changed = !cur_ || !SameNetwork(*cur_, n);
  cur_ = n;
  stats_.last_ok = last_run_;
  stats_.last_error.clear();
  const bool was_failing = !fail_kind_.empty();
  fail_kind_.clear();
  lock.unlock();
  // A recovery is logged even when the network is the same as before, and takes the place of the
  // change line.
  if (was_failing) {
    lg.Info("android default network readable again", "interface", n.interface, "transport",
            n.transport, "dns", n.dns.size());
  } else if (changed) {
    lg.Info("android default network", "interface", n.interface, "transport", n.transport, "dns",
            n.dns.size(), "nat64", n.nat64.has_value(), "private_dns", n.use_private_dns);
  }
  return {};
}

std::optional<Network> Monitor::Current() const {
  std::lock_guard lock(mu_);
  return cur_;
}

Stats Monitor::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void Monitor::Invalidate() {
  std::lock_guard lock(kick_mu_);
  // A second request while one is pending returns here. If the loop is not waiting, wake_ is empty
  // and kick_ alone carries the request to its next wait.
  if (kick_) return;
  kick_ = true;
  if (wake_) wake_();
}

bool Monitor::WaitTickOrKick(const ctx::Context& c, const clock::Time& next) {
  auto [wait, cancel] = ctx::WithCancel(c);
  {
    std::lock_guard lock(kick_mu_);
    // The check and the setting of wake_ share one lock, so a request cannot fall between them and
    // be slept through.
    if (kick_) return true;
    wake_ = cancel;
  }
  const nanoseconds d = clock::Sub(next, o_.clock->Now());
  if (d > 0ns) o_.clock->Wait(wait, d);
  std::lock_guard lock(kick_mu_);
  // Cleared under the lock, so that Invalidate does not call the cancel function of a wait that is
  // over. kick_ is left set for Run to clear.
  wake_ = nullptr;
  cancel();
  return kick_;
}

void Monitor::Run(const ctx::Context& c) {
  const clock::Clock& clk = *o_.clock;
  // Taken before the first report, so a change during that report still differs at the next tick.
  std::string fingerprint = o_.fingerprint();
  bool never;
  {
    std::lock_guard lock(mu_);
    never = last_run_.IsZero();
  }
  // A Refresh made before the loop started counts, and the first report then waits for a change, a
  // request or the age limit.
  if (never) (void)Refresh(c);
  // Ticks keep to their grid from the start; those that fall inside a refresh or a wait for
  // retry_after are dropped, not caught up.
  clock::Time next = clk.Now().Add(o_.poll);
  auto since_last = [&] {
    std::lock_guard lock(mu_);
    return last_run_.IsZero() ? o_.every : clock::Sub(clk.Now(), last_run_);
  };
  while (!c.Done()) {
    const bool kicked = WaitTickOrKick(c, next);
    if (c.Done()) return;
    if (kicked) {
      const nanoseconds since = since_last();
      // A request 1 s after the last attempt waits the other 9 s of the default 10 s. Requests
      // that arrive meanwhile join this one.
      if (since < o_.retry_after && clk.Wait(c, o_.retry_after - since)) return;
      {
        std::lock_guard lock(kick_mu_);
        // Cleared before the report starts, so a request made while it runs leads to another
        // refresh.
        kick_ = false;
      }
      fingerprint = o_.fingerprint();
      (void)Refresh(c);
    } else {
      const nanoseconds since = since_last();
      std::string now_fp = o_.fingerprint();
      if (now_fp != fingerprint || since >= o_.every) {
        (void)Refresh(c);
        // Stores the text read before the report, not a new one, so a change during the report is
        // noticed at the next tick.
        fingerprint = std::move(now_fp);
      }
    }
    // With 3 s ticks, a refresh that starts at 60 s and ends at 67 s moves next from 60 over 63
    // and 66 to 69 s.
    const clock::Time now = clk.Now();
    while (!clock::Before(now, next)) next = next.Add(o_.poll);
  }
}

}  // namespace velmar::androidnet
