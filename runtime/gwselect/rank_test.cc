/*
 * Checks Rank from the outside: which candidates it builds, how it orders them, how many probes
 * run at once and what happens when time runs out or the caller has already given up. The probers
 * are fakes called from Rank's worker threads, so their state sits behind a mutex or an atomic,
 * and each must outlive the Rank call that uses it. TableProber answers at once from a table,
 * GateProber holds probes back to expose concurrency, and the budget test moves a fake clock by
 * hand while Rank runs on another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"
#include "runtime/gwselect/gwselect.h"

namespace velmar::gwselect {
namespace {

using namespace std::chrono_literals;

// A base64 SHA-256 digest, the form of pin for which Rank builds direct candidates; the hashed
// text itself does not matter.
const std::string kPin = crypto::Base64Encode(crypto::SHA256Sum(std::string_view("gw key")));

proto::GatewayInfo Gw(std::string id, std::vector<std::string> addrs = {}, std::string pin = {}) {
  return {.id = id,
          .url = "wss://" + id + ".example/v1/ws",
          .region = "eu",
          .addrs = std::move(addrs),
          .cert_pin = std::move(pin)};
}

// Answers from a table by URL and records every call.
class TableProber {
 public:
  explicit TableProber(std::map<std::string, Measurement> answers) : answers_(std::move(answers)) {}

  Prober Func() {
    // The returned function captures this and locks on each call, because several workers may call
    // it at once. A URL missing from the table counts as a success with 1ms, so a test lists just
    // the answers that differ.
    return [this](const ctx::Context&, Candidate cand) {
      std::lock_guard lock(mu_);
      seen_.push_back(cand);
      auto it = answers_.find(cand.url);
      return it != answers_.end() ? it->second : Measurement{.rtt = 1ms, .err = {}};
    };
  }
  // Returns a copy taken under the lock. Its order depends on thread scheduling, so tests must not
  // compare it with list order.
  std::vector<Candidate> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Measurement> answers_;
  std::vector<Candidate> seen_;
};

std::vector<std::string> URLs(const std::vector<Candidate>& cands) {
  std::vector<std::string> out;
  for (const Candidate& c : cands) out.push_back(c.url);
  return out;
}

TEST(RankTest, BuildsNamedDirectAndFallbackCandidates) {
  proto::Bootstrap boot;
  // Gateway "a" offers four addresses, of which two survive: plain text and port 0 are dropped.
  // With one from "d" that makes 3 direct candidates, and 4 named + 3 direct + 1 fallback = 8.
  boot.gateways = {
      Gw("a", {"203.0.113.7:443", "not an address", "[2001:db8::1]:8443", "203.0.113.8:0"}, kPin),
      Gw("b", {"203.0.113.9:443"}),              // no pin: no IP-direct candidate
      Gw("c", {"203.0.113.10:443"}, "bad pin"),  // invalid pin: none either
      Gw("d", {"198.51.100.1:443"}, kPin),
  };
  boot.fallback_url = "wss://fallback.example/v1/ws";
  TableProber prober({});
  std::vector<Candidate> got = Rank(ctx::Background(), boot, prober.Func());

  EXPECT_EQ(URLs(got), (std::vector<std::string>{
                           "wss://a.example/v1/ws",
                           "wss://b.example/v1/ws",
                           "wss://c.example/v1/ws",
                           "wss://d.example/v1/ws",
                           "wss://203.0.113.7:443/v1/ws",
                           "wss://[2001:db8::1]:8443/v1/ws",
                           "wss://198.51.100.1:443/v1/ws",
                           "wss://fallback.example/v1/ws",
                       }));
  ASSERT_EQ(got.size(), 8u);
  // The first four are the named ones. They carry no pin, even for "a" and "d", whose gateways
  // have a valid one.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].pin, "") << i;
    EXPECT_FALSE(got[i].fallback);
    EXPECT_EQ(got[i].rtt, 1ms);
  }
  // Direct candidates start at index 4: two from "a" at 4 and 5, then the one from "d" at 6.
  EXPECT_EQ(got[4].id, "a");
  EXPECT_EQ(got[4].pin, kPin);
  EXPECT_EQ(got[6].id, "d");
  const Candidate& fb = got.back();
  EXPECT_EQ(fb.id, "fallback");
  EXPECT_TRUE(fb.fallback);
  // The fallback keeps its default rtt and error because it is added after measuring and sorting.
  EXPECT_EQ(fb.rtt, 0ns);
  EXPECT_FALSE(fb.err);
  EXPECT_EQ(fb.pin, "");

  // Everything but the fallback was probed, once each, as built.
  std::vector<Candidate> seen = prober.Seen();
  // A multiset keeps duplicates, so a total of 7 together with 7 distinct URLs below rules out a
  // repeated probe.
  std::multiset<std::string> seen_urls;
  for (const Candidate& c : seen) {
    seen_urls.insert(c.url);
    if (c.url.starts_with("wss://203.0.113.7")) {
      EXPECT_EQ(c.pin, kPin);
    }
  }
  EXPECT_EQ(seen_urls.size(), 7u);
  EXPECT_EQ(seen_urls.count("wss://fallback.example/v1/ws"), 0u);
  EXPECT_EQ(std::set<std::string>(seen_urls.begin(), seen_urls.end()).size(), 7u);
}

TEST(RankTest, SortsEachListOnItsOwn) {
  proto::Bootstrap boot;
  // "p" has no table entry for its named URL and so gets the default 1ms, which puts it ahead of
  // n3 and n4 at 10ms although it is listed last.
  boot.gateways = {Gw("n1"), Gw("n2"),
                   Gw("n3"), Gw("n4"),
                   Gw("n5"), Gw("p", {"192.0.2.1:443", "192.0.2.2:443", "192.0.2.3:443"}, kPin)};
  // The failures are paired with 0ns, so an order that looked at rtt before the error would
  // wrongly put them first.
  const Error down = errors::New("down");
  TableProber prober({
      {"wss://n1.example/v1/ws", {30ms, {}}},
      {"wss://n2.example/v1/ws", {0ns, down}},
      {"wss://n3.example/v1/ws", {10ms, {}}},
      {"wss://n4.example/v1/ws", {10ms, {}}},
      {"wss://n5.example/v1/ws", {0ns, down}},
      {"wss://192.0.2.1:443/v1/ws", {0ns, down}},
      {"wss://192.0.2.2:443/v1/ws", {2ms, {}}},
      {"wss://192.0.2.3:443/v1/ws", {1ms, {}}},
  });
  std::vector<Candidate> got = Rank(ctx::Background(), boot, prober.Func());
  // Equal RTTs and failures keep list order; a failed named candidate still precedes every
  // IP-direct one; no fallback without a fallback URL.
  EXPECT_EQ(URLs(got), (std::vector<std::string>{
                           "wss://p.example/v1/ws",
                           "wss://n3.example/v1/ws",
                           "wss://n4.example/v1/ws",
                           "wss://n1.example/v1/ws",
                           "wss://n2.example/v1/ws",
                           "wss://n5.example/v1/ws",
                           "wss://192.0.2.3:443/v1/ws",
                           "wss://192.0.2.2:443/v1/ws",
                           "wss://192.0.2.1:443/v1/ws",
                       }));
  ASSERT_EQ(got.size(), 9u);
  // Index 4 is n2, the first of the two failed named candidates, still holding the error its probe
  // returned.
  EXPECT_TRUE(got[4].err.SameAs(down));
  EXPECT_EQ(got[4].rtt, 0ns);
  EXPECT_EQ(got[1].rtt, 10ms);
}

TEST(RankTest, EmptyList) {
  TableProber prober({});
  proto::Bootstrap boot;
  // With no candidates there are no workers to start, so Rank returns an empty list; the second
  // call shows that a fallback URL alone still yields one entry.
  EXPECT_TRUE(Rank(ctx::Background(), boot, prober.Func()).empty());
  boot.fallback_url = "wss://fallback.example/v1/ws";
  EXPECT_EQ(URLs(Rank(ctx::Background(), boot, prober.Func())),
            std::vector<std::string>{boot.fallback_url});
  EXPECT_TRUE(prober.Seen().empty());
}

TEST(RankTest, UnsetProberFailsEachCandidateInsteadOfCrashing) {
  proto::Bootstrap boot;
  boot.gateways.push_back({.id = "gw1", .url = "wss://gw1.example/v1/ws", .region = "eu"});
  // A default-constructed Prober holds no function; Rank must turn that into an error on the
  // candidate.
  std::vector<Candidate> ranked = Rank(ctx::Background(), boot, Prober());
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].err.Message(), "gwselect: no prober set");
}

// Holds every probe until `expect` of them run at the same time, then lets all through.
class GateProber {
 public:
  explicit GateProber(int expect) : expect_(expect) {}

  Prober Func() {
    return [this](const ctx::Context& c, Candidate) {
      std::unique_lock lock(mu_);
      // Waiting below releases the mutex, so other probes can enter and active_ counts those
      // inside together. Once open_ is set it stays set, and later probes pass without waiting for
      // a full group.
      ++active_;
      peak_ = std::max(peak_, active_);
      if (active_ >= expect_) open_ = true;
      cv_.notify_all();
      // Bounded so that a fault shows as a wrong peak rather than a hang.
      cv_.wait_for(lock, 10s, [&] { return open_ || c.Done(); });
      --active_;
      return Measurement{.rtt = 1ms, .err = {}};
    };
  }
  int Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int expect_;
  int active_ = 0;
  int peak_ = 0;
  bool open_ = false;
};

TEST(RankTest, RunsUpToSixteenProbesAtOnce) {
  // The worker count is the smaller of candidates and cap: 40 gateways reach the cap of 16, while
  // 3 gateways get 3 workers. With fewer workers than wanted, the gate would stay shut until its
  // wait ran out and the peak would be too low.
  for (auto [gateways, want] : {std::pair{40, 16}, std::pair{3, 3}}) {
    proto::Bootstrap boot;
    for (int i = 0; i < gateways; ++i) boot.gateways.push_back(Gw("g" + std::to_string(i)));
    GateProber prober(want);
    std::vector<Candidate> got = Rank(ctx::Background(), boot, prober.Func());
    EXPECT_EQ(prober.Peak(), want) << gateways;
    ASSERT_EQ(got.size(), static_cast<std::size_t>(gateways));
    for (const Candidate& c : got) EXPECT_FALSE(c.err) << c.url;
  }
}

TEST(RankTest, BudgetEndsUnclaimedCandidatesWithoutProbing) {
  auto fake = std::make_shared<clock::FakeClock>();
  clock::FakeClock& clk = *fake;
  proto::Bootstrap boot;
  // Twenty candidates against 16 workers leave 4 that nobody has claimed while the first 16 probes
  // block.
  for (int i = 0; i < 20; ++i) boot.gateways.push_back(Gw("g" + std::to_string(i)));
  boot.fallback_url = "wss://fallback.example/v1/ws";

  std::mutex mu;
  std::condition_variable started;
  int probed = 0;
  std::atomic<int> cut_short{0};
  Prober blocking = [&](const ctx::Context& c, Candidate) {
    {
      std::lock_guard lock(mu);
      ++probed;
      started.notify_all();
    }
    // Bounded so that a budget that never ends fails the test instead of hanging it.
    if (c.Wait(10s)) ++cut_short;
    return Measurement{.rtt = {}, .err = c.Err()};
  };
  // Rank blocks until its probes end, so it runs on another thread while this one moves the clock.
  // The future is declared after everything the probes capture; on an early return its destructor
  // waits for Rank before those go away.
  auto ranked =
      std::async(std::launch::async, [&] { return Rank(ctx::Background(), boot, blocking, fake); });

  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(started.wait_for(lock, 10s, [&] { return probed == 16; }));
  }
  // The budget's watcher must already be waiting on the fake clock, or the advances below would
  // not count against its full budget.
  ASSERT_TRUE(clk.AwaitWaiters(1));
  clk.Advance(kRankBudget - 1ms);
  ASSERT_TRUE(clk.AwaitWaiters(1));  // the budget still runs
  // One millisecond short of the budget Rank must still be running; the next advance lands exactly
  // on the limit.
  EXPECT_EQ(ranked.wait_for(0s), std::future_status::timeout);
  clk.Advance(1ms);

  std::vector<Candidate> got = ranked.get();
  // Read without the mutex: Rank has returned, so its workers have been joined.
  EXPECT_EQ(probed, 16);
  EXPECT_EQ(cut_short.load(), 16);
  ASSERT_EQ(got.size(), 21u);
  int deadline = 0;
  // All 20 fail, but in two ways. The 16 blocked probes return the context's own Err(), which is
  // not DeadlineExceeded on a fake clock, while the 4 skipped ones get the reason worked out by
  // the budget.
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_TRUE(got[i].err) << i;
    if (errors::Is(got[i].err, ctx::DeadlineExceeded)) ++deadline;
  }
  EXPECT_EQ(deadline, 4);  // the ones no worker had claimed in time
  EXPECT_TRUE(got.back().fallback);
  EXPECT_FALSE(got.back().err);
}

TEST(RankTest, EndedCallerContextProbesNothing) {
  proto::Bootstrap boot;
  boot.gateways = {Gw("a", {"192.0.2.1:443"}, kPin), Gw("b")};
  boot.fallback_url = "wss://fallback.example/v1/ws";

  auto [cancelled, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  // A negative timeout gives a context that has expired before Rank is called.
  auto [expired, cancel_expired] = ctx::WithTimeout(ctx::Background(), -1s);
  const std::vector<std::pair<const ctx::Context*, Error>> cases = {
      {&cancelled, ctx::Canceled}, {&expired, ctx::DeadlineExceeded}};
  auto clk = std::make_shared<clock::FakeClock>();
  // No clock and the system clock take the timeout path, the fake clock the watcher path. The fake
  // is not advanced, so the error there has to come from the caller's context.
  for (const std::shared_ptr<const clock::Clock>& on :
       {std::shared_ptr<const clock::Clock>(), clock::SystemClockPtr(),
        std::shared_ptr<const clock::Clock>(clk)}) {
    for (const auto& [c, want] : cases) {
      // A fresh prober for each case, so that Seen() covers a single Rank call.
      TableProber prober({});
      std::vector<Candidate> got = Rank(*c, boot, prober.Func(), on);
      EXPECT_TRUE(prober.Seen().empty());
      // Two named, one direct and the fallback. The list keeps its full shape even though nothing
      // was probed.
      ASSERT_EQ(got.size(), 4u);
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(errors::Is(got[i].err, want)) << want.Message() << ": " << got[i].err.Message();
      }
      EXPECT_FALSE(got[3].err);
    }
  }
}

}  // namespace
}  // namespace velmar::gwselect
