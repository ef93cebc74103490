// The iterative trace: from the root servers down the referrals to a server that answers, every
// query of the task's own iteration recorded as one step.

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>

#include "base/text/ascii.h"
#include "netguard/resolve.h"
#include "probe/core/failure.h"
#include "probe/core/stats.h"
#include "probe/dnsprobe/dnsprobe.h"
#include "probe/dnsprobe/exchange.h"
#include "probe/rxstamp/rxstamp.h"

namespace velmar::dnsprobe {
namespace {

// Iterate makes at most 16 rounds, counted 0 to 15; a referral that would need another is an
// error. Each nested lookup starts its own count.
constexpr int kMaxReferrals = 16;
// Servers asked in one round before it fails; addresses beyond these are still checked by the
// guard.
constexpr std::size_t kServersPerRound = 3;
constexpr std::size_t kNamesResolved = 2;
// The task's own name is at depth 0 and lookups of name servers are at 1 and 2; a referral without
// usable glue met at depth 2 fails.
constexpr int kMaxNestedDepth = 2;

template <std::size_t N>
std::vector<netip::Addr> ParseTable(const std::array<std::string_view, N>& table) {
  std::vector<netip::Addr> out;
  for (std::string_view s : table) {
    Result<netip::Addr> a = netip::ParseAddr(s);
    if (!a) std::abort();  // a typo in the table: caught by the first test that starts a trace
    out.push_back(*a);
  }
  return out;
}

// Both tables are parsed on the first call, whichever family is asked for, and stay for the life
// of the process, so the reference remains valid.
const std::vector<netip::Addr>& BuiltinRoots(bool v6) {
  static const std::vector<netip::Addr> v4s = ParseTable(kRootsV4);
  static const std::vector<netip::Addr> v6s = ParseTable(kRootsV6);
  return v6 ? v6s : v4s;
}

// All callers share one generator, which must not be used by two threads at once, so each draw
// takes the lock.
std::uint64_t ProcessRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return gen();
}

// RandomFunc as a standard random bit generator.
struct Bits {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  // Held by reference, so the function must outlive the shuffle, as the local in Roots does.
  const RandomFunc& f;
  result_type operator()() const { return f(); }
};

struct RdfFree {
  void operator()(ldns_rdf* p) const { ldns_rdf_deep_free(p); }
};
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;

// ReferralOf and Glue both take names through here, so their string comparison ignores case. Gives
// an empty string when ldns returns no text.
std::string LowerText(const ldns_rdf* r) {
  char* s = ldns_rdf2str(r);
  std::string out = s ? text::Lower(s) : std::string();
  std::free(s);
  return out;
}

// name lies within zone (or is zone), without regard to case.
bool Within(const ldns_rdf* name, const ldns_rdf* zone) {
  // ldns_dname_is_subdomain is false for equal names, so equality is tested on its own.
  return ldns_dname_compare(name, zone) == 0 || ldns_dname_is_subdomain(name, zone);
}

// Gives nothing for any other record type, so a CNAME, or an AAAA record in an IPv4 trace, is
// passed over.
std::optional<netip::Addr> AddrOf(const ldns_rr* rr, netguard::Family family) {
  ldns_rr_type want = family == 6 ? LDNS_RR_TYPE_AAAA : LDNS_RR_TYPE_A;
  if (ldns_rr_get_type(rr) != want) return std::nullopt;
  std::optional<netip::Addr> a = RecordAddr(rr);
  if (a && family != 6) *a = a->Unmap();
  return a;
}

// One reply of a round and where it came from.
struct Answer {
  Packet reply;
  netip::AddrPort server;
  std::string transport;
  bool kernel = false;
  std::chrono::nanoseconds rtt{0};
};

using Recorder = std::function<void(proto::DNSTraceStep, bool kernel)>;

struct Walk {
  const ctx::Context& c;
  const Env& env;
  // Nested name-server lookups run on the same Walk and draw on this too, so the limit holds for
  // the whole trace.
  int budget = kTraceBudget;

