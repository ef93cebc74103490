// What several benchmarks share: CPU clocks, a median, a guard that admits loopback only and a
// resolver that knows no name.
#pragma once

#include <time.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/net/resolver.h"
#include "base/netip/netip.h"
#include "netguard/guard.h"

namespace velmar::benchutil {

// Seconds of CPU time on clock id (the process's, or CLOCK_THREAD_CPUTIME_ID for the caller's).
inline double CPUSeconds(clockid_t id = CLOCK_PROCESS_CPUTIME_ID) {
  timespec t{};
  ::clock_gettime(id, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The middle element (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

class LoopbackOnly final : public netguard::Checker {
 public:
  Error Check(const netip::Addr& a) const override {
    return a.Unmap().IsLoopback() ? Error() : netguard::Blocked("", a, "not_loopback");
  }
};

class NoNames final : public net::Resolver {
 public:
  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context&, std::string_view,
                                               std::string_view) const override {
    return Fail(errors::Wrap(net::ErrNoSuchHost, "bench: no names here"));
  }
};

}  // namespace velmar::benchutil
