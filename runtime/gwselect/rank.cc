/*
 * Turns a bootstrap record into a ranked list of gateways: named URLs first, then pinned direct
 * addresses, then an optional fallback that is not probed. Rank builds both lists, hands Measure
 * pointers into them, and sorts each list once the probes have written their results in place.
 * Budget supplies the context shared by all probes; candidates still unclaimed when it ends are
 * marked failed instead of probed.
 */
#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "proto/gateway.h"
#include "runtime/gwselect/gwselect.h"

namespace velmar::gwselect {
namespace {

// The budget as a context. On a given clock a watcher thread ends it with DeadlineExceeded as its
// cause, since context deadlines run on the real monotonic clock only.
class Budget {
 public:
  Budget(const ctx::Context& parent, std::shared_ptr<const clock::Clock> clk) {
    if (!clk || clk.get() == &clock::SystemClock()) {
      auto [c, cancel] = ctx::WithTimeout(parent, kRankBudget);
      ctx_ = std::move(c);
      cancel_ = [cancel = std::move(cancel)](Error) { cancel(); };
      return;
    }
    auto [c, cancel] = ctx::WithCancelCause(parent);
    ctx_ = std::move(c);
    cancel_ = std::move(cancel);
    // Started last, because the thread reaches ctx_ and cancel_ through this and both must be set
    // by then.
    watcher_ = std::jthread([this, clk = std::move(clk)] {
      if (!clk->Wait(ctx_, kRankBudget)) cancel_(ctx::DeadlineExceeded);
    });
  }
  ~Budget() {
    // Cancelling first wakes a watcher still waiting on the clock; a join before it could block
    // for the rest of the budget.
    cancel_(Error());
    if (watcher_.joinable()) watcher_.join();
  }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  const ctx::Context& Context() const { return ctx_; }

  // Why the budget context ended: deadline exceeded or cancelled.
  Error Why() const {
    // On a given clock the context is cancelled, not timed out, so the deadline shows in its cause
    // and not in Err().
    if (errors::Is(ctx_.Cause(), ctx::DeadlineExceeded)) return ctx::DeadlineExceeded;
    return ctx_.Err();
  }

 private:
  ctx::Context ctx_;
  ctx::CancelCauseFunc cancel_;
  std::jthread watcher_;
};

void Measure(const Budget& budget, const Prober& prober, std::vector<Candidate*>& all) {
  std::atomic<std::size_t> next{0};
  std::size_t workers = std::min(all.size(), kMaxProbes);
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      // fetch_add gives each index to one worker, so no two threads write the same candidate. With
      // 20 candidates and 16 workers, indexes 16 to 19 go to whichever workers come back first.
      for (std::size_t i = next.fetch_add(1); i < all.size(); i = next.fetch_add(1)) {
        Candidate& cand = *all[i];
        if (budget.Context().Done()) {
          cand.err = budget.Why();
          continue;
        }
        // An unset prober would throw inside this thread and end the process.
        Measurement m = prober ? prober(budget.Context(), cand)
                               : Measurement{.err = errors::New("gwselect: no prober set")};
        cand.rtt = m.rtt;
        cand.err = m.err;
      }
    });
  }
}

void SortMeasured(std::vector<Candidate>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
    // Failures go last whatever their rtt and tie with one another: 30ms, failed, 10ms becomes
    // 10ms, 30ms, failed.
    if (static_cast<bool>(a.err) != static_cast<bool>(b.err)) return !a.err;
    if (a.err) return false;
    return a.rtt < b.rtt;
  });
}

}  // namespace

std::vector<Candidate> Rank(const ctx::Context& c, const proto::Bootstrap& boot,
                            const Prober& prober, const std::shared_ptr<const clock::Clock>& clk) {
  Budget budget(c, clk);

  std::vector<Candidate> named;
  std::vector<Candidate> direct;
  for (const proto::GatewayInfo& g : boot.gateways) {
    named.push_back(Candidate{.id = g.id, .url = g.url});
  }
  for (const proto::GatewayInfo& g : boot.gateways) {
    if (!proto::ParsePin(g.cert_pin)) continue;
    for (const std::string& addr : g.addrs) {
      if (!proto::ParseDirectAddr(addr)) continue;
      direct.push_back(Candidate{.id = g.id, .url = "wss://" + addr + "/v1/ws", .pin = g.cert_pin});
    }
  }

  // Pointers are taken once both lists are complete, since a later push_back could move the
  // elements.
  std::vector<Candidate*> all;
  all.reserve(named.size() + direct.size());
  for (Candidate& cand : named) all.push_back(&cand);
  for (Candidate& cand : direct) all.push_back(&cand);
  Measure(budget, prober, all);

  SortMeasured(named);
  SortMeasured(direct);
  std::vector<Candidate> out = std::move(named);
  std::move(direct.begin(), direct.end(), std::back_inserter(out));
  if (!boot.fallback_url.empty()) {
    out.push_back(Candidate{.id = "fallback", .url = boot.fallback_url, .fallback = true});
  }
  return out;
}

}  // namespace velmar::gwselect