  Result<Answer> QueryAny(const std::vector<netip::AddrPort>& servers, std::string_view name,
                          ldns_rr_type type, std::string_view transport);
  Result<Answer> Iterate(std::string_view name, ldns_rr_type type, std::string_view transport,
                         int depth, const Recorder* rec);
  Result<std::vector<netip::AddrPort>> ResolveNS(const std::vector<std::string>& names,
                                                 std::string_view transport, int depth);
};

// Returns the first reply that any of the servers gives, without looking at its rcode; Iterate
// judges that.
Result<Answer> Walk::QueryAny(const std::vector<netip::AddrPort>& servers, std::string_view name,
                              ldns_rr_type type, std::string_view transport) {
  // The whole list is checked before the first query: with five addresses and the fourth blocked,
  // the round fails and nothing is sent, though at most three would be asked.
  for (const netip::AddrPort& s : servers) {
    if (Error e = env.guard->Check(s.Addr())) return Fail(std::move(e));
  }
  if (servers.empty()) return Fail(errors::New("dns trace: no server to ask"));
  net::Dialer dialer = netguard::Dialer(env.guard);
  Error first;
  for (std::size_t i = 0; i < std::min(servers.size(), kServersPerRound); ++i) {
    if (budget <= 0) return Fail(ErrTraceBudget);
    // Taken before the exchange, so a failed attempt costs as much as a reply: three silent
    // servers use up three.
    --budget;
    // One clock per query, so its name tells where this single time came from.
    rxstamp::Clock fresh;
    Result<Packet> msg = NewQuery(name, type, false);
    if (!msg) return Fail(msg.error());
    Result<Exchanged> r =
        Exchange(c, dialer, servers[i], msg->get(), transport, env.TraceTimeout(), 1, &fresh);
    if (!r) {
      // A block or an expired context ends the round at once. Other failures move on to the next
      // server, and the first of them is returned if none replies.
      if (netguard::IsBlocked(r.error()) || core::Expired(c)) return Fail(r.error());
      if (!first) first = r.error();
      continue;
    }
    return Answer{.reply = std::move(r->reply),
                  .server = servers[i],
                  .transport = std::move(r->transport),
                  .kernel = fresh.Name() == "kernel",
                  .rtt = r->rtt};
  }
  return Fail(first);
}

// Each round asks the servers of the current zone, then either returns the reply or replaces zone
// and servers with those of the referral. ReferralOf accepts only deeper zones, so one call cannot
// circle between zones.
Result<Answer> Walk::Iterate(std::string_view name, ldns_rr_type type, std::string_view transport,
                             int depth, const Recorder* rec) {
  std::vector<netip::AddrPort> servers = Roots(env);
  std::string zone = ".";
  for (int referrals = 0;; ++referrals) {
    if (referrals >= kMaxReferrals) return Fail(errors::New("dns trace: too many referrals"));
    Result<Answer> a = QueryAny(servers, name, type, transport);
    if (!a) return a;
    const ldns_pkt* reply = a->reply.get();
    // Nested lookups pass null: they spend budget but leave no step. The step carries the zone
    // whose servers were asked, so it must be recorded before the referral changes zone.
    if (rec != nullptr) {
      (*rec)(proto::DNSTraceStep{.server = a->server.ToString(),
                                 .zone = zone,
                                 .time_ms = core::Ms(a->rtt),
                                 .rcode = Rcode(reply),
                                 .answers = Records(ldns_pkt_answer(reply))},
             a->kernel);
    }
    // The header holds only the low four bits of the rcode: BADVERS, 16, reads 0 there and 1 in
    // the extended part, so both must be 0.
    bool noerror = ldns_pkt_get_rcode(reply) == 0 && ldns_pkt_edns_extended_rcode(reply) == 0;
    // Any answer record ends the walk, even a lone CNAME, whose target is not followed.
    if (!noerror || ldns_rr_list_rr_count(ldns_pkt_answer(reply)) > 0) return a;
    Referral ref = ReferralOf(reply, zone, name);
    // No answer and no deeper zone, as when the name has no record of this type: the reply itself
    // is the result.
    if (ref.zone.empty()) return a;
    zone = ref.zone;
    servers = Glue(reply, ref.ns, env);
    if (!servers.empty()) continue;
    if (depth >= kMaxNestedDepth) {
      return Fail(errors::Errorf("dns trace: no address for the name servers of {}", zone));
    }
    Result<std::vector<netip::AddrPort>> ns = ResolveNS(ref.ns, transport, depth + 1);
    if (!ns) return Fail(errors::Errorf("dns trace: name servers of {}: {}", zone, ns.error()));
    // The lookups got replies but no address in them, so there is no earlier error to pass on.
    if (ns->empty()) {
      return Fail(core::ForOtherName(
          errors::Errorf("dns trace: cannot resolve the name servers of {}", zone)));
    }
    servers = std::move(*ns);
  }
}

// Looks each name up from the roots again and returns the addresses of the first name that has
// some. If none has, gives the last error, or an empty list when every lookup got a reply.
Result<std::vector<netip::AddrPort>> Walk::ResolveNS(const std::vector<std::string>& names,
                                                     std::string_view transport, int depth) {
  ldns_rr_type type = env.family == 6 ? LDNS_RR_TYPE_AAAA : LDNS_RR_TYPE_A;
  Error remembered;
  for (std::size_t i = 0; i < std::min(names.size(), kNamesResolved); ++i) {
    Result<Answer> a = Iterate(names[i], type, transport, depth, nullptr);
    if (!a) {
      const Error& e = a.error();
      // These go back at once and unchanged; the next name is not tried.
      if (netguard::IsBlocked(e) || core::Expired(c) || errors::Is(e, ErrTraceBudget)) {
        return Fail(e);
      }
      remembered = e;
      continue;
    }
    std::vector<netip::AddrPort> out;
    const ldns_rr_list* answer = ldns_pkt_answer(a->reply.get());
    std::size_t n = std::min(ldns_rr_list_rr_count(answer), proto::kMaxSectionRecords);
    for (std::size_t j = 0; j < n; ++j) {
      if (std::optional<netip::Addr> ip = AddrOf(ldns_rr_list_rr(answer, j), env.family)) {
        out.emplace_back(*ip, env.Port());
      }
    }
    if (!out.empty()) return out;
  }
  if (remembered) return Fail(core::ForOtherName(remembered));
  return std::vector<netip::AddrPort>{};
}

}  // namespace

