#include "runtime/agent/classify.h"

#include <chrono>

#include "base/ctx/ctx.h"
#include "base/net/resolver.h"
#include "base/net/socket.h"
#include "netguard/rules.h"

namespace velmar::agent::detail {

Duration RemoteWait(const Timings& t, const Error& err) {
  const session::RemoteError* re = errors::As<session::RemoteError>(err);
  if (!re) return Duration::zero();
  if (re->code == "auth_failed" || re->code == "protocol_version" ||
      re->code == "duplicate_session") {
    return t.long_wait;
  }
  if (re->code == "node_disabled") return t.disabled_wait;
  return Duration::zero();
}

bool NetworkFailure(const Error& err) {
  if (!err) return false;
  if (errors::As<net::SysError>(err)) return true;
  if (errors::Is(err, ctx::DeadlineExceeded)) return true;
  // Among the resolver's failures only the one that reports a timeout is a network failure.
  return errors::Is(err, net::ErrServerTimeout);
}

bool ResetsBackoff(const session::Outcome& out) {
  return out.welcomed && out.connected >= std::chrono::seconds(60);
}

std::string BlockedDownloadMessage(const Error& err) {
  const netguard::BlockedError* b = errors::As<netguard::BlockedError>(err);
  if (!b) return "";
  if (b->reason == "reserved") {
    return "upgrade download blocked: resolver returned a reserved address (fake-ip DNS?)";
  }
  return "upgrade download blocked: " + b->reason;
}

}  // namespace velmar::agent::detail
