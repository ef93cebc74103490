/*
 * Runs the TLS client against live peers, mostly over loopback: most tests start an in-process
 * OpenSSL server, dial it, pass the socket to Client, then check the Conn, its ConnState summary
 * or the typed error. ServerCtx builds a context from an issued certificate, Serve starts a server
 * on it, and Connect dials its port with a Config usually taken from Base. Server behaviour is
 * injected as handlers run on connection threads, so what they record sits behind a mutex and must
 * be known to have happened before a test reads it. A Result is true on success but an Error is
 * true on failure, hence the ASSERT_FALSE around writes and closes that should succeed.
 */
#include "base/tls/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/net/dial.h"
#include "base/tls/internal.h"
#include "base/tls/pin.h"
#include "testing/certs/certs.h"
#include "testing/certs/tls_fixture.h"
#include "testing/certs/tls_server.h"
#include "testing/peers/peers.h"
#include "testing/peers/tls_peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::tls {
namespace {

using namespace std::chrono_literals;
using testcerts::CA;
using testcerts::Issued;
using testcerts::SSLCtxPtr;
using testcerts::TLSServer;

// Gives a view, not a copy: the characters must stay alive until the call that takes the span has
// returned. A literal's terminating zero is not part of the view.
std::span<const std::uint8_t> AsSpan(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The 10s limit covers connecting alone. The handshake that follows runs under whatever context
// the caller gives to Client.
Result<net::Socket> Dial(std::uint16_t port, std::string_view ip = "127.0.0.1") {
  Result<netip::Addr> addr = netip::ParseAddr(ip);
  if (!addr) return Fail(addr.error());
  ctx::Context c = ctx::Background();
  auto [dc, cancel] = ctx::WithTimeout(c, 10s);
  return net::Dialer{}.Dial(dc, "tcp", netip::AddrPort(*addr, port));
}

// Reads until the server closes or want bytes arrived.
Result<std::string> ReadAll(Conn& conn, const ctx::Context& c, std::size_t want = SIZE_MAX) {
  // want is a threshold, not a cap: the last read may bring up to 4096 bytes, so the result can be
  // longer than asked. It can also be shorter and still succeed, when the stream ends first, so
  // callers compare the content. On a read error the bytes gathered so far are dropped.
  std::string out;
  std::array<std::uint8_t, 4096> buf{};
  while (out.size() < want) {
    Result<std::size_t> n = conn.Read(c, buf);
    if (!n) return Fail(n.error());
    // A count of zero is how Conn reports a clean end of the stream; without this break an
    // unlimited read would loop forever.
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

// Sends back whatever arrives until the client closes or an operation fails. A TLS record carries
// at most 16384 bytes of plaintext, so the buffer can take a whole record in one read.
void Echo(SSL* ssl) {
  std::array<char, 16384> buf{};
  for (;;) {
    int n = SSL_read(ssl, buf.data(), buf.size());
    if (n <= 0 || SSL_write(ssl, buf.data(), n) != n) return;
  }
}

// The names and protocols the server saw, written by connection threads.
struct Seen {
  // Guards sni, which several connection threads may append to while the test thread reads it.
  std::mutex mu;
  std::vector<std::string> sni;  // "" when the client sent none

  // The returned handler keeps a raw pointer to this object, so a Seen has to outlive the server
  // using it; the tests declare it first, which destroys it last. The name is stored before the
  // wrapped handler starts, so data coming back from that handler proves the name is already
  // recorded.
  TLSServer::Handler Recorder(TLSServer::Handler then = {}) {
    return [this, then](SSL* ssl) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      {
        // The lock's scope ends before the wrapped handler runs. Held longer, it would make one
        // long connection block the others and the test's own call to SNI.
        std::lock_guard lock(mu);
        // OpenSSL returns null when the client sent no name, and a std::string must not be built
        // from null.
        sni.emplace_back(name ? name : "");
      }
      if (then) then(ssl);
    };
  }
  // Copies under the lock, so the caller can compare the result while other connections still
  // append.
  std::vector<std::string> SNI() {
    std::lock_guard lock(mu);
    return sni;
  }
};

// Adds server and client helpers to the certificates, roots and context of the base fixture. The
// helpers return values, where gtest's ASSERT macros cannot be used, so they record a failure with
// EXPECT and return an empty pointer.
class TLSTest : public testcerts::TLSFixture {
 protected:
  SSLCtxPtr ServerCtx(const Issued& issued) {
    Result<SSLCtxPtr> sctx = testcerts::ServerContext(issued);
    EXPECT_TRUE(sctx);
    return sctx ? std::move(*sctx) : SSLCtxPtr();
  }
  SSLCtxPtr ServerCtx() { return ServerCtx(leaf_); }

  // Returns null after recording the failure, so a test has to assert on the pointer before using
  // it.
  std::unique_ptr<TLSServer> Serve(SSL_CTX* sctx, TLSServer::Handler handler = {},
                                   std::string_view address = "127.0.0.1") {
    Result<std::unique_ptr<TLSServer>> s = TLSServer::Start(sctx, std::move(handler), address);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s ? std::move(*s) : nullptr;
  }

  // The common starting point: a client that trusts the fixture's roots and both sends and
  // verifies the name "localhost". Tests then change fields on their own object.
  Config Base() const {
    Config cfg;
    cfg.server_name = "localhost";
    cfg.roots = roots_;
    return cfg;
  }

  // The context limits the handshake but not the dial before it. Both kinds of failure come back
  // through the same Result, so a test that expects a refusal also checks the error's type to rule
  // out a failed dial.
  Result<Conn> Connect(const TLSServer& server, const Config& cfg,
                       const ctx::Context& c = ctx::Background(),
                       std::string_view ip = "127.0.0.1") {
    Result<net::Socket> sock = Dial(server.Port(), ip);
    if (!sock) return Fail(sock.error());
    return Client(c, std::move(*sock), cfg);
  }
};

TEST_F(TLSTest, HandshakeWithTestCaCarriesDataAndReportsTheConnection) {
  SSLCtxPtr sctx = ServerCtx();
  Seen seen;
  auto server = Serve(sctx.get(), seen.Recorder(Echo));
  ASSERT_TRUE(server);

  Result<Conn> conn = Connect(*server, Base());
  ASSERT_TRUE(conn) << conn.error().Message();
  const ConnState& s = conn->Summary();
  // 0x0304 is the number TLS 1.3 has on the wire.
  EXPECT_EQ(s.version, 0x0304);
  EXPECT_EQ(s.version_name, "TLS 1.3");
  EXPECT_TRUE(s.cipher.starts_with("TLS_")) << s.cipher;
  EXPECT_NE(s.cipher_id, 0);
  EXPECT_EQ(s.group, "x25519");
  EXPECT_EQ(s.group_id, 29);
  EXPECT_EQ(s.alpn, "");
  EXPECT_EQ(s.server_name, "localhost");
  EXPECT_TRUE(s.verified);
  EXPECT_FALSE(s.verify_error);
  // peer_chain holds the leaf alone: the root that anchors it comes from the client's own roots
  // and is not listed.
  ASSERT_EQ(s.peer_chain.size(), 1u);
  EXPECT_EQ(s.peer_chain[0], leaf_.cert.DER());
  EXPECT_TRUE(s.ocsp.empty());

  ctx::Context c = ctx::Background();
  std::string big(100000, 'x');
  // 100000 bytes need at least seven records of 16384 bytes and at least 25 reads of 4096. The
  // 26-letter cycle divides neither size, so a lost or swapped block would show up in the
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_FALSE(conn->WriteAll(c, AsSpan(big)));
  Result<std::string> back = ReadAll(*conn, c, big.size());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, big);

  ASSERT_FALSE(conn->Close(c));
  // Close ends our sending direction alone: writing now fails with ErrClosed, while the read below
  // still works and sees the server's end.
  EXPECT_TRUE(errors::Is(conn->WriteAll(c, AsSpan("more")), ErrClosed));
  // The server answers our close_notify with its own: a clean end.
  Result<std::string> rest = ReadAll(*conn, c);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(*rest, "");
  // No wait is needed here. The recorder stored the name before Echo ran, and the echoed data has
  // already arrived.
  EXPECT_EQ(seen.SNI(), std::vector<std::string>{"localhost"});
}

// Each case spoils one thing, either the trusted root, the validity period or the expected name,
// so the verification code shows which check refused. The same server is then dialled again with
// verification skipped.
TEST_F(TLSTest, BadCertificatesAreRefused) {
  Result<CA> other = CA::New("Other");
  ASSERT_TRUE(other);
  Roots other_roots;
  ASSERT_FALSE(other_roots.AddDER(other->Certificate().DER()));
  testcerts::CertOptions expired = testcerts::Localhost();
  // Both offsets lie in the past, so the certificate's validity ended a day ago and the expiry
  // check fails while its issuer and name still fit.
  expired.not_before = -48h;
  expired.not_after = -24h;
  Result<Issued> expired_leaf = ca_.Issue(expired);
  ASSERT_TRUE(expired_leaf);

  struct Case {
    std::string what;
    const Issued* leaf;
    const Roots* roots;
    std::string name;
    long want;
  };
  // The entries point at the fixture's members and at the locals above, which outlive the loop.
  const std::vector<Case> cases = {
      {"wrong CA", &leaf_, &other_roots, "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"expired", &*expired_leaf, &roots_, "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
      {"other host name", &leaf_, &roots_, "example.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"other IP", &leaf_, &roots_, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const Case& tc : cases) {
    SSLCtxPtr sctx = ServerCtx(*tc.leaf);
    auto server = Serve(sctx.get());
    ASSERT_TRUE(server);
    Config cfg = Base();
    cfg.server_name = tc.name;
    cfg.roots = *tc.roots;
    Result<Conn> conn = Connect(*server, cfg);
    ASSERT_FALSE(conn) << tc.what;
    // Looks for a VerifyError inside the returned error and gives null when there is none, so a
    // handshake that failed for another reason cannot pass as a refused certificate.
    const VerifyError* v = errors::As<VerifyError>(conn.error());
    ASSERT_NE(v, nullptr) << tc.what << ": " << conn.error().Message();
    EXPECT_EQ(v->code, tc.want) << tc.what;
    EXPECT_EQ(conn.error().Message(), "tls: certificate verification failed: " + v->reason);
    // The server learns why through our alert.
    ASSERT_TRUE(server->WaitEnded(1));
    // Counted before the second connection below, which reaches the same server.
    ASSERT_EQ(server->Failures().size(), 1u) << tc.what;
    EXPECT_NE(server->Failures()[0].find("alert"), std::string::npos) << server->Failures()[0];

    // Not refused without verification, but not reported as verified either.
    cfg.verify = VerifyMode::kInsecureSkip;
    // The same bad certificate now lets the handshake complete, but the check still runs: its
    // outcome, with the same code as the refusal above, is found in verify_error.
    Result<Conn> insecure = Connect(*server, cfg);
    ASSERT_TRUE(insecure) << tc.what << ": " << insecure.error().Message();
    EXPECT_FALSE(insecure->Summary().verified) << tc.what;
    const VerifyError* why = errors::As<VerifyError>(insecure->Summary().verify_error);
    ASSERT_NE(why, nullptr) << tc.what;
    EXPECT_EQ(why->code, tc.want) << tc.what;
  }
}

TEST_F(TLSTest, IPAddressesAreVerifiedAndNeverSentAsServerName) {
  struct Case {
    std::string listen;
    std::string server_name;
  };
  // The brackets in "[::1]" reach just the Config; the dial uses the plain address in listen. The
  // IPv4 case comes first, so it has run before a missing IPv6 loopback skips the rest.
  for (const Case& tc :
       {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}, Case{"::1", "[::1]"}}) {
    SSLCtxPtr sctx = ServerCtx();
    Seen seen;
    // Calls Start directly because Serve would record a test failure where IPv6 is missing, and
    // that must lead to a skip instead.
    Result<std::unique_ptr<TLSServer>> server =
        TLSServer::Start(sctx.get(), seen.Recorder(), tc.listen);
    if (!server && tc.listen == "::1") GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(server);
    Config cfg = Base();
    cfg.server_name = tc.server_name;
    Result<Conn> conn = Connect(**server, cfg, ctx::Background(), tc.listen);
    ASSERT_TRUE(conn) << tc.server_name << ": " << conn.error().Message();
    EXPECT_TRUE(conn->Summary().verified);
    // The server name extension carries DNS host names, not addresses, so the address is matched
    // against the certificate but neither sent nor reported.
    EXPECT_EQ(conn->Summary().server_name, "");
    // The client's handshake can finish before the server's thread has run the handler, so the
    // recorded name may be read only after the connection has ended.
    ASSERT_TRUE((*server)->WaitEnded(1));
    EXPECT_EQ(seen.SNI(), std::vector<std::string>{""}) << tc.server_name;
  }
}

TEST_F(TLSTest, ServerNameIsSentOnlyWhenGiven) {
  SSLCtxPtr sctx = ServerCtx();
  Seen seen;
  auto server = Serve(sctx.get(), seen.Recorder());
  ASSERT_TRUE(server);

  Config named = Base();
  ASSERT_TRUE(Connect(*server, named));
  // Verified against a name without sending one.
  Config unnamed = Base();
  unnamed.server_name = "";
  unnamed.verify_name = "localhost";
  Result<Conn> conn = Connect(*server, unnamed);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE(conn->Summary().verified);
  // The summary reports the name that was sent, not the one the certificate was checked against.
  EXPECT_EQ(conn->Summary().server_name, "");

  ASSERT_TRUE(server->WaitEnded(2));
  // Each connection is served on its own thread: the names arrive in either order.
  EXPECT_THAT(seen.SNI(), ::testing::UnorderedElementsAre("localhost", ""));
}

// Picks "h2" when offered; otherwise refuses with no_application_protocol.
int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned inlen, void*) {
  // The offer is a run of length-prefixed names. For "http/1.1", "h2" the first length is 8, so i
  // moves from 0 to 9, where the length is 2 and the name matches; out then points at offset 10
  // inside the offer. With "http/1.1" alone, i reaches 9, which equals inlen, and the loop ends
  // without a match.
  for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
    if (in[i] == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // The fatal result makes OpenSSL send the alert. SSL_TLSEXT_ERR_NOACK would let the handshake
  // continue without a protocol, and the refusal test would then connect.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

TEST_F(TLSTest, ALPNIsNegotiatedAndARefusalIsRecognised) {
  SSLCtxPtr picky = ServerCtx();
  SSL_CTX_set_alpn_select_cb(picky.get(), SelectH2, nullptr);
  auto server = Serve(picky.get());
  ASSERT_TRUE(server);

  Config cfg = Base();
  // "h2" is second in the client's list, so getting it shows that the server's choice is reported
  // rather than the client's first preference.
  cfg.alpn = {"http/1.1", "h2"};
  Result<Conn> conn = Connect(*server, cfg);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(conn->Summary().alpn, "h2");

  cfg.alpn = {"http/1.1"};
  Result<Conn> refused = Connect(*server, cfg);
  ASSERT_FALSE(refused);
  const AlertError* alert = errors::As<AlertError>(refused.error());
  ASSERT_NE(alert, nullptr) << refused.error().Message();
  // 120 is the no_application_protocol alert, which the message must give both by name and by
  // number.
  EXPECT_EQ(alert->code, 120);
  EXPECT_EQ(refused.error().Message(),
            "tls: handshake: alert from the server: no application protocol (120)");
}

TEST_F(TLSTest, VersionBoundsMeetTheServersVersions) {
  // The outcome depends on whether the two ranges overlap. A client allowing 1.0 to 1.3 meets a
  // 1.1-only server at 0x0302; a client stopping at 1.2 shares nothing with a 1.3-only server and
  // gets alert 70, protocol_version.
  struct Case {
    std::string what;
    int server_min, server_max;
    Version client_min, client_max;
    std::uint16_t want_version;  // 0: refused
    int want_alert;
  };
  const std::vector<Case> cases = {
      {"1.2-only server, default client", TLS1_2_VERSION, TLS1_2_VERSION, Version::kTLS12,
       Version::kTLS13, 0x0303, 0},
      {"1.3-only server, default client", TLS1_3_VERSION, TLS1_3_VERSION, Version::kTLS12,
       Version::kTLS13, 0x0304, 0},
      {"1.3-only server, client up to 1.2", TLS1_3_VERSION, TLS1_3_VERSION, Version::kTLS12,
       Version::kTLS12, 0, 70},
      {"1.2-only server, client from 1.3", TLS1_2_VERSION, TLS1_2_VERSION, Version::kTLS13,
       Version::kTLS13, 0, 70},
      {"1.0-only server, default client", TLS1_VERSION, TLS1_VERSION, Version::kTLS12,
       Version::kTLS13, 0, 70},
      {"1.0-only server, client from 1.0", TLS1_VERSION, TLS1_VERSION, Version::kTLS10,
       Version::kTLS13, 0x0301, 0},
      {"1.1-only server, client from 1.0", TLS1_1_VERSION, TLS1_1_VERSION, Version::kTLS10,
       Version::kTLS13, 0x0302, 0},
  };
  for (const Case& tc : cases) {
    SSLCtxPtr sctx = ServerCtx();
    SSL_CTX_set_min_proto_version(sctx.get(), tc.server_min);
    SSL_CTX_set_max_proto_version(sctx.get(), tc.server_max);
    // OpenSSL 3 does not allow TLS 1.0 and 1.1 above security level 0, so without this line the
    // old-version servers could not complete a handshake even with a willing client.
    if (tc.server_min < TLS1_2_VERSION) SSL_CTX_set_security_level(sctx.get(), 0);
    auto server = Serve(sctx.get());
    ASSERT_TRUE(server);
    Config cfg = Base();
    cfg.min_version = tc.client_min;
    cfg.max_version = tc.client_max;
    int calls = 0;
    // Counts its calls and accepts by returning an empty Error. It must run exactly once per
    // successful handshake, whichever version was agreed.
    cfg.verify_callback = [&calls](const ConnState&) {
      ++calls;
      return Error();
    };
    Result<Conn> conn = Connect(*server, cfg);
    if (tc.want_version != 0) {
      ASSERT_TRUE(conn) << tc.what << ": " << conn.error().Message();
      EXPECT_EQ(conn->Summary().version, tc.want_version) << tc.what;
      EXPECT_TRUE(conn->Summary().verified) << tc.what;
      EXPECT_EQ(calls, 1) << tc.what;
      continue;
    }
    ASSERT_FALSE(conn) << tc.what;
    const AlertError* alert = errors::As<AlertError>(conn.error());
    ASSERT_NE(alert, nullptr) << tc.what << ": " << conn.error().Message();
    EXPECT_EQ(alert->code, tc.want_alert) << tc.what;
  }
}

TEST_F(TLSTest, AServerChoosingAVersionNotOfferedIsRecognised) {
  testpeers::WrongVersionServer server;
  // Port 0 means that the peer has no listening port, so there is nothing to dial.
  ASSERT_NE(server.Port(), 0);
  Result<net::Socket> sock = Dial(server.Port());
  ASSERT_TRUE(sock);
  Result<Conn> conn = Client(ctx::Background(), std::move(*sock), Base());
  ASSERT_FALSE(conn);
  const UnsupportedVersionError* v = errors::As<UnsupportedVersionError>(conn.error());
  ASSERT_NE(v, nullptr) << conn.error().Message();
  EXPECT_EQ(v->version, 0x0301);
  EXPECT_EQ(conn.error().Message(),
            "tls: server selected unsupported protocol version 0x0301 (TLS 1.0)");
  // The client itself detected the bad version, so the error must not look like an alert received
  // from the server.
  EXPECT_EQ(errors::As<AlertError>(conn.error()), nullptr);
}

TEST_F(TLSTest, AnAlertAfterTheHandshakeEndsReading) {
  // A TLS 1.3 server that wants a client certificate says so only after our Finished.
  SSLCtxPtr sctx = ServerCtx();
  // The Config carries no client certificate, so the server is bound to refuse. In TLS 1.3 the
  // client has finished by then: Connect succeeds and the alert, 116 for certificate_required,
  // surfaces at the first Read.
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  auto server = Serve(sctx.get());
  ASSERT_TRUE(server);
  Result<Conn> conn = Connect(*server, Base());
  ASSERT_TRUE(conn) << conn.error().Message();
  std::array<std::uint8_t, 64> buf{};
  Result<std::size_t> n = conn->Read(ctx::Background(), buf);
  ASSERT_FALSE(n);
  const AlertError* alert = errors::As<AlertError>(n.error());
  ASSERT_NE(alert, nullptr) << n.error().Message();
  EXPECT_EQ(alert->code, 116);
  EXPECT_EQ(alert->description, "certificate required");
  // The failure stays.
  EXPECT_FALSE(conn->Read(ctx::Background(), buf));
  // The fatal alert ends both directions: a write must fail as well, not just further reads.
  EXPECT_TRUE(conn->WriteAll(ctx::Background(), AsSpan("x")));
}

// A listener whose connections the kernel completes while nobody ever answers.
class SilentListener : public testpeers::SilentListener {
 public:
  // Accepts one connection and waits until the client's first bytes (its ClientHello) arrived.
  net::Socket AcceptAndAwaitHello() {
    // Both waits are limited to 10 seconds, so a client that never connects or never speaks gives
    // an invalid socket instead of hanging the test.
    pollfd p{FD(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return net::Socket();
    net::Socket s(::accept4(FD(), nullptr, nullptr, SOCK_CLOEXEC));
    pollfd q{s.FD(), POLLIN, 0};
    if (::poll(&q, 1, 10000) != 1) return net::Socket();
    // Read, so that closing sends an orderly end rather than a reset.
    std::array<char, 4096> hello{};
    if (::recv(s.FD(), hello.data(), hello.size(), 0) <= 0) return net::Socket();
    return s;
  }
};

TEST_F(TLSTest, CancellingOrTimingOutAHandshakeEndsItWithTheContextsError) {
  SilentListener listener;
  ASSERT_NE(listener.Port(), 0);

  // The dial succeeds although nothing has been accepted yet, because the kernel completes TCP
  // connections for a listening socket by itself.
  Result<net::Socket> sock = Dial(listener.Port());
  ASSERT_TRUE(sock);
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // Client blocks until its handshake ends, so it runs on a second thread while this one plays the
  // peer. The lambda has its own copy of the context but takes sock by reference and moves from
  // it, so this thread must not touch sock again.
  auto handshake =
      std::async(std::launch::async, [&, c = c] { return Client(c, std::move(*sock), Base()); });
  // Having the ClientHello proves that the client is inside the handshake when cancel is called.
  // The socket stays open in peer, so the cancellation and not a hang-up is what ends the
  // handshake.
  net::Socket peer = listener.AcceptAndAwaitHello();
  ASSERT_TRUE(peer.IsValid());
  cancel();
  ASSERT_EQ(handshake.wait_for(10s), std::future_status::ready);
  Result<Conn> conn = handshake.get();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(errors::Is(conn.error(), ctx::Canceled)) << conn.error().Message();
  EXPECT_EQ(conn.error().Message(), "tls: handshake: context canceled");

  Result<net::Socket> sock2 = Dial(listener.Port());
  ASSERT_TRUE(sock2);
  // This second connection is never accepted and never answered, so the 50ms deadline is what ends
  // the handshake.
  auto [tc, tcancel] = ctx::WithTimeout(ctx::Background(), 50ms);
  Result<Conn> timed = Client(tc, std::move(*sock2), Base());
  ASSERT_FALSE(timed);
  EXPECT_TRUE(errors::Is(timed.error(), ctx::DeadlineExceeded)) << timed.error().Message();
}

TEST_F(TLSTest, AServerThatHangsUpMidHandshakeIsAnUnexpectedEnd) {
  SilentListener listener;
  Result<net::Socket> sock = Dial(listener.Port());
  ASSERT_TRUE(sock);
  auto handshake = std::async(std::launch::async,
                              [&] { return Client(ctx::Background(), std::move(*sock), Base()); });
  // The accepted socket is closed as soon as the hello has been read, so the client meets the end
  // of the stream while it waits for the server's first message.
  listener.AcceptAndAwaitHello().Close();
  Result<Conn> conn = handshake.get();
  ASSERT_FALSE(conn);
  // The one error matches both the TLS sentinel and the general one in errors, so code that knows
  // nothing of TLS can still recognise a cut stream.
  EXPECT_TRUE(errors::Is(conn.error(), ErrUnexpectedEOF)) << conn.error().Message();
  EXPECT_TRUE(errors::Is(conn.error(), errors::ErrUnexpectedEOF)) << "the one end-of-stream test";
}

TEST_F(TLSTest, TheEndOfTheStreamIsCleanOnlyBetweenRecords) {
  struct Case {
    std::string what;
    std::function<void(SSL*)> handler;  // writes "hello", then ends in its own way
    bool clean;
  };
  // The first handler simply returns and leaves close_notify to the server's normal shutdown. The
  // other two suppress it and differ in where the TCP stream stops.
  const std::vector<Case> cases = {
      {"close_notify", [](SSL* ssl) { SSL_write(ssl, "hello", 5); }, true},
      {"bare end after a record",
       [](SSL* ssl) {
         SSL_write(ssl, "hello", 5);
         // Quiet shutdown ends the connection without a close_notify. The stream then stops
         // exactly on a record boundary, which Read reports as a clean end.
         SSL_set_quiet_shutdown(ssl, 1);
       },
       true},
      {"end inside a record",
       [](SSL* ssl) {
         SSL_write(ssl, "hello", 5);
         // A header announcing 0x0040, that is 64 bytes of application data, followed by just 3 of
         // them. It goes straight to the socket, past OpenSSL, which would send whole records; the
         // client is left waiting for 61 bytes.
         const unsigned char partial[] = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3};
         ::send(SSL_get_fd(ssl), partial, sizeof partial, MSG_NOSIGNAL);
         // A close_notify sent now would be taken as more bytes of the unfinished record, so it is
         // suppressed.
         SSL_set_quiet_shutdown(ssl, 1);
       },
       false},
  };
  for (const Case& tc : cases) {
    SSLCtxPtr sctx = ServerCtx();
    auto server = Serve(sctx.get(), tc.handler);
    ASSERT_TRUE(server);
    Result<Conn> conn = Connect(*server, Base());
    ASSERT_TRUE(conn) << conn.error().Message();
    // Asks for exactly the five bytes of "hello", which leaves the end of the stream to the
    // separate Read below.
    Result<std::string> got = ReadAll(*conn, ctx::Background(), 5);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "hello");
    std::array<std::uint8_t, 16> buf{};
    Result<std::size_t> end = conn->Read(ctx::Background(), buf);
    if (tc.clean) {
      ASSERT_TRUE(end) << tc.what << ": " << end.error().Message();
      EXPECT_EQ(*end, 0u) << tc.what;
    } else {
      ASSERT_FALSE(end) << tc.what;
      EXPECT_TRUE(errors::Is(end.error(), ErrUnexpectedEOF)) << end.error().Message();
      EXPECT_TRUE(errors::Is(end.error(), errors::ErrUnexpectedEOF)) << tc.what;
    }
  }
}

TEST_F(TLSTest, AReadThatTimesOutLeavesTheConnectionUsable) {
  SSLCtxPtr sctx = ServerCtx();
  // The server stays quiet until it gets a byte, so the first Read has no data to return and is
  // certain to reach its deadline.
  auto server = Serve(sctx.get(), [](SSL* ssl) {
    char b = 0;
    if (SSL_read(ssl, &b, 1) == 1) SSL_write(ssl, "hello", 5);
  });
  ASSERT_TRUE(server);
  Result<Conn> conn = Connect(*server, Base());
  ASSERT_TRUE(conn);
  std::array<std::uint8_t, 16> buf{};
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30ms);
  Result<std::size_t> n = conn->Read(c, buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(errors::Is(n.error(), ctx::DeadlineExceeded)) << n.error().Message();

  // This byte releases the server's reply. Getting "hello" back shows that the expired deadline
  // harmed neither direction, unlike a fatal alert, which is permanent.
  ASSERT_FALSE(conn->WriteAll(ctx::Background(), AsSpan("g")));
  Result<std::string> got = ReadAll(*conn, ctx::Background(), 5);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "hello");
}

TEST_F(TLSTest, OneThreadReadsWhileAnotherWrites) {
  SSLCtxPtr sctx = ServerCtx();
  auto server = Serve(sctx.get(), Echo);
  ASSERT_TRUE(server);
  Result<Conn> conn = Connect(*server, Base());
  ASSERT_TRUE(conn);
  // 1 MiB is echoed back while it is still being written. If nobody read in the meantime, the
  // socket buffers in both directions could fill and stop both sides, so the reader has to run
  // alongside the writer.
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);

  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
  auto reader =
      std::async(std::launch::async, [&, c = c] { return ReadAll(*conn, c, data.size()); });
  // 1048576 bytes go out as 104 pieces of 10000 and a last one of 8576, which substr shortens by
  // itself.
  for (std::size_t at = 0; at < data.size(); at += 10000) {
    std::string_view piece = std::string_view(data).substr(at, 10000);
    ASSERT_FALSE(conn->WriteAll(c, AsSpan(piece)));
  }
  Result<std::string> back = reader.get();
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 1 MiB strings.
  EXPECT_TRUE(*back == data);
}

// Staples fixed bytes on every handshake.
int Staple(SSL* ssl, void* arg) {
  // arg is the pointer registered with the context, so the bytes behind it must outlive the
  // handshakes.
  const auto* ocsp = static_cast<const crypto::Bytes*>(arg);
  // OpenSSL takes ownership of the response and frees it with OPENSSL_free, so each handshake
  // needs a fresh copy from OpenSSL's allocator. Passing the shared buffer itself would have it
  // freed from under its owner.
  auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(ocsp->data(), ocsp->size()));
  SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(ocsp->size()));
  return SSL_TLSEXT_ERR_OK;
}

