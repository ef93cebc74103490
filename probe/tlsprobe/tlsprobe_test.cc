/*
 * Runs the probe against live servers on loopback and checks the finished record, then tests the
 * helper functions on their own. The fixture makes a new PKI for each test and fills an Env whose
 * guard and resolver keep traffic on loopback. Some tests start OpenSSL's s_server for its
 * protocol options; others use an in-process server whose hook sees the raw socket before TLS
 * starts, which lets a test read, stall or drop a given ClientHello. Hooks share state with the
 * test body, so that state is atomic, under a mutex or passed through a promise.
 */
#include "probe/tlsprobe/tlsprobe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "base/crypto/encoding.h"
#include "netguard/rules.h"
#include "probe/core/failure.h"
#include "testing/certs/local_tls.h"
#include "testing/certs/tls_server.h"
#include "testing/peers/peers.h"
#include "testing/peers/tls_peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::tlsprobe {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Allows loopback addresses only: what a test may reach.
class AllowLoopback final : public netguard::Checker {
 public:
  Error Check(const netip::Addr& addr) const override {
    if (addr.IsLoopback()) return {};
    return netguard::Blocked("", addr, "test");
  }
};

// Knows a single name, so both a successful and a failed lookup can be tested without real DNS.
class LoopbackResolver final : public net::Resolver {
 public:
  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context&, std::string_view,
                                               std::string_view host) const override {
    if (host != "localhost") return Fail(errors::Wrap(net::ErrNoSuchHost, "no such host"));
    return std::vector<netip::Addr>{*netip::ParseAddr("127.0.0.1")};
  }
};

// The defaults describe a plain TLS task to a literal address. Run does not read timeout_ms; the
// time limit in these tests is that of the context RunFor makes.
proto::TLSParams Params(std::uint16_t port, std::string host = "127.0.0.1",
                        std::string tls_name = "", std::string starttls = "") {
  proto::TLSParams p;
  p.host = std::move(host);
  p.port = port;
  p.tls_name = std::move(tls_name);
  p.starttls = std::move(starttls);
  p.timeout_ms = 20000;
  return p;
}

struct Want {
  std::string version, support;
};

// Compares version and support alone; tests that care about the cipher or the reason look at those
// fields themselves.
MATCHER_P2(Is, version, support, "") { return arg.version == version && arg.support == support; }

class TLSProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = std::move(*pki);
    env_.guard = std::make_shared<AllowLoopback>();
    env_.resolver = std::make_shared<LoopbackResolver>();
    // Makes the test CA trusted, so certificates it issued verify unless a test spoils them.
    env_.root_cas = pki_.roots;
  }

  Report RunFor(const proto::TLSParams& p, std::chrono::nanoseconds limit = 20s) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), limit);
    return tlsprobe::Run(c, env_, p);
  }

  // s_server with leaf (and its key) on a loopback port, with args.
  std::unique_ptr<testpeers::SServer> SServer(const testcerts::Issued& leaf,
                                              std::vector<std::string> args) {
    // The file names are fixed, so each call overwrites the last pair. Tests that loop let one
    // server go out of scope before they start the next.
    Result<std::string> cert = dir_.Write("cert.pem", leaf.ChainPEM());
    Result<std::string> key = dir_.Write("key.pem", leaf.key.PrivatePEM());
    EXPECT_TRUE(cert && key);
    std::vector<std::string> argv = {"-cert", *cert, "-key", *key, "-www"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto s = std::make_unique<testpeers::SServer>(argv, dir_.Path("s_server.log"));
    // A function that returns a value cannot use ASSERT, so the failure is noted here and callers
    // check the port again before they go on.
    EXPECT_NE(s->Port(), 0) << s->Stderr();
    return s;
  }

  testcerts::LocalTLS pki_;
  // Counts calls of the ALPN callback. It lives in the fixture because the callback is a plain C
  // function that reaches it through a pointer.
  std::atomic<int> alpn_calls_{0};
  Env env_;
  tempdir::TempDir dir_;
};

