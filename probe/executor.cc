/*
 * Decides whether a task may run on this node, runs it under a deadline and turns the outcome into
 * a result record. Check and Run both go through Prepare, which yields either a refusal or the
 * parsed parameters with a guard; Run then calls the dispatch entry for the parameter type and
 * kind, and Finish sets status, code, message and data. Tasks share the dispatch table filled at
 * construction, the capabilities found on first use, and the guard of the latest policy, which is
 * replaced under mu_ when the policy changes. Exceptions stop at Check and Run and become internal
 * failures.
 */
#include "probe/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/fault/fault.h"
#include "probe/core/failure.h"
#include "probe/core/message.h"
#include "probe/internal.h"
#include "proto/budget.h"
#include "proto/results.h"
#include "proto/task.h"

namespace velmar::probe {

// The constructor's tag argument. New makes one and passes it through std::make_shared, which
// could not call a private constructor itself.
struct Executor::Private {};

// What prepare built: the parameter record and the guard, or the refusal.
struct Executor::Prepared {
  // Null whenever refusal is set, so refusal.code must be tested before this is dereferenced.
  std::unique_ptr<proto::Params> params;
  std::shared_ptr<const netguard::Checker> guard;
  // An empty code means the task is admitted.
  Verdict refusal;
};

// The entries in search order. EntryFor returns pointers into the vector, so it must not change
// while a task runs.
struct Executor::Table {
  std::vector<DispatchEntry> entries;
};

// One policy as it was built, with either guard or err set. It is not modified once policy_ points
// to it, which lets tasks read it without the lock.
struct Executor::Policy {
  uint64_t key = 0;
  int64_t version = 0;
  std::vector<std::string> cidrs;
  std::shared_ptr<const netguard::Checker> guard;  // null when the build failed
  Error err;                                       // the build's error
};

namespace {

Verdict Refuse(proto::ErrorCode code, std::string message) {
  return Verdict{.code = std::move(code), .message = std::move(message)};
}

// The safe message of a fault stopped at one of the executor's boundaries.
std::string PanicMessage(const fault::Fault& f) {
  return core::SafeMessage(errors::New("panic: " + f.value));
}

bool Holds(const std::vector<proto::Capability>& caps, const proto::Capability& c) {
  return std::find(caps.begin(), caps.end(), c) != caps.end();
}

// Joined by commas without spaces: x and y give "missing capability x,y". Prepare calls this only
// with a list that is not empty.
std::string MissingText(const std::vector<proto::Capability>& missing) {
  std::string out = "missing capability ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) out += ',';
    out += missing[i].value;
  }
  return out;
}

// Runs f when the scope ends, however it ends.
template <class F>
class Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  // Destructors are noexcept by default, so an exception leaving f_ would end the process.
  ~Cleanup() { f_(); }
  // A copy would run f_ a second time.
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  F f_;
};

}  // namespace

uint64_t FNV1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // The bytes are read as unsigned char because a negative char would be sign-extended and change
  // the hash. The product wraps modulo 2^64, and empty input returns the starting value.
  for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}