TEST_F(TLSTest, TheCallbackSeesChainStapleAndTimestampsInEveryVersion) {
  // The leaf is issued by an intermediate, so the server has two certificates to send, and the
  // client has to link them to the root it trusts.
  Result<CA> inter = ca_.Intermediate("Intermediate");
  ASSERT_TRUE(inter);
  Result<Issued> leaf = inter->Issue(testcerts::Localhost());
  ASSERT_TRUE(leaf);
  Result<crypto::Bytes> ocsp = inter->OCSPResponse(leaf->cert);
  ASSERT_TRUE(ocsp);
  // One SCT in the form of RFC 6962: version, log id, time, no extensions, a signature.
  crypto::Bytes sct = {0x00};
  // The entry comes to 1 + 32 + 16 = 49 bytes. Its signature is filler, yet verified is expected
  // to be true below: timestamps are handed over as bytes and do not affect the chain check.
  sct.insert(sct.end(), 32, 0x11);
  sct.insert(sct.end(),
             {0, 0, 1, 0x80, 0, 0, 0, 0, 0x00, 0x00, 0x04, 0x03, 0x00, 0x02, 0xab, 0xcd});
  const crypto::Bytes list = testcerts::SCTList({sct});

  // TLS 1.2 carries the staple in a message of its own and the timestamps in a ServerHello
  // extension, while TLS 1.3 attaches both to the certificate. The summary must look the same
  // either way.
  for (Version v : {Version::kTLS12, Version::kTLS13}) {
    SSLCtxPtr sctx = ServerCtx(*leaf);
    SSL_CTX_set_tlsext_status_cb(sctx.get(), Staple);
    SSL_CTX_set_tlsext_status_arg(sctx.get(), &*ocsp);
    ASSERT_FALSE(testcerts::ServeSCTs(sctx.get(), list));
    auto server = Serve(sctx.get());
    ASSERT_TRUE(server);

    Config cfg = Base();
    cfg.min_version = cfg.max_version = v;
    // Holds copies of the state, because the callback is given just a reference. One entry
    // afterwards means one call.
    std::vector<ConnState> seen;
    cfg.verify_callback = [&seen](const ConnState& s) {
      seen.push_back(s);
      return Error();
    };
    Result<Conn> conn = Connect(*server, cfg);
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_EQ(seen.size(), 1u);
    // Applies the same checks to what the callback saw and to the final summary, so a field filled
    // in too late for the callback to use would be caught.
    for (const ConnState* s : std::array<const ConnState*, 2>{&seen[0], &conn->Summary()}) {
      EXPECT_EQ(s->version, static_cast<std::uint16_t>(v));
      EXPECT_TRUE(s->cipher.starts_with("TLS_")) << s->cipher;
      EXPECT_EQ(s->group_id, 29);
      EXPECT_EQ(s->peer_chain,
                (std::vector<crypto::Bytes>{leaf->cert.DER(), inter->Certificate().DER()}));
      EXPECT_EQ(s->ocsp, *ocsp) << VersionName(s->version);
      EXPECT_EQ(s->scts, std::vector<crypto::Bytes>{sct}) << VersionName(s->version);
      EXPECT_TRUE(s->verified);
    }
  }
}

