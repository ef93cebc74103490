/*
 * Walks delegations across scripted name servers, from the root to an authoritative one, and
 * checks what a tracing Query reports: its steps, last server, rcode, answers and errors, and how
 * many queries each server saw. Servers turns a map of address to script into fake servers on one
 * shared port and builds the matching Env. A test asserts Ok, runs Query on that Env, then
 * compares the record with the servers' counters, which keep growing across queries to the same
 * object. Other tests cover the root tables and Roots, which decide where a trace starts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "probe/core/failure.h"
#include "probe/dnsprobe/dnsprobe.h"
#include "probe/dnsprobe/test_env.h"
#include "testing/fakedns/fakedns.h"

namespace velmar::dnsprobe {
namespace {

using namespace std::chrono_literals;
using FQ = fakedns::Query;
using fakedns::Reply;
using fakedns::Send;
using fakedns::Spec;
using ::testing::ElementsAre;

// Meant for literals that parse, as the result is dereferenced directly.
netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

// Leaves the resolver unset: a trace finds its servers from the roots in the Env and then from
// referrals.
proto::DNSParams TraceParams(std::string name, std::string type = "A") {
  proto::DNSParams p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.transport = "udp";
  p.trace = true;
  return p;
}

// Servers of one port on public-looking addresses of the test's own namespace, each with its own
// script, judged by the real rules.
class Servers {
 public:
  // Scripts start in address order. The first asks for port 0, so the system picks a port; port_
  // then holds it and the rest bind the same number, because an Env has one port for the whole
  // trace. A failed start leaves ok_ false, and tests must assert Ok, since a constructor cannot
  // end the test itself.
  explicit Servers(std::map<std::string, fakedns::Script> scripts) : lab_(Keys(scripts)) {
    if (!lab_.Ok()) return;
    for (auto& [addr, script] : scripts) {
      auto s = fakedns::Server::Start(std::move(script), netip::AddrPort(IP(addr), port_));
      EXPECT_TRUE(s.has_value()) << addr << ": " << s.error().Message();
      if (!s) return;
      port_ = (*s)->Addr().Port();
      servers_[addr] = std::move(*s);
    }
    ok_ = true;
  }
  bool Ok() const { return ok_; }
  std::uint16_t Port() const { return port_; }
  // An address without a script makes at() throw, so a mistyped one cannot pass for a server with
  // zero queries.
  int Count(const std::string& addr) const { return servers_.at(addr)->Count(); }
  int Total() const {
    int n = 0;
    for (const auto& [a, s] : servers_) n += s->Count();
    return n;
  }
  const fakedns::Server& At(const std::string& addr) const { return *servers_.at(addr); }

  // An empty list leaves env.roots unset instead of setting it to an empty vector; that is how
  // BuiltinRootsByFamily selects the built-in roots. The short timeout keeps the waits for silent
  // servers small.
  Env MakeEnv(std::vector<std::string> roots) const {
    Env env{.guard = testenv::RealRules(), .port = port_, .timeout = 300ms};
    if (!roots.empty()) {
      env.roots.emplace();
      for (const std::string& r : roots) env.roots->push_back(IP(r));
    }
    return env;
  }

 private:
  static std::vector<std::string> Keys(const std::map<std::string, fakedns::Script>& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  }
  testenv::Lab lab_;
  std::uint16_t port_ = 0;
  std::map<std::string, std::unique_ptr<fakedns::Server>> servers_;
  bool ok_ = false;
};

// The hierarchy "." (11.0.0.1) -> "zz." (11.0.0.2) -> "ex.zz." (11.0.0.3).
fakedns::Script Root() {
  return [](const FQ& q) {
    // Rcode 3 is NXDOMAIN, so a name outside zz. ends a trace at its first step.
    if (!q.name.ends_with("zz.")) return Send(Reply(q, {.rcode = 3}));
    // A referral: NS in the authority section, no answer, and glue in both families. ThreeLevels
    // runs no server on the IPv6 address, so its trace has to pick 11.0.0.2.
    return Send(
        Reply(q, {.authority = {"zz. 60 IN NS ns.zz."},
                  .additional = {"ns.zz. 60 IN A 11.0.0.2", "ns.zz. 60 IN AAAA 2a00:11::2"}}));
  };
}
// Gives the same reply whatever the question. Tests that vary the second level pass their own Spec
// and keep the other two levels as they are.
fakedns::Script TLD(Spec spec = {.authority = {"ex.zz. 60 IN NS ns.ex.zz."},
                                 .additional = {"ns.ex.zz. 60 IN A 11.0.0.3"}}) {
  return [spec](const FQ& q) { return Send(Reply(q, spec)); };
}
fakedns::Script Auth(Spec spec = {.answer = {"www.ex.zz. 60 IN A 93.184.216.34"}, .aa = true}) {
  return [spec](const FQ& q) { return Send(Reply(q, spec)); };
}

std::vector<std::string> Zones(const proto::DNSResult& r) {
  std::vector<std::string> out;
  for (const proto::DNSTraceStep& s : r.trace) out.push_back(s.zone);
  return out;
}

// The plain path: root and TLD refer, the third server answers. The record's resolver is the
// server of the last step, and its answers are repeated in that step, while the referral steps
// hold none.
TEST(Trace, ThreeLevels) {
  Servers s({{"11.0.0.1", Root()}, {"11.0.0.2", TLD()}, {"11.0.0.3", Auth()}});
  ASSERT_TRUE(s.Ok());
  Outcome<proto::DNSResult> o =
      Query(ctx::Background(), s.MakeEnv({"11.0.0.1"}), TraceParams("WWW.ex.zz"));
  ASSERT_FALSE(o.err) << o.err.Message();
  const proto::DNSResult& r = *o.record;
  EXPECT_THAT(Zones(r), ElementsAre(".", "zz.", "ex.zz."));
  std::string port = std::to_string(s.Port());
  EXPECT_EQ(r.trace[0].server, "11.0.0.1:" + port);
  EXPECT_EQ(r.trace[2].server, "11.0.0.3:" + port);
  EXPECT_EQ(r.resolver, "11.0.0.3:" + port);
  EXPECT_EQ(r.rcode, "NOERROR");
  EXPECT_EQ(r.transport, "udp");
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0].data, "93.184.216.34");
  EXPECT_EQ(r.trace[2].answers, r.answers);
  EXPECT_TRUE(r.trace[0].answers.empty());
  EXPECT_EQ(r.rx_clock, "kernel");
  // The total covers the steps and whatever passes between them, so it may exceed their sum but
  // not fall below it.
  EXPECT_GE(r.time_ms, r.trace[0].time_ms + r.trace[1].time_ms + r.trace[2].time_ms);
  // One query per level, with recursion not desired, as each server is asked for what it knows
  // itself. The full name goes to every level with its spelling kept and the final dot added.
  for (const char* a : {"11.0.0.1", "11.0.0.2", "11.0.0.3"}) {
    std::vector<FQ> got = s.At(a).Received();
    ASSERT_EQ(got.size(), 1u) << a;
    EXPECT_FALSE(got[0].rd) << a;
    EXPECT_EQ(got[0].name, "WWW.ex.zz.") << a;
  }
}

// How a trace ends when a reply gives no referral further down.
TEST(Trace, Endings) {
  struct Case {
    std::string name;
    std::string qname;
    Spec tld;
    std::vector<std::string> zones;
    std::string rcode;
  };
  const std::vector<Case> cases = {
      {"NXDOMAIN at the root", "www.nope", {}, {"."}, "NXDOMAIN"},
      {"REFUSED", "www.ex.zz", {.rcode = 5}, {".", "zz."}, "REFUSED"},
      {"NS of an unrelated zone",
       "www.ex.zz",
       {.authority = {"other.yy. 60 IN NS ns.ex.zz."},
        .additional = {"ns.ex.zz. 60 IN A 11.0.0.3"}},
       {".", "zz."},
       "NOERROR"},
      {"NS of the current zone",
       "www.ex.zz",
       {.authority = {"zz. 60 IN NS ns.ex.zz."}, .additional = {"ns.ex.zz. 60 IN A 11.0.0.3"}},
       {".", "zz."},
       "NOERROR"},
      {"CNAME only",
       "www.ex.zz",
       {.answer = {"www.ex.zz. 60 IN CNAME www.other.yy."}},
       {".", "zz."},
       "NOERROR"},
  };
  for (const Case& c : cases) {
    Servers s({{"11.0.0.1", Root()}, {"11.0.0.2", TLD(c.tld)}, {"11.0.0.3", Auth()}});
    ASSERT_TRUE(s.Ok());
    Outcome<proto::DNSResult> o =
        Query(ctx::Background(), s.MakeEnv({"11.0.0.1"}), TraceParams(c.qname));
    ASSERT_FALSE(o.err) << c.name << ": " << o.err.Message();
    EXPECT_EQ(Zones(*o.record), c.zones) << c.name;
    EXPECT_EQ(o.record->rcode, c.rcode) << c.name;
    EXPECT_EQ(s.Count("11.0.0.3"), 0) << c.name;
  }
}

// Name servers without glue are resolved from the roots, without steps, within the budget.
TEST(Trace, NameServersWithoutGlue) {
  // Extends Root with a second branch, yy., which holds the names of the servers for ex.zz.; other
  // names fall through to Root.
  auto root = [](const FQ& q) {
    if (q.name.ends_with("yy.")) {
      return Send(Reply(
          q, {.authority = {"yy. 60 IN NS ns.yy."}, .additional = {"ns.yy. 60 IN A 11.0.0.4"}}));
    }
    return Root()(q);
  };
  auto yy = [](const FQ& q) {
    if (q.name == "ns2.other.yy.") {
      return Send(Reply(q, {.answer = {"ns2.other.yy. 60 IN A 11.0.0.3"}}));
    }
    return Send(Reply(q, {.rcode = 3}));  // ns1 does not exist: the next name is tried
  };
  Servers s({{"11.0.0.1", root},
             {"11.0.0.2", TLD({.authority = {"ex.zz. 60 IN NS ns1.other.yy.",
                                             "ex.zz. 60 IN NS ns2.other.yy."}})},
             {"11.0.0.3", Auth()},
             {"11.0.0.4", yy}});
  ASSERT_TRUE(s.Ok());
  Outcome<proto::DNSResult> o =
      Query(ctx::Background(), s.MakeEnv({"11.0.0.1"}), TraceParams("www.ex.zz"));
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_THAT(Zones(*o.record), ElementsAre(".", "zz.", "ex.zz."));
  EXPECT_EQ(o.record->resolver, "11.0.0.3:" + std::to_string(s.Port()));
  EXPECT_EQ(s.Count("11.0.0.4"), 2);
  // The second walk starts at the root again: if the referral to yy. were remembered from the
  // first, the total would be 6.
  EXPECT_EQ(s.Total(), 7);  // 3 steps, and two nested walks of root + yy.
}

// Both traces break after the TLD's reply, before any query for the next level. The record still
// comes with the error and keeps the two finished steps, but resolver and rcode stay empty because
// no final reply exists. The private glue is refused by the real rules before a packet is sent;
// ns.nope. fails because Root answers NXDOMAIN.
TEST(Trace, Failures) {
  struct Case {
    std::string name;
    Spec tld;
    std::size_t steps;
    proto::ErrorCode code;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"private glue",
       {.authority = {"ex.zz. 60 IN NS ns.ex.zz."}, .additional = {"ns.ex.zz. 60 IN A 10.0.0.3"}},
       2,
       proto::kCodeBlockedByPolicy,
       "private"},
      {"unresolvable name servers",
       {.authority = {"ex.zz. 60 IN NS ns.nope."}},
       2,
       proto::kCodeDNSFailed,
       "dns trace: cannot resolve the name servers of ex.zz."},
  };
  for (const Case& c : cases) {
    Servers s({{"11.0.0.1", Root()}, {"11.0.0.2", TLD(c.tld)}, {"11.0.0.3", Auth()}});
    ASSERT_TRUE(s.Ok());
    Outcome<proto::DNSResult> o =
        Query(ctx::Background(), s.MakeEnv({"11.0.0.1"}), TraceParams("www.ex.zz"));
    ASSERT_TRUE(o.err) << c.name;
    EXPECT_THAT(o.err.Message(), ::testing::HasSubstr(c.msg)) << c.name;
    EXPECT_EQ(core::Classify(ctx::Background(), o.err, proto::kCodeDNSFailed).code, c.code)
        << c.name;
    ASSERT_TRUE(o.record.has_value()) << c.name;
    EXPECT_EQ(o.record->trace.size(), c.steps) << c.name;
    EXPECT_EQ(o.record->resolver, "") << c.name;
    EXPECT_EQ(o.record->rcode, "") << c.name;
    EXPECT_EQ(s.Count("11.0.0.3"), 0) << c.name;
  }
}

// One live server that refers one label further down on each query, with the given dead
// addresses (port unreachable) listed first in its glue.
fakedns::Script Deeper(std::vector<std::string> dead, std::string name) {
  return [dead, name](const FQ& q) {
    std::vector<std::string> labels;
    // Splits the name into labels that keep their dot, so that joining the last ones gives a zone
    // name directly.
    for (std::size_t at = 0, dot; (dot = name.find('.', at)) != std::string::npos; at = dot + 1) {
      labels.push_back(name.substr(at, dot - at + 1));
    }
    std::string zone;
    // For a name ending in "l2.l1.zz.", index 0 keeps one label and refers to "zz.", index 1 to
    // "l1.zz.", index 2 to "l2.l1.zz.". The min stops the count at the full name.
    std::size_t keep = std::min<std::size_t>(q.index + 1, labels.size());
    for (std::size_t i = labels.size() - keep; i < labels.size(); ++i) zone += labels[i];
    Spec spec;
    int n = 0;
    // Dead servers come before the live one, so a client that takes the glue in order spends a
    // query on each of them in every round.
    for (const std::string& d : dead) {
      spec.authority.push_back(zone + " 60 IN NS ns" + std::to_string(n) + ".zz.");
      spec.additional.push_back("ns" + std::to_string(n++) + ".zz. 60 IN A " + d);
    }
    spec.authority.push_back(zone + " 60 IN NS live.zz.");
    spec.additional.push_back("live.zz. 60 IN A 11.0.0.3");
    return Send(Reply(q, spec));
  };
}

TEST(Trace, Limits) {
  std::string name;
  // Builds "l30.l29. ... l1.zz.", 31 labels. Both limits strike before the referrals reach the
  // full name.
  for (int i = 30; i > 0; --i) name += "l" + std::to_string(i) + ".";
  name += "zz.";
  struct Case {
    std::string name;
    std::vector<std::string> dead;
    std::size_t steps;
    int queries;
    bool budget;
    std::string msg;
  };
  // In the budget case 1 + 13 * 3 = 40 queries are spent, of which the live server sees 1 + 13 =
  // 14. Dead addresses use up budget but add no step, hence 14 steps. ErrTraceBudget marks this
  // limit alone and not the one on referrals.
  const std::vector<Case> cases = {
      {"16 referrals", {}, 16, 16, false, "dns trace: too many referrals"},
      // 1 query at the root, then 3 per round: the 41st is never sent.
      {"budget", {"11.0.0.8", "11.0.0.9"}, 14, 14, true, "dns trace: more than 40 queries"},
  };
  for (const Case& c : cases) {
    Servers s({{"11.0.0.3", Deeper(c.dead, name)}});
    ASSERT_TRUE(s.Ok());
    Outcome<proto::DNSResult> o =
        Query(ctx::Background(), s.MakeEnv({"11.0.0.3"}), TraceParams(name));
    ASSERT_TRUE(o.err) << c.name;
    EXPECT_EQ(o.err.Message(), c.msg) << c.name;
    EXPECT_EQ(errors::Is(o.err, ErrTraceBudget), c.budget) << c.name;
    ASSERT_TRUE(o.record.has_value()) << c.name;
    EXPECT_EQ(o.record->trace.size(), c.steps) << c.name;
    EXPECT_EQ(s.Count("11.0.0.3"), c.queries) << c.name;
  }
}

// A silent root is followed by the next one; three at most per round.
TEST(Trace, SilentRoots) {
  auto silent = [](const FQ&) { return fakedns::Silence(); };
  Servers s({{"11.0.0.1", Root()},
             {"11.0.0.2", TLD()},
             {"11.0.0.3", Auth()},
             {"11.0.0.11", silent},
             {"11.0.0.12", silent},
             {"11.0.0.13", silent}});
  ASSERT_TRUE(s.Ok());
  Outcome<proto::DNSResult> o =
      Query(ctx::Background(), s.MakeEnv({"11.0.0.11", "11.0.0.1"}), TraceParams("www.ex.zz"));
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_THAT(Zones(*o.record), ElementsAre(".", "zz.", "ex.zz."));
  EXPECT_EQ(s.Count("11.0.0.11"), 1);

  // Three silent roots use up the round, so the live fourth is not asked and the trace ends in a
  // timeout.
  o = Query(ctx::Background(), s.MakeEnv({"11.0.0.11", "11.0.0.12", "11.0.0.13", "11.0.0.1"}),
            TraceParams("www.ex.zz"));
  ASSERT_TRUE(o.err);
  EXPECT_FALSE(o.record.has_value());  // no step was recorded
  EXPECT_EQ(core::Classify(ctx::Background(), o.err, proto::kCodeDNSFailed).code,
            proto::kCodeTimeout);
  EXPECT_EQ(s.Count("11.0.0.1"), 1);  // only from the first trace
}

// The set exposes an address listed twice, which a check of the table's length would miss.
TEST(Trace, RootTables) {
  for (const auto* table : {&kRootsV4, &kRootsV6}) {
    std::set<netip::Addr> seen;
    for (std::string_view s : *table) {
      Result<netip::Addr> a = netip::ParseAddr(s);
      ASSERT_TRUE(a.has_value()) << s;
      EXPECT_EQ(a->Is6(), table == &kRootsV6) << s;
      seen.insert(*a);
    }
    EXPECT_EQ(seen.size(), 13u);
  }
}

TEST(Trace, RootsOrder) {
  std::uint64_t n = 0;
  // The source captures n by reference, so setting n back to 0 replays the same sequence and the
  // second call must shuffle alike.
  Env env{.port = 5353, .random = [&n] { return n++ * 0x9e3779b97f4a7c15ull; }};
  std::vector<netip::AddrPort> a = Roots(env);
  n = 0;
  EXPECT_EQ(Roots(env), a);  // the shuffle follows the random source alone
  std::set<std::string> v4;
  for (const netip::AddrPort& r : a) {
    EXPECT_EQ(r.Port(), 5353);
    v4.insert(r.Addr().ToString());
  }
  // Comparing as sets ignores the order but shows that the shuffle loses and invents no address.
  // With no family set, the roots are IPv4.
  EXPECT_EQ(v4, std::set<std::string>(kRootsV4.begin(), kRootsV4.end()));
  env.family = 6;
  std::set<std::string> v6;
  for (const netip::AddrPort& r : Roots(env)) v6.insert(r.Addr().ToString());
  EXPECT_EQ(v6, std::set<std::string>(kRootsV6.begin(), kRootsV6.end()));
  // Given roots keep their order and get the port.
  env.roots = std::vector<netip::Addr>{IP("11.0.0.2"), IP("11.0.0.1")};
  EXPECT_THAT(Roots(env), ElementsAre(netip::AddrPort(IP("11.0.0.2"), 5353),
                                      netip::AddrPort(IP("11.0.0.1"), 5353)));
  // The process's own source gives a fresh order for each call.
  Env plain{};
  std::set<std::vector<netip::AddrPort>> orders;
  // With 13 roots there are 13! orders, so eight equal shuffles in a row are practically
  // impossible.
  for (int i = 0; i < 8; ++i) orders.insert(Roots(plain));
  EXPECT_GT(orders.size(), 1u);
}

// Without roots given, the built-in ones (on the namespace's loopback) serve, of the family.
TEST(Trace, BuiltinRootsByFamily) {
  std::map<std::string, fakedns::Script> scripts;
  auto root = [](const FQ& q) {
    if (!q.name.ends_with("zz.")) return Send(Reply(q, {.rcode = 3}));
    return Send(
        Reply(q, {.authority = {"zz. 60 IN NS ns.zz."},
                  .additional = {"ns.zz. 60 IN A 11.0.0.2", "ns.zz. 60 IN AAAA 2a00:11::2"}}));
  };
  // Every built-in address gets a server, as the shuffle may put any of them first.
  for (auto table : {kRootsV4, kRootsV6}) {
    for (std::string_view a : table) scripts[std::string(a)] = root;
  }
  // Rcode 5, REFUSED, ends the trace at the second step, so no third level is needed.
  auto tld = [](const FQ& q) { return Send(Reply(q, {.rcode = 5})); };
  scripts["11.0.0.2"] = tld;
  scripts["2a00:11::2"] = tld;
  Servers s(std::move(scripts));
  ASSERT_TRUE(s.Ok());
  // Family 0 means no preference and behaves like 4 here, both for the root and for the choice
  // between the two glue addresses.
  for (netguard::Family family : {0, 4, 6}) {
    Env env = s.MakeEnv({});
    env.family = family;
    Outcome<proto::DNSResult> o = Query(ctx::Background(), env, TraceParams("www.ex.zz"));
    ASSERT_FALSE(o.err) << family << ": " << o.err.Message();
    ASSERT_EQ(o.record->trace.size(), 2u) << family;
    netip::AddrPort root = *netip::ParseAddrPort(o.record->trace[0].server);
    EXPECT_EQ(root.Addr().Is6(), family == 6) << family;
    std::string tld_at = family == 6 ? "[2a00:11::2]:" : "11.0.0.2:";
    EXPECT_EQ(o.record->resolver, tld_at + std::to_string(s.Port())) << family;
    EXPECT_EQ(o.record->rcode, "REFUSED");
  }
}

}  // namespace
}  // namespace velmar::dnsprobe
