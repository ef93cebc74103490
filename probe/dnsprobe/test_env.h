// Shared pieces of the DNS kinds' tests: guards, a namespace of the test's own with public
// addresses on its loopback, and the check that no test here can reach a real network.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netguard/guard.h"
#include "testing/netlab/netlab.h"

namespace velmar::dnsprobe::testenv {

// Allows 127.0.0.0/8 and ::1 only: for tests whose servers all listen on loopback.
class LoopbackOnly final : public netguard::Checker {
 public:
  Error Check(const netip::Addr& addr) const override {
    netip::Addr a = addr.Unmap();
    if (a.IsLoopback() && a.Zone().empty()) return {};
    return netguard::Blocked("", addr, "not_loopback");
  }
};

inline std::shared_ptr<const netguard::Checker> Loopback() {
  return std::make_shared<LoopbackOnly>();
}

// The real rules with a host that has no networks of its own (the test namespace's loopback
// addresses would otherwise count as local subnets), or with local networks that cannot be
// read.
inline std::shared_ptr<const netguard::Checker> RealRules(bool loader_fails = false) {
  netguard::Loader loader = [loader_fails]() -> Result<netguard::LocalNets> {
    if (loader_fails) return Fail(errors::New("test: local networks unreadable"));
    return netguard::LocalNets{};
  };
  Result<std::shared_ptr<netguard::Guard>> g = netguard::New({}, nullptr, loader);
  EXPECT_TRUE(g.has_value());
  return g ? *g : nullptr;
}

// True when the kernel route tables of this namespace hold a default route.
bool HasDefaultRoute();

// A fresh namespace with loopback up and the given addresses on it, which the calling thread
// enters for the life of the object. Skips the test without root.
class Lab {
 public:
  explicit Lab(const std::vector<std::string>& addrs = {});
  ~Lab();
  bool Ok() const { return ok_; }
  const netlab::Namespace& NS() const { return *ns_; }

 private:
  std::optional<netlab::Namespace> ns_;
  std::unique_ptr<netlab::Enter> enter_;
  bool ok_ = false;
};

}  // namespace velmar::dnsprobe::testenv
