// The setups of the tests against servers we did not write: unbound and dnsdist (testing/
// encdnslab) in a namespace of the test's own, serving DoT or DoH with a leaf of a local PKI;
// and, for the executor's tests, a server beyond a gateway with a certificate for dns.example.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/tls/roots.h"
#include "probe/encdnsprobe/encdnsprobe.h"
#include "probe/encdnsprobe/test_util.h"
#include "testing/certs/certs.h"
#include "testing/certs/local_tls.h"
#include "testing/encdnslab/encdnslab.h"
#include "testing/netlab/netlab.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::encdnsprobe::testutil {

class LabPeers : public ::testing::Test {
 protected:
  // What unbound and dnsdist serve besides unbound's plain DNS.
  enum class Transport { kTLS, kHTTPS };

  // host resolves to 127.0.0.1 through resolver_.
  LabPeers(Transport transport, std::string host) : transport_(transport), host_(std::move(host)) {}

  void SetUp() override {
    if (!testpeers::Executable(encdnslab::kUnbound) ||
        !testpeers::Executable(encdnslab::kDnsdist)) {
      GTEST_SKIP() << "unbound or dnsdist is not installed";
    }
    Result<netlab::Namespace> ns = netlab::Namespace::New();
    if (!ns) GTEST_SKIP() << "no network namespace: " << ns.error().Message();
    ns_.emplace(std::move(*ns));
    enter_ = std::make_unique<netlab::Enter>(*ns_);
    ASSERT_FALSE(enter_->Err()) << enter_->Err().Message();
    Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_.emplace(std::move(*pki));
    cert_ = Write("leaf.pem", pki_->leaf.ChainPEM());
    key_ = Write("leaf.key", pki_->leaf.key.PrivatePEM());
    resolver_->names[host_] = Addrs({"127.0.0.1"});
    env_ = Env{.guard = LoopbackOnly(), .resolver = resolver_, .root_cas = pki_->roots};
  }

  void TearDown() override {
    peers_.clear();  // before leaving the namespace they run in
    enter_.reset();
  }

  std::string Write(const std::string& name, const std::string& text) {
    Result<std::string> path = dir_.Write(name, text);
    EXPECT_TRUE(path) << path.error().Message();
    return path ? *path : "";
  }

  // unbound with plain DNS on dns_port_ and the transport on the port it returns.
  std::uint16_t StartUnbound() {
    dns_port_ = testpeers::FreePort();
    const std::uint16_t port = testpeers::FreePort();
    encdnslab::UnboundOptions o{.dns_port = dns_port_, .cert_file = cert_, .key_file = key_};
    (transport_ == Transport::kTLS ? o.tls_port : o.https_port) = port;
    Result<testpeers::Peer> ub = encdnslab::StartUnbound(dir_, o);
    EXPECT_TRUE(ub) << ub.error().Message();
    if (!ub) return 0;
    peers_.push_back(std::move(*ub));
    return port;
  }

  // dnsdist with the transport on the port it returns, presenting cert and key, in front of
  // unbound.
  std::uint16_t StartDnsdist(const std::string& cert, const std::string& key) {
    const std::uint16_t port = testpeers::FreePort();
    tempdir::TempDir& dir = dirs_.emplace_back();
    encdnslab::DnsdistOptions o{
        .backend = "127.0.0.1:" + std::to_string(dns_port_), .cert_file = cert, .key_file = key};
    (transport_ == Transport::kTLS ? o.tls_port : o.https_port) = port;
    Result<testpeers::Peer> dd = encdnslab::StartDnsdist(dir, o);
    EXPECT_TRUE(dd) << dd.error().Message();
    if (!dd) return 0;
    peers_.push_back(std::move(*dd));
    return port;
  }

  const Transport transport_;
  const std::string host_;
  tempdir::TempDir dir_;
  std::list<tempdir::TempDir> dirs_;
  std::optional<netlab::Namespace> ns_;
  std::unique_ptr<netlab::Enter> enter_;
  std::optional<testcerts::LocalTLS> pki_;
  std::string cert_, key_;
  std::uint16_t dns_port_ = 0;
  std::vector<testpeers::Peer> peers_;
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  Env env_;
};

// Joins agent and far by a veth pair: the agent on 11.0.0.1/24 reaches server, a public-looking
// address on far's loopback, through far (11.0.0.2) as its gateway.
inline void JoinThroughGateway(netlab::Namespace& agent, netlab::Namespace& far,
                               const std::string& server) {
  ASSERT_FALSE(netlab::Veth(agent, "va", far, "vb"));
  ASSERT_FALSE(agent.Ip("addr add 11.0.0.1/24 dev va"));
  ASSERT_FALSE(agent.Ip("route add " + server + "/32 via 11.0.0.2"));
  ASSERT_FALSE(far.Ip("addr add 11.0.0.2/24 dev vb"));
  ASSERT_FALSE(far.Ip("addr add " + server + "/32 dev lo"));
}

// A leaf for dns.example from a CA of its own, and roots that trust that CA alone.
struct DNSExampleCert {
  std::optional<testcerts::Issued> leaf;
  tls::Roots roots;
};

inline void IssueDNSExample(DNSExampleCert& out) {
  Result<testcerts::CA> ca = testcerts::CA::New();
  ASSERT_TRUE(ca);
  testcerts::CertOptions o;
  o.dns_names = {"dns.example"};
  Result<testcerts::Issued> leaf = ca->Issue(o);
  ASSERT_TRUE(leaf);
  out.leaf.emplace(std::move(*leaf));
  ASSERT_FALSE(out.roots.AddDER(ca->Certificate().DER()));
}

}  // namespace velmar::encdnsprobe::testutil