namespace {

constexpr uint64_t kFNVBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFNVPrime = 0x100000001b3ULL;

struct KeyMatch {
  uint64_t key = kFNVBasis;
  bool same = false;  // the policy equals the one compared with
};

// The policy key of (version, cidrs), and whether they equal (old_version, old_cidrs) when
// those are given. The comparison runs in the same pass as the hash: FNV-1a is bound by its
// chain of multiplies, so comparing the bytes beside it costs next to nothing.
KeyMatch HashAndCompare(int64_t version, const std::vector<std::string>& cidrs,
                        const int64_t* old_version, const std::vector<std::string>* old_cidrs) {
  // The key equals FNV1a64 over the version in decimal and the entries, each followed by a
  // newline: version 7 with entries a and b hashes "7\na\nb\n". The order of the entries therefore
  // matters.
  KeyMatch m;
  uint64_t h = kFNVBasis;
  const fmt::format_int v(version);
  for (const char* c = v.data(); c != v.data() + v.size(); ++c) {
    h = (h ^ static_cast<unsigned char>(*c)) * kFNVPrime;
  }
  // The newline keeps neighbours apart; without it version 1 with entry "23" would hash like
  // version 12 with entry "3".
  h = (h ^ '\n') * kFNVPrime;
  // Only old_cidrs is tested for null, so the two old pointers must be given together or not at
  // all. Equal list sizes, checked here, make the index into old_cidrs below valid.
  bool same = old_cidrs != nullptr && *old_version == version && old_cidrs->size() == cidrs.size();
  for (std::size_t i = 0; i < cidrs.size(); ++i) {
    const std::string& e = cidrs[i];
    // Null from the first difference on, so the remaining entries are only hashed and same cannot
    // become true again.
    const std::string* o = same ? &(*old_cidrs)[i] : nullptr;
    if (o != nullptr && o->size() == e.size()) {
      unsigned diff = 0;
      for (std::size_t j = 0; j < e.size(); ++j) {
        const auto b = static_cast<unsigned char>(e[j]);
        h = (h ^ b) * kFNVPrime;
        // Collects differing bits instead of leaving the loop, since the hash needs the remaining
        // bytes anyway.
        diff |= b ^ static_cast<unsigned char>((*o)[j]);
      }
      same = diff == 0;
    } else {
      same = false;
      for (unsigned char b : e) h = (h ^ b) * kFNVPrime;
    }
    h = (h ^ '\n') * kFNVPrime;
  }
  m.key = h;
  m.same = same;
  return m;
}

}  // namespace

uint64_t PolicyKey(int64_t policy_version, const std::vector<std::string>& blocked_cidrs) {
  return HashAndCompare(policy_version, blocked_cidrs, nullptr, nullptr).key;
}

// A failed encoding replaces err with an internal failure. Otherwise data and err travel together,
// so a failed measurement can still deliver its record.
Outcome EncodeOutcome(velmar::Result<std::string> encoded, Error err) {
  if (!encoded) {
    return Outcome{.data = {},
                   .err = core::Fail(proto::kStatusFailed, proto::kCodeInternal, encoded.error())};
  }
  return Outcome{.data = std::move(*encoded), .err = std::move(err)};
}

// The stream kinds carry an empty stream record where there is nothing to report; other kinds, or
// a failed encoding, give an empty string.
std::string StreamData(const proto::Kind& kind) {
  if (kind != proto::kKindPingStream && kind != proto::kKindTcpingStream) return {};
  velmar::Result<std::string> enc = json::Encode(proto::EmptyStreamResult());
  return enc ? std::move(*enc) : std::string();
}

std::shared_ptr<Executor> New(Options o) {
  return std::make_shared<Executor>(Executor::Private{}, std::move(o));
}

// clock_ and log_ read o_, not the moved-from o, so o_ must be declared before them in the class:
// members are initialized in declaration order.
Executor::Executor(const Private&, Options o)
    : o_(std::move(o)), clock_(clock::OrSystem(o_.clock)), log_(o_.log ? *o_.log : log::Logger()) {
  std::shared_ptr<const net::Resolver> r = o_.resolver;
  if (!r) r = net::DefaultResolver();
  // Stored back into o_ so that the entries, which get both the resolver and the options, see the
  // wrapped one in either place.
  o_.resolver = netguard::PublicNames(std::move(r));
  local_ = netguard::NewLocalCache(o_.local_nets, kLocalNetsLifetime, clock_);
  auto table = std::make_shared<Table>();
  // Test entries first: the first match wins.
  table->entries = o_.entries_for_test;
  if (!o_.only_test_entries) {
    for (DispatchEntry& e : BuiltinEntries()) table->entries.push_back(std::move(e));
  }
  table_ = std::move(table);
}

const std::vector<proto::Capability>& Executor::HostCaps() {
  // Capabilities given in the options win over detection. If detect throws, call_once does not
  // count the call as done and the next caller tries again.
  std::call_once(caps_once_, [this] {
    if (o_.caps) {
      caps_ = *o_.caps;
    } else if (o_.detect) {
      caps_ = o_.detect();
    }
  });
  return caps_;
}

