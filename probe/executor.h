// The measurement executor: every task enters the probe engine here. Check validates a task
// against the node's settings, the host's capabilities and the target guard; Run checks again,
// runs the task's probe kind under the kind's time budget, numbers its progress reports, encodes
// the kind's result record and turns any failure into a status, a code, a reason and a safe
// message. One executor is built at start and serves every task of the run, from any number of
// threads at once.
//
//   std::shared_ptr<probe::Executor> x = probe::New({.caps = detected});
//   tasks::Verdict v = x->Check(task, cfg);               // empty code: the task may run
//   proto::Result r = x->Run(c, task, cfg, emit);         // identifiers and both times set
//
// Kinds reach the executor through one dispatch table from parameter record type to entry
// (dispatch.cc); a kind without an entry is refused "unsupported" by Check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/net/resolver.h"
#include "base/netip/netip.h"
#include "base/tls/roots.h"
#include "netguard/guard.h"
#include "netguard/resolve.h"
#include "proto/messages.h"
#include "proto/params.h"
#include "proto/vocab.h"
#include "runtime/tasks/tasks.h"

namespace velmar::probe {

// The largest result data a task may carry, in encoded bytes.
inline constexpr std::size_t kMaxResultBytes = 524288;

// How long the host's own networks are kept before they are read again.
inline constexpr std::chrono::seconds kLocalNetsLifetime{30};

// The progress callback the task manager passes to Run, used unchanged so that an adapter
// between the two Runner interfaces forwards it as it is.
using Emit = tasks::Emit;

// Check's answer: an empty code admits the task.
using Verdict = tasks::Verdict;

// The system resolver's address with port, or why there is none.
using SystemDNSFunc = std::function<Result<netip::AddrPort>()>;

// Passes a freshly built guard through a test's wrapper before use.
using GuardWrap = std::function<std::shared_ptr<const netguard::Checker>(
    std::shared_ptr<const netguard::Checker>)>;

// Detects the host's capabilities (sorted capability words).
using DetectFunc = std::function<std::vector<proto::Capability>()>;

// The probe engine's runner. The operations and the progress callback are those of
// tasks::Runner, in the same order, so the agent's adapter forwards every call unchanged.
class Runner {
 public:
  virtual ~Runner() = default;

  // Whether the task may run; an exception inside is stopped here and gives "internal".
  virtual Verdict Check(const proto::Task& task, const proto::NodeConfig& cfg) = 0;

  // Runs the task; returns soon after c ends. Task identifiers and both times are always set;
  // load1 is left to the caller.
  virtual proto::Result Run(const ctx::Context& c, const proto::Task& task,
                            const proto::NodeConfig& cfg, const Emit& emit) = 0;
};

class Steps;
struct Call;

// What a kind's entry gives back: the encoded result record (empty: none) and the kind's
// error, together; a record with an error is partial and still becomes the result's data.
struct Outcome {
  std::string data{};
  Error err{};
};

// A kind's entry: fills the kind's settings from the call and runs it under c (the task's own
// context with its time limit).
using Entry = std::function<Outcome(const ctx::Context& c, const Call& call)>;

// Which entry serves a task: the parameter record's type, and for a record that several kinds
// share ("dot" and "doq" share DoTParams) the task's kind; an empty kind matches every kind of
// that record.
struct EntryKey {
  std::type_index params;
  proto::Kind kind{};

  bool operator==(const EntryKey&) const = default;
};

// An entry for the dispatch table.
struct DispatchEntry {
  EntryKey key;
  Entry entry;
};

struct Options {
  // The host's capabilities. Absent: detected once, on first use, with detect. Empty: a host
  // without any.
  std::optional<std::vector<proto::Capability>> caps{};
  // Reads the host's own networks for the guard; absent means netguard::SystemLocalNets.
  netguard::Loader local_nets{};
  // Resolves target names; absent means the process's system resolver. Either way it is put
  // behind netguard::PublicNames.
  std::shared_ptr<const net::Resolver> resolver{};
  // Roots of the HTTP, TLS and encrypted-DNS kinds; absent means the system's roots.
  std::optional<tls::Roots> root_cas{};
  // The system resolver's address for the DNS query kind; absent means the resolver files.
  SystemDNSFunc system_dns{};
  // When set, every guard is passed through it before use.
  GuardWrap wrap_guard_for_test{};
  // Pacing of tcping and both stream kinds; zero means the kind's default.
  std::chrono::nanoseconds stream_interval{0};
  // Period of the mtr rounds; zero means the kind's default.
  std::chrono::nanoseconds round_interval{0};
  // DNS port of the iterative trace's servers and pollution targets; zero means 53.
  uint16_t dns_port_for_test = 0;

