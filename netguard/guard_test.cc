/*
 * Exercises the guard's verdicts and the cache behind them without reading the machine's real
 * networks: the guards get loaders that return a hand-made LocalNets, fail or throw. Most guard
 * tests are tables of addresses and expected reason words, run through Verdict. The cache tests
 * move time with a FakeClock and use GatedLoader to count loads and hold one half way while
 * callers are observed. Order matters there: a Get past the lifetime only starts a reload, so a
 * test calls AwaitCalls or WaitRefresh before it relies on that reload's call count or value.
 */
#include "netguard/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "netguard/test_addrs.h"

namespace velmar::netguard {
namespace {

using std::chrono::seconds;

using testaddrs::A;

using testaddrs::P;

// The reason word of a Check, "" when allowed; a refusal must be a BlockedError naming the
// address as passed and no host.
std::string Verdict(const Guard& g, std::string_view addr) {
  netip::Addr a = A(addr);
  Error err = g.Check(a);
  if (!err) return "";
  const BlockedError* b = errors::As<BlockedError>(err);
  // Returned as text rather than asserted, so that the caller's comparison fails and prints the
  // unexpected message beside the address.
  if (b == nullptr) return "not a BlockedError: " + err.Message();
  EXPECT_EQ(b->ip, a) << addr;
  EXPECT_EQ(b->host, "") << addr;
  return b->reason;
}

// The lambda keeps its own copy of nets, so a test may change or drop its variable afterwards and
// a later load still gives the same answer.
Loader Fixed(LocalNets nets) {
  return [nets] { return Result<LocalNets>(nets); };
}

// Passes no cache, so each guard gets its own on the system clock with the default lifetime. The
// loader has already run once when this returns.
std::shared_ptr<Guard> MustNew(std::vector<std::string> entries, Loader loader) {
  auto g = New(entries, nullptr, std::move(loader));
  EXPECT_TRUE(g) << (g ? "" : g.error().Message());
  return g ? *g : nullptr;
}

TEST(GuardTest, FixedRulesComeBeforeTheBlockList) {
  auto g = MustNew({"10.0.0.0/8", "8.8.8.8"}, Fixed({}));
  EXPECT_EQ(Verdict(*g, "10.1.1.1"), "private");
  EXPECT_EQ(Verdict(*g, "169.254.169.254"), "metadata");
  EXPECT_EQ(Verdict(*g, "8.8.4.4"), "");
}

TEST(GuardTest, BlockListCoversEmbeddedAddresses) {
  auto g = MustNew({"8.8.8.8", "2a00:1450::/32"}, Fixed({}));
  for (std::string_view a : {"8.8.8.8", "64:ff9b::808:808", "2002:808:808::1", "2a00:1450::1"}) {
    EXPECT_EQ(Verdict(*g, a), "blocklist") << a;
  }
  for (std::string_view a : {"8.8.4.4", "64:ff9b::808:404", "2002:808:404::1", "2a00:1451::1"}) {
    EXPECT_EQ(Verdict(*g, a), "") << a;
  }
}

TEST(GuardTest, BlockListEntries) {
  struct Case {
    std::string entry;
    std::string_view prefix;  // the prefix it becomes; empty when New fails
    std::string_view error;   // the whole error text, when New fails
  };
  const Case cases[] = {
      {"::ffff:8.8.8.0/120", "8.8.8.0/24", ""},
      {"::ffff:8.8.8.8", "8.8.8.8/32", ""},
      {"::ffff:8.8.8.0/96", "0.0.0.0/0", ""},
      {"10.1.2.3/8", "10.0.0.0/8", ""},
      {"2001:4860:1234::1/32", "2001:4860::/32", ""},
      {" \t1.1.1.1 \n", "1.1.1.1/32", ""},
      {"2a00:1450::1%eth0", "2a00:1450::1/128", ""},
      {"::ffff:8.8.8.0/95", "",
       "netguard: blocklist entry \"::ffff:8.8.8.0/95\": IPv4-mapped prefix shorter than /96"},
      {"   ", "", ""},
      {"", "", ""},
      {"example.com", "", ""},
      {"1.2.3.4/33", "", ""},
      {"fe80::%eth0/64", "", ""},
      {"1.2.3.4 /24", "", ""},
  };
  for (const Case& c : cases) {
    // The good entry in front shows that one bad entry fails the whole list, and that BlockList
    // keeps entry order, with the tested entry at index 1.
    std::vector<std::string> entries = {"9.9.9.9", c.entry};
    auto g = New(entries, nullptr, Fixed({}));
    if (c.prefix.empty()) {
      ASSERT_FALSE(g) << '"' << c.entry << '"';
      const std::string& msg = g.error().Message();
      // Only the text that ParseBlockEntry words itself is compared whole; for the other failures
      // the prefix and the cause are enough.
      if (!c.error.empty()) {
        EXPECT_EQ(msg, c.error);
      }
      EXPECT_EQ(msg.rfind("netguard: blocklist entry \"", 0), 0u) << msg;
      EXPECT_TRUE(g.error().Cause()) << msg;  // the parser's error stays reachable
      continue;
    }
    ASSERT_TRUE(g) << c.entry << ": " << g.error().Message();
    ASSERT_EQ((*g)->BlockList().size(), 2u);
    EXPECT_EQ((*g)->BlockList()[1], P(c.prefix)) << c.entry;
  }
}

TEST(GuardTest, MappedPrefixBlocksItsIPv4Range) {
  auto g = MustNew({"::ffff:8.8.8.0/120"}, Fixed({}));
  EXPECT_EQ(Verdict(*g, "8.8.8.0"), "blocklist");
  EXPECT_EQ(Verdict(*g, "8.8.8.255"), "blocklist");
  EXPECT_EQ(Verdict(*g, "8.8.9.0"), "");
}

// One subnet and one next hop of each family. They are public addresses, because private ones
// would be refused by the fixed rules before the host's networks are consulted.
LocalNets HostNets() {
  return LocalNets{
      .prefixes = {P("93.184.0.0/24"), P("2a00:1:2::/64")},
      .gateways = {A("81.2.3.4"), A("2a00:9::1%eth0")},
      .nat64 = {},
  };
}

TEST(GuardTest, HostNetworks) {
  struct Case {
    std::string_view addr;
    std::string_view want;
  };
  const Case cases[] = {
      {"93.184.0.0", "local_subnet"},
      {"93.184.0.255", "local_subnet"},
      {"93.184.1.0", ""},
      {"2a00:1:2::5", "local_subnet"},
      {"2a00:1:3::5", ""},
      {"81.2.3.4", "default_gateway"},
      {"81.2.3.5", ""},
      {"2a00:9::1", "default_gateway"},          // the gateway's zone plays no part
      {"64:ff9b::5db8:7", "local_subnet"},       // 93.184.0.7 through NAT64
      {"2002:5db8:7::1", "local_subnet"},        // and through 6to4
      {"64:ff9b::5102:304", "default_gateway"},  // 81.2.3.4
      {"::ffff:93.184.0.7", "ipv4_mapped"},
  };
  auto g = MustNew({}, Fixed(HostNets()));
  for (const Case& c : cases) EXPECT_EQ(Verdict(*g, c.addr), c.want) << c.addr;
}

TEST(GuardTest, LocalNAT64Prefixes) {
  LocalNets nets = HostNets();
  // Built before nat64 is filled in; Fixed has copied nets by then, so this guard keeps knowing no
  // NAT64 prefix.
  auto plain = MustNew({"8.8.8.8"}, Fixed(nets));
  nets.nat64 = {P("2a00:1:64::/96")};
  auto with64 = MustNew({"8.8.8.8"}, Fixed(nets));
  struct Case {
    std::string_view addr;
    std::string_view with, without;
  };
  // An embedded address that the fixed rules refuse is reported as "nat64_embedded", whatever its
  // own reason would be; the block list and the host's networks keep their own words. Without the
  // prefix the same addresses are ordinary IPv6 ones and pass.
  const Case cases[] = {
      {"2a00:1:64::a00:1", "nat64_embedded", ""},      // 10.0.0.1
      {"2a00:1:64::a83f:8110", "nat64_embedded", ""},  // 168.63.129.16, metadata
      {"2a00:1:64::5db8:7", "local_subnet", ""},       // 93.184.0.7
      {"2a00:1:64::5102:304", "default_gateway", ""},  // 81.2.3.4
      {"2a00:1:64::808:808", "blocklist", ""},
      {"2a00:1:64::101:101", "", ""},
      {"2a00:1:64:1::a00:1", "", ""},  // outside the prefix
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verdict(*with64, c.addr), c.with) << c.addr;
    EXPECT_EQ(Verdict(*plain, c.addr), c.without) << c.addr;
  }
}

TEST(GuardTest, NAT64PrefixLengths) {
  // The address forms of RFC 6052 section 2.4 for 192.0.2.33, judged through OwnNetwork (which
  // leaves out the fixed rules that would refuse these documentation addresses anyway).
  struct Case {
    std::string_view prefix, addr;
    bool own;
  };
  // Traced for /40: the bytes of 2001:db8:1c0:2:21:: are 20 01 0d b8 01 c0 00 02 00 21, and
  // positions 5, 6, 7 and 9 give c0 00 02 21, which is 192.0.2.33. Byte 8 is skipped. The /80
  // prefix does contain its address but has no layout, so nothing is extracted.
  const Case cases[] = {
      {"2001:db8::/32", "2001:db8:c000:221::", true},
      {"2001:db8:100::/40", "2001:db8:1c0:2:21::", true},
      {"2001:db8:122::/48", "2001:db8:122:c000:2:2100::", true},
      {"2001:db8:122:300::/56", "2001:db8:122:3c0:0:221::", true},
      {"2001:db8:122:344::/64", "2001:db8:122:344:c0:2:2100:0", true},
      {"2001:db8:122:344::/96", "2001:db8:122:344::c000:221", true},
      {"2001:db8:122:344::/96", "2001:db8:122:344::c000:321", false},  // 192.0.3.33
      {"2001:db8:122::/80", "2001:db8:122::c000:221", false},          // no such length
      {"10.0.0.0/8", "2001:db8:122:344::c000:221", false},             // not an IPv6 prefix
  };
  for (const Case& c : cases) {
    // The only subnet is an IPv4 one, so a true answer can come only from an IPv4 address taken
    // out of addr.
    LocalNets nets{.prefixes = {P("192.0.2.0/24")}, .gateways = {}, .nat64 = {P(c.prefix)}};
    auto g = MustNew({}, Fixed(nets));
    EXPECT_EQ(g->OwnNetwork(A(c.addr)), c.own) << c.prefix << " " << c.addr;
  }
}

TEST(GuardTest, OwnNetwork) {
  LocalNets nets = HostNets();
  // A private range, which Check would refuse by a fixed rule; OwnNetwork has to report it as the
  // host's own all the same.
  nets.prefixes.push_back(P("10.0.0.0/24"));
  nets.nat64 = {P("2a00:1:64::/96")};
  auto g = MustNew({"93.184.0.0/16"}, Fixed(nets));
  struct Case {
    std::string_view addr;
    bool own;
  };
  const Case cases[] = {
      {"93.184.0.7", true},                             // the block list plays no part
      {"::ffff:93.184.0.7", true}, {"10.0.0.5", true},  // nor do the fixed rules
      {"10.0.1.5", false},         {"81.2.3.4", true},       {"2a00:9::1", true},
      {"64:ff9b::5db8:7", true},   {"2002:5db8:7::1", true}, {"2a00:1:64::5db8:7", true},
      {"2a00:1:2::1", true},       {"8.8.8.8", false},       {"2001:4860::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(g->OwnNetwork(A(c.addr)), c.own) << c.addr;
}

TEST(GuardTest, UnreadableHostNetworksRefuseEverythingElse) {
  // The three ways a load can fail: a returned error, a thrown std::exception and a thrown value
  // of another type. SafeLoad turns both throws into errors with distinct texts.
  const Loader failing = [] { return Result<LocalNets>(Fail(errors::New("netguard: no"))); };
  const Loader throwing = []() -> Result<LocalNets> { throw std::runtime_error("boom"); };
  const Loader throwing_other = []() -> Result<LocalNets> { throw 42; };
  struct Case {
    const Loader* loader;
    std::string_view err;
  };
  for (const Case& c :
       {Case{&failing, "netguard: no"},
        Case{&throwing, "netguard: reading local networks panicked: boom"},
        Case{&throwing_other, "netguard: reading local networks panicked: unknown exception"}}) {
    // New succeeds even though its load fails, because it ignores the result of that first Get.
    auto g = MustNew({"9.9.9.9"}, *c.loader);
    auto got = g->Cache()->Get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
    // These three addresses would pass if the host's networks were known. The two verdicts after
    // them are unchanged, because the fixed rules and the block list decide before the cache is
    // read.
    EXPECT_EQ(Verdict(*g, "8.8.8.8"), "local_nets_unavailable");
    EXPECT_EQ(Verdict(*g, "2001:4860::1"), "local_nets_unavailable");
    EXPECT_EQ(Verdict(*g, "64:ff9b::808:808"), "local_nets_unavailable");
    EXPECT_EQ(Verdict(*g, "10.0.0.1"), "private");
    EXPECT_EQ(Verdict(*g, "9.9.9.9"), "blocklist");
    // OwnNetwork returns a bare bool, so here false stands for "not known" as well as "no".
    EXPECT_FALSE(g->OwnNetwork(A("8.8.8.8")));
    EXPECT_FALSE(g->OwnNetwork(A("10.0.0.1")));
  }
}

TEST(GuardTest, IsACheckerAndAnOwnNetworker) {
  auto g = MustNew({}, Fixed(HostNets()));
  const Checker& c = *g;
  // A cross-cast between two unrelated bases: it works because Checker is polymorphic and Guard
  // derives publicly from both.
  const auto* own = dynamic_cast<const OwnNetworker*>(&c);
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->OwnNetwork(A("93.184.0.1")));
}

// A loader that counts its calls and, once armed, holds each call until released.
class GatedLoader {
 public:
  // The loader holds a bare pointer to this object, which must therefore outlive every load,
  // background reloads included.
  Loader AsLoader() {
    return [this] { return Load(); };
  }

  void Arm() {
    std::lock_guard l(mu_);
    gated_ = true;
  }
  // Blocks until n calls have entered the loader.
  void AwaitCalls(int n) {
    std::unique_lock l(mu_);
    // n counts from construction, not from Arm, and calls that entered before the wait began count
    // too.
    cv_.wait(l, [&] { return calls_ >= n; });
  }
  // Result and gate change under one lock, so a held call returns next and not the earlier result.
  // The gate then stays open until Arm is called again.
  void Release(Result<LocalNets> next) {
    std::lock_guard l(mu_);
    next_ = std::move(next);
    gated_ = false;
    cv_.notify_all();
  }
  // The same operation, named for use when no call is being held.
  void Set(Result<LocalNets> next) { Release(std::move(next)); }
  int Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Time that passes on the clock during each load.
  void TakesTime(clock::FakeClock* clk, std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    clk_ = clk;
    takes_ = d;
  }

 private:
  Result<LocalNets> Load() {
    std::unique_lock l(mu_);
    // Counted and announced before the gate, so that AwaitCalls can return while the call is still
    // held.
    ++calls_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !gated_; });
    // The clock moves after the gate but before the return, so the cache's reading after the load
    // includes this time.
    if (clk_) clk_->Advance(takes_);
    return next_;
  }