std::vector<netip::AddrPort> Roots(const Env& env) {
  std::vector<netip::AddrPort> out;
  // Roots set in env keep their order. An empty list stays empty and does not bring in the
  // built-in ones; QueryAny then fails for want of a server.
  if (env.roots) {
    for (const netip::Addr& a : *env.roots) out.emplace_back(a, env.Port());
    return out;
  }
  for (const netip::Addr& a : BuiltinRoots(env.family == 6)) out.emplace_back(a, env.Port());
  RandomFunc f = env.random ? env.random : RandomFunc(ProcessRandom);
  // A round asks no more than the first three, so the shuffle decides which roots are used.
  std::shuffle(out.begin(), out.end(), Bits{f});
  return out;
}

// An empty zone in the result means no referral, also when a name cannot be parsed. The first
// fitting NS owner becomes the new zone.
Referral ReferralOf(const ldns_pkt* reply, std::string_view zone, std::string_view name) {
  Referral out;
  Rdf zone_rdf(ldns_dname_new_frm_str(std::string(zone).c_str()));
  Rdf name_rdf(ldns_dname_new_frm_str(std::string(name).c_str()));
  const ldns_rr_list* auth = ldns_pkt_authority(reply);
  if (!zone_rdf || !name_rdf || auth == nullptr) return out;
  std::size_t zone_labels = ldns_dname_label_count(zone_rdf.get());
  const ldns_rdf* first = nullptr;
  std::size_t n = std::min(ldns_rr_list_rr_count(auth), proto::kMaxSectionRecords);
  for (std::size_t i = 0; i < n; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(auth, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_NS || ldns_rr_rd_count(rr) < 1) continue;
    const ldns_rdf* owner = ldns_rr_owner(rr);
    if (ldns_dname_label_count(owner) <= zone_labels || !Within(owner, zone_rdf.get()) ||
        !Within(name_rdf.get(), owner)) {
      continue;
    }
    if (first == nullptr) {
      first = owner;
      out.zone = LowerText(owner);
    }
    // Fitting NS records of another owner are dropped, so the names all belong to out.zone.
    if (ldns_dname_compare(owner, first) == 0) out.ns.push_back(LowerText(ldns_rr_rdf(rr, 0)));
  }
  return out;
}

// Addresses come in the order of the additional section, not of ns. The result is empty when that
// section has only the other family, and Iterate then resolves the names.
std::vector<netip::AddrPort> Glue(const ldns_pkt* reply, const std::vector<std::string>& ns,
                                  const Env& env) {
  std::vector<netip::AddrPort> out;
  const ldns_rr_list* add = ldns_pkt_additional(reply);
  if (add == nullptr) return out;
  std::size_t n = std::min(ldns_rr_list_rr_count(add), proto::kMaxSectionRecords);
  for (std::size_t i = 0; i < n; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(add, i);
    std::string owner = LowerText(ldns_rr_owner(rr));
    if (std::find(ns.begin(), ns.end(), owner) == ns.end()) continue;
    if (std::optional<netip::Addr> a = AddrOf(rr, env.family)) out.emplace_back(*a, env.Port());
  }
  return out;
}

Outcome<proto::DNSResult> Trace(const ctx::Context& c, const Env& env,
                                const proto::DNSParams& params, std::string_view qname,
                                ldns_rr_type type) {
  clock::Time start = clock::SystemClock().Now();
  proto::DNSResult rec{.transport = params.transport};
  rxstamp::Clock clk;
  // Called only while Iterate runs below, so rec and clk, captured by reference, are still alive.
  Recorder recorder = [&](proto::DNSTraceStep step, bool kernel) {
    rec.trace.push_back(std::move(step));
    clk.Add(kernel);
  };
  Walk walk{.c = c, .env = env};
  Result<Answer> a = walk.Iterate(qname, type, params.transport, 0, &recorder);
  rec.rx_clock = clk.Name();
  // Covers the nested lookups as well, so it can exceed the sum of the recorded steps.
  rec.time_ms = core::Ms(clock::Sub(clock::SystemClock().Now(), start));
  if (!a) {
    Error err = netguard::IsBlocked(a.error())
                    ? core::Fail(proto::kStatusFailed, proto::kCodeBlockedByPolicy, a.error()).Err()
                    : core::InPhase(core::kPhaseDNS, a.error());
    // A failure after the first recorded reply returns the steps so far beside the error; with no
    // step there is no record.
    if (rec.trace.empty()) return {.err = err};
    return {.record = std::move(rec), .err = err};
  }
  rec.resolver = a->server.ToString();
  // Replaces the requested transport with the one that the last exchange reports.
  rec.transport = a->transport;
  rec.rcode = Rcode(a->reply.get());
  rec.answers = Records(ldns_pkt_answer(a->reply.get()));
  return {.record = std::move(rec)};
}

}  // namespace velmar::dnsprobe
