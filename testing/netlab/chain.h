// A chain of namespaces for traces: node 0 (the agent) -- routers 1..n -- node n + 1 (the
// target). Link k joins node k - 1 (11.k.0.1 and 2a00:k::1 on "rk") and node k (11.k.0.2 and
// 2a00:k::2 on "lk"), so router k answers from 11.k.0.2 and the target is the last node's
// 11.k.0.2. Every node routes the other links along the chain, the routers forward, and no node
// limits its ICMP messages (traces send bursts). No default route anywhere.
//
//   Result<netlab::Chain> ch = netlab::Chain::New(2);      // agent, 2 routers, target
//   Result<netlab::Chain> ch = netlab::Chain::New(4, {.delayed_link = 4, .delay_ms = 5});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "testing/netlab/delay.h"
#include "testing/netlab/netlab.h"

namespace velmar::netlab {

struct ChainOptions {
  int delayed_link = 0;  // the link (1..routers + 1) carried by a DelayLink; 0: veth pairs only
  int delay_ms = 0;      // its delay in each direction
};

struct Chain {
  std::vector<Namespace> nodes;
  std::vector<std::unique_ptr<DelayLink>> delays;

  Namespace& Agent() { return nodes.front(); }
  Namespace& Target() { return nodes.back(); }
  int Links() const { return static_cast<int>(nodes.size()) - 1; }
  static std::string V4(int link);
  static std::string V6(int link);

  static Result<Chain> New(int routers, const ChainOptions& o = {});
};

}  // namespace velmar::netlab
