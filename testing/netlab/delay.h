// A delayed Ethernet link between two namespaces, for paths slower than a veth pair (this kernel
// has no netem): a hub (vde_switch --hub with tap dev_a) and a wire filter plugged into it
// (wirefilter -d, tap dev_b) that holds each frame delay_ms in each direction. Both programs run
// in a wire namespace of the link's own, where they make the two taps; the taps are then moved
// into a and b and brought up, so frames never pass through a pipe between the two.
//
// Both programs are this process's own children, killed by the kernel when it dies however it
// dies (PR_SET_PDEATHSIG), so a benchmark that is killed leaves no hub running. They run at a
// real-time priority: on a loaded machine a frame otherwise also waits for the hub or the filter
// to be scheduled (captures on both taps: 0.25 ms more one way, at a load of 25 on 15 CPUs).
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
// when those are given, everything else to /dev/null; -1 when it cannot fork. The child is
// killed (SIGKILL) when this process ends: it is forked by a thread that lives as long as the
// process, since the kernel's death signal follows the thread that forked, not the process.
// Not for use in a process forked from this one without exec.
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

  pid_t HubPid() const { return hub_; }
  pid_t FilterPid() const { return filter_; }

 private:
  explicit DelayLink(Namespace wire) : wire_(std::move(wire)) {}

  Namespace wire_;
  std::string dir_;        // the hub's socket and pid file
  pid_t hub_ = -1;         // vde_switch
  pid_t filter_ = -1;      // wirefilter
  int hub_stdin_ = -1;     // kept open: each program reads its console from its stdin and
  int filter_stdin_ = -1;  // ends at its end
};

}  // namespace velmar::netlab