// Settles the address family for a task. An explicit 4 or 6 is kept; for 0 a host with just one of
// the two gets that one, and a host with both or neither gets 0, no preference.
netguard::Family Executor::Family(long ip_version) {
  if (ip_version == 4 || ip_version == 6) return static_cast<netguard::Family>(ip_version);
  if (ip_version != 0) return 0;
  const std::vector<proto::Capability>& caps = HostCaps();
  const bool v4 = Holds(caps, proto::kCapIPv4);
  const bool v6 = Holds(caps, proto::kCapIPv6);
  if (v4 && !v6) return 4;
  if (v6 && !v4) return 6;
  return 0;
}

const Entry* Executor::EntryFor(const proto::Params& params, const proto::Kind& kind) const {
  // typeid of a reference to a polymorphic object gives its dynamic type, so this is the concrete
  // parameter record.
  const std::type_index type(typeid(params));
  // The first match wins, so that a test's entry for every kind of a record replaces the
  // built-in entries of its kinds.
  for (const DispatchEntry& e : table_->entries) {
    if (e.key.params == type && (e.key.kind == kind || e.key.kind.empty())) return &e.entry;
  }
  return nullptr;
}

std::shared_ptr<const Executor::Policy> Executor::CurrentPolicy() {
  // The lock covers only the copy of the pointer. The copy keeps the policy alive even if another
  // task replaces it meanwhile.
  std::lock_guard l(mu_);
  return policy_;
}

Result<std::shared_ptr<const netguard::Checker>> Executor::GuardFor(const proto::NodeConfig& cfg) {
  // Hashing and comparing against this snapshot happen outside the lock, so tasks of an unchanged
  // policy do not wait for each other's hashing.
  std::shared_ptr<const Policy> cur = CurrentPolicy();
  auto matches = [&cfg](const Policy* p) {
    const KeyMatch m = HashAndCompare(cfg.policy_version, cfg.blocked_cidrs,
                                      p ? &p->version : nullptr, p ? &p->cidrs : nullptr);
    // The key is the fast path; equal keys alone prove nothing, since different lists can
    // share one.
    return std::pair{m.key, p != nullptr && m.key == p->key && m.same};
  };
  auto [key, same] = matches(cur.get());
  if (!same) {
    std::lock_guard l(mu_);
    // Another task may have built this policy's guard while this one hashed.
    if (policy_ != cur) std::tie(key, same) = matches(policy_.get());
    if (!same) {
      // Built under the lock: tasks of a new policy wait for one build rather than each
      // building their own.
      auto p = std::make_shared<Policy>();
      // The key depends on cfg alone, so it is right whichever policy matches compared it with
      // last.
      p->key = key;
      p->version = cfg.policy_version;
      p->cidrs = cfg.blocked_cidrs;
      Result<std::shared_ptr<netguard::Guard>> built = netguard::New(cfg.blocked_cidrs, local_);
      if (built) {
        p->guard = std::move(*built);
      } else {
        p->err = built.error();
      }
      // Published only once filled in. Just the latest policy is kept, so two configurations used
      // in turn rebuild the guard at each switch.
      policy_ = std::move(p);
    }
    cur = policy_;
  }
  // A failed build is remembered: every task of this policy fails alike until it changes.
  if (cur->err) return std::unexpected(cur->err);
  // A copy of the pointer: the test wrapper goes around it for this call, and the cached guard
  // stays unwrapped.
  std::shared_ptr<const netguard::Checker> guard = cur->guard;
  if (o_.wrap_guard_for_test) guard = o_.wrap_guard_for_test(std::move(guard));
  return guard;
}

