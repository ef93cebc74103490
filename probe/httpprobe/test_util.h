// What the HTTP probe's tests share: a loopback guard, a resolver of a few test names, and the
// parameters and run of one task.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"
#include "netguard/rules.h"
#include "probe/core/failure.h"
#include "probe/httpprobe/httpprobe.h"

namespace velmar::httpprobe::testutil {

using namespace std::chrono_literals;

// Allows what a test may reach: loopback, less the addresses listed.
class AllowLoopback final : public netguard::Checker {
 public:
  explicit AllowLoopback(std::set<std::string> refused = {}) : refused_(std::move(refused)) {}
  Error Check(const netip::Addr& addr) const override {
    if (addr.IsLoopback() && !refused_.contains(addr.ToString())) return {};
    return netguard::Blocked("", addr, "test");
  }

 private:
  std::set<std::string> refused_;
};

// Resolves localhost and the names given to 127.0.0.1; a lookup takes a millisecond, so that
// its span shows in the timing.
class TestResolver final : public net::Resolver {
 public:
  explicit TestResolver(std::set<std::string> names = {}) : names_(std::move(names)) {
    names_.insert("localhost");
  }
  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context& c, std::string_view,
                                               std::string_view host) const override {
    if (!names_.contains(std::string(host))) {
      return Fail(errors::Wrap(net::ErrNoSuchHost, "test: no such host"));
    }
    c.Wait(1ms);
    return std::vector<netip::Addr>{*netip::ParseAddr("127.0.0.1")};
  }

 private:
  std::set<std::string> names_;
};

inline proto::HTTPParams Params(std::string url, std::string version = "auto") {
  proto::HTTPParams p;
  p.url = std::move(url);
  p.method = "GET";
  p.http_version = std::move(version);
  p.max_redirects = 5;
  p.timeout_ms = 30000;
  return p;
}

inline Report RunFor(const Env& env, const proto::HTTPParams& p,
                     std::chrono::nanoseconds limit = 30s) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), limit);
  return Run(c, env, p);
}

inline std::string Sha256Hex(std::string_view data) {
  return crypto::HexEncode(crypto::SHA256Sum(data));
}

// The failure record the probe decided, or an empty one.
inline core::FailureRecord RecordOf(const Error& err) {
  const core::FailureRecord* f = errors::As<core::FailureRecord>(err);
  return f ? *f : core::FailureRecord{};
}

// Every span of a timing is in order: the parts together never exceed the total (each span is
// truncated to whole microseconds on its own).
inline void ExpectOrdered(const proto::HTTPTiming& t) {
  double parts = t.dns_ms + t.connect_ms + t.tls_ms + t.ttfb_ms + t.download_ms;
  EXPECT_LE(parts, t.total_ms + 0.006);
  EXPECT_GT(t.total_ms, 0);
}

}  // namespace velmar::httpprobe::testutil
