// Check: the order of the refusals, the guard cache and the literal targets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "probe/executor.h"
#include "probe/probe_test_util.h"

namespace velmar::probe {
namespace {

using testutil::A;
using testutil::AllCaps;
using testutil::MakeTask;

struct Host {
  std::vector<proto::Capability> caps = AllCaps();
  bool nets_fail = false;
  bool entries = true;  // fake entries for every kind (else only the built-in table)
  bool throw_in_guard = false;
};

// Builds an Executor on fakes and keeps the handles a test reads afterwards: resolver calls,
// guards built and reads of the local networks. The fakes point back into this object, so a Rig
// must stay where it was constructed for as long as x can be called.
struct Rig {
  explicit Rig(const Host& h = {}) {
    Options o;
    // Set even when the list is empty, so an Executor made by a Rig has its capabilities given to
    // it and does not detect them. CapabilitiesAbsentAndEmptyDiffer builds its own Options to
    // cover the absent case.
    o.caps = h.caps;
    o.resolver = resolver;
    // Copied out because h may be the temporary of the default argument, which is gone once the
    // constructor returns, while the lambda below is called later, from Check.
    const bool fail = h.nets_fail;
    o.local_nets = [this, fail]() -> Result<netguard::LocalNets> {
      loads.fetch_add(1);
      if (fail) return std::unexpected(errors::New("fake: routes unreadable"));
      return testutil::HomeNets();
    };
    GuardWrap wrap = guards.Wrap();
    // The wrapper runs while Check is preparing its guard, so throwing from it puts an exception
    // in the middle of a check. The last row of CheckCases expects that to come back as the
    // verdict internal, "panic: boom", and not to escape to the caller.
    if (h.throw_in_guard) {
      wrap =
          [](std::shared_ptr<const netguard::Checker>) -> std::shared_ptr<const netguard::Checker> {
        throw std::runtime_error("boom");
      };
    }
    o.wrap_guard_for_test = wrap;
    // The built-in table, less doq's row: the "not built in" cases need a kind without one.
    o.entries_for_test = h.entries ? testutil::EveryKind(testutil::Nothing)
                                   : testutil::BuiltinWithoutDoQ();
    // Goes together with the table without doq: the row expecting "kind doq is not built into this
    // agent" works only if no other entry for doq can be found.
    o.only_test_entries = !h.entries;
    x = New(std::move(o));
  }