Executor::Prepared Executor::Prepare(const proto::Task& task, const proto::NodeConfig& cfg) {
  Prepared p;
  // The order of the checks decides which refusal is reported: a malformed task of a kind that is
  // not allowed gets invalid_params, not unsupported.
  if (Error err = proto::Validate(task)) {
    p.refusal = Refuse(proto::kCodeInvalidParams, core::SafeMessage(err));
    return p;
  }
  // An empty list allows every kind.
  if (!cfg.allowed_kinds.empty() && std::find(cfg.allowed_kinds.begin(), cfg.allowed_kinds.end(),
                                              task.kind) == cfg.allowed_kinds.end()) {
    p.refusal = Refuse(proto::kCodeUnsupported,
                       fmt::format("kind {} is not allowed on this node", task.kind));
    return p;
  }
  if (task.ip_version != 0 && task.ip_version != 4 && task.ip_version != 6) {
    p.refusal = Refuse(proto::kCodeInvalidParams, "ip_version must be 0, 4 or 6");
    return p;
  }
  velmar::Result<std::unique_ptr<proto::Params>> params =
      proto::ParamsFor(task.kind, task.params.bytes);
  if (!params) {
    p.refusal = Refuse(proto::kCodeInvalidParams, core::SafeMessage(params.error()));
    return p;
  }
  const std::vector<proto::Capability>& caps = HostCaps();
  std::vector<proto::Capability> missing =
      proto::RequiredCapabilities(task.kind, task.ip_version, params->get());
  // What remains is what the task needs and the host lacks.
  std::erase_if(missing, [&](const proto::Capability& c) { return Holds(caps, c); });
  if (!missing.empty()) {
    p.refusal = Refuse(proto::kCodeUnsupported, MissingText(missing));
    return p;
  }
  // Only success matters here; the networks themselves are not used, and a failure refuses the
  // task before a guard is looked up.
  if (velmar::Result<std::shared_ptr<const netguard::LocalNets>> nets = local_->Get(); !nets) {
    p.refusal =
        Refuse(proto::kCodeInternal,
               core::SafeMessage(errors::Errorf("local networks unavailable: {}", nets.error())));
    return p;
  }
  velmar::Result<std::shared_ptr<const netguard::Checker>> guard = GuardFor(cfg);
  if (!guard) {
    p.refusal = Refuse(proto::kCodeInternal, core::SafeMessage(guard.error()));
    return p;
  }
  // Only addresses written in the parameters can be judged before the run. The guard is also
  // handed to the entry, which has it at hand for addresses found later.
  for (const netip::Addr& a : LiteralTargets(**params)) {
    if ((*guard)->Check(a)) {
      p.refusal = Refuse(proto::kCodeBlockedByPolicy, "target blocked by policy");
      return p;
    }
  }
  // Refused here rather than admitted and failed, so the center learns at once that this
  // agent cannot measure the kind.
  if (EntryFor(**params, task.kind) == nullptr) {
    p.refusal = Refuse(proto::kCodeUnsupported,
                       fmt::format("kind {} is not built into this agent", task.kind));
    return p;
  }
  // Moved last, so that each refusal above leaves both fields empty.
  p.params = std::move(*params);
  p.guard = std::move(*guard);
  return p;
}

Verdict Executor::Check(const proto::Task& task, const proto::NodeConfig& cfg) {
  try {
    // The parameters and guard are dropped; Run prepares again with the configuration it is given.
    return Prepare(task, cfg).refusal;
  } catch (...) {
    fault::Fault f = fault::CurrentFault();
    log_.Error("probe: check panic", "task", task.task_id, "panic", f.value, "type", f.type,
               "stack", f.stack);
    return Refuse(proto::kCodeInternal, PanicMessage(f));
  }
}

proto::Result Executor::Run(const ctx::Context& c, const proto::Task& task,
                            const proto::NodeConfig& cfg, const Emit& emit) {
  // Filled before the try block, so a result still names its task and start time after an
  // exception.
  proto::Result r{.task_id = task.task_id,
                  .test_id = task.test_id,
                  .kind = task.kind,
                  .ref = task.ref,
                  .started_unix_ms = clock_->Now().UnixMillis()};
  try {
    RunChecked(c, task, cfg, emit, r);
  } catch (...) {
    fault::Fault f = fault::CurrentFault();
    log_.Error("probe: run panic", "task", task.task_id, "panic", f.value, "type", f.type, "stack",
               f.stack);
    // Overwrites whatever was set before the exception, including a reason that would no longer
    // fit the code.
    r.status = proto::kStatusFailed;
    r.code = proto::kCodeInternal;
    r.reason = {};
    r.message = PanicMessage(f);
    r.data = json::Raw{StreamData(task.kind)};
  }
  r.finished_unix_ms = clock_->Now().UnixMillis();
  return r;
}