  mutable std::mutex mu_;
  // Serves both AwaitCalls and held loads, hence notify_all: waking a single waiter could pick one
  // whose condition is still false.
  std::condition_variable cv_;
  int calls_ = 0;
  bool gated_ = false;
  Result<LocalNets> next_ = LocalNets{};
  clock::FakeClock* clk_ = nullptr;
  std::chrono::nanoseconds takes_{0};
};

// A value with one prefix, which serves as a mark of the load that a Get was answered from.
LocalNets Nets(std::string_view prefix) { return LocalNets{.prefixes = {P(prefix)}}; }

class LocalCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<LocalCache> Make(std::chrono::nanoseconds ttl) {
    return NewLocalCache(loader_.AsLoader(), ttl, clock_);
  }
  static std::vector<netip::Prefix> Prefixes(LocalCache& c) {
    auto r = c.Get();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? (*r)->prefixes : std::vector<netip::Prefix>{};
  }

  GatedLoader loader_;
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>();
};

TEST_F(LocalCacheTest, ReloadsInTheBackgroundOncePerLifetime) {
  loader_.Set(Nets("1.0.0.0/24"));
  auto cache = Make(seconds(30));
  EXPECT_EQ(Prefixes(*cache), std::vector{P("1.0.0.0/24")});
  clock_->Advance(seconds(29));
  EXPECT_EQ(Prefixes(*cache), std::vector{P("1.0.0.0/24")});
  EXPECT_EQ(loader_.Calls(), 1);

  // Past the lifetime: every caller gets the old value at once while one reload runs.
  loader_.Arm();
  // 29 + 1 = 30 s: the age test is "at least", so exactly the lifetime is enough.
  clock_->Advance(seconds(1));
  std::vector<std::jthread> callers;
  std::atomic<int> old_values{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto r = cache->Get();
        if (r && (*r)->prefixes == std::vector{P("1.0.0.0/24")}) ++old_values;
      }
    });
  }
  // All 400 calls must have returned before the count is read. They do so although the loader is
  // held, so none of them waited for it.
  callers.clear();  // joins
  EXPECT_EQ(old_values.load(), 8 * 50);
  // The reload runs on a detached thread that may not have reached the loader yet; without this
  // wait Calls could still read 1.
  loader_.AwaitCalls(2);
  clock_->Advance(seconds(100));  // even long after: still the one reload
  EXPECT_EQ(Prefixes(*cache), std::vector{P("1.0.0.0/24")});
  EXPECT_EQ(loader_.Calls(), 2);

  loader_.Release(Nets("2.0.0.0/24"));
  // Release only lets the loader return; the new value is visible once Refresh has stored it.
  cache->WaitRefresh();
  EXPECT_EQ(Prefixes(*cache), std::vector{P("2.0.0.0/24")});
  EXPECT_EQ(loader_.Calls(), 2);
}