  // Initialized here and not in the constructor body, which already copies it into the Options.
  // Rig and Executor share the one object, so the count read by a test is the count of the calls
  // made.
  std::shared_ptr<testutil::CountingResolver> resolver =
      std::make_shared<testutil::CountingResolver>();
  testutil::GuardLog guards;
  std::atomic<int> loads{0};
  // Declared last so that it is destroyed first: the Rig lets go of the executor while the
  // counters its callbacks write to still exist.
  std::shared_ptr<Executor> x;
};

// One call of Check and the verdict it must give. An empty code with an empty message means the
// task is admitted. The rows fill the fields by position, so a new field belongs at the end, or
// every row has to change.
struct CheckCase {
  std::string name;
  proto::Task task;
  proto::NodeConfig cfg{};
  Host host{};
  std::string code;
  std::string message;
};

// The version is fixed at 1, so two configs made here differ in their list alone. The cache tests
// depend on this: with the version equal, only the entries can tell one policy from the other.
proto::NodeConfig Blocking(std::vector<std::string> cidrs) {
  return proto::NodeConfig{.policy_version = 1, .blocked_cidrs = std::move(cidrs)};
}

proto::NodeConfig Allowing(std::vector<proto::Kind> kinds) {
  return proto::NodeConfig{.allowed_kinds = std::move(kinds)};
}

// Takes the task by value and changes the copy. It is used to empty the id, which makes the record
// itself invalid whatever its kind and params are.
proto::Task WithId(proto::Task t, std::string id) {
  t.task_id = std::move(id);
  return t;
}

// Several rows break two rules at once, and the expected code shows which is tested first. An
// empty task_id with ping disallowed gives invalid_params, so the record comes before the kind. A
// disallowed ping with an empty host gives unsupported, so the kind comes before the params.
// ip_version 5 with the params "{bad" reports the ip_version. A trace to a blocked literal without
// raw_socket reports the capability, and a blocked doq that is not built in reports the policy.
// Moving a step in Check changes at least one of these answers.
std::vector<CheckCase> CheckCases() {
  const std::string ping9 = R"({"host":"9.9.9.9"})";
  // The code for local networks that cannot be read. The task is refused, since its target cannot
  // be judged, but as a failure of the node and not as blocked_by_policy.
  const std::string blocked_in = "internal";
  return {
      {"empty allowed_kinds admits every kind", MakeTask("ping", ping9), {}, {}, "", ""},
      {"allowed_kinds holding the kind",
       MakeTask("ping", ping9),
       Allowing({"dns", "ping"}),
       {},
       "",
       ""},
      {"a disallowed kind is refused before its params are read",
       MakeTask("ping", R"({"host":""})"),
       Allowing({"dns"}),
       {},
       "unsupported",
       "kind ping is not allowed on this node"},
      {"an invalid task record is refused before the kind is looked at",
       WithId(MakeTask("ping", ping9), ""),
       Allowing({"dns"}),
       {},
       "invalid_params",
       "proto: invalid task_id: must not be empty"},
      {"an unknown kind",
       MakeTask("smtp", "{}"),
       {},
       {},
       "invalid_params",
       R"(proto: invalid kind: unknown kind "smtp")"},
      {"ip_version 5 is refused before the params are decoded",
       MakeTask("ping", "{bad", 5),
       {},
       {},
       "invalid_params",
       "ip_version must be 0, 4 or 6"},
      {"ip_version -4",
       MakeTask("ping", ping9, -4),
       {},
       {},
       "invalid_params",
       "ip_version must be 0, 4 or 6"},
      {"params out of range",
       MakeTask("ping", R"({"host":"9.9.9.9","count":21})"),
       {},
       {},
       "invalid_params",
       "proto: invalid count: must be 1..20"},
      {"a trace without raw_socket, even to a blocked literal", MakeTask("trace", ping9),
       Blocking({"9.9.9.9"}), Host{.caps = {"icmp4", "ipv4", "tls"}}, "unsupported",
       "missing capability raw_socket"},
      {"every missing capability, in the order they are required",
       MakeTask("trace", ping9),
       {},
       Host{.caps = {}},
       "unsupported",
       "missing capability icmp4,ipv4,raw_socket"},
      {"the family of ip_version 6",
       MakeTask("ping", R"({"host":"example.com"})", 6),
       {},
       Host{.caps = {"icmp4", "ipv4"}},
       "unsupported",
       "missing capability icmp6,ipv6"},
      {"dns over tcp",
       MakeTask("dns", R"({"name":"example.com","transport":"tcp"})"),
       {},
       Host{.caps = {"ipv4"}},
       "unsupported",
       "missing capability dns_tcp"},
      {"unreadable local networks",
       MakeTask("ping", ping9),
       {},
       Host{.nets_fail = true},
       blocked_in,
       "local networks unavailable: fake: routes unreadable"},
      {"a blocked_cidrs entry that does not parse",
       MakeTask("ping", ping9),
       Blocking({"8.8.8.0/24", "300.1.1.1/8"}),
       {},
       "internal",
       R"(netguard: blocklist entry "300.1.1.1/8": netip: invalid prefix "300.1.1.1/8": IPv4 field has a value above 255)"},
      {"a blocked literal",
       MakeTask("ping", ping9),
       Blocking({"9.9.9.0/24"}),
       {},
       "blocked_by_policy",
       "target blocked by policy"},
      {"a literal in the host's own subnet",
       MakeTask("ping", R"({"host":"192.168.7.20"})"),
       {},
       {},
       "blocked_by_policy",
       "target blocked by policy"},
      {"a literal under the fixed rules",
       MakeTask("ping", R"({"host":"10.1.2.3"})"),
       {},
       {},
       "blocked_by_policy",
       "target blocked by policy"},
      {"an address outside the block list",
       MakeTask("ping", R"({"host":"9.9.8.9"})"),
       Blocking({"9.9.9.0/24"}),
       {},
       "",
       ""},
      {"a name is not resolved by the check",
       MakeTask("ping", R"({"host":"blocked.example"})"),
       Blocking({"9.9.9.0/24"}),
       {},
       "",
       ""},
      {"http: a blocked resolve_ip behind a public name",
       MakeTask("http", R"({"url":"https://example.com/","resolve_ip":"9.9.9.9"})"),
       Blocking({"9.9.9.9"}),
       {},
       "blocked_by_policy",
       "target blocked by policy"},
      {"http: a bracketed IPv6 host with a port",
       MakeTask("http", R"({"url":"https://[2606:4700::1111]:8443/x"})"),
       Blocking({"2606:4700::/32"}),
       {},
       "blocked_by_policy",
       "target blocked by policy"},
      {"doh: a blocked literal URL host",
       MakeTask("doh", R"({"url":"https://9.9.9.9/dns-query","name":"example.com"})"),
       Blocking({"9.9.9.9"}),
       {},
       "blocked_by_policy",
       "target blocked by policy"},
      {"dns: a bracketed IPv6 resolver with a port is judged by its address",
       MakeTask("dns", R"({"name":"example.com","resolver":"[2606:4700::1111]:53"})"),
       Blocking({"2606:4700::/32"}),
       {},
       "blocked_by_policy",
       "target blocked by policy"},
      {"dns: a resolver address without a port",
       MakeTask("dns", R"({"name":"example.com","resolver":"9.9.9.9"})"),
       Blocking({"9.9.9.9"}),
       {},
       "blocked_by_policy",
       "target blocked by policy"},
      {"pollution_probe: its probe_ip",
       MakeTask("pollution_probe", R"({"probe_ip":"9.9.9.9","name":"example.com"})"),
       Blocking({"9.9.9.9"}),
       {},
       "blocked_by_policy",
       "target blocked by policy"},
      {"dot: its host",
       MakeTask("dot", R"({"host":"9.9.9.9","name":"example.com"})"),
       Blocking({"9.9.9.9"}),
       {},
       "blocked_by_policy",
       "target blocked by policy"},
      {"a kind not built into this agent",
       MakeTask("doq", R"({"host":"9.9.9.9","name":"example.com"})"),
       {},
       Host{.entries = false},
       "unsupported",
       "kind doq is not built into this agent"},
      {"a kind not built into this agent still gets the earlier refusals",
       MakeTask("doq", R"({"host":"9.9.9.9","name":"example.com"})"),
       Blocking({"9.9.9.9"}), Host{.entries = false}, "blocked_by_policy",
       "target blocked by policy"},
      {"a fault inside the check",
       MakeTask("ping", ping9),
       {},
       Host{.throw_in_guard = true},
       "internal",
       "panic: boom"},
  };
}

TEST(Check, Verdicts) {
  for (const CheckCase& tc : CheckCases()) {
    SCOPED_TRACE(tc.name);
    // A new Rig for each row, so no guard or network list cached by an earlier row can decide this
    // one.
    Rig rig(tc.host);
    Verdict v = rig.x->Check(tc.task, tc.cfg);
    EXPECT_EQ(v.code.value, tc.code);
    EXPECT_EQ(v.message, tc.message);
    // Holds for admitted host names too: Check judges the addresses written in the task and leaves
    // names unresolved.
    EXPECT_EQ(rig.resolver->calls.load(), 0);
  }
}

// Options without caps make the executor call detect, once, however many threads ask. Caps that
// are present but empty mean a node that can do nothing, and detect is not called.
TEST(Check, CapabilitiesAbsentAndEmptyDiffer) {
  std::atomic<int> detections{0};
  Options o;
  o.detect = [&] {
    detections.fetch_add(1);
    return std::vector<proto::Capability>{"icmp4", "ipv4"};
  };
  o.local_nets = [] { return Result<netguard::LocalNets>(testutil::HomeNets()); };
  o.resolver = std::make_shared<testutil::CountingResolver>();
  o.entries_for_test = testutil::EveryKind(testutil::Nothing);
  // Copied before the first executor is made. The copied detect still refers to the same counter,
  // so a detection by either executor would show in it.
  Options empty = o;
  empty.caps = std::vector<proto::Capability>{};

  std::shared_ptr<Executor> detected = New(o);
  // Eight first checks race for the one detection. Each must also wait for its result: a thread
  // that went on with an empty list would get a missing capability instead of an empty code.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(detected->Check(MakeTask("ping", R"({"host":"9.9.9.9"})"), {}).code.value, "");
    });
  }
  // Destroying a jthread joins it, so the count below is read after every check has finished.
  threads.clear();
  EXPECT_EQ(detections.load(), 1);

  std::shared_ptr<Executor> none = New(empty);
  Verdict v = none->Check(MakeTask("ping", R"({"host":"9.9.9.9"})"), {});
  EXPECT_EQ(v.message, "missing capability icmp4,ipv4");
  // Still 1 from the first executor, so the refusal above came from the empty list itself.
  EXPECT_EQ(detections.load(), 1);
}

// One Rig serves all the steps, since the test is about what the executor keeps between checks.
TEST(Check, GuardIsRebuiltOnlyWhenThePolicyChanges) {
  Rig rig;
  const proto::Task task = MakeTask("ping", R"({"host":"9.9.9.9"})");
  struct Step {
    proto::NodeConfig cfg;
    std::string code;
    int builds;  // guards built so far
  };
  // A repeated policy reuses the guard, so the count stays at 1 and then at 2. A new version
  // rebuilds even with an equal list (1 to 2), and a new list rebuilds even with an equal version
  // (2 to 3). The last step returns to the policy of steps three and four and still builds a
  // fourth guard, so older guards are not kept.
  const std::vector<Step> steps = {
      {Blocking({"9.9.9.9"}), "blocked_by_policy", 1},
      {Blocking({"9.9.9.9"}), "blocked_by_policy", 1},
      {{.policy_version = 2, .blocked_cidrs = {"9.9.9.9"}}, "blocked_by_policy", 2},
      {{.policy_version = 2, .blocked_cidrs = {"9.9.9.9"}}, "blocked_by_policy", 2},
      {{.policy_version = 2, .blocked_cidrs = {"8.8.8.8"}}, "", 3},
      {{.policy_version = 2, .blocked_cidrs = {"9.9.9.9"}}, "blocked_by_policy", 4},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rig.x->Check(task, steps[i].cfg).code.value, steps[i].code);
    EXPECT_EQ(rig.guards.Builds(), steps[i].builds);
  }
  // The host's networks are read once for all those guards.
  EXPECT_EQ(rig.loads.load(), 1);
}

TEST(Check, AnUnparsableBlockListFailsUntilTheConfigChanges) {
  Rig rig;
  const proto::Task task = MakeTask("ping", R"({"host":"9.9.9.9"})");
  // An IPv4 prefix has at most 32 bits, so /33 does not parse, while the /32 used further down
  // does.
  const proto::NodeConfig bad = Blocking({"9.9.9.9/33"});
  for (int i = 0; i < 3; ++i) {
    Verdict v = rig.x->Check(task, bad);
    EXPECT_EQ(v.code.value, "internal");
    EXPECT_THAT(v.message, testing::StartsWith(R"(netguard: blocklist entry "9.9.9.9/33")"));
  }
  // The wrapper is not reached when the list fails to parse, so three failed checks count no
  // guard.
  EXPECT_EQ(rig.guards.Builds(), 0);
  EXPECT_EQ(rig.x->Check(task, Blocking({"9.9.9.9/32"})).code.value, "blocked_by_policy");
  // Going back to the bad list must fail again, and must not be answered by the good guard built
  // just before.
  EXPECT_EQ(rig.x->Check(task, bad).code.value, "internal");
}

// ["a\nb"] and ["a","b"] give the same key text; a hit on the key alone would serve the other
// policy's guard or its cached error.
TEST(Check, LocalNetworksAreReadAgainAfterThirtySeconds) {
  // Time moves only through Advance. The networks are read at 0 s, are still fresh at 29 s and are
  // stale at 31 s, past the limit of thirty. The config is the same in all four checks, so the
  // changed verdict at the end can come only from the reloaded networks.
  auto clk = std::make_shared<clock::FakeClock>();
  std::atomic<int> loads{0};
  Options o;
  o.caps = AllCaps();
  o.resolver = std::make_shared<testutil::CountingResolver>();
  o.clock = clk;
  o.entries_for_test = testutil::EveryKind(testutil::Nothing);
  o.local_nets = [&loads]() -> Result<netguard::LocalNets> {
    // The second read finds the host moved into 9.9.9.0/24.
    if (loads.fetch_add(1) == 0) return testutil::HomeNets();
    return netguard::LocalNets{.prefixes = {testutil::P("9.9.9.0/24")}};
  };
  std::shared_ptr<Executor> x = New(std::move(o));
  const proto::Task task = MakeTask("ping", R"({"host":"9.9.9.9"})");

  EXPECT_EQ(x->Check(task, {}).code.value, "");
  clk->Advance(std::chrono::seconds(29));
  EXPECT_EQ(x->Check(task, {}).code.value, "");
  // Waits before counting, so that a reload wrongly started at 29 s would have finished and would
  // show as a second load.
  x->LocalNetsCache()->WaitRefresh();
  EXPECT_EQ(loads.load(), 1);
  clk->Advance(std::chrono::seconds(2));
  // This check starts the reload and is still judged by the networks read before.
  EXPECT_EQ(x->Check(task, {}).code.value, "");
  // The reload runs beside the check that started it. Without this wait, the count and the last
  // verdict would depend on timing.
  x->LocalNetsCache()->WaitRefresh();
  EXPECT_EQ(loads.load(), 2);
  EXPECT_EQ(x->Check(task, {}).code.value, "blocked_by_policy");
}

TEST(Check, PoliciesWhoseKeysCollide) {
  const proto::NodeConfig joined = Blocking({"9.9.9.9\n8.8.8.8"});
  const proto::NodeConfig split = Blocking({"9.9.9.9", "8.8.8.8"});
  // The rest proves nothing unless the keys really collide, so the test stops here if the key
  // format changes.
  ASSERT_EQ(PolicyKey(joined.policy_version, joined.blocked_cidrs),
            PolicyKey(split.policy_version, split.blocked_cidrs));
  const proto::Task task = MakeTask("ping", R"({"host":"9.9.9.9"})");

  struct Order {
    std::string name;
    std::vector<std::pair<proto::NodeConfig, std::string>> checks;
  };
  // Either policy may be the one already cached when the other arrives, so both orders are run,
  // each on a new Rig. The last order also returns to a policy after the other has replaced it.
  const std::vector<Order> orders = {
      {"good list first", {{split, "blocked_by_policy"}, {joined, "internal"}}},
      {"bad list first", {{joined, "internal"}, {split, "blocked_by_policy"}}},
      {"back and forth",
       {{split, "blocked_by_policy"},
        {joined, "internal"},
        {split, "blocked_by_policy"},
        {joined, "internal"}}},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    Rig rig;
    for (const auto& [cfg, code] : o.checks) {
      EXPECT_EQ(rig.x->Check(task, cfg).code.value, code);
    }
  }
}

// Each check must be judged by the config it was given, even while other threads replace the
// cached guard. A check that took the guard from the cache without making sure whose it is would
// count as wrong here.
TEST(Check, ConcurrentTasksUnderChangingPolicies) {
  Rig rig;
  const proto::Task task = MakeTask("ping", R"({"host":"9.9.9.9"})");
  const proto::NodeConfig a = Blocking({"9.9.9.9"});
  const proto::NodeConfig b = Blocking({"8.8.8.8"});
  std::atomic<int> wrong{0};
  {
    // The inner scope joins the threads at its closing brace, before wrong is read and while rig
    // and the two configs are still alive.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          // Adding t gives neighbouring threads opposite policies at the same i: at i = 0, thread
          // 0 uses a and thread 1 uses b. This keeps the cached policy changing through the 1600
          // checks.
          const bool use_a = (i + t) % 2 == 0;
          Verdict v = rig.x->Check(task, use_a ? a : b);
          if (v.code.value != (use_a ? "blocked_by_policy" : "")) wrong.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PolicyKey, FNV1a) {
  struct Case {
    std::string_view bytes;
    uint64_t hash;
  };
  const std::vector<Case> cases = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(FNV1a64(c.bytes), c.hash) << c.bytes;
  // The key text is the version in decimal and a newline, then each entry followed by a newline.
  // An empty list leaves just the version line, and a negative version keeps its sign.
  EXPECT_EQ(PolicyKey(7, {}), FNV1a64("7\n"));
  EXPECT_EQ(PolicyKey(-3, {"10.0.0.0/8", "::1"}), FNV1a64("-3\n10.0.0.0/8\n::1\n"));
  EXPECT_NE(PolicyKey(1, {"10.0.0.0/8"}), PolicyKey(2, {"10.0.0.0/8"}));
}

TEST(LiteralTargets, ByRecord) {
  struct Case {
    proto::Kind kind;
    std::string params;
    std::vector<std::string> want;
  };
  // Host names give nothing, and ports and brackets are dropped. A URL's host comes before
  // resolve_ip, and the comparison below is sensitive to that order. A bare IPv6 resolver such as
  // 2606:4700::1 is taken whole, so its last ":1" is not mistaken for a port.
  const std::vector<Case> cases = {
      {"http", R"({"url":"https://example.com/"})", {}},
      {"http", R"({"url":"http://9.9.9.9:8080/a"})", {"9.9.9.9"}},
      {"http",
       R"({"url":"https://[2606:4700::1]/","resolve_ip":"2606:4700::2"})",
       {"2606:4700::1", "2606:4700::2"}},
      {"http", R"({"url":"https://example.com/","resolve_ip":"9.9.9.9"})", {"9.9.9.9"}},
      {"doh",
       R"({"url":"https://9.9.9.9/dns-query","name":"example.com","resolve_ip":"1.1.1.1"})",
       {"9.9.9.9", "1.1.1.1"}},
      {"dot", R"({"host":"2606:4700::1111","name":"example.com"})", {"2606:4700::1111"}},
      {"doq", R"({"host":"dns.example","name":"example.com"})", {}},
      {"tcping", R"({"host":"9.9.9.9","port":443})", {"9.9.9.9"}},
      {"tls", R"({"host":"9.9.9.9"})", {"9.9.9.9"}},
      {"ping_stream", R"({"host":"9.9.9.9"})", {"9.9.9.9"}},
      {"tcping_stream", R"({"host":"9.9.9.9","port":80})", {"9.9.9.9"}},
      {"trace", R"({"host":"9.9.9.9"})", {"9.9.9.9"}},
      {"mtr", R"({"host":"9.9.9.9"})", {"9.9.9.9"}},
      {"pollution_probe", R"({"probe_ip":"9.9.9.9","name":"example.com"})", {"9.9.9.9"}},
      {"dns", R"({"name":"example.com"})", {}},
      {"dns", R"({"name":"example.com","resolver":"9.9.9.9:5353"})", {"9.9.9.9"}},
      {"dns", R"({"name":"example.com","resolver":"[2606:4700::1]:53"})", {"2606:4700::1"}},
      {"dns", R"({"name":"example.com","resolver":"2606:4700::1"})", {"2606:4700::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.value + " " + c.params);
    auto p = proto::ParamsFor(c.kind, c.params);
    // Must be an ASSERT: p is dereferenced below, which is not valid when it holds an error. A
    // failure ends the whole test, so the rows after it are not run.
    ASSERT_TRUE(p) << p.error().Message();
    std::vector<std::string> got;
    for (const netip::Addr& a : LiteralTargets(**p)) got.push_back(a.ToString());
    EXPECT_EQ(got, c.want);
  }
}

// Texts that validation would refuse still read as addresses where they are written as one:
// the check must not depend on validation having run first.
TEST(LiteralTargets, UnvalidatedTexts) {
  struct Case {
    std::string host;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"[fe80::1%eth0]", {"fe80::1%eth0"}},
      {"fe80::1%eth0", {"fe80::1%eth0"}},
      {"[9.9.9.9]", {"9.9.9.9"}},
      {"[9.9.9.9", {"9.9.9.9"}},
      {"[[9.9.9.9]]", {}},
      {"9.9.9.9:53", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // Filled in directly, since going through ParamsFor as ByRecord does would bring in the
    // validation this test has to do without.
    proto::TCPingParams p;
    p.host = c.host;
    std::vector<std::string> got;
    for (const netip::Addr& a : LiteralTargets(p)) got.push_back(a.ToString());
    EXPECT_EQ(got, c.want) << c.host;
  }
}

TEST(Family, FromIPVersionAndCapabilities) {
  struct Case {
    long ip_version;
    std::vector<proto::Capability> caps;
    netguard::Family want;
  };
  // An ip_version of 4 or 6 wins whatever the capabilities are: 6 stays 6 on a node with ipv4
  // alone. With 0, having just one of ipv4 and ipv6 picks that family, and having both or neither
  // leaves it open as 0. The icmp capabilities do not count, so icmp4 with icmp6 also gives 0.
  const std::vector<Case> cases = {
      {4, {}, 4},       {6, {"ipv4"}, 6},
      {0, {"ipv4"}, 4}, {0, {"icmp4", "ipv4", "tls"}, 4},
      {0, {"ipv6"}, 6}, {0, {"ipv4", "ipv6"}, 0},
      {0, {}, 0},       {0, {"icmp4", "icmp6"}, 0},
  };
  for (const Case& c : cases) {
    Options o;
    // Assigned for the empty lists as well, so those rows describe a node with no capabilities and
    // not one that has yet to detect them.
    o.caps = c.caps;
    o.resolver = std::make_shared<testutil::CountingResolver>();
    EXPECT_EQ(New(std::move(o))->Family(c.ip_version), c.want)
        << c.ip_version << " with " << c.caps.size() << " capabilities";
  }
}

}  // namespace
}  // namespace velmar::probe