void Executor::RunChecked(const ctx::Context& c, const proto::Task& task,
                          const proto::NodeConfig& cfg, const Emit& emit, proto::Result& r) {
  Prepared p = Prepare(task, cfg);
  if (!p.refusal.code.empty()) {
    r.status = proto::kStatusFailed;
    r.code = p.refusal.code;
    r.message = p.refusal.message;
    r.data = json::Raw{StreamData(task.kind)};
    return;
  }
  auto [child, cancel] = ctx::WithTimeout(c, proto::TaskTimeout(p.params.get()));
  // Cancels when the function is left, even by an exception. It must not happen before Finish,
  // which reads child.Done(): a cancelled child would turn a success into a failure.
  Cleanup release([&cancel] { cancel(); });
  Steps steps(&emit);
  Outcome out;
  // Prepare has already found an entry for the same parameters and kind; the else branch keeps a
  // null pointer from being called.
  if (const Entry* entry = EntryFor(*p.params, task.kind)) {
    const Call call{.task = task,
                    .cfg = cfg,
                    .params = *p.params,
                    .guard = p.guard,
                    .resolver = o_.resolver,
                    .family = Family(task.ip_version),
                    .options = o_,
                    .progress = steps};
    out = (*entry)(child, call);
  } else {
    out.err = core::Failf(proto::kStatusFailed, proto::kCodeUnsupported, "kind {}", task.kind);
  }
  Finish(child, task, r, std::move(out));
}

void Executor::Finish(const ctx::Context& child, const proto::Task& task, proto::Result& r,
                      Outcome out) {
  // A record of exactly kMaxResultBytes passes. A larger one is dropped together with the entry's
  // own error.
  if (out.data.size() > kMaxResultBytes) {
    r.status = proto::kStatusFailed;
    r.code = proto::kCodeInternal;
    r.message = fmt::format("result of {} bytes exceeds {}", out.data.size(), kMaxResultBytes);
    r.data = json::Raw{StreamData(task.kind)};
    return;
  }
  // Set before the error is looked at, so a failed task keeps the data its entry delivered.
  r.data = json::Raw{out.data.empty() ? StreamData(task.kind) : std::move(out.data)};
  Error err = std::move(out.err);
  if (!err) {
    if (!child.Done()) {
      r.status = proto::kStatusOk;
      return;
    }
    // The entry reported no error but its context has ended, for example when the deadline passed
    // as it returned; the context's error then decides the status.
    err = child.Err();
  }
  const core::Explained e = core::Explain(child, err, FallbackCode(task.kind));
  // A task that got this far has run. EstimateBytes counts a rejected result as 0, so passing that
  // status on would leave its traffic out.
  r.status = e.status == proto::kStatusRejected ? proto::kStatusFailed : e.status;
  r.code = e.code;
  r.reason = e.reason;
  // Both tests are needed, as err can be a block even when Explain chose another code. The fixed
  // text keeps the error's details out of the message.
  if (e.code == proto::kCodeBlockedByPolicy || netguard::IsBlocked(err)) {
    r.message = "target blocked by policy";
  } else {
    r.message = core::SafeMessage(err);
  }
  // Must follow the assignment of r.data above, which it undoes. Successful probes have returned
  // already and keep their record.
  if (task.kind == proto::kKindPollutionProbe) r.data = json::Raw{};
}

// The code handed to Explain for a task's error, by the layer the kind measures. DoH falls under
// HTTP rather than DNS, and kinds not listed, such as ping or trace, get internal.
proto::ErrorCode FallbackCode(const proto::Kind& kind) {
  if (kind == proto::kKindHTTP || kind == proto::kKindDoH) return proto::kCodeHTTPFailed;
  if (kind == proto::kKindDNS || kind == proto::kKindDoT || kind == proto::kKindDoQ ||
      kind == proto::kKindPollutionProbe) {
    return proto::kCodeDNSFailed;
  }
  if (kind == proto::kKindTLS) return proto::kCodeTLSFailed;
  return proto::kCodeInternal;
}

}  // namespace velmar::probe