TEST_F(TLSProbeTest, VersionScanAgainstSServer) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::vector<Want> want;
  };
  // The two cases put the main handshake on different versions. In the first it settles on 1.3 and
  // the checks go downwards; in the second it settles on 1.2, so 1.3 is found missing by a check
  // of its own. The cipher string lowers the server's security level because OpenSSL would
  // otherwise turn down TLS 1.0 and 1.1.
  const std::vector<Case> cases = {
      {"1.2 and 1.3 only",
       {"-min_protocol", "TLSv1.2"},
       {{"TLS 1.3", "yes"}, {"TLS 1.2", "yes"}, {"TLS 1.1", "no"}, {"TLS 1.0", "no"}}},
      {"1.0 to 1.2",
       {"-min_protocol", "TLSv1", "-max_protocol", "TLSv1.2", "-cipher", "ALL:@SECLEVEL=0"},
       {{"TLS 1.3", "no"}, {"TLS 1.2", "yes"}, {"TLS 1.1", "yes"}, {"TLS 1.0", "yes"}}},
  };
  for (const Case& tc : cases) {
    auto server = SServer(pki_.leaf, tc.args);
    ASSERT_NE(server->Port(), 0);
    Report rep = RunFor(Params(server->Port()));
    ASSERT_FALSE(rep.err) << tc.what << ": " << rep.err.Message();
    ASSERT_TRUE(rep.record);
    const proto::TLSCheckResult& r = *rep.record;
    ASSERT_EQ(r.versions.size(), 4u) << tc.what;
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(r.versions[i].version, tc.want[i].version) << tc.what;
      EXPECT_EQ(r.versions[i].support, tc.want[i].support) << tc.what << " " << i;
      // A cipher goes with "yes" alone, and the next check asks for a reason in the other cases
      // alone.
      EXPECT_EQ(r.versions[i].cipher.empty(), tc.want[i].support != "yes") << tc.what << " " << i;
      EXPECT_EQ(r.versions[i].reason.value.empty(), tc.want[i].support == "yes")
          << tc.what << " " << i;
    }
    ASSERT_TRUE(r.tls);
    EXPECT_EQ(r.tls->version, tc.want[0].support == "yes" ? "TLS 1.3" : "TLS 1.2") << tc.what;
    // The negotiated version lists the main handshake's suite.
    const proto::TLSVersionCheck& main =
        tc.want[0].support == "yes" ? r.versions[0] : r.versions[1];
    EXPECT_EQ(main.cipher, r.tls->cipher) << tc.what;
    EXPECT_EQ(r.tls->verified, std::optional<bool>(true)) << tc.what;
    EXPECT_EQ(r.verify_error, "") << tc.what;
    // 32 bytes take 43 characters in base64 without padding.
    EXPECT_EQ(r.tls->leaf_spki.size(), 43u);
    EXPECT_EQ(r.tls->alpn, "") << tc.what;  // s_server without -alpn ignores the offer
    EXPECT_EQ(r.group, "X25519") << tc.what;
    // The server sends the leaf alone, so the chain has one entry and the root is not in it.
    EXPECT_EQ(r.chain, std::vector<std::string>{crypto::Base64Encode(pki_.leaf.cert.DER())});
    EXPECT_EQ(r.server.ip, "127.0.0.1");
    EXPECT_EQ(r.server.sni, "");
    // The host is a literal, so no lookup was timed.
    EXPECT_EQ(r.timing.dns_ms, 0);
    EXPECT_GT(r.timing.tls_ms, 0);
    EXPECT_GE(r.timing.total_ms, r.timing.tls_ms);
  }
}

TEST_F(TLSProbeTest, ARefusedALPNIsRepeatedOnceWithout) {
  // The server knows only "foo", which shares nothing with the "h2" and "http/1.1" offered, so it
  // refuses the first handshake with an alert.
  auto server = SServer(pki_.leaf, {"-alpn", "foo", "-min_protocol", "TLSv1.2"});
  ASSERT_NE(server->Port(), 0);
  Report rep = RunFor(Params(server->Port()));
  // Success here already shows the repeat took place, since the first attempt's error would have
  // ended the run.
  ASSERT_FALSE(rep.err) << rep.err.Message();
  ASSERT_TRUE(rep.record && rep.record->tls);
  EXPECT_EQ(rep.record->tls->alpn, "");
  // The checks offered no ALPN either, or 1.2 would have been refused with alert 120 too.
  EXPECT_THAT(rep.record->versions, ElementsAre(Is("TLS 1.3", "yes"), Is("TLS 1.2", "yes"),
                                                Is("TLS 1.1", "no"), Is("TLS 1.0", "no")));
}