TEST(SCTList, EntriesAsSentUpToATruncatedOne) {
  const crypto::Bytes a = {1, 2, 3}, b = {4};
  struct Case {
    std::string what;
    crypto::Bytes list;
    std::vector<crypto::Bytes> want;
  };
  // The list starts with a two-byte total length, and each entry with its own. In 00 07, 00 01 09,
  // 00 04 01 02 the first entry is {9}; the second claims 4 bytes where 2 remain, so splitting
  // stops there and keeps {9}. In the last case the total of 3 covers 00 01 07, and the bytes
  // after it are ignored.
  const std::vector<Case> cases = {
      {"entries, an empty one among them", testcerts::SCTList({a, {}, b}), {a, {}, b}},
      {"nothing", {}, {}},
      {"only a length byte", {0x00}, {}},
      {"an entry longer than the list", {0x00, 0x03, 0x00, 0x05, 1}, {}},
      {"a good entry, then a truncated one", {0x00, 0x07, 0x00, 0x01, 9, 0x00, 0x04, 1, 2}, {{9}}},
      {"the list length counts, not the bytes after it",
       {0x00, 0x03, 0x00, 0x01, 7, 0x00, 0x01, 8},
       {{7}}},
  };
  for (const Case& tc : cases) EXPECT_EQ(detail::SplitSCTList(tc.list), tc.want) << tc.what;
}

