// Test helpers of the executor's tests: tasks, a host's local networks, a resolver that must not
// be asked, a guard wrapper that remembers every guard it saw, and fake kind entries.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/netip/netip.h"
#include "netguard/guard.h"
#include "netguard/test_addrs.h"
#include "probe/executor.h"
#include "probe/internal.h"
#include "proto/messages.h"
#include "proto/task.h"

namespace velmar::probe::testutil {

using netguard::testaddrs::A;
using netguard::testaddrs::P;

// Every capability a full host announces.
inline std::vector<proto::Capability> AllCaps() {
  return {"dns_synthetic", "dns_tcp", "doh",  "doq",  "dot",        "http3",
          "icmp4",         "icmp6",   "ipv4", "ipv6", "raw_socket", "tls"};
}

inline proto::Task MakeTask(proto::Kind kind, std::string params, long ip_version = 0) {
  return proto::Task{.task_id = "task-1",
                     .test_id = "test-1",
                     .kind = std::move(kind),
                     .ref = "ref-1",
                     .ip_version = ip_version,
                     .params = json::Raw{std::move(params)},
                     .deadline_unix_ms = 1};
}

// The host's networks: one own subnet with its gateway.
inline netguard::LocalNets HomeNets() {
  return netguard::LocalNets{.prefixes = {P("192.168.7.0/24")}, .gateways = {A("192.168.7.1")}};
}

// A resolver that answers nothing and counts how often it was asked: the checks must never ask.
class CountingResolver final : public net::Resolver {
 public:
  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context&, std::string_view,
                                               std::string_view) const override {
    calls.fetch_add(1);
    return std::unexpected(errors::New("fake resolver: not to be asked"));
  }
  mutable std::atomic<int> calls{0};
};

// Keeps every guard it is handed (alive, so that no later guard can reuse an address) and
// counts the distinct ones: the number of guards built.
class GuardLog {
 public:
  GuardWrap Wrap() {
    return [this](std::shared_ptr<const netguard::Checker> g) {
      std::lock_guard l(mu_);
      bool seen = false;
      for (const auto& s : seen_) seen = seen || s == g;
      if (!seen) seen_.push_back(g);
      ++uses_;
      return g;
    };
  }
  int Builds() const {
    std::lock_guard l(mu_);
    return static_cast<int>(seen_.size());
  }
  int Uses() const {
    std::lock_guard l(mu_);
    return uses_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const netguard::Checker>> seen_;
  int uses_ = 0;
};

// The dispatch key of a kind's record.
inline EntryKey KeyOf(const proto::Kind& kind) {
  auto p = proto::NewParams(kind);
  EXPECT_TRUE(p) << kind.value;
  return EntryKey{.params = std::type_index(typeid(**p)), .kind = kind};
}

// One entry per kind, all answering with the same entry.
inline std::vector<DispatchEntry> EveryKind(const Entry& e) {
  std::vector<DispatchEntry> out;
  for (const proto::Kind& k : proto::AllKinds()) out.push_back({KeyOf(k), e});
  return out;
}

inline Outcome Nothing(const ctx::Context&, const Call&) { return {}; }

// The built-in table without doq's row: every kind is built into a QUIC build, so the refusal of a
// kind that is not built in is shown on doq with its row taken out.
inline std::vector<DispatchEntry> BuiltinWithoutDoQ() {
  std::vector<DispatchEntry> out;
  for (DispatchEntry& e : BuiltinEntries()) {
    if (e.key.kind != proto::kKindDoQ) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace velmar::probe::testutil