TEST_F(TLSProbeTest, BadCertificatesAreRecordedNotFailed) {
  // Valid from 48 to 24 hours ago, so only the dates are wrong.
  testcerts::CertOptions expired = testcerts::Localhost();
  expired.not_before = -48h;
  expired.not_after = -24h;
  // Leaves the leaf with its host name but no address, so a check by address fails where one by
  // name passes.
  testcerts::CertOptions named = testcerts::Localhost();
  named.ip_addresses = {};
  struct Case {
    std::string what;
    testcerts::CertOptions leaf;
    std::string host, tls_name;
    std::string want_error, want_sni;
  };
  // The cases cover how the host and tls_name pick the name to verify. With host "localhost" and
  // tls_name "other.example" the second wins, both as the SNI sent and as the name checked, hence
  // the mismatch. A literal on its own is verified by address and sends no SNI, with or without
  // brackets.
  const std::vector<Case> cases = {
      {"expired", expired, "127.0.0.1", "", "expired", ""},
      {"address checked against the leaf's addresses", testcerts::Localhost(), "127.0.0.1", "", "",
       ""},
      {"address without an address in the leaf", named, "127.0.0.1", "", "name_mismatch", ""},
      {"address with tls_name", named, "127.0.0.1", "localhost", "", "localhost"},
      {"bracketed address", testcerts::Localhost(), "[127.0.0.1]", "", "", ""},
      {"a name", named, "localhost", "", "", "localhost"},
      {"a name and another tls_name", named, "localhost", "other.example", "name_mismatch",
       "other.example"},
  };
  for (const Case& tc : cases) {
    Result<testcerts::Issued> leaf = pki_.ca.Issue(tc.leaf);
    ASSERT_TRUE(leaf);
    auto server = SServer(*leaf, {});
    ASSERT_NE(server->Port(), 0);
    Report rep = RunFor(Params(server->Port(), tc.host, tc.tls_name));
    // Holds for the bad certificates too: their fault belongs in verify_error, not in the error of
    // the run.
    ASSERT_FALSE(rep.err) << tc.what << ": " << rep.err.Message();
    ASSERT_TRUE(rep.record && rep.record->tls) << tc.what;
    const proto::TLSCheckResult& r = *rep.record;
    EXPECT_EQ(r.verify_error, tc.want_error) << tc.what;
    EXPECT_EQ(r.tls->verified, std::optional<bool>(tc.want_error.empty())) << tc.what;
    EXPECT_EQ(r.server.sni, tc.want_sni) << tc.what;
    EXPECT_EQ(r.server.host, tc.host) << tc.what;
    EXPECT_FALSE(r.chain.empty()) << tc.what;
    // The one host that needs a lookup is the name; the literals, bracketed or not, leave the time
    // at zero.
    EXPECT_EQ(r.timing.dns_ms > 0, tc.host == "localhost") << tc.what;
  }
}

TEST_F(TLSProbeTest, NoRecordWithoutAnAllowedAddress) {
  // The first host is a literal the guard refuses, the second a name the resolver does not know.
  // Both stop in the DNS phase, before anything is dialled.
  for (const std::string host : {"10.0.0.1", "nowhere.example"}) {
    Report rep = RunFor(Params(443, host));
    EXPECT_FALSE(rep.record) << host;
    EXPECT_TRUE(rep.err) << host;
    EXPECT_EQ(core::PhaseOf(rep.err), core::kPhaseDNS) << host;
  }
}

TEST_F(TLSProbeTest, AConnectFailureGivesTheRecordAndTheError) {
  testpeers::SilentListener closed;
  // The listener is closed but its port number is kept, so the connection is refused at once
  // instead of timing out.
  closed.Close();
  Report rep = RunFor(Params(closed.Port()));
  ASSERT_TRUE(rep.record);
  EXPECT_EQ(core::PhaseOf(rep.err), core::kPhaseConnect) << rep.err.Message();
  // Run returns before the version scan when the main handshake fails.
  EXPECT_TRUE(rep.record->versions.empty());
  EXPECT_FALSE(rep.record->tls);
  // An ordinary connect failure keeps the address, unlike a refusal by the guard.
  EXPECT_EQ(rep.record->server.ip, "127.0.0.1");
}

