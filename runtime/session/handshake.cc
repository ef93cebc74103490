/*
 * Decides what each frame means before the session is welcomed, and how long to wait for the next
 * one. OnFrame is the entry: it refuses frames that are out of order, hands a challenge to
 * OnChallenge for a signed answer, and lets Park move the deadline. The order hangs on auths_, the
 * number of answers sent, and park_since_auth_, so the caller must report a sent answer with
 * AuthSent before feeding the next frame. Time spent parked adds up over the parks and counts
 * against one budget.
 */
#include <fmt/format.h>

#include <algorithm>

#include "proto/signing.h"
#include "runtime/session/internal.h"

namespace velmar::session {

Handshake::Handshake(const Config& cfg, Steady::time_point start)
    : cfg_(cfg), deadline_(start + cfg.handshake_timeout) {}

// A park after an answer voids it: a new challenge is due before a welcome is taken.
std::string_view Handshake::Awaited() const {
  return auths_ == 0 || park_since_auth_ ? "challenge" : "welcome";
}

std::chrono::nanoseconds Handshake::ParkedAt(Steady::time_point now) const {
  return parking_ ? parked_ + std::max(now - park_start_, Steady::duration::zero()) : parked_;
}

void Handshake::Unpark(Steady::time_point now) {
  if (!parking_) return;
  parked_ += std::max(now - park_start_, Steady::duration::zero());
  parking_ = false;
}

void Handshake::AuthSent() {
  ++auths_;
  park_since_auth_ = false;
}

Error Handshake::Park(Steady::time_point now, int64_t max_ms) {
  if (max_ms < kMinParkMs) {
    return errors::Errorf("session: park with max_ms {}, below {}", max_ms, kMinParkMs);
  }
  // A park may ask for the same or less time than the one before, even across a challenge between
  // them.
  if (any_park_ && max_ms > last_max_ms_) {
    return errors::Errorf("session: park with max_ms {}, more than the {} before", max_ms,
                          last_max_ms_);
  }
  const bool was_running = parking_;
  if (!parking_) {
    parking_ = true;
    park_start_ = now;
  }
  last_max_ms_ = max_ms;
  any_park_ = true;
  const std::chrono::nanoseconds budget =
      std::min<std::chrono::nanoseconds>(cfg_.park_budget, kMaxParkBudget);
  // Beyond the budget the wait is cut anyway; bounding the request first keeps the sum finite.
  const int64_t bounded_ms = std::min<int64_t>(max_ms, 24 * 3600 * 1000);
  Steady::time_point candidate = now + std::chrono::milliseconds(bounded_ms) + kParkSlack;
  // With a budget of 10 s and 5 s already parked, this park's deadline is at most 5 s after its
  // start.
  const Steady::time_point limit = park_start_ + budget - parked_;
  candidate = std::min(candidate, limit);
  // A repeat during a running park can shorten the wait but not extend it. A new park replaces the
  // deadline, later or not.
  if (!(was_running && candidate >= deadline_)) deadline_ = candidate;
  return {};
}

velmar::Result<Handshake::Step> Handshake::OnChallenge(const proto::Frame& f,
                                                       Steady::time_point now, clock::Time at) {
  if (auths_ == 2) return Fail(errors::New("session: a second challenge twice"));
  if (auths_ == 1 && !park_since_auth_) {
    return Fail(errors::New("session: a challenge after the auth without a park before it"));
  }
  proto::Challenge ch;
  if (proto::Payload(f.t, f.d, ch) || !proto::ValidNonce(ch.nonce) ||
      !plausibleServerTime(ch.server_time_ms)) {
    return Fail(errors::New("session: invalid challenge"));
  }
  // Must come before the signing below; a refused nonce gets no signature and changes no state.
  if (Error err = checkIssuer(cfg_, ch.nonce)) return Fail(err);
  Unpark(now);
  clock_ = Clock{.server_time_ms = ch.server_time_ms, .at = at};
  // Without a park the deadline set at construction still covers the whole handshake.
  if (any_park_) deadline_ = now + kAfterParkChallenge;
  Step step{.kind = Step::kAnswer};
  step.auth =
      proto::Auth{.node_id = cfg_.identity.node_id,
                  .nonce = ch.nonce,
                  .signature = proto::SignAuth(cfg_.identity.key, cfg_.identity.node_id, ch.nonce)};
  return step;
}

velmar::Result<Handshake::Step> Handshake::OnFrame(const proto::Frame& f, Steady::time_point now,
                                                   clock::Time at) {
  if (f.t == proto::kFramePark) {
    if (cfg_.park_budget <= std::chrono::nanoseconds::zero()) {
      return Fail(errors::Errorf("session: got {:?}, want {} (handshake_park not declared)",
                                 f.t.value, Awaited()));
    }
    if (auths_ == 2) return Fail(errors::New("session: park after the second challenge"));
    proto::Park p;
    if (Error err = proto::Payload(f.t, f.d, p)) {
      return Fail(errors::Errorf("session: invalid park: {}", err));
    }
    if (Error err = Park(now, p.max_ms)) return Fail(err);
    // Before the first answer the flag is not needed, as a challenge is awaited anyway.
    if (auths_ > 0) park_since_auth_ = true;
    return Step{};
  }
  if (f.t == proto::kFrameError) return Fail(remoteError(f));
  if (f.t == proto::kFrameWelcome) {
    if (auths_ == 0 || park_since_auth_) {
      return Fail(errors::Errorf("session: got {:?}, want {}", f.t.value, Awaited()));
    }
    Step step{.kind = Step::kWelcomed};
    if (Error err = proto::Payload(f.t, f.d, step.welcome)) {
      return Fail(errors::Errorf("session: invalid welcome: {}", err));
    }
    return step;
  }
  if (f.t == proto::kFrameChallenge) return OnChallenge(f, now, at);
  return Fail(errors::Errorf("session: got {:?}, want {}", f.t.value, Awaited()));
}

}  // namespace velmar::session
