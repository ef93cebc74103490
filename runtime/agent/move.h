// The migration decisions: what a refreshed gateway list means for the current session, and
// whether a move already scheduled stays when a new decision arrives. Pure functions.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "proto/center.h"
#include "runtime/gwselect/gwselect.h"

namespace velmar::agent::detail {

// Why the agent should move to another gateway after a list refresh.
enum class MoveReason : int {
  kStay = 0,
  kLeftList = 1,
  kUnreachable = 2,
  kMuchFaster = 3,
  kFallbackAnswers = 4,
};

// The reason's text for logs; any unknown value reads "stay".
std::string_view ReasonText(MoveReason r);
// A reason that calls for a move soon (within the migrate delay rather than the switch delay).
bool Soon(MoveReason r);

// Stay or move, and why. rank measures the list; it is not called when the answer does not
// need it.
MoveReason Decide(const gwselect::Candidate& cur, const proto::Bootstrap& boot,
                  const std::function<std::vector<gwselect::Candidate>()>& rank);

// Whether a move scheduled at scheduled_at stays as it is when next arrives for next_at.
bool KeepScheduled(MoveReason scheduled, const clock::Time& scheduled_at, MoveReason next,
                   const clock::Time& next_at);

}  // namespace velmar::agent::detail