TEST_F(TLSProbeTest, AGuardRefusalAtDialTimeEmptiesTheAddress) {
  // Resolution passes, the dial hook refuses.
  class RefuseSecond final : public netguard::Checker {
   public:
    Error Check(const netip::Addr& addr) const override {
      // The first call comes from resolution and passes; calls after it, starting with the one at
      // the dial, are refused.
      if (calls_++ == 0) return {};
      return netguard::Blocked("", addr, "test");
    }
    // Mutable because Check is const, yet has to remember how often it was called.
    mutable std::atomic<int> calls_{0};
  };
  env_.guard = std::make_shared<RefuseSecond>();
  // The port does not matter, as the guard refuses before a connection is made.
  Report rep = RunFor(Params(9));
  ASSERT_TRUE(rep.record);
  EXPECT_TRUE(netguard::IsBlocked(rep.err)) << rep.err.Message();
  EXPECT_EQ(rep.record->server.ip, "");
}

// ---- fixtures of our own TLS server ----

// The ClientHello's legacy version and suites, read without taking them off the socket.
struct Hello {
  std::uint16_t legacy_version = 0;
  std::vector<std::uint16_t> suites;
};

std::optional<Hello> PeekHello(int fd) {
  std::array<std::uint8_t, 5> head{};
  // Peeking leaves the bytes in the socket for the server's own handshake, and MSG_WAITALL waits
  // until the whole header is there.
  if (::recv(fd, head.data(), head.size(), MSG_PEEK | MSG_WAITALL) != 5) return std::nullopt;
  // The record length is big-endian in bytes 3 and 4: 0x02 and 0x00 give 512, so 517 bytes are
  // peeked next. That second peek starts at the header again, because nothing was consumed.
  std::size_t len = std::size_t{head[3]} << 8 | head[4];
  std::vector<std::uint8_t> rec(5 + len);
  if (::recv(fd, rec.data(), rec.size(), MSG_PEEK | MSG_WAITALL) !=
      static_cast<ssize_t>(rec.size())) {
    return std::nullopt;
  }
  Hello h;
  std::size_t at = 5 + 4;  // record and handshake headers
  // 35 bytes are two of version, 32 of random and one for the session id's length, all read below
  // without further checks.
  if (rec.size() < at + 35) return std::nullopt;
  h.legacy_version = static_cast<std::uint16_t>(rec[at] << 8 | rec[at + 1]);
  at += 2 + 32;
  // Skips the length byte and the id itself. A 32-byte id moves the position on by 33, from 43 to
  // 76.
  at += 1 + rec[at];  // session id
  if (rec.size() < at + 2) return std::nullopt;
  std::size_t n = std::size_t{rec[at]} << 8 | rec[at + 1];
  at += 2;
  // Suites are two bytes each. The loop is bounded by both the stated length and the bytes at
  // hand, so a list cut short or of odd length does not read past the end.
  for (std::size_t i = 0; i + 1 < n && at + i + 1 < rec.size(); i += 2) {
    h.suites.push_back(static_cast<std::uint16_t>(rec[at + i] << 8 | rec[at + i + 1]));
  }
  return h;
}

TEST_F(TLSProbeTest, OurClientHelloOffersExactlyTheTwentySuitesThisOpenSSLHas) {
  std::mutex mu;
  std::vector<Hello> hellos;
  // The hook runs on the server's side while the probe is running, hence the mutex. Returning true
  // lets the handshake go on with the peeked bytes still unread.
  auto server = testcerts::TLSServer::Start(pki_.server.get(), {}, "127.0.0.1", [&](int fd) {
    std::optional<Hello> h = PeekHello(fd);
    std::lock_guard lock(mu);
    if (h) hellos.push_back(*h);
    return true;
  });
  ASSERT_TRUE(server);
  Report rep = RunFor(Params((*server)->Port()));
  ASSERT_FALSE(rep.err) << rep.err.Message();
  std::set<std::uint16_t> want;
  for (const Suite& s : Suites()) want.insert(s.code);
  // These five are the RC4 and 3DES suites, which the probe lists but this OpenSSL cannot offer:
  // 25 less 5 leaves the 20 checked below.
  for (std::uint16_t missing : {0x0005, 0x000a, 0xc007, 0xc011, 0xc012}) want.erase(missing);
  ASSERT_EQ(want.size(), 20u);
  std::lock_guard lock(mu);
  ASSERT_FALSE(hellos.empty());
  // The first hello is the main handshake's, which spans all four versions and so carries both
  // suite lists; the hellos of the checks come after it.
  std::set<std::uint16_t> got(hellos[0].suites.begin(), hellos[0].suites.end());
  got.erase(0x00ff);  // the renegotiation signal, no suite
  EXPECT_EQ(got, want);
}

