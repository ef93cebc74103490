// A slow path for benchmarks that set our client beside a reference tool: a near namespace
// (client) and a far one (servers) joined by a DelayLink, one address each and fixed
// neighbours, so no lookup adds to a first exchange; and a guard admitting the far address.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/netip/netip.h"
#include "netguard/guard.h"
#include "testing/netlab/delay.h"
#include "testing/netlab/netlab.h"

namespace velmar::benchutil {

struct SlowPath {
  static constexpr std::string_view kNear = "11.0.0.1";
  static constexpr std::string_view kFar = "12.0.0.2";

  netlab::Namespace near, far;
  std::unique_ptr<netlab::DelayLink> link;

  // delay_ms each way (a round trip takes twice that and the filter's own time).
  static Result<std::unique_ptr<SlowPath>> New(int delay_ms) {
    if (std::string tool = netlab::DelayLink::Missing(); !tool.empty()) {
      return Fail(errors::Errorf("bench: needs {}", tool));
    }
    Result<netlab::Namespace> n = netlab::Namespace::New();
    if (!n) return Fail(n.error());
    Result<netlab::Namespace> f = netlab::Namespace::New();
    if (!f) return Fail(f.error());
    auto p = std::unique_ptr<SlowPath>(new SlowPath{std::move(*n), std::move(*f), nullptr});
    Result<std::unique_ptr<netlab::DelayLink>> l =
        netlab::DelayLink::New(p->near, "tapa", p->far, "tapb", delay_ms);
    if (!l) return Fail(l.error());
    p->link = std::move(*l);
    const std::string near_ip(kNear), far_ip(kFar);
    for (const Error& e : {
             p->near.Ip("link set tapa address 02:00:00:00:00:01"),
             p->far.Ip("link set tapb address 02:00:00:00:00:02"),
             p->near.Ip("link set tapa up"),
             p->far.Ip("link set tapb up"),
             p->near.Ip("addr add " + near_ip + "/32 dev tapa"),
             p->far.Ip("addr add " + far_ip + "/32 dev tapb"),
             p->near.Ip("route add " + far_ip + "/32 dev tapa"),
             p->far.Ip("route add " + near_ip + "/32 dev tapb"),
             p->near.Ip("neigh replace " + far_ip +
                        " lladdr 02:00:00:00:00:02 dev tapa nud permanent"),
             p->far.Ip("neigh replace " + near_ip +
                       " lladdr 02:00:00:00:00:01 dev tapb nud permanent"),
         }) {
      if (e) return Fail(e);
    }
    return p;
  }
};

// Where a rig's servers run: a namespace of their own, on its 127.0.0.1, or the far side of a
// SlowPath (server kFar). The servers start in Far(); the client stays in Near().
struct Place {
  std::optional<netlab::Namespace> ns;
  std::unique_ptr<SlowPath> path;
  std::string server = "127.0.0.1";

  // A SlowPath of delay_ms each way when delayed, else a namespace.
  Error Make(bool delayed, int delay_ms) {
    if (delayed) {
      Result<std::unique_ptr<SlowPath>> p = SlowPath::New(delay_ms);
      if (!p) return p.error();
      path = std::move(*p);
      server = SlowPath::kFar;
      return {};
    }
    Result<netlab::Namespace> n = netlab::Namespace::New();
    if (!n) return n.error();
    ns.emplace(std::move(*n));
    return {};
  }

  netlab::Namespace& Far() { return path ? path->far : *ns; }
  netlab::Namespace& Near() { return path ? path->near : *ns; }
  // Makes the place, runs start in Far() and leaves the calling thread in Near() for as long as
  // the place lives.
  Error Open(bool delayed, int delay_ms, const std::function<Error()>& start) {
    if (Error e = Make(delayed, delay_ms)) return e;
    {
      netlab::Enter there(Far());
      if (Error e = there.Err() ? there.Err() : start()) return e;
    }
    in = std::make_unique<netlab::Enter>(Near());
    return in->Err();
  }
  std::unique_ptr<netlab::Enter> in;
};

// Admits one address: the server of a rig.
class OnlyServer final : public netguard::Checker {
 public:
  explicit OnlyServer(netip::Addr a) : a_(a) {}
  Error Check(const netip::Addr& a) const override {
    return a.Unmap() == a_ ? Error() : netguard::Blocked("", a, "not_the_server");
  }

 private:
  netip::Addr a_;
};

}  // namespace velmar::benchutil
