// Shared pieces of the encrypted-DNS tests: a guard that allows loopback alone and a resolver
// that answers from a table.
#pragma once

#include <gmock/gmock.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net/resolver.h"
#include "base/netip/netip.h"
#include "netguard/guard.h"
#include "netguard/rules.h"
#include "proto/params.h"
#include "proto/results_encdns.h"

namespace velmar::encdnsprobe::testutil {

// Allows 127.0.0.0/8 and ::1 only: for tests whose servers all listen on loopback.
class LoopbackGuard final : public netguard::Checker {
 public:
  Error Check(const netip::Addr& addr) const override {
    const netip::Addr a = addr.Unmap();
    if (a.IsLoopback() && a.Zone().empty()) return {};
    return netguard::Blocked("", addr, "not_loopback");
  }
};

inline std::shared_ptr<const netguard::Checker> LoopbackOnly() {
  return std::make_shared<LoopbackGuard>();
}

inline std::vector<netip::Addr> Addrs(const std::vector<std::string>& texts) {
  std::vector<netip::Addr> out;
  for (const std::string& t : texts) out.push_back(*netip::ParseAddr(t));
  return out;
}

// Answers the names of its table (a final dot ignored); any other name does not exist.
class FakeResolver final : public net::Resolver {
 public:
  std::map<std::string, std::vector<netip::Addr>> names;

  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context& /*c*/,
                                               std::string_view /*network*/,
                                               std::string_view host) const override {
    ++lookups_;
    std::string_view bare = host;
    if (bare.ends_with('.')) bare.remove_suffix(1);
    auto it = names.find(std::string(bare));
    if (it != names.end()) return it->second;
    return Fail(net::LookupFailed(net::DNSError{.name = std::string(host), .is_not_found = true},
                                  net::ErrNoSuchHost));
  }

  int Lookups() const { return lookups_.load(); }

 private:
  mutable std::atomic<int> lookups_{0};
};

// A query entry of a record: its time, whether it reused the connection, its rcode.
inline auto Entry(double ms, bool reused, std::string rcode) {
  return ::testing::AllOf(::testing::Field(&proto::EncDNSQuery::ms, ms),
                          ::testing::Field(&proto::EncDNSQuery::reused, reused),
                          ::testing::Field(&proto::EncDNSQuery::rcode, rcode));
}

// The entry of a query that failed.
inline auto Failed(bool reused) {
  return ::testing::AllOf(::testing::Field(&proto::EncDNSQuery::ms, -1.0),
                          ::testing::Field(&proto::EncDNSQuery::reused, reused),
                          ::testing::Field(&proto::EncDNSQuery::rcode, ""));
}

// A dot or doq task of count queries for name's A record.
inline proto::DoTParams DoTTask(std::string name, std::string host, std::uint16_t port, long count,
                                std::string tls_name = "") {
  proto::DoTParams p;
  p.host = std::move(host);
  p.port = port;
  p.tls_name = std::move(tls_name);
  p.name = std::move(name);
  p.type = "A";
  p.count = count;
  return p;
}

}  // namespace velmar::encdnsprobe::testutil
