// The gateway registry: the remembered gateway list, its revision and the welcomed session
// that is being followed.

#include "runtime/agent/internal.h"
#include "runtime/session/session.h"

namespace velmar::agent::detail {

std::pair<proto::Bootstrap, std::string> Agent::NextBootstrap(const ctx::Context& c) {
  proto::Bootstrap remembered;
  uint64_t gen = 0;
  {
    std::lock_guard lock(reg_mu_);
    remembered = boot_;
    gen = boot_gen_;
  }
  auto [list, origin] = BootstrapWithFallbacks(c, remembered);
  std::string min = (origin == kFromCenter || origin == kFromCenterEmpty) ? list.min_agent_version
                                                                          : std::string();
  std::lock_guard lock(reg_mu_);
  if (origin != kFromCenter && boot_gen_ != gen) {
    // A refresh stored a newer list meanwhile: it wins, with this round's offer.
    boot_fresh_ = false;
    proto::Bootstrap newer = boot_;
    newer.upgrade = list.upgrade;
    return {std::move(newer), min};
  }
  boot_ = list;
  boot_fresh_ = origin == kFromCenter;
  ++boot_gen_;
  if (origin != kFromMemory) boot_synced_ = false;
  return {std::move(list), min};
}

std::shared_ptr<Live> Agent::NewLive(const ctx::Context& c, const gwselect::Candidate& cand) {
  auto [lc, cancel] = ctx::WithCancelCause(c);
  return std::make_shared<Live>(Live{.cand = cand, .ctx = lc, .cancel = cancel});
}

void Agent::StartFollowing(const std::shared_ptr<Live>& l, const std::string& rev) {
  {
    std::lock_guard lock(reg_mu_);
    cur_ = l;
    mgr_->Resume();
  }
  // The gateway-list follower and the gateway probe loop of this session start here.
  WelcomeRev(rev);
}

void Agent::StopFollowing(const std::shared_ptr<Live>& l) {
  std::lock_guard lock(reg_mu_);
  if (cur_ == l) cur_.reset();
}

void Agent::WelcomeRev(const std::string& rev) {
  if (rev.empty()) return;
  std::string known;
  {
    std::lock_guard lock(reg_mu_);
    last_rev_ = rev;
    known = known_rev_;
    if ((known_rev_.empty() && boot_fresh_) ||
        (rev == known_rev_ && (boot_fresh_ || boot_synced_))) {
      known_rev_ = rev;
      boot_synced_ = true;
      return;
    }
  }
  if (!known.empty() && known != rev) {
    log_.Info("gateway list changed", "rev", rev, "known", known);
  } else {
    log_.Info("checking the gateway list: the list in use may be out of date", "rev", rev);
  }
  // The on-demand list refresh is asked for here.
}

void Agent::ConfigRev(const std::string& rev) {
  if (rev.empty()) return;
  std::string known;
  {
    std::lock_guard lock(reg_mu_);
    last_rev_ = rev;
    known = known_rev_;
  }
  if (known == rev) return;
  log_.Info("gateway list changed", "rev", rev, "known", known);
  // The on-demand list refresh is asked for here.
}

bool Agent::SessionMigrated(const ctx::Context& c, const Live& l, const Error& err) {
  if (c.Done()) return false;
  return errors::Is(l.ctx.Cause(), ErrMoving) && !errors::As<session::RemoteError>(err);
}

bool Agent::Connected() {
  std::lock_guard lock(reg_mu_);
  return cur_ && !cur_->ctx.Done();
}

}  // namespace velmar::agent::detail
