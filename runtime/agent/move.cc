/*
 * Weighs the gateway of the current session against a refreshed list and names a reason to move,
 * or none. Decide settles what it can from the list itself and calls rank at most once, when the
 * times or errors of the gateways matter. Soon sorts the reasons into two delay classes, and
 * KeepScheduled uses these classes to compare an earlier plan with a new one. No state is kept, so
 * a result depends on the arguments and on what rank returns.
 */
#include "runtime/agent/move.h"

#include <algorithm>
#include <chrono>

namespace velmar::agent::detail {

namespace {

constexpr std::chrono::nanoseconds kMinMoveGain = std::chrono::milliseconds(20);

bool Answered(const gwselect::Candidate& c) { return !c.fallback && !c.err; }

}  // namespace

std::string_view ReasonText(MoveReason r) {
  switch (r) {
    case MoveReason::kLeftList:
      return "gateway left the active list";
    case MoveReason::kUnreachable:
      return "gateway unreachable in the new measurement";
    case MoveReason::kMuchFaster:
      return "a much faster gateway is listed";
    case MoveReason::kFallbackAnswers:
      return "on the fallback and a gateway answers";
    default:
      return "stay";
  }
}

bool Soon(MoveReason r) {
  return r == MoveReason::kLeftList || r == MoveReason::kUnreachable ||
         r == MoveReason::kFallbackAnswers;
}

MoveReason Decide(const gwselect::Candidate& cur, const proto::Bootstrap& boot,
                  const std::function<std::vector<gwselect::Candidate>()>& rank) {
  if (boot.gateways.empty()) return MoveReason::kStay;
  if (cur.fallback) {
    std::vector<gwselect::Candidate> ranked = rank();
    return std::any_of(ranked.begin(), ranked.end(), Answered) ? MoveReason::kFallbackAnswers
                                                               : MoveReason::kStay;
  }
  if (std::none_of(boot.gateways.begin(), boot.gateways.end(),
                   [&](const proto::GatewayInfo& g) { return g.id == cur.id; })) {
    return MoveReason::kLeftList;
  }
  std::vector<gwselect::Candidate> ranked = rank();
  const gwselect::Candidate* entry = nullptr;
  for (const gwselect::Candidate& c : ranked) {
    // Only the presence of a pin is compared, so an entry with a pin never stands in for a session
    // without one. An equal url wins; otherwise the first entry with the same id is taken.
    if (c.fallback || c.id != cur.id || c.pin.empty() != cur.pin.empty()) continue;
    if (c.url == cur.url) {
      entry = &c;
      break;
    }
    if (!entry) entry = &c;
  }
  if (!entry || entry->err) return MoveReason::kUnreachable;
  auto best = std::find_if(ranked.begin(), ranked.end(), Answered);
  // Only a clearly faster gateway is worth a move: at most 70 % of the time and 20 ms less.
  if (best != ranked.end() && best->id != cur.id &&
      best->rtt.count() * 10 <= entry->rtt.count() * 7 && entry->rtt - best->rtt >= kMinMoveGain) {
    return MoveReason::kMuchFaster;
  }
  return MoveReason::kStay;
}

bool KeepScheduled(MoveReason scheduled, const clock::Time& scheduled_at, MoveReason next,
                   const clock::Time& next_at) {
  if (next == MoveReason::kStay) return false;
  // A plan of the other class is always replaced, because its delay was drawn from a different
  // maximum.
  if (Soon(scheduled) != Soon(next)) return false;
  return !clock::Before(next_at, scheduled_at);
}

}  // namespace velmar::agent::detail