TEST_F(LocalCacheTest, LifetimeStartsWhenTheLoadEnds) {
  // The first load runs from 0 to 10 s. At 39 s its value is 29 s old and stays; had the lifetime
  // started with the load, it would be 39 s old and a second load would begin.
  loader_.TakesTime(clock_.get(), seconds(10));
  auto cache = Make(seconds(30));
  (void)cache->Get();
  clock_->Advance(seconds(29));
  (void)cache->Get();
  EXPECT_EQ(loader_.Calls(), 1);
  clock_->Advance(seconds(1));
  (void)cache->Get();
  cache->WaitRefresh();
  EXPECT_EQ(loader_.Calls(), 2);
  // The reload took 10 s as well; its value lives 30 s from its end.
  clock_->Advance(seconds(29));
  (void)cache->Get();
  EXPECT_EQ(loader_.Calls(), 2);
}

TEST_F(LocalCacheTest, DefaultLifetimeIsThirtySeconds) {
  for (auto ttl : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    // A loader for each round, so that counts start from zero. WaitRefresh below also ensures that
    // the reload has finished with it before the round ends and destroys it.
    GatedLoader loader;
    auto cache = NewLocalCache(loader.AsLoader(), ttl, clock_);
    (void)cache->Get();
    clock_->Advance(seconds(29));
    (void)cache->Get();
    EXPECT_EQ(loader.Calls(), 1);
    clock_->Advance(seconds(1));
    (void)cache->Get();
    cache->WaitRefresh();
    EXPECT_EQ(loader.Calls(), 2);
  }
}

