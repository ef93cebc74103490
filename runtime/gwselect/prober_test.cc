/*
 * Tests the prober at two levels. Scripted handshakes return prepared measurements and record what
 * the prober passed in, which covers the choice of result, the target and the settings without a
 * network. The fixture then runs TLSProber against loopback servers, where certificates, protocol
 * versions, time limits and cancellation take real effect. State written from callbacks is guarded
 * by a mutex and read through methods that return copies.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"
#include "runtime/gwselect/gwselect.h"
#include "runtime/gwselect/internal.h"
#include "testing/certs/certs.h"
#include "testing/certs/local_tls.h"
#include "testing/certs/tls_server.h"
#include "testing/peers/peers.h"

namespace velmar::gwselect {
namespace {

using namespace std::chrono_literals;

// One scripted try: its result, and what the prober handed to it.
struct Try {
  std::string host;
  std::uint16_t port = 0;
  std::string server_name;
  tls::VerifyMode verify = tls::VerifyMode::kRoots;
  std::chrono::nanoseconds timeout{};
};

// Stands in for the network: try number i gets script entry i, and its arguments are stored for
// the test to inspect.
class ScriptedHandshake {
 public:
  explicit ScriptedHandshake(std::vector<Measurement> script) : script_(std::move(script)) {}

  // The returned function captures this, so the object must outlive every Prober built from it.
  // Tests declare it before the probe for that reason.
  detail::HandshakeFunc Func() {
    return [this](const ctx::Context&, std::string_view host, std::uint16_t port,
                  const tls::Config& cfg, std::chrono::nanoseconds timeout) {
      std::lock_guard lock(mu_);
      tries_.push_back({std::string(host), port, cfg.server_name, cfg.verify, timeout});
      // The try has just been appended, so its index is the size less one. Tries beyond the script
      // get an error instead of reading past its end.
      std::size_t i = tries_.size() - 1;
      return i < script_.size() ? script_[i] : Measurement{.rtt = {}, .err = errors::New("over")};
    };
  }
  std::vector<Try> Tries() {
    std::lock_guard lock(mu_);
    return tries_;
  }

 private:
  std::mutex mu_;
  std::vector<Measurement> script_;
  std::vector<Try> tries_;
};

const Candidate kNamed{.id = "gw1", .url = "wss://gw1.example/v1/ws"};

TEST(ProberTriesTest, KeepsFastestSuccessElseLastFailure) {
  const Error e1 = errors::New("first");
  const Error e2 = errors::New("second");
  // One row of the table. Here want_calls proves that a success does not stop the loop early and
  // that a count of 0 is raised to 1.
  struct Case {
    std::string what;
    int tries;
    std::vector<Measurement> script;
    std::chrono::nanoseconds want_rtt;
    Error want_err;
    std::size_t want_calls;
  };
  const std::vector<Case> cases = {
      {"fail then succeed", 2, {{0ns, e1}, {5ms, {}}}, 5ms, {}, 2},
      {"second faster", 2, {{7ms, {}}, {3ms, {}}}, 3ms, {}, 2},
      {"first faster", 2, {{3ms, {}}, {7ms, {}}}, 3ms, {}, 2},
      {"succeed then fail", 2, {{4ms, {}}, {0ns, e2}}, 4ms, {}, 2},
      {"both fail", 2, {{0ns, e1}, {0ns, e2}}, 0ns, e2, 2},
      {"one try", 1, {{0ns, e1}, {1ms, {}}}, 0ns, e1, 1},
      {"zero tries means one", 0, {{2ms, {}}}, 2ms, {}, 1},
      // A failure's duration, if any, never counts.
      {"failure with a duration", 1, {{9ms, e1}}, 0ns, e1, 1},
  };
  for (const Case& tc : cases) {
    // A new script for each row, since the position in it is the number of tries recorded so far.
    ScriptedHandshake hs(tc.script);
    Prober probe = detail::ProberWith(nullptr, tc.tries, 5s, hs.Func());
    Measurement m = probe(ctx::Background(), kNamed);
    EXPECT_EQ(m.rtt, tc.want_rtt) << tc.what;
    if (tc.want_err) {
      // In the row where both tries fail, checking only that an error exists would also accept the
      // first one; the last is required.
      EXPECT_TRUE(m.err.SameAs(tc.want_err)) << tc.what << ": " << m.err.Message();
    } else {
      EXPECT_FALSE(m.err) << tc.what << ": " << m.err.Message();
    }
    EXPECT_EQ(hs.Tries().size(), tc.want_calls) << tc.what;
  }
}

// Checks what reaches the handshake for each kind of URL. Named rows expect the host as server
// name, even when it is an IPv6 literal, and pinned rows expect an empty name with custom
// verification. Rows without a port expect 443.
TEST(ProberTriesTest, TargetAndSettingsPerCandidate) {
  const std::string pin = crypto::Base64Encode(crypto::SHA256Sum(std::string_view("k")));
  struct Case {
    Candidate cand;
    std::string host;
    std::uint16_t port;
    std::string server_name;
    tls::VerifyMode verify;
  };
  const std::vector<Case> cases = {
      {kNamed, "gw1.example", 443, "gw1.example", tls::VerifyMode::kRoots},
      {{.id = "g", .url = "wss://gw1.example:8443/v1/ws"},
       "gw1.example",
       8443,
       "gw1.example",
       tls::VerifyMode::kRoots},
      {{.id = "g", .url = "https://[2001:db8::1]:444/x"},
       "2001:db8::1",
       444,
       "2001:db8::1",
       tls::VerifyMode::kRoots},
      {{.id = "g", .url = "wss://203.0.113.7:443/v1/ws", .pin = pin},
       "203.0.113.7",
       443,
       "",
       tls::VerifyMode::kCustom},
      {{.id = "g", .url = "wss://[2001:db8::1]/v1/ws", .pin = pin},
       "2001:db8::1",
       443,
       "",
       tls::VerifyMode::kCustom},
  };
  auto base = std::make_shared<const tls::Config>();
  for (const Case& tc : cases) {
    ScriptedHandshake hs({{1ms, {}}});
    // The limit of 1500ms is checked below, to show that per_try reaches the handshake unchanged.
    Prober probe = detail::ProberWith(base, 1, 1500ms, hs.Func());
    Measurement m = probe(ctx::Background(), tc.cand);
    EXPECT_FALSE(m.err) << tc.cand.url << ": " << m.err.Message();
    std::vector<Try> tries = hs.Tries();
    ASSERT_EQ(tries.size(), 1u) << tc.cand.url;
    EXPECT_EQ(tries[0].host, tc.host) << tc.cand.url;
    EXPECT_EQ(tries[0].port, tc.port) << tc.cand.url;
    EXPECT_EQ(tries[0].server_name, tc.server_name) << tc.cand.url;
    EXPECT_EQ(tries[0].verify, tc.verify) << tc.cand.url;
    EXPECT_EQ(tries[0].timeout, 1500ms) << tc.cand.url;
  }
  EXPECT_EQ(base->server_name, "");  // shared by every probe, never changed
}

// Each candidate fails at a different step: URL parsing, the port range (99999 is above 65535) and
// pin parsing. The script holds a success, so a stray handshake would turn the expected error into
// a pass and also show up in Tries.
TEST(ProberTriesTest, UnusableCandidateIsNotDialled) {
  const std::vector<Candidate> cases = {
      {.id = "g", .url = "not a url"},
      {.id = "g", .url = "wss://gw1.example:99999/v1/ws"},
      {.id = "g", .url = "wss://203.0.113.7:443/v1/ws", .pin = "not-a-pin"},
  };
  for (const Candidate& cand : cases) {
    ScriptedHandshake hs({{1ms, {}}});
    Measurement m = detail::ProberWith(nullptr, 2, 1s, hs.Func())(ctx::Background(), cand);
    EXPECT_TRUE(m.err) << cand.url;
    EXPECT_TRUE(m.err.Message().starts_with("gwselect: ")) << m.err.Message();
    EXPECT_EQ(m.rtt, 0ns);
    EXPECT_TRUE(hs.Tries().empty()) << cand.url;
  }
}

// Real handshakes against servers on loopback.
class TLSProberTest : public ::testing::Test {
 protected:
  // The base config trusts the roots of the local PKI. The odd leaf is issued by that same CA, so
  // when a named probe refuses it, an unknown issuer is not the reason.
  void SetUp() override {
    Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
    ASSERT_TRUE(pki) << pki.error().Message();
    ca_ = pki->ca;
    good_ = pki->leaf;
    Result<testcerts::Issued> odd_leaf = ca_.Issue(testcerts::Unverifiable());
    ASSERT_TRUE(odd_leaf);
    odd_ = *odd_leaf;
    tls::Config cfg;
    cfg.roots = pki->roots;
    base_ = std::make_shared<const tls::Config>(cfg);
  }

  // Starts a server with the given leaf that notes the server name of each connection in sni_. The
  // callback captures the fixture, so the server must be gone before the fixture is; tests hold it
  // in a local variable, which ensures this.
  std::unique_ptr<testcerts::TLSServer> Serve(const testcerts::Issued& leaf,
                                              int max_version = TLS1_3_VERSION) {
    Result<testcerts::SSLCtxPtr> sctx = testcerts::ServerContext(leaf);
    // EXPECT with an early return is used because gtest's ASSERT macros work only in functions
    // returning void. Callers must check for null.
    EXPECT_TRUE(sctx);
    if (!sctx) return nullptr;
    SSL_CTX_set_max_proto_version(sctx->get(), max_version);
    auto record = [this](SSL* ssl) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mu_);
      // OpenSSL returns null when the client sent no name. It is stored as an empty string, so
      // such a connection still leaves an entry.
      sni_.emplace_back(name ? name : "");
    };
    Result<std::unique_ptr<testcerts::TLSServer>> s =
        testcerts::TLSServer::Start(sctx->get(), record);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s ? std::move(*s) : nullptr;
  }

  static std::string URL(std::string_view host, std::uint16_t port) {
    return fmt::format("wss://{}:{}/v1/ws", host, port);
  }

  // Copies under the lock, because the server's callback may be appending at the same time.
  std::vector<std::string> SNI() {
    std::lock_guard lock(mu_);
    return sni_;
  }

  // Builds a new prober for each call and leaves the clock at its default, so these durations are
  // real time. Tests therefore check only that a success took more than 0ns.
  Measurement Probe(const Candidate& cand, std::chrono::nanoseconds per_try = 5s, int tries = 1,
                    const ctx::Context& c = ctx::Background()) {
    return TLSProber(base_, tries, per_try)(c, cand);
  }

  testcerts::CA ca_;
  testcerts::Issued good_;
  testcerts::Issued odd_;
  std::shared_ptr<const tls::Config> base_;
  std::mutex mu_;
  std::vector<std::string> sni_;
};

TEST_F(TLSProberTest, NamedCandidateVerifiedTheOrdinaryWay) {
  auto good = Serve(good_);
  auto odd = Serve(odd_);
  ASSERT_TRUE(good && odd);

  Measurement ok = Probe({.id = "g", .url = URL("localhost", good->Port())}, 5s, 2);
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_GT(ok.rtt, 0ns);
  // The client can finish before the server has dealt with the connection, so wait for both tries
  // to end before reading the names.
  ASSERT_TRUE(good->WaitEnded(2));
  EXPECT_EQ(SNI(), (std::vector<std::string>{"localhost", "localhost"}));

  // The same server by address: verified against the certificate's IP addresses.
  EXPECT_FALSE(Probe({.id = "g", .url = URL("127.0.0.1", good->Port())}).err);

  // Expired and for another name: a named candidate refuses it even though the key is fine.
  Measurement bad = Probe({.id = "g", .url = URL("127.0.0.1", odd->Port())});
  // The error type matters: a refused connection or a timeout would also set err, but would not
  // show that verification did the refusing.
  EXPECT_TRUE(errors::As<tls::VerifyError>(bad.err)) << bad.err.Message();
  EXPECT_EQ(bad.rtt, 0ns);
}

// Uses the leaf that a named candidate refuses. With its own key as the pin it is accepted, and
// with the other leaf's key it is rejected, so only the key can explain the difference.
TEST_F(TLSProberTest, PinnedCandidateJudgedByTheKeyAlone) {
  auto odd = Serve(odd_);
  ASSERT_TRUE(odd);
  const std::string url = URL("127.0.0.1", odd->Port());
  const std::string odd_pin = crypto::Base64Encode(crypto::SHA256Sum(odd_.cert.SPKIDER()));
  const std::string good_pin = crypto::Base64Encode(crypto::SHA256Sum(good_.cert.SPKIDER()));

  Measurement ok = Probe({.id = "g", .url = url, .pin = odd_pin});
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_GT(ok.rtt, 0ns);
  ASSERT_TRUE(odd->WaitEnded(1));
  EXPECT_EQ(SNI(), std::vector<std::string>{""});  // no server name sent

  Measurement bad = Probe({.id = "g", .url = url, .pin = good_pin});
  ASSERT_TRUE(errors::Is(bad.err, ErrPinMismatch)) << bad.err.Message();
  // The message reports the key the server actually presented, which is odd_pin, and not the
  // good_pin that was asked for.
  EXPECT_TRUE(bad.err.Message().ends_with(": server key is " + odd_pin)) << bad.err.Message();
  EXPECT_EQ(bad.rtt, 0ns);
}

// Starts its server directly because Serve offers no choice of listening address. The brackets in
// the URL must be removed before dialling for this probe to succeed.
TEST_F(TLSProberTest, PinnedCandidateAtAnIPv6Address) {
  Result<testcerts::SSLCtxPtr> sctx = testcerts::ServerContext(odd_);
  ASSERT_TRUE(sctx);
  Result<std::unique_ptr<testcerts::TLSServer>> server =
      testcerts::TLSServer::Start(sctx->get(), {}, "::1");
  // A host without IPv6 loopback cannot run this test, so it is skipped and not failed.
  if (!server) GTEST_SKIP() << "no ::1 here: " << server.error().Message();
  const std::string pin = crypto::Base64Encode(crypto::SHA256Sum(odd_.cert.SPKIDER()));
  Measurement m =
      Probe({.id = "g", .url = fmt::format("wss://[::1]:{}/v1/ws", (*server)->Port()), .pin = pin});
  EXPECT_FALSE(m.err) << m.err.Message();
  EXPECT_GT(m.rtt, 0ns);
}

// The pin matches the server's key, so the protocol version is the only obstacle. The failure must
// not be a pin mismatch, which would blame the key.
TEST_F(TLSProberTest, PinnedCandidateNeedsTLS13) {
  auto old = Serve(good_, TLS1_2_VERSION);
  ASSERT_TRUE(old);
  const std::string pin = crypto::Base64Encode(crypto::SHA256Sum(good_.cert.SPKIDER()));
  Measurement m = Probe({.id = "g", .url = URL("127.0.0.1", old->Port()), .pin = pin});
  EXPECT_TRUE(m.err);
  EXPECT_FALSE(errors::Is(m.err, ErrPinMismatch)) << m.err.Message();
  // Named, the same server is fine at TLS 1.2.
  EXPECT_FALSE(Probe({.id = "g", .url = URL("127.0.0.1", old->Port())}).err);
}

// A TCP listener that never accepts: the kernel completes the TCP handshake, nobody speaks TLS.
using testpeers::SilentListener;

// The TCP connect succeeds, so the time runs out in the TLS handshake. Both tries use up their own
// 200ms, which makes the test last about 400ms.
TEST_F(TLSProberTest, SilentServerEndsEachTryAtItsLimit) {
  SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  Measurement m = Probe({.id = "g", .url = URL("127.0.0.1", silent.Port())}, 200ms, 2);
  EXPECT_TRUE(errors::Is(m.err, ctx::DeadlineExceeded)) << m.err.Message();
  EXPECT_EQ(m.rtt, 0ns);
}

// The context is cancelled before the probe starts and per_try is a long 30s, so the error has to
// come from the caller's context and not from the try's own limit. Seeing Canceled, not
// DeadlineExceeded, confirms it.
TEST_F(TLSProberTest, CallerCancellationEndsTheProbe) {
  SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  Measurement m = Probe({.id = "g", .url = URL("127.0.0.1", silent.Port())}, 30s, 2, c);
  EXPECT_TRUE(errors::Is(m.err, ctx::Canceled)) << m.err.Message();
}

// Opening and then closing a listener yields a port with nobody listening. The dial should fail at
// once, well inside the 5s limit, so a deadline error here would mean the refusal was lost.
TEST_F(TLSProberTest, RefusedConnection) {
  SilentListener closed;
  ASSERT_NE(closed.Port(), 0);
  closed.Close();
  Measurement m = Probe({.id = "g", .url = URL("127.0.0.1", closed.Port())}, 5s, 2);
  EXPECT_TRUE(m.err);
  EXPECT_FALSE(errors::Is(m.err, ctx::DeadlineExceeded)) << m.err.Message();
  EXPECT_EQ(m.rtt, 0ns);
}

}  // namespace
}  // namespace velmar::gwselect
