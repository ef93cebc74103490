// A delayed Ethernet link between two namespaces, for paths slower than a veth pair (this kernel
// has no netem): a hub (vde_switch --hub with tap dev_a) and a wire filter plugged into it
// (wirefilter -d, tap dev_b) that holds each frame delay_ms in each direction. Both programs run
// in a wire namespace of the link's own, where they make the two taps; the taps are then moved
// into a and b and brought up, so frames never pass through a pipe between the two.
//
//   Result<std::unique_ptr<netlab::DelayLink>> l = netlab::DelayLink::New(a, "ta", b, "tb", 5);
//   a.Ip("addr add 11.4.0.1/24 dev ta"); ...   // +10 ms on a round trip across the link
//
// Needs root and /usr/bin/vde_switch, /usr/bin/wirefilter (see Missing).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "testing/netlab/netlab.h"

namespace velmar::netlab {

// A child running argv (an absolute path first) in ns, stdin from in_fd and stdout to out_fd
// when those are given, everything else to /dev/null; -1 when it cannot fork.
pid_t Spawn(const Namespace& ns, const std::vector<std::string>& argv, int in_fd = -1,
            int out_fd = -1);

class DelayLink {
 public:
  static Result<std::unique_ptr<DelayLink>> New(const Namespace& a, std::string_view dev_a,
                                                const Namespace& b, std::string_view dev_b,
                                                int delay_ms);
  // The program a link needs that is not installed, or empty.
  static std::string Missing();

  DelayLink(const DelayLink&) = delete;
  DelayLink& operator=(const DelayLink&) = delete;
  // Ends the wire filter and the hub by their pids, waiting until both are gone, and removes
  // the hub's directory; the taps go with them.
  ~DelayLink();

 private:
  explicit DelayLink(Namespace wire) : wire_(std::move(wire)) {}

  Namespace wire_;
  std::string dir_;        // the hub's socket and pid file
  pid_t hub_ = -1;         // vde_switch (a daemon: not our child)
  pid_t filter_ = -1;      // wirefilter (our child)
  int filter_stdin_ = -1;  // kept open: the filter reads its console from it
};

}  // namespace velmar::netlab