TEST_F(TLSTest, TimestampsArriveAsSentMalformedOnesIncluded) {
  // A well-formed SCT beside a short one and an empty one: OpenSSL's own parser would give none.
  crypto::Bytes good = {0x00};
  good.insert(good.end(), 32, 0x22);
  good.insert(good.end(), {0, 0, 1, 0x80, 0, 0, 0, 0, 0x00, 0x00, 0x04, 0x03, 0x00, 0x02, 1, 2});
  const crypto::Bytes short_one = {0x00, 0x01, 0x02};
  // The good entry stands at both ends: entries after a malformed one must still arrive,
  // duplicates must be kept, and the order must not change.
  const std::vector<crypto::Bytes> sent = {good, short_one, {}, good};
  crypto::Bytes list = testcerts::SCTList(sent);
  for (Version v : {Version::kTLS12, Version::kTLS13}) {
    SSLCtxPtr sctx = ServerCtx();
    ASSERT_FALSE(testcerts::ServeSCTs(sctx.get(), list));
    auto server = Serve(sctx.get());
    ASSERT_TRUE(server);
    Config cfg = Base();
    cfg.min_version = cfg.max_version = v;
    Result<Conn> conn = Connect(*server, cfg);
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(conn->Summary().scts, sent) << VersionName(static_cast<std::uint16_t>(v));
  }
}

