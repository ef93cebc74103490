// The agent's configuration once Run has filled it, and the random draws every loop shares.
#pragma once

#include <functional>
#include <string>

#include "base/errors/errors.h"
#include "runtime/agent/agent.h"

namespace velmar::agent::detail {

// Fills what c leaves to its defaults, or gives the first reason c cannot run. Plain defaults
// are the member initialisers; this restores them where a value is out of range and fills the
// dependencies and hooks left empty.
Result<Config> WithDefaults(Config c);

// The release channel, "stable" when the settings name none.
std::string Channel(const Config& c);

// The random source of the agent's spreads: a draw clamped to [0, 1] (also for NaN).
using RandFunc = std::function<double()>;
double Rand(const RandFunc& rand);
// d * Rand(rand) in whole nanoseconds for d > 0, else 0.
Duration RandUpTo(const RandFunc& rand, Duration d);
// d stretched by a factor in [lo, lo + span].
Duration Spread(const RandFunc& rand, Duration d, double lo, double span);

}  // namespace velmar::agent::detail
