/*
 * Runs the measurement loop and offers its latest accepted record to heartbeats. Run waits, lets
 * Idle hold it back while tasks run, then measures and publishes the record in last_ and its
 * number in gen_. The functions from ForSession read both atomics without a lock, so the order of
 * stores and loads matters.
 */
#include "runtime/agent/self_measure.h"

#include <chrono>
#include <string>

#include "base/json/json.h"

namespace velmar::agent::detail {

SelfMeasure::SelfMeasure(Options o) : o_(std::move(o)) {
  o_.clock = clock::OrSystem(std::move(o_.clock));
}

void SelfMeasure::Run(const ctx::Context& c) {
  const clock::Clock& clk = *o_.clock;
  Duration wait = RandUpTo(o_.rand, o_.first);
  for (;;) {
    if (clk.Wait(c, wait) || !Idle(c)) return;
    const clock::Time start = clk.Now();
    Result<proto::Perf> p = o_.measure(c);
    log::Attrs extra;
    if (o_.log_counters) extra = o_.log_counters();
    // A measurement cut short by the end of c is dropped, not logged as a failure.
    if (c.Done()) return;
    if (!p) {
      o_.log.Warn("self-measurement failed", "err", p.error(), extra);
    } else if (proto::WellFormed(*p)) {
      // The record goes first, then its generation: a heartbeat reads them the other way round.
      last_.store(std::make_shared<const proto::Perf>(*p));
      gen_.fetch_add(1);
      const Duration took =
          std::chrono::round<std::chrono::milliseconds>(clock::Sub(clk.Now(), start));
      o_.log.Info("self-measurement", "took", took, "tls_us", p->tls_us, "parse_us", p->parse_us,
                  "wake_us", p->wake_us, "wake_p90_us", p->wake_p90_us, "wake_p99_us",
                  p->wake_p99_us, "wake_over_1ms_share", p->wake_over_1ms_share, "sleep_p90_us",
                  p->sleep_p90_us, "cpus", p->cpus, "load1", p->load1, extra);
    } else {
      Result<std::string> text = json::Encode(*p);
      o_.log.Warn("self-measurement out of bounds, not reported", "perf",
                  text ? *text : std::string(), extra);
    }
    wait = Spread(o_.rand, o_.every, 0.9, 0.2);
  }
}

bool SelfMeasure::Idle(const ctx::Context& c) {
  Duration postponed{0};
  while (o_.running() > 0) {
    // With a retry of 5 s and a limit of 15 s, the third wait reaches the limit and the
    // measurement runs beside the tasks.
    if (postponed >= o_.max_postpone) break;
    if (o_.clock->Wait(c, o_.busy_retry)) return false;
    postponed += o_.busy_retry;
  }
  return !c.Done();
}

std::function<void(proto::Heartbeat&)> SelfMeasure::ForSession() const {
  auto reported = std::make_shared<std::atomic<uint64_t>>(0);
  return [this, reported](proto::Heartbeat& hb) {
    // Read before the record: one stored in between goes out now and again next time, but is not
    // missed.
    uint64_t gen = gen_.load();
    if (gen != reported->load()) {
      if (std::shared_ptr<const proto::Perf> p = last_.load()) hb.perf = *p;
      reported->store(gen);
    }
  };
}

}  // namespace velmar::agent::detail