TEST_F(TLSTest, OnlyTheCallbackChecksUnderCustomVerification) {
  auto server = Serve(sctx_.get());
  ASSERT_TRUE(server);
  struct Case {
    VerifyMode mode;
    bool want_verified;
  };
  // A chain that verifies: under kCustom OpenSSL's check does not run, so nothing is recorded.
  for (const Case& tc : {Case{VerifyMode::kRoots, true}, Case{VerifyMode::kInsecureSkip, true},
                         Case{VerifyMode::kCustom, false}}) {
    Config cfg = Base();
    cfg.verify = tc.mode;
    int calls = 0;
    cfg.verify_callback = [&calls](const ConnState& s) {
      ++calls;
      // Fails if the chain is missing, which shows that the callback receives the certificates in
      // all three modes, even where OpenSSL checks nothing.
      return s.peer_chain.empty() ? errors::New("test: no chain") : Error();
    };
    Result<Conn> conn = Connect(*server, cfg);
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(conn->Summary().verified, tc.want_verified) << static_cast<int>(tc.mode);
    // Under kCustom, verified is false and verify_error is empty too. That pair means "not
    // checked", as opposed to a check that failed.
    EXPECT_FALSE(conn->Summary().verify_error) << conn->Summary().verify_error.Message();
  }
}