  // Used only when caps is absent; absent too means a host without capabilities, so that an
  // executor built without either never sends anything to find out.
  DetectFunc detect{};
  // Start and finish times of results and the lifetime of the local networks read; absent
  // means the system clock.
  std::shared_ptr<const clock::Clock> clock{};
  // Where faults stopped in Check and Run are logged; absent means the default logger.
  std::optional<log::Logger> log{};
  // Entries added to (or replacing those of) the dispatch table, for tests of the executor.
  std::vector<DispatchEntry> entries_for_test{};
  // The table is entries_for_test alone, without the built-in entries (a test of a kind that
  // has no entry, in a build where every kind has one).
  bool only_test_entries = false;
};

// The numbering emitter of one Run: each value is reported as the next step, from 1, and passed
// to the task's Emit when there is one. Not synchronised: a kind reports from one thread at a
// time (Emit itself may be called from any thread).
class Steps {
 public:
  explicit Steps(const Emit* emit) : emit_(emit) {}

  template <class T>
  void operator()(const T& value) {
    ++count_;
    if (emit_) (*emit_)(count_, value);
  }

  // The number of values reported so far.
  long Count() const { return count_; }

 private:
  const Emit* emit_;
  long count_ = 0;
};

// What an entry gets to fill its kind's settings and run it.
struct Call {
  const proto::Task& task;
  const proto::NodeConfig& cfg;
  // The task's parameter record, normalised and valid, of the entry's type.
  const proto::Params& params;
  // The guard every socket of the task must pass.
  std::shared_ptr<const netguard::Checker> guard;
  // The executor's resolver (behind PublicNames).
  std::shared_ptr<const net::Resolver> resolver;
  // The address family: 4, 6, or 0 for either.
  netguard::Family family = 0;
  const Options& options;
  // The task's numbering emitter, for the kinds that report progress.
  Steps& progress;
};

// The encoding of a kind's record and error. No record: no data and the kind's error. A record
// that does not encode: no data and a failure ("failed", "internal") around the encoding error,
// the kind's own error dropped. Else the encoded bytes and the kind's error.
Outcome EncodeOutcome(velmar::Result<std::string> encoded, Error err);

template <class R>
Outcome Encode(const R* record, Error err) {
  if (record == nullptr) return Outcome{.data = {}, .err = std::move(err)};
  return EncodeOutcome(json::Encode(*record), std::move(err));
}

template <class R>
Outcome Encode(const std::optional<R>& record, Error err) {
  return Encode(record ? &*record : nullptr, std::move(err));
}

class Executor final : public Runner {
 public:
  // Use New.
  struct Private;
  Executor(const Private&, Options o);

  Verdict Check(const proto::Task& task, const proto::NodeConfig& cfg) override;
  proto::Result Run(const ctx::Context& c, const proto::Task& task, const proto::NodeConfig& cfg,
                    const Emit& emit) override;

  // The host's capabilities, taken on the first call (later callers wait for it).
  const std::vector<proto::Capability>& HostCaps();

  // The address family for an ip_version: 4 and 6 stay; for 0 the host's capabilities decide
  // (4 with "ipv4" and not "ipv6", 6 the other way round, else 0).
  netguard::Family Family(long ip_version);

  // The host's networks shared by every guard of this executor; WaitRefresh lets an orderly
  // shutdown wait for a reload under way.
  const std::shared_ptr<netguard::LocalCache>& LocalNetsCache() const { return local_; }

 private:
  struct Prepared;
  struct Table;
  struct Policy;

  Prepared Prepare(const proto::Task& task, const proto::NodeConfig& cfg);
  Result<std::shared_ptr<const netguard::Checker>> GuardFor(const proto::NodeConfig& cfg);
  void RunChecked(const ctx::Context& c, const proto::Task& task, const proto::NodeConfig& cfg,
                  const Emit& emit, proto::Result& r);
  void Finish(const ctx::Context& child, const proto::Task& task, proto::Result& r, Outcome out);
  const Entry* EntryFor(const proto::Params& params, const proto::Kind& kind) const;
  std::shared_ptr<const Policy> CurrentPolicy();

  Options o_;
  std::shared_ptr<netguard::LocalCache> local_;
  std::shared_ptr<const clock::Clock> clock_;
  log::Logger log_;
  std::shared_ptr<const Table> table_;

  std::once_flag caps_once_;
  std::vector<proto::Capability> caps_;

  // The cached guard (or the error of its build) with the policy it was built for. Published
  // whole and never changed, so a task compares its policy with it outside the lock.
  std::mutex mu_;
  std::shared_ptr<const Policy> policy_;  // guarded by mu_; null before the first build
};

// An executor over o: the resolver behind netguard::PublicNames, a local-network cache over
// o.local_nets living kLocalNetsLifetime. Capabilities and the guard are taken on first use.
std::shared_ptr<Executor> New(Options o);

// The 64-bit FNV-1a hash of bytes.
uint64_t FNV1a64(std::string_view bytes);

// The key of a node policy: FNV-1a over the decimal policy_version and each blocked_cidrs
// entry, each followed by a line feed.
uint64_t PolicyKey(int64_t policy_version, const std::vector<std::string>& blocked_cidrs);

// The IP addresses written literally in a parameter record's targets, in order.
std::vector<netip::Addr> LiteralTargets(const proto::Params& params);

// The network bytes a finished task is estimated to have cost; 0 means nothing is charged.
// Pure; never fails (anything unreadable counts 0).
int64_t EstimateBytes(const proto::Task& task, const proto::Result& result);

}  // namespace velmar::probe