TEST_F(TLSProbeTest, AServerThatDropsAnOldHelloLeavesThatVersionUnknown) {
  // TLS 1.2 and 1.3; a TLS 1.0 hello is dropped without an alert, a TLS 1.1 one refused.
  auto server = testcerts::TLSServer::Start(pki_.server.get(), {}, "127.0.0.1", [](int fd) {
    std::optional<Hello> h = PeekHello(fd);
    // 0x0301 is TLS 1.0. TLS 1.3 puts the number of 1.2, 0x0303, in this field, so the main
    // handshake and the newer checks pass.
    if (h && h->legacy_version != 0x0301) return true;
    // Taken off the socket first, so the close is an orderly end rather than a reset.
    std::array<char, 4096> hello{};
    if (::recv(fd, hello.data(), hello.size(), 0) < 0) return false;
    return false;
  });
  ASSERT_TRUE(server);
  Report rep = RunFor(Params((*server)->Port()));
  ASSERT_FALSE(rep.err) << rep.err.Message();
  const auto& v = rep.record->versions;
  // Both old versions fail, but only the alert counts as a refusal; the silent close might have
  // had some other cause.
  EXPECT_THAT(v, ElementsAre(Is("TLS 1.3", "yes"), Is("TLS 1.2", "yes"), Is("TLS 1.1", "no"),
                             Is("TLS 1.0", "unknown")));
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[2].reason.value, "tls_handshake_failed");
  EXPECT_EQ(v[3].reason.value, "tls_closed");
}

// Staples these bytes on every handshake.
int StapleBytes(SSL* ssl, void* arg) {
  const auto* bytes = static_cast<const crypto::Bytes*>(arg);
  // OpenSSL takes ownership of the buffer it is given and frees it with its own allocator, so it
  // needs a copy made by that allocator.
  auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(bytes->data(), bytes->size()));
  SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(bytes->size()));
  return SSL_TLSEXT_ERR_OK;
}

TEST_F(TLSProbeTest, StaplesOfAtMost16384BytesAreListed) {
  // The limit itself and one byte more. The larger staple is left out entirely, not cut to size.
  for (std::size_t n : {std::size_t{16384}, std::size_t{16385}}) {
    crypto::Bytes staple(n, 0x5a);
    Result<testcerts::SSLCtxPtr> sctx = testcerts::ServerContext(pki_.leaf);
    ASSERT_TRUE(sctx);
    SSL_CTX_set_tlsext_status_cb(sctx->get(), StapleBytes);
    // The callback reads staple through this pointer during each handshake. It is declared before
    // the context and the server, so it is destroyed after them.
    SSL_CTX_set_tlsext_status_arg(sctx->get(), &staple);
    auto server = testcerts::TLSServer::Start(sctx->get());
    ASSERT_TRUE(server);
    Report rep = RunFor(Params((*server)->Port()));
    ASSERT_FALSE(rep.err) << rep.err.Message();
    EXPECT_EQ(rep.record->ocsp, n <= 16384 ? crypto::Base64Encode(staple) : "") << n;
  }
}

