#include "probe/dnsprobe/test_env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmar::dnsprobe::testenv {
namespace {

// This binary asks servers outside loopback (the built-in root servers among them); it must only
// ever run where no route leads off the machine. CTest starts it in a fresh namespace.
class NoDefaultRoute : public ::testing::Environment {
 public:
  void SetUp() override {
    if (HasDefaultRoute()) {
      std::fprintf(stderr,
                   "dnsprobe_test: a default route is present; run it under velmar-netns\n");
      std::abort();
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kNoDefaultRoute =
    ::testing::AddGlobalTestEnvironment(new NoDefaultRoute);

}  // namespace

bool HasDefaultRoute() {
  std::ifstream v4("/proc/net/route");
  std::string line;
  std::getline(v4, line);  // the heading
  while (std::getline(v4, line)) {
    std::istringstream in(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    in >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask;
    if (dest == "00000000" && mask == "00000000") return true;
  }
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream in(line);
    std::string dest, dest_len, src, src_len, next, metric, refcnt, use, flags, iface;
    in >> dest >> dest_len >> src >> src_len >> next >> metric >> refcnt >> use >> flags >> iface;
    // The kernel keeps an unreachable default on lo in every namespace; only a real one counts.
    if (dest == std::string(32, '0') && dest_len == "00" && iface != "lo") return true;
  }
  return false;
}

Lab::Lab(const std::vector<std::string>& addrs) {
  if (::geteuid() != 0) {
    ADD_FAILURE() << "needs root for a network namespace";
    return;
  }
  Result<netlab::Namespace> ns = netlab::Namespace::New();
  if (!ns) {
    ADD_FAILURE() << ns.error().Message();
    return;
  }
  ns_.emplace(std::move(*ns));
  for (const std::string& a : addrs) {
    std::string args =
        "addr add " + a + (a.find(':') != std::string::npos ? "/128 dev lo nodad" : "/32 dev lo");
    if (Error e = ns_->Ip(args)) {
      ADD_FAILURE() << e.Message();
      return;
    }
  }
  enter_ = std::make_unique<netlab::Enter>(*ns_);
  if (enter_->Err()) {
    ADD_FAILURE() << enter_->Err().Message();
    return;
  }
  ok_ = true;
}

Lab::~Lab() = default;

}  // namespace velmar::dnsprobe::testenv