TEST_F(TLSTest, TheCallbackCanRefuseAndDecideAlone) {
  // Wrong name, expired, and below from an unknown issuer: ordinary verification would refuse this
  // certificate, so the pin alone can be what accepts it.
  testcerts::CertOptions odd = testcerts::Localhost();
  odd.dns_names = {"elsewhere.test"};
  odd.ip_addresses = {};
  odd.not_before = -48h;
  odd.not_after = -24h;
  Result<CA> stranger = CA::New("Stranger");
  ASSERT_TRUE(stranger);
  Result<Issued> leaf = stranger->Issue(odd);
  ASSERT_TRUE(leaf);
  SSLCtxPtr sctx = ServerCtx(*leaf);
  Seen seen;
  auto server = Serve(sctx.get(), seen.Recorder());
  ASSERT_TRUE(server);

  // A pinned peer: TLS 1.3, no server name, only the key counts.
  crypto::SHA256Digest pin = crypto::SHA256Sum(leaf->cert.SPKIDER());
  // Starts from a plain Config and not from Base, so neither roots nor a server name are set.
  Config pinned;
  pinned.min_version = Version::kTLS13;
  pinned.verify = VerifyMode::kCustom;
  pinned.verify_callback = [&pin](const ConnState& s) { return CheckPin(s.peer_chain, pin); };
  Result<Conn> conn = Connect(*server, pinned);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_FALSE(conn->Summary().verified);

  crypto::SHA256Digest wrong = pin;
  // One flipped bit is enough to make the pin differ. The error must then report the digest it
  // actually found, which is the unchanged pin.
  wrong[0] ^= 1;
  pinned.verify_callback = [&wrong](const ConnState& s) { return CheckPin(s.peer_chain, wrong); };
  Result<Conn> refused = Connect(*server, pinned);
  ASSERT_FALSE(refused);
  const PinMismatch* m = errors::As<PinMismatch>(refused.error());
  ASSERT_NE(m, nullptr) << refused.error().Message();
  EXPECT_EQ(m->got, pin);
  EXPECT_TRUE(refused.error().Message().starts_with("tls: handshake: tls: pin: "));

  // With root verification the callback runs only for a chain that passed.
  Config checked = Base();
  bool called = false;
  checked.verify_callback = [&called](const ConnState&) {
    called = true;
    return Error();
  };
  // Base's verification rejects this chain before the callback gets its turn, so called has to
  // stay false.
  EXPECT_FALSE(Connect(*server, checked));
  EXPECT_FALSE(called);

  ASSERT_TRUE(server->WaitEnded(3));
  // Three connections but a single entry: the handler runs for a completed handshake, and two of
  // the three were refused by the client. The entry is empty because the pinned client sent no
  // name.
  EXPECT_EQ(seen.SNI(), std::vector<std::string>{""});
}

