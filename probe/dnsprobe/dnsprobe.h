// The DNS kinds: dns (one query to a named resolver or the host's own, or with trace set the
// iterative resolution from the root servers) and pollution_probe (one recursive query to an
// address that the task chooses, reporting whether anything answered).
//
//   dnsprobe::Env env{.guard = guard, .family = 0};
//   auto [record, err] = dnsprobe::Query(c, env, params);   // record only on success (or trace)
//
// Everything runs on the calling thread; the component starts no threads.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/net/dial.h"
#include "base/netip/netip.h"
#include "netguard/guard.h"
#include "netguard/resolve.h"
#include "probe/dnsprobe/message.h"
#include "proto/params.h"
#include "proto/results.h"

namespace velmar::dnsprobe {

// A general (not cryptographic) random source: a uniformly drawn 64-bit number.
using RandomFunc = std::function<std::uint64_t()>;

// The settings the executor passes to every entry point.
struct Env {
  // The target guard of the task.
  std::shared_ptr<const netguard::Checker> guard{};
  // The wanted address family; used only by the trace.
  netguard::Family family = 0;
  // The system resolver's address; when unset, SystemResolver() serves.
  std::function<Result<netip::AddrPort>()> system_dns{};
  // Replaces the built-in root servers of the trace.
  std::optional<std::vector<netip::Addr>> roots{};
  // Port of the trace's servers and of the pollution target; 0 means 53.
  std::uint16_t port = 0;
  // Per-attempt timeout of Query and per-query timeout of the trace; <= 0: the default.
  std::chrono::nanoseconds timeout{0};
  // Timeout of the pollution query; <= 0: the default.
  std::chrono::nanoseconds pollution_timeout{0};
  // The trace's shuffle of the root servers; unset: the process's general random source.
  RandomFunc random{};

  std::chrono::nanoseconds QueryTimeout() const;
  std::chrono::nanoseconds TraceTimeout() const;
  std::chrono::nanoseconds PollutionTimeout() const;
  std::uint16_t Port() const;
};

// A record (or none) and the kind's error, together.
template <class R>
struct Outcome {
  std::optional<R> record{};
  Error err{};
};

// Runs one dns task. A record comes back only on success, or from the trace with its error.
Outcome<proto::DNSResult> Query(const ctx::Context& c, const Env& env,
                                const proto::DNSParams& params);

// Runs one pollution_probe task. Silence and a refused port are a success without an answer.
Outcome<proto::PollutionResult> Pollution(const ctx::Context& c, const Env& env,
                                          const proto::PollutionParams& params);

// The server and dialer of a query: the named resolver ("ip:port" or a bare address on 53)
// behind a dialer whose hook checks every address with the guard, or without one the system
// resolver, whose own address and port alone pass the hook unchecked.
struct Picked {
  netip::AddrPort server;
  net::Dialer dialer;
};
Result<Picked> PickServer(const Env& env, std::string_view resolver);

// The check of a system resolver's answer: blocked when a name in the answer or additional
// section is local or an address is refused by the guard; synthetic when an address lies in a
// fake-IP range. Local networks that cannot be read fail the task ("internal").
struct LocalVerdict {
  bool blocked = false;
  bool synthetic = false;
};
Result<LocalVerdict> LocalAnswer(const netguard::Checker& guard, const ldns_pkt* reply);

// ---- the iterative trace ----

// The built-in root servers, in their table order.
inline constexpr std::array<std::string_view, 13> kRootsV4 = {
    "198.41.0.4",   "170.247.170.2", "192.33.4.12",   "199.7.91.13",   "192.203.230.10",
    "192.5.5.241",  "192.112.36.4",  "198.97.190.53", "192.36.148.17", "192.58.128.30",
    "193.0.14.129", "199.7.83.42",   "202.12.27.33",
};
inline constexpr std::array<std::string_view, 13> kRootsV6 = {
    "2001:503:ba3e::2:30", "2801:1b8:10::b",     "2001:500:2::c",    "2001:500:2d::d",
    "2001:500:a8::e",      "2001:500:2f::f",     "2001:500:12::d0d", "2001:500:1::53",
    "2001:7fe::53",        "2001:503:c27::2:30", "2001:7fd::1",      "2001:500:9f::42",
    "2001:dc3::35",
};

// The trace ran out of its queries (every query of a task counts, nested ones too).
inline constexpr int kTraceBudget = 40;
inline const Error& ErrTraceBudget =
    errors::Sentinel(fmt::format("dns trace: more than {} queries", kTraceBudget));

// The servers a trace starts from: env's roots in their order, else the built-in ones of the
// family (IPv6 for 6, IPv4 otherwise) in a fresh random order; each on env's port.
std::vector<netip::AddrPort> Roots(const Env& env);

// The zone of a referral in reply (empty: none) and its name-server names, lower-cased.
struct Referral {
  std::string zone;
  std::vector<std::string> ns;
};
Referral ReferralOf(const ldns_pkt* reply, std::string_view zone, std::string_view name);

// The addresses the additional section gives for the name-server names, of env's family, on
// env's port.
std::vector<netip::AddrPort> Glue(const ldns_pkt* reply, const std::vector<std::string>& ns,
                                  const Env& env);

// Runs the trace of a dns task whose query name and type are settled.
Outcome<proto::DNSResult> Trace(const ctx::Context& c, const Env& env,
                                const proto::DNSParams& params, std::string_view qname,
                                ldns_rr_type type);

}  // namespace velmar::dnsprobe