TEST_F(LocalCacheTest, FailuresAreCachedLikeValues) {
  loader_.Set(Fail(errors::New("netguard: first")));
  auto cache = Make(seconds(30));
  EXPECT_EQ(cache->Get().error().Message(), "netguard: first");
  clock_->Advance(seconds(29));
  EXPECT_EQ(cache->Get().error().Message(), "netguard: first");
  EXPECT_EQ(loader_.Calls(), 1);

  // Set before the clock moves, so the reload that the next Get starts is sure to pick it up.
  loader_.Set(Nets("1.0.0.0/24"));
  clock_->Advance(seconds(1));
  EXPECT_FALSE(cache->Get());  // the old error while the reload runs
  cache->WaitRefresh();
  EXPECT_EQ(Prefixes(*cache), std::vector{P("1.0.0.0/24")});

  // A failed reload replaces the value, it does not keep the last good one.
  loader_.Set(Fail(errors::New("netguard: later")));
  clock_->Advance(seconds(30));
  // Not a race: Snapshot holds the mutex from starting the thread until it has chosen its answer,
  // and Refresh needs that mutex to store the error.
  EXPECT_TRUE(cache->Get());
  cache->WaitRefresh();
  EXPECT_EQ(cache->Get().error().Message(), "netguard: later");
}

