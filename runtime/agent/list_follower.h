// The gateway registry and list follower: the remembered gateway list and its revision, the
// welcomed session being followed, the refresh passes of the list (by revision, periodic, and
// their one retry), and the move to another gateway that a refreshed list can call for.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/log/log.h"
#include "proto/center.h"
#include "runtime/agent/agent.h"
#include "runtime/agent/config.h"
#include "runtime/agent/live.h"
#include "runtime/agent/spawner.h"
#include "runtime/gwselect/gwselect.h"
#include "runtime/tasks/tasks.h"

namespace velmar::agent::detail {

// Origins of a round's gateway list.
inline constexpr int kFromCenter = 0;
inline constexpr int kFromMemory = 1;
inline constexpr int kFromCache = 2;
inline constexpr int kFromFallback = 3;
inline constexpr int kFromCenterEmpty = 4;

class ListFollower {
 public:
  struct Options {
    Duration migrate_max_delay{0};  // the delay of a soon move; a revision's fetch spread
    Duration switch_max_delay{0};   // the delay of a move to a much faster gateway
    Duration refresh_every{0};      // the period of refreshes that no revision drove
    Duration drain_timeout{0};      // how long a move waits for running tasks
    RandFunc rand;
    std::shared_ptr<const clock::Clock> clock;  // null: the system clock
    log::Logger log;
    gwselect::Prober prober;  // measures a refreshed list
    // One fetch of the center's list (already cached and completed by the caller).
    std::function<Result<proto::Bootstrap>(const ctx::Context&)> fetch;
    Spawner* spawner = nullptr;
    // Paused from the start of a move, resumed by the next welcome.
    tasks::Manager* tasks = nullptr;
    // A restart is pending: no move is started or finished.
    std::function<bool()> restarting;
  };

  // The round's own list and its origin (one of kFrom*), given the list remembered so far.
  using RoundFetch =
      std::function<std::pair<proto::Bootstrap, int>(const ctx::Context&, const proto::Bootstrap&)>;

  // run: the agent's run context; the refresh passes run on it.
  ListFollower(Options o, ctx::Context run);
  ListFollower(const ListFollower&) = delete;
  ListFollower& operator=(const ListFollower&) = delete;

  // --- the connect loop's side
  // The list of a round and the minimum version that round's center answer named (empty when
  // the list did not come from the center). A newer list that a refresh stored while the round
  // ran wins over a list that did not come from the center, with the round's offer.
  std::pair<proto::Bootstrap, std::string> NextBootstrap(const ctx::Context& c,
                                                         const RoundFetch& round);
  // A welcome: l becomes the followed session and the task manager takes tasks again.
  void Adopt(const std::shared_ptr<Live>& l);
  // The session ended: l is no longer followed.
  void Drop(const std::shared_ptr<Live>& l);
  // The revision of a welcome or a config frame; a refresh follows when the list in use may
  // be out of step with it.
  void WelcomeRev(const std::string& rev);
  void ConfigRev(const std::string& rev);
  // A followed session whose context still runs.
  bool Connected();
  // The listed gateways of the remembered list.
  std::vector<proto::GatewayInfo> Listed();
  // Whether a session ended because of a move (and not by the gateway's error frame).
  static bool SessionMigrated(const ctx::Context& c, const Live& l, const Error& err);

  // --- the refresh passes
  // Starts a refresh loop, or makes the running one pass once more.
  void RequestRefresh(bool by_rev);
  // A refresh loop is running.
  bool Refreshing();
  // One pass: fetches the list, stores it, and plans l's move by it (l may be null). rev is
  // the revision that the pass adopts. False when the fetch failed.
  bool Refresh(const std::shared_ptr<Live>& l, const std::string& rev);

  // --- the followed session
  // Until l ends or moves: schedules, replaces and cancels moves by l's decisions, asks for
  // the periodic refresh, and carries out the move when its time comes.
  void Follow(const std::shared_ptr<Live>& l);
  // Pauses the task manager, waits up to the drain timeout for running tasks, and ends l with
  // ErrMoving, unless l is no longer followed, ends meanwhile or a restart is pending.
  void Migrate(const std::shared_ptr<Live>& l, MoveReason reason);

  // The registry's state, for tests and diagnostics.
  struct State {
    proto::Bootstrap boot;
    bool fresh = false;   // the remembered list came from the center in this round
    bool synced = false;  // the remembered list matches known_rev
    std::string known_rev;
    std::string last_rev;
  };
  State Snapshot();
  // Replaces the state (a test's starting point).
  void Restore(const State& s);

 private:
  void RefreshLoop(bool by_rev);
  void EndRefreshing();
  // Waits d on the run context; whether the agent still runs.
  bool SleepRun(Duration d);
  Duration RevFetchSpread() const;
  Duration RefreshPeriod() const;
  Duration MaxDelay(MoveReason r) const;

  Options o_;
  ctx::Context run_;

  std::mutex mu_;  // the registry lock (order: README.md)
  proto::Bootstrap boot_;
  uint64_t boot_gen_ = 0;
  bool boot_fresh_ = false;
  bool boot_synced_ = false;
  std::string known_rev_;
  std::string last_rev_;
  std::shared_ptr<Live> cur_;
  bool refreshing_ = false;
  bool refresh_again_ = false;
  bool again_by_rev_ = false;

  // A pending kick of a refresh loop waiting for its retry.
  std::mutex kick_mu_;  // the kick lock
  bool refresh_kick_ = false;
  ctx::CancelFunc kick_;  // ends the retry wait in progress
};

}  // namespace velmar::agent::detail