TEST_F(TLSProbeTest, TimestampsAreCappedInNumberAndSize) {
  // An empty entry and one of 1025 bytes come first, followed by 18 good ones of 1 to 18 bytes, 20
  // in all.
  std::vector<crypto::Bytes> entries = {{}, crypto::Bytes(1025, 0x01)};
  for (int i = 0; i < 18; ++i)
    entries.push_back(crypto::Bytes(1 + i, static_cast<std::uint8_t>(i)));
  ASSERT_FALSE(testcerts::ServeSCTs(pki_.server.get(), testcerts::SCTList(entries)));
  auto server = testcerts::TLSServer::Start(pki_.server.get());
  ASSERT_TRUE(server);
  Report rep = RunFor(Params((*server)->Port()));
  ASSERT_FALSE(rep.err) << rep.err.Message();
  std::vector<std::string> want;
  // The expected list starts at entry 2 and ends at 17. The two bad entries are skipped without
  // counting towards the 16, and the last two good ones fall to the cap.
  for (int i = 0; i < 16; ++i) want.push_back(crypto::Base64Encode(entries[2 + i]));
  EXPECT_EQ(rep.record->scts, want);
}

TEST_F(TLSProbeTest, ChainsAreCappedInCountAndBytes) {
  // Twelve certificates: ten CertInfo records and ten chain entries.
  Result<testcerts::CA> issuer = pki_.ca;
  // Each round makes the new CA the issuer of the next, so 11 intermediates lie between the root
  // and the leaf. With the leaf the server sends 12 certificates, two more than are listed.
  for (int i = 0; i < 11 && issuer; ++i) issuer = issuer->Intermediate(fmt::format("Inter {}", i));
  ASSERT_TRUE(issuer);
  Result<testcerts::Issued> deep = issuer->Issue(testcerts::Localhost());
  ASSERT_TRUE(deep);
  ASSERT_EQ(deep->chain.size(), 11u);
  // A second certificate that takes the total past 32768 bytes: only the leaf is listed.
  Result<testcerts::Key> key = testcerts::Key::Generate(testcerts::KeyKind::kEcP256);
  ASSERT_TRUE(key);
  Result<testcerts::CA> big = pki_.ca.Intermediate("Big");
  ASSERT_TRUE(big);
  testcerts::CertOptions filler;
  // Enough for this one certificate to pass the 32768-byte limit by itself.
  filler.filler_bytes = 33000;
  Result<testcerts::Issued> large = big->Issue(filler);
  ASSERT_TRUE(large);
  testcerts::Issued huge_second = *large;
  huge_second.chain.insert(huge_second.chain.begin(), large->cert);
  // The leaf is a normal one; the big certificate rides as the second in the chain.
  Result<testcerts::Issued> leaf = big->Issue(testcerts::Localhost());
  ASSERT_TRUE(leaf);
  // The server now sends the leaf, the big certificate and their shared issuer. The details list
  // all three, as that list is limited by count, while the chain stops at the big one and does not
  // go on to the small issuer behind it.
  leaf->chain.insert(leaf->chain.begin(), large->cert);

  struct Case {
    std::string what;
    testcerts::Issued issued;
    std::size_t want_certs, want_chain;
  };
  for (const Case& tc : {Case{"twelve certificates", *deep, 10, 10},
                         Case{"a second certificate past the byte limit", *leaf, 3, 1}}) {
    Result<testcerts::SSLCtxPtr> sctx = testcerts::ServerContext(tc.issued);
    ASSERT_TRUE(sctx) << sctx.error().Message();
    auto server = testcerts::TLSServer::Start(sctx->get());
    ASSERT_TRUE(server);
    Report rep = RunFor(Params((*server)->Port()));
    ASSERT_FALSE(rep.err) << tc.what << ": " << rep.err.Message();
    EXPECT_EQ(rep.record->tls->certs.size(), tc.want_certs) << tc.what;
    EXPECT_EQ(rep.record->chain.size(), tc.want_chain) << tc.what;
    // Even when the chain is cut, the leaf stays at the front.
    EXPECT_EQ(rep.record->chain[0], crypto::Base64Encode(tc.issued.cert.DER())) << tc.what;
  }
}