TEST_F(LocalCacheTest, FirstLoadIsSharedByConcurrentCallers) {
  loader_.Arm();
  auto cache = Make(seconds(30));
  std::vector<std::jthread> callers;
  std::atomic<int> got{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto r = cache->Get();
      if (r && (*r)->prefixes == std::vector{P("3.0.0.0/24")}) ++got;
    });
  }
  // One caller is now inside the loader with the cache's mutex held. The others wait for that
  // mutex or arrive later; either way they find the loaded value.
  loader_.AwaitCalls(1);
  loader_.Release(Nets("3.0.0.0/24"));
  callers.clear();
  EXPECT_EQ(got.load(), 8);
  EXPECT_EQ(loader_.Calls(), 1);
}

TEST_F(LocalCacheTest, GuardsSharingACacheLoadOnce) {
  loader_.Set(Nets("93.184.0.0/24"));
  auto cache = Make(seconds(30));
  auto g1 = New({}, cache);
  std::vector<std::string> entries = {"8.8.8.8"};
  auto g2 = New(entries, cache);
  ASSERT_TRUE(g1 && g2);
  EXPECT_EQ(loader_.Calls(), 1);  // New loaded it, the checks do not
  EXPECT_EQ(Verdict(**g1, "93.184.0.1"), "local_subnet");
  EXPECT_EQ(Verdict(**g2, "93.184.0.1"), "local_subnet");
  EXPECT_EQ(Verdict(**g2, "8.8.8.8"), "blocklist");
  // The block list belongs to the guard and only the host's networks are shared, so g2's entry
  // does not affect g1.
  EXPECT_EQ(Verdict(**g1, "8.8.8.8"), "");
  EXPECT_EQ(loader_.Calls(), 1);
}

TEST_F(LocalCacheTest, ReloadOutlivesTheLastHandle) {
  loader_.Set(Nets("1.0.0.0/24"));
  auto cache = Make(seconds(30));
  (void)cache->Get();
  loader_.Arm();
  clock_->Advance(seconds(30));
  (void)cache->Get();
  // Makes sure the reload is inside the loader before the test gives up its handle.
  loader_.AwaitCalls(2);
  std::weak_ptr<LocalCache> weak = cache;
  cache.reset();
  EXPECT_FALSE(weak.expired());  // the reload holds it
  // Taken before the release: otherwise the reload could end and destroy the cache before there is
  // a handle to wait on.
  auto held = weak.lock();
  loader_.Release(Nets("2.0.0.0/24"));
  held->WaitRefresh();
  EXPECT_EQ(Prefixes(*held), std::vector{P("2.0.0.0/24")});
}

}  // namespace
}  // namespace velmar::netguard