TEST(TLSConfig, BadSettingsAreErrors) {
  struct Case {
    std::string what;
    std::function<void(Config&)> change;
    std::string want;  // the start of the error text
  };
  // Unavailable names in the TLS 1.2 list are an error just when nothing usable is left, whereas
  // one unknown group spoils the list even beside a good one. The expected texts are prefixes, so
  // further detail may follow them.
  const std::vector<Case> cases = {
      {"unknown suites only",
       [](Config& c) {
         c.ciphers = {"TLS_NO_SUCH_SUITE", "NO-SUCH-CIPHER"};
       },
       "tls: config: none of the TLS 1.2 cipher suites is available"},
      {"TLS 1.3 suite in the TLS 1.2 list",
       [](Config& c) { c.ciphers = {"TLS_AES_128_GCM_SHA256"}; },
       "tls: config: TLS_AES_128_GCM_SHA256 is a TLS 1.3 suite"},
      {"list syntax in a name", [](Config& c) { c.ciphers = {"ALL:!aNULL"}; },
       "tls: config: invalid cipher suite name"},
      {"nothing usable", [](Config& c) { c.ciphers = {"NO-SUCH-CIPHER"}; },
       "tls: config: none of the TLS 1.2 cipher suites is available"},
      {"unknown TLS 1.3 suite", [](Config& c) { c.tls13_ciphers = {"TLS_NOPE"}; },
       "tls: config: TLS 1.3 suites"},
      {"unknown group",
       [](Config& c) {
         c.groups = {"X25519", "P-999"};
       },
       "tls: config: groups \"X25519:P-999\""},
      {"versions crossed",
       [](Config& c) {
         c.min_version = Version::kTLS13;
         c.max_version = Version::kTLS12;
       },
       "tls: config: min_version is above max_version"},
      {"custom without callback", [](Config& c) { c.verify = VerifyMode::kCustom; },
       "tls: config: VerifyMode::kCustom needs a verify_callback"},
      {"nothing to verify against", [](Config& c) { c.server_name = ""; },
       "tls: config: no name to verify the server certificate against"},
      {"empty ALPN protocol",
       [](Config& c) {
         c.alpn = {"h2", ""};
       },
       "tls: config: invalid ALPN protocol \"\""},
  };
  for (const Case& tc : cases) {
    Config cfg;
    cfg.server_name = "localhost";
    tc.change(cfg);
    // The handshake never starts: the stream is never read.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    // Keeps the far end open and silent, so a failure cannot come from a hang-up. The prefix check
    // then shows that the settings were rejected, not the stream.
    net::Socket other(fds[1]);
    Result<Conn> conn = Client(ctx::Background(), net::Socket(fds[0]), cfg);
    ASSERT_FALSE(conn) << tc.what;
    EXPECT_TRUE(conn.error().Message().starts_with(tc.want))
        << tc.what << ": " << conn.error().Message();
  }
  Config good;
  // IANA and OpenSSL names may be mixed. RC4 is left out of default OpenSSL builds, and its
  // presence must not fail the list while other suites remain.
  good.ciphers = {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-SHA",
                  "TLS_RSA_WITH_RC4_128_SHA"};
  good.tls13_ciphers = {"TLS_CHACHA20_POLY1305_SHA256"};
  good.groups = {"P-256", "X25519"};
  // Prepare needs no socket, and it accepts this Config although no server name is set.
  EXPECT_FALSE(Prepare(good));
}