TEST_F(TLSProbeTest, ChecksPastTheSoftDeadlineAreUnknownWithoutReason) {
  // The first version check's connection hangs until its deadline, the soft one.
  std::atomic<int> conns{0};
  auto server = testcerts::TLSServer::Start(pki_.server.get(), {}, "127.0.0.1", [&](int fd) {
    // Connection 0 is the main handshake, which settles on 1.3, so connection 1 is the check of
    // TLS 1.2.
    if (conns++ == 1) {
      char b;
      // Blocks until the probe gives up and closes its side, which ends the loop and frees the
      // hook.
      while (::recv(fd, &b, 1, 0) > 0) {
      }
      return false;
    }
    return true;
  });
  ASSERT_TRUE(server);
  const auto start = std::chrono::steady_clock::now();
  // Long enough that the main handshake ends well before the soft deadline on a busy machine.
  Report rep = RunFor(Params((*server)->Port()), 4s);
  ASSERT_FALSE(rep.err) << rep.err.Message();
  // The soft deadline is 250 ms (the most it keeps back) before the task's.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3750ms);
  const auto& v = rep.record->versions;
  EXPECT_THAT(v, ElementsAre(Is("TLS 1.3", "yes"), Is("TLS 1.2", "unknown"),
                             Is("TLS 1.1", "unknown"), Is("TLS 1.0", "unknown")));
  ASSERT_EQ(v.size(), 4u);
  // The check that hung was tried and has a reason; the two after it were not started and have
  // none.
  EXPECT_EQ(v[1].reason.value, "tls_timeout");
  EXPECT_EQ(v[2].reason.value, "");
  EXPECT_EQ(v[3].reason.value, "");
}

TEST_F(TLSProbeTest, CancellingMidScanDropsTheVersionsAfter) {
  // The TLS 1.1 check hangs; the task is cancelled while it does.
  std::promise<void> hanging;
  std::atomic<bool> once{false};
  auto server = testcerts::TLSServer::Start(pki_.server.get(), {}, "127.0.0.1", [&](int fd) {
    std::optional<Hello> h = PeekHello(fd);
    // 0x0302 is TLS 1.1, which comes third in the scan, after the version of the main handshake
    // and the check of 1.2.
    if (h && h->legacy_version == 0x0302) {
      // A promise may be set once and throws the second time, so the flag guards against a second
      // hello of this version.
      if (!once.exchange(true)) hanging.set_value();
      char b;
      while (::recv(fd, &b, 1, 0) > 0) {
      }
      return false;
    }
    return true;
  });
  ASSERT_TRUE(server);
  // Far longer than the test needs, so that the cancellation, and not this limit, ends the task.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the hook's signal makes sure the cancel lands in the middle of the TLS 1.1 check
    // and not before it.
    hanging.get_future().wait();
    cancel();
  });
  Report rep = tlsprobe::Run(c, env_, Params((*server)->Port()));
  // Joined before the ASSERT below, which could return from the test; destroying a thread that is
  // still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(rep.err) << rep.err.Message();
  EXPECT_THAT(rep.record->versions,
              ElementsAre(Is("TLS 1.3", "yes"), Is("TLS 1.2", "yes"), Is("TLS 1.1", "unknown")));
}

TEST_F(TLSProbeTest, STARTTLSTasksOfferNoALPNAndRepeatTheDialoguePerCheck) {
  std::mutex mu;
  int dialogues = 0;
  std::vector<bool> alpn_offered;
  // OpenSSL calls this only when the client's hello carries the ALPN extension, so a count of zero
  // shows that none was offered. The NOACK result would let such a handshake go on, so an offer
  // would show in the count and not as a failure.
  SSL_CTX_set_alpn_select_cb(
      pki_.server.get(),
      [](SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned, void* arg) {
        static_cast<std::atomic<int>*>(arg)->fetch_add(1);
        return SSL_TLSEXT_ERR_NOACK;
      },
      &alpn_calls_);
  auto server = testcerts::TLSServer::Start(pki_.server.get(), {}, "127.0.0.1", [&](int fd) {
    // The greeting, a refusal of CAPA and the consent to start TLS. The refusal shows that the
    // dialogue goes on without a capability list.
    const std::string_view script[] = {"+OK hi\r\n", "-ERR no CAPA\r\n", "+OK go\r\n"};
    for (std::size_t i = 0; i < 3; ++i) {
      // The greeting is sent unasked; the other two answers wait for a command.
      if (i > 0) {
        // One command line per answer.
        char ch = 0;
        // Read byte by byte, so that nothing past the line end, such as the start of the
        // ClientHello, is taken from the TLS server.
        while (::recv(fd, &ch, 1, 0) == 1 && ch != '\n') {
        }
      }
      if (::send(fd, script[i].data(), script[i].size(), MSG_NOSIGNAL) < 0) return false;
    }
    std::lock_guard lock(mu);
    ++dialogues;
    return true;
  });
  ASSERT_TRUE(server);
  Report rep = RunFor(Params((*server)->Port(), "127.0.0.1", "localhost", "pop3"));
  ASSERT_FALSE(rep.err) << rep.err.Message();
  EXPECT_THAT(rep.record->versions, ElementsAre(Is("TLS 1.3", "yes"), Is("TLS 1.2", "yes"),
                                                Is("TLS 1.1", "no"), Is("TLS 1.0", "no")));
  EXPECT_GT(rep.record->timing.starttls_ms, 0);
  // Waits for the main handshake and the three checks to end before the counters are read. The
  // refused versions count too, since the dialogue comes before TLS finds out.
  ASSERT_TRUE((*server)->WaitEnded(4));
  std::lock_guard lock(mu);
  EXPECT_EQ(dialogues, 4);
  EXPECT_EQ(alpn_calls_.load(), 0);
}

TEST(SoftDeadline, ATenthOfTheTimeAtMost250ms) {
  const auto start = std::chrono::steady_clock::now();
  struct Case {
    std::chrono::milliseconds limit, want_reserve;
  };
  // The tenth applies at 1 s and 2 s, giving 100 and 200 ms. At 20 s it would be 2 s, so the 250
  // ms cap takes over, and with no time left nothing is held back.
  for (const Case& tc :
       {Case{1000ms, 100ms}, Case{2000ms, 200ms}, Case{20000ms, 250ms}, Case{0ms, 0ms}}) {
    auto [c, cancel] = ctx::WithDeadline(ctx::Background(), start + tc.limit);
    std::optional<SteadyTime> d = SoftDeadline(c, start);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, start + tc.limit - tc.want_reserve) << tc.limit.count();
  }
  // A context without a deadline yields none, so Run then limits its checks by kCheckLimit alone.
  EXPECT_FALSE(SoftDeadline(ctx::Background(), start));
}

TEST(Names, GroupsAndAddressLiterals) {
  EXPECT_EQ(GroupName(23), "CurveP256");
  EXPECT_EQ(GroupName(29), "X25519");
  EXPECT_EQ(GroupName(4588), "X25519MLKEM768");
  // A code outside the table keeps its number, so an unknown group can still be identified.
  EXPECT_EQ(GroupName(256), "CurveID(256)");
  for (std::string_view ip : {"127.0.0.1", "::1", "[::1]", "[2001:db8::1]"}) EXPECT_TRUE(IsIP(ip));
  // The near misses: "[]" is empty once stripped, "1.2.3" is one part short, and a lone bracket
  // stays on and spoils the address.
  for (std::string_view name : {"localhost", "", "[]", "1.2.3", "[127.0.0.1"}) {
    EXPECT_FALSE(IsIP(name)) << name;
  }
}

TEST(RefusedVersion, AlertsAndUnofferedVersionsOnly) {
  struct Case {
    std::string what;
    Error err;
    bool want;
  };
  // The alert is wrapped in a phase to show that the type is found beneath it. The case with text
  // alone has no type and a prefix, so it can pass only through the message search. The last two
  // end the handshake without the server having said anything about the version.
  const std::vector<Case> cases = {
      {"none", Error(), false},
      {"an alert in a phase",
       core::InPhase(core::kPhaseTLS, errors::Typed(tls::AlertError{70, "protocol version"},
                                                    "tls: handshake: alert")),
       true},
      {"an unoffered version",
       errors::Typed(tls::UnsupportedVersionError{0x0300},
                     "tls: server selected unsupported protocol version 0x0300"),
       true},
      {"its text alone", errors::New("x: tls: server selected unsupported protocol version"), true},
      {"an end of stream", core::InPhase(core::kPhaseTLS, tls::ErrUnexpectedEOF), false},
      {"a time-out", ctx::DeadlineExceeded, false},
  };
  for (const Case& tc : cases) EXPECT_EQ(RefusedVersion(tc.err), tc.want) << tc.what;
}

}  // namespace
}  // namespace velmar::tlsprobe