TEST_F(TLSTest, AgainstOpensslSServer) {
  Result<CA> inter = ca_.Intermediate("Intermediate");
  ASSERT_TRUE(inter);
  Result<Issued> leaf = inter->Issue(testcerts::Localhost());
  ASSERT_TRUE(leaf);
  Result<crypto::Bytes> ocsp = inter->OCSPResponse(leaf->cert);
  ASSERT_TRUE(ocsp);
  // Holds the files that the s_server command line names by path, so it is declared before the
  // loop and outlives the servers.
  tempdir::TempDir dir;
  Result<std::string> cert = dir.Write("cert.pem", leaf->cert.PEM());
  Result<std::string> key = dir.Write("key.pem", leaf->key.PrivatePEM());
  Result<std::string> chain = dir.Write("chain.pem", inter->Certificate().PEM());
  Result<std::string> status = dir.Write("ocsp.der", *ocsp);
  ASSERT_TRUE(cert && key && chain && status);

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::function<void(Config&)> change;
    // An empty want_cipher means that the suite is not checked, since the TLS 1.3 case leaves the
    // choice open. An empty want_alpn is checked, and means that no protocol was agreed.
    std::string want_version, want_cipher, want_alpn;
  };
  const std::vector<Case> cases = {
      {"TLS 1.3 with ALPN and a staple",
       {"-alpn", "h2,http/1.1", "-status_file", *status},
       [](Config& c) {
         c.alpn = {"h2", "http/1.1"};
       },
       "TLS 1.3",
       "",
       "h2"},
      {"TLS 1.2 with a chosen old suite",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA", "-status_file", *status},
       [](Config& c) {
         // The server's option uses OpenSSL's name for this suite and the client the IANA name;
         // the summary must report the IANA one.
         c.ciphers = {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "TLS_RSA_WITH_3DES_EDE_CBC_SHA"};
         c.groups = {"P-256"};
       },
       "TLS 1.2",
       "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
       ""},
  };
  for (const Case& tc : cases) {
    // With -naccept 1 the server stops after one connection, so each case starts its own. With
    // -www it answers a GET with a status page, which gives the test application data to read.
    std::vector<std::string> args = {"-cert", *cert,      "-key", *key,  "-cert_chain",
                                     *chain,  "-naccept", "1",    "-www"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    testpeers::SServer server(args);
    ASSERT_NE(server.Port(), 0) << tc.what;
    Result<net::Socket> sock = Dial(server.Port());
    ASSERT_TRUE(sock);
    Config cfg = Base();
    tc.change(cfg);
    // One 20s limit spans the handshake, the request, the page and the close.
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
    Result<Conn> conn = Client(c, std::move(*sock), cfg);
    ASSERT_TRUE(conn) << tc.what << ": " << conn.error().Message();
    const ConnState& s = conn->Summary();
    EXPECT_EQ(s.version_name, tc.want_version) << tc.what;
    if (!tc.want_cipher.empty()) {
      EXPECT_EQ(s.cipher, tc.want_cipher) << tc.what;
    }
    EXPECT_EQ(s.alpn, tc.want_alpn) << tc.what;
    EXPECT_TRUE(s.verified) << tc.what;
    EXPECT_EQ(s.peer_chain,
              (std::vector<crypto::Bytes>{leaf->cert.DER(), inter->Certificate().DER()}))
        << tc.what;
    EXPECT_EQ(s.ocsp, *ocsp) << tc.what;

    ASSERT_FALSE(conn->WriteAll(c, AsSpan("GET / HTTP/1.0\r\n\r\n")));
    // No length is given, so this reads until the server ends the stream after its page. The read
    // succeeds only if that end is a clean one.
    Result<std::string> page = ReadAll(*conn, c);
    ASSERT_TRUE(page) << tc.what << ": " << page.error().Message();
    EXPECT_TRUE(page->starts_with("HTTP/1.0 200 ok")) << page->substr(0, 100);
    // Closing must still succeed after the server has ended its own side.
    EXPECT_FALSE(conn->Close(c));
  }
}

}  // namespace
}  // namespace velmar::tls
