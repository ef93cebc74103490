/*
 * Drives the QUIC client over loopback UDP and checks what callers can observe: TLS state, stream
 * data, errors and the destination of sent datagrams. Tests on the Server fixture start the ngtcp2
 * example server with a certificate made for that test, dial it, and mostly fetch a file through a
 * hand-built HTTP/3 GET. Tests in the Dial suite use a scripted UDP peer that stays silent or
 * answers noise, so the handshake has to fail. Two helpers sit on the datagram path: RecordingConn
 * wraps the client's socket to log or refuse sends, and Relay stands between client and server to
 * count what really arrives. A fixture test must call Start before Dial, and sockets are declared
 * before the connection because they must outlive it.
 */
#include "base/quic/quic.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/random.h"
#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "base/quic/udp_conn.h"
#include "base/tls/roots.h"
#include "testing/certs/local_tls.h"
#include "testing/peers/h3server.h"
#include "testing/peers/peers.h"
#include "testing/peers/udp_peer.h"

namespace velmar::quic {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The ngtcp2 example server (package ngtcp2-server).

netip::AddrPort Loop(std::uint16_t port) { return testpeers::Loopback(port); }

// Port 0 lets the system pick a free port, so tests do not collide. A failure is recorded with
// EXPECT because gtest's ASSERT macros return void and cannot stand in a function that returns a
// value.
std::unique_ptr<UDPConn> ClientSocket() {
  Result<std::unique_ptr<UDPConn>> s = UDPConn::Listen(Loop(0));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// A PacketConn over a UDP socket that records every send and may refuse some.
class RecordingConn : public PacketConn {
 public:
  explicit RecordingConn(std::unique_ptr<UDPConn> inner) : inner_(std::move(inner)) {}

  // Decides the outcome of the n-th send (from 0) to `to`: empty sends it.
  std::function<Error(int n, const netip::AddrPort& to)> refuse;

  // The destination is logged before the hook is asked, so a refused attempt also appears in
  // Sent() and uses up an index. When the very first send is refused, Sent() has size 1 and
  // Refused() gives 1.
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> dgram,
                              const netip::AddrPort& to) override {
    int n = 0;
    {
      std::lock_guard l(mu_);
      n = static_cast<int>(sent_.size());
      sent_.push_back(to);
    }
    // The hook runs with mu_ released, so it may call Sent() or Refused() without deadlock. The
    // hook itself has no lock: set it before Dial, as sends can come from the driver thread after
    // that.
    if (refuse) {
      if (Error e = refuse(n, to)) {
        std::lock_guard l(mu_);
        ++refused_;
        return Fail(e);
      }
    }
    return inner_->WriteTo(dgram, to);
  }
  Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, netip::AddrPort* from) override {
    return inner_->ReadFrom(buf, from);
  }
  int FD() const override { return inner_->FD(); }
  Result<netip::AddrPort> LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetReadBuffer(int bytes) override { return inner_->SetReadBuffer(bytes); }
  Error SetWriteBuffer(int bytes) override { return inner_->SetWriteBuffer(bytes); }

  // Gives a copy taken under the lock, since the driver may still be appending while the test
  // examines the list.
  std::vector<netip::AddrPort> Sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }
  int Refused() const {
    std::lock_guard l(mu_);
    return refused_;
  }

 private:
  std::unique_ptr<UDPConn> inner_;
  // Guards sent_ and refused_, which the sending threads write and the test thread reads.
  mutable std::mutex mu_;
  std::vector<netip::AddrPort> sent_;
  int refused_ = 0;
};

using FakePeer = testpeers::UDPPeer;

// The ngtcp2 example server on 127.0.0.1 with a leaf for localhost and a few static files.
class Server : public ::testing::Test {
 protected:
  // A missing server binary skips the test rather than failing it. Each test gets its own root, so
  // trust set up in one test cannot carry over into another.
  void SetUp() override {
    if (!testpeers::Executable(testpeers::kH3Server)) GTEST_SKIP() << "gtlsserver missing";
    Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = std::move(*pki);
    small_ = testpeers::Pattern(1024);
    large_ = testpeers::Pattern(1024 * 1024);
  }

  // Starts gtlsserver with extra options; the port it listens on.
  std::uint16_t Start(std::vector<std::string> extra = {}) {
    // Replaces a server left from an earlier call. Failure gives port 0, which the tests check
    // before dialling.
    server_.emplace(testpeers::H3ServerOptions{.cert_pem = pki_.leaf.ChainPEM(),
                                               .key_pem = pki_.leaf.key.PrivatePEM(),
                                               .files = {{"1k", small_}, {"1m", large_}},
                                               .extra = std::move(extra)});
    EXPECT_TRUE(server_->Why().empty()) << server_->Why();
    return server_->Why().empty() ? server_->Port() : 0;
  }

  std::string Log() const { return server_ ? server_->Log() : ""; }

  // Trusts only this test's root and sets no callback, so the built-in chain check decides unless
  // a test changes the result.
  tls::Config TLS(std::string alpn = "h3") const {
    tls::Config t;
    t.server_name = "localhost";
    t.alpn = {alpn};
    t.roots = pki_.roots;
    return t;
  }

  // TLS() whose verifier passes every state it is shown into seen.
  tls::Config Recording(std::vector<tls::ConnState>& seen) const {
    tls::Config t = TLS();
    // The callback keeps a reference to the caller's vector, so the vector must outlive the
    // handshake. It runs on the driver thread, and the tests read the vector only after Dial has
    // returned.
    t.verify_callback = [&seen](const tls::ConnState& s) {
      seen.push_back(s);
      return Error();
    };
    return t;
  }

  // HTTP/3 needs room for the server's control and QPACK streams.
  static Config H3() {
    Config c;
    c.peer_uni_streams = 3;
    // Shorter than the 30 or 60 second contexts used with this config, so a stuck handshake ends
    // with the connection's own time-out before the context expires.
    c.handshake_timeout = seconds(20);
    return c;
  }

  testcerts::LocalTLS pki_;
  std::string small_, large_;
  std::optional<testpeers::H3Server> server_;
};

// Writes a QUIC variable-length integer, whose top two bits give the length: 00 for one byte, 01
// for two, 10 for four. 300 is 0x12c and becomes 0x41 0x2c; 20000 is 0x4e20 and becomes 0x80 0x00
// 0x4e 0x20. The eight-byte form is not produced, so v must stay below 2^30 or its high bits would
// run into the length bits.
void PutVarint(std::string* out, std::uint64_t v) {
  if (v < 64) {
    out->push_back(static_cast<char>(v));
  } else if (v < 16384) {
    out->push_back(static_cast<char>(0x40 | (v >> 8)));
    out->push_back(static_cast<char>(v & 0xff));
  } else {
    for (int i = 3; i >= 0; --i) {
      out->push_back(static_cast<char>(((i == 3 ? 0x80 : 0) | (v >> (8 * i))) & 0xff));
    }
  }
}

// A GET as an HTTP/3 HEADERS frame in QPACK's static table and literals alone, so that the
// raw stream API is all this takes.
std::string GetRequest(const std::string& path) {
  std::string fields;
  // Appended as single characters, because a string literal holding a zero byte would be taken as
  // ending there.
  fields += '\x00';  // required insert count
  fields += '\x00';  // delta base
  // An indexed field line from the static table: the top bits 11 say indexed and static, and the
  // low six bits are the index, 17 here and 23 for the scheme below.
  fields += '\xd1';  // :method GET
  fields += '\xd7';  // :scheme https
  fields += '\x51';  // :path, literal value
  // The length has a seven-bit prefix under a Huffman flag that stays clear, so this one-byte form
  // holds for paths of at most 126 bytes.
  fields += static_cast<char>(path.size());
  fields += path;
  fields += '\x50';  // :authority, literal value
  // The length of "localhost", nine bytes, again without Huffman coding.
  fields += '\x09';
  fields += "localhost";
  std::string frame;
  // Frame type, then payload length, then payload. For "/1k" the fields take 20 bytes, so the
  // frame starts 0x01 0x14 and is 22 bytes long.
  PutVarint(&frame, 0x01);
  PutVarint(&frame, fields.size());
  return frame + fields;
}

// Reads one variable-length integer at *pos and moves *pos past it only on success. For 0x41 0x2c
// the top bits 01 give length 2, the first byte leaves 1, and 1 * 256 + 0x2c is 300. Unlike
// PutVarint it also takes the eight-byte form, which a server may choose.
bool GetVarint(const std::string& in, std::size_t* pos, std::uint64_t* v) {
  if (*pos >= in.size()) return false;
  std::size_t len = std::size_t{1} << (static_cast<std::uint8_t>(in[*pos]) >> 6);
  // A value cut off by the end of the input is refused before its missing bytes would be read.
  if (*pos + len > in.size()) return false;
  *v = static_cast<std::uint8_t>(in[*pos]) & 0x3f;
  for (std::size_t i = 1; i < len; ++i) *v = (*v << 8) | static_cast<std::uint8_t>(in[*pos + i]);
  *pos += len;
  return true;
}

// The DATA payloads of an HTTP/3 response; false when the frames do not parse.
bool ResponseBody(const std::string& raw, std::string* body) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::uint64_t type = 0, len = 0;
    if (!GetVarint(raw, &pos, &type) || !GetVarint(raw, &pos, &len)) return false;
    // A frame longer than what is left means a truncated response. The sum cannot wrap, since a
    // variable-length integer is below 2^62.
    if (pos + len > raw.size()) return false;
    // Only DATA (type 0) adds to the body. HEADERS and other types are stepped over by their
    // length, so the response status is not looked at and callers judge by the body.
    if (type == 0x00) body->append(raw, pos, len);
    pos += len;
  }
  return true;
}

// Sends a GET on a new stream and reads the response to its FIN.
Result<std::string> Get(Conn& conn, const ctx::Context& c, const std::string& path) {
  Result<std::unique_ptr<Stream>> s = conn.OpenStream(c);
  if (!s) return Fail(s.error());
  std::string req = GetRequest(path);
  if (Error e = (*s)->Write(c, {reinterpret_cast<const std::uint8_t*>(req.data()), req.size()})) {
    return Fail(e);
  }
  // The FIN marks the end of the request. Without it a server that waits for the whole request
  // would leave the loop below reading until c expires.
  if (Error e = (*s)->CloseWrite(c)) return Fail(e);
  std::string raw;
  // Reads follow the arrival of data, not frame borders, so a frame may be split between two of
  // them. The bytes are therefore gathered first and parsed once the FIN is in.
  std::vector<std::uint8_t> buf(7000);
  for (;;) {
    Result<std::size_t> n = (*s)->Read(c, buf);
    if (!n) return Fail(n.error());
    // The buffer is not empty, so zero can only mean the peer's FIN.
    if (*n == 0) break;
    raw.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  std::string body;
  if (!ResponseBody(raw, &body)) return Fail(errors::New("test: response frames do not parse"));
  return body;
}

TEST_F(Server, HandshakeGivesTheTLSStateAndTheVerifierSeesTheChain) {
  std::uint16_t port = Start();
  ASSERT_NE(port, 0);
  std::unique_ptr<UDPConn> udp = ClientSocket();
  std::vector<tls::ConnState> seen;
  tls::Config t = Recording(seen);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), seconds(30));
  Result<std::shared_ptr<Conn>> conn = Dial(c, *udp, Loop(port), t, H3());
  ASSERT_TRUE(conn) << conn.error().Message() << Log();
  const tls::ConnState& st = (*conn)->TLSState();
  EXPECT_EQ(st.version_name, "TLS 1.3");
  EXPECT_THAT(st.cipher, ::testing::StartsWith("TLS_"));
  EXPECT_NE(st.cipher_id, 0);
  EXPECT_EQ(st.alpn, "h3");
  EXPECT_EQ(st.server_name, "localhost");
  // The server sends just its leaf; the root that vouches for it comes from the client's own
  // configuration.
  ASSERT_EQ(st.peer_chain.size(), 1u);
  EXPECT_EQ(st.peer_chain[0], pki_.leaf.cert.DER());
  EXPECT_TRUE(st.verified);
  // Exactly one call per handshake, and the state it saw has to agree with the one the connection
  // keeps.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].verified) << "the callback runs after our verifier passed";
  EXPECT_EQ(seen[0].peer_chain, st.peer_chain);
  EXPECT_EQ(seen[0].cipher, st.cipher);
  EXPECT_EQ(seen[0].group, st.group);
  EXPECT_FALSE(st.group.empty());
  // An Error converts to true when it holds one, so EXPECT_FALSE means success. The first Close
  // succeeds, and from then on both Close and Err report ErrClosed.
  EXPECT_FALSE((*conn)->Close(0, ""));
  EXPECT_TRUE(errors::Is((*conn)->Close(0, ""), ErrClosed));
  EXPECT_TRUE(errors::Is((*conn)->Err(), ErrClosed));
}

// A sentinel of the test's own: finding it with errors::Is shows that the callback's error itself
// reached Dial's caller, not a general handshake failure.
inline const Error& ErrTestCallback = errors::Sentinel("test: refused by the callback");

TEST_F(Server, CertificateForAnotherNameFailsTheHandshake) {
  std::uint16_t port = Start();
  ASSERT_NE(port, 0);
  struct Case {
    std::string what;
    std::function<void(tls::Config*)> set;
    std::function<void(const Error&)> check;
  };
  // Our verifier's check of the chain starts before the server's signature is checked and the
  // callback runs after it, as under VerifyMode::kRoots everywhere: the chain decides first.
  int calls = 0;
  // Builds a callback that counts its calls and answers with e. The inner lambda copies e, because
  // it outlives this call, but refers to calls, which lives as long as the test.
  auto counted = [&calls](Error e) {
    return [&calls, e](const tls::ConnState&) {
      ++calls;
      return e;
    };
  };
  Result<testcerts::LocalTLS> other = testcerts::LocalTLS::New("Another Root");
  ASSERT_TRUE(other) << other.error().Message();
  std::vector<Case> cases = {
      {"our verifier, another name",
       [&](tls::Config* t) {
         // Only the name checked against the certificate changes. The server name stays localhost,
         // so the handshake is otherwise the same as a good one.
         t->verify_name = "other.example";
         t->verify_callback = counted(Error());
       },
       [&](const Error& e) {
         EXPECT_NE(errors::As<tls::VerifyError>(e), nullptr) << e.Message();
         EXPECT_EQ(calls, 0) << "the callback ran after the chain failed";
       }},
      {"our verifier, another root",
       [&](tls::Config* t) {
         t->roots = other->roots;
         t->verify_callback = counted(Error());
       },
       [&](const Error& e) {
         const tls::VerifyError* v = errors::As<tls::VerifyError>(e);
         ASSERT_NE(v, nullptr) << e.Message();
         // The server's chain leads to a root that the replaced set does not contain, so no issuer
         // is found for the leaf.
         EXPECT_EQ(v->code, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
         EXPECT_EQ(calls, 0) << "the callback ran after the chain failed";
       }},
      {"our verifier passes, the callback refuses",
       [&](tls::Config* t) { t->verify_callback = counted(ErrTestCallback); },
       [&](const Error& e) {
         EXPECT_TRUE(errors::Is(e, ErrTestCallback)) << e.Message();
         // One call shows that the callback was reached, so the refusal came after the chain had
         // passed.
         EXPECT_EQ(calls, 1);
       }},
      {"the callback alone refuses",
       [&](tls::Config* t) {
         t->verify = tls::VerifyMode::kCustom;
         t->verify_callback = [&](const tls::ConnState& s) -> Error {
           EXPECT_FALSE(s.verified) << "no chain check runs under kCustom";
           // VerifyChain gives an error, which counts as true, when it refuses the name, and the
           // callback turns that into its sentinel. Had the chain been accepted, the handshake
           // would succeed and the ASSERT_FALSE on conn below would fail.
           return tls::VerifyChain(s.peer_chain, "other.example", pki_.roots) ? ErrTestCallback
                                                                              : Error();
         };
       },
       [&](const Error& e) { EXPECT_TRUE(errors::Is(e, ErrTestCallback)) << e.Message(); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The counter is shared by the cases, so it must start from zero for each one.
    calls = 0;
    // A new socket and port for each case keeps late datagrams of the previous connection away
    // from this one.
    std::unique_ptr<UDPConn> udp = ClientSocket();
    tls::Config t = TLS();
    tc.set(&t);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), seconds(30));
    Result<std::shared_ptr<Conn>> conn = Dial(c, *udp, Loop(port), t, H3());
    ASSERT_FALSE(conn);
    tc.check(conn.error());
  }
}

TEST_F(Server, InsecureSkipTellsTheChainsOutcomeWithoutRefusing) {
  std::uint16_t port = Start();
  ASSERT_NE(port, 0);
  Result<testcerts::LocalTLS> other = testcerts::LocalTLS::New("Another Root");
  ASSERT_TRUE(other) << other.error().Message();
  struct Case {
    std::string what;
    tls::Roots roots;
    long code;  // the VerifyError's; 0: verified
  };
  const std::vector<Case> cases = {
      {"trusted", pki_.roots, 0},
      {"another root", other->roots, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::unique_ptr<UDPConn> udp = ClientSocket();
    std::vector<tls::ConnState> seen;
    tls::Config t = Recording(seen);
    t.verify = tls::VerifyMode::kInsecureSkip;
    t.roots = tc.roots;
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), seconds(30));
    Result<std::shared_ptr<Conn>> conn = Dial(c, *udp, Loop(port), t, H3());
    ASSERT_TRUE(conn) << conn.error().Message() << Log();
    ASSERT_EQ(seen.size(), 1u);
    // The outcome has to be present both in the state shown to the callback and in the one kept by
    // the connection.
    const tls::ConnState* states[] = {&seen[0], &(*conn)->TLSState()};
    for (const tls::ConnState* st : states) {
      EXPECT_EQ(st->verified, tc.code == 0);
      const tls::VerifyError* v = errors::As<tls::VerifyError>(st->verify_error);
      // Without a VerifyError the code counts as 0, which is what the trusted case expects. So an
      // unexpected error and a missing one both fail here.
      EXPECT_EQ(v ? v->code : 0, tc.code) << st->verify_error.Message();
    }
  }
}

TEST_F(Server, RefusedALPNIsTheServersAlert) {
  std::uint16_t port = Start();
  ASSERT_NE(port, 0);
  std::unique_ptr<UDPConn> udp = ClientSocket();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), seconds(30));
  // The client offers only "doq" to a server that speaks HTTP/3, so no protocol is shared.
  Result<std::shared_ptr<Conn>> conn = Dial(c, *udp, Loop(port), TLS("doq"), Config());
  ASSERT_FALSE(conn);
  const ConnectionClosed* cc = errors::As<ConnectionClosed>(conn.error());
  ASSERT_NE(cc, nullptr) << conn.error().Message();
  EXPECT_TRUE(cc->remote);
  EXPECT_EQ(cc->kind, CloseKind::kTransport);
  // TLS alert 120 is no_application_protocol. QUIC carries it as 0x100 + 120 = 376, and the same
  // error must also hold the bare alert, checked next.
  EXPECT_EQ(cc->code, kCryptoError + 120);
  const tls::AlertError* alert = errors::As<tls::AlertError>(conn.error());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->code, 120);
}

TEST_F(Server, ASuiteWeDoNotOfferIsTheServersAlert) {
  // The priority string removes all ciphers and adds back one that the client does not offer, so
  // the two sides have no suite in common.
  std::uint16_t port =
      Start({"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-CCM-8"});
  ASSERT_NE(port, 0);
  std::unique_ptr<UDPConn> udp = ClientSocket();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), seconds(30));
  Result<std::shared_ptr<Conn>> conn = Dial(c, *udp, Loop(port), TLS(), H3());
  ASSERT_FALSE(conn);
  const tls::AlertError* alert = errors::As<tls::AlertError>(conn.error());
  ASSERT_NE(alert, nullptr) << conn.error().Message() << Log();
  // TLS alert 40 is handshake_failure.
  EXPECT_EQ(alert->code, 40) << conn.error().Message();
}

TEST_F(Server, StreamsCarryRequestsUnderSmallWindows) {
  // Windows far below the 1 MiB body: the reader's consumption must keep giving credit.
  std::uint16_t port = Start();
  ASSERT_NE(port, 0);
  std::unique_ptr<UDPConn> udp = ClientSocket();
  Config qc = H3();
  // The 1 MiB body is 16 stream windows and 8 connection windows long, so it arrives whole only if
  // credit is renewed at both levels.
  qc.stream_window = 64 * 1024;
  qc.connection_window = 128 * 1024;
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), seconds(60));
  Result<std::shared_ptr<Conn>> conn = Dial(c, *udp, Loop(port), TLS(), qc);
  ASSERT_TRUE(conn) << conn.error().Message() << Log();
  // The small request after the large one shows that the connection still has credit once the big
  // transfer is over.
  for (const auto& [path, want] :
       {std::pair{"/1k", &small_}, std::pair{"/1m", &large_}, std::pair{"/1k", &small_}}) {
    Result<std::string> body = Get(**conn, c, path);
    ASSERT_TRUE(body) << path << ": " << body.error().Message();
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not a megabyte of body.
    EXPECT_TRUE(*body == *want) << path << ": " << body->size() << " bytes";
  }
  EXPECT_FALSE((*conn)->Close(0, ""));
  // The server logs the transport parameters it received.
  std::string log = Log();
  // The numbers come from the config above: 64 * 1024 = 65536 and 128 * 1024 = 131072. The peer
  // may open no bidirectional streams because H3() leaves that limit at its default of 0.
  EXPECT_THAT(log, ::testing::HasSubstr("initial_max_streams_bidi=0"));
  EXPECT_THAT(log, ::testing::HasSubstr("initial_max_stream_data_bidi_local=65536"));
  EXPECT_THAT(log, ::testing::HasSubstr("initial_max_data=131072"));
}

TEST_F(Server, WriteAndCloseSendsTheRequestWithItsFIN) {
  std::uint16_t port = Start();
  ASSERT_NE(port, 0);
  std::unique_ptr<UDPConn> udp = ClientSocket();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), seconds(60));
  Result<std::shared_ptr<Conn>> conn = Dial(c, *udp, Loop(port), TLS(), H3());
  ASSERT_TRUE(conn) << conn.error().Message() << Log();
  Result<std::unique_ptr<Stream>> s = (*conn)->OpenStream(c);
  ASSERT_TRUE(s) << s.error().Message();
  std::string req = GetRequest("/1k");
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(req.data()),
                                      req.size());
  ASSERT_FALSE((*s)->WriteAndClose(c, bytes));
  EXPECT_FALSE((*s)->CloseWrite(c));  // the FIN went already
  // Here EXPECT_TRUE asks for an error: data cannot follow the FIN, whereas closing a second time
  // is harmless.
  EXPECT_TRUE((*s)->Write(c, bytes));
  std::string raw;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    Result<std::size_t> n = (*s)->Read(c, buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    raw.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  std::string body;
  ASSERT_TRUE(ResponseBody(raw, &body));
  EXPECT_EQ(body, small_);
}

TEST_F(Server, OpenWaitsForStreamCredit) {
  // With a limit of one, the first open stream uses up all the credit.
  std::uint16_t port = Start({"--max-streams-bidi=1"});
  ASSERT_NE(port, 0);
  std::unique_ptr<UDPConn> udp = ClientSocket();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), seconds(60));
  Result<std::shared_ptr<Conn>> conn = Dial(c, *udp, Loop(port), TLS(), H3());
  ASSERT_TRUE(conn) << conn.error().Message() << Log();
  Result<std::unique_ptr<Stream>> first = (*conn)->OpenStream(c);
  ASSERT_TRUE(first) << first.error().Message();
  {
    // The short deadline belongs to a child context, so its expiry ends only this wait and leaves
    // c usable for the rest of the test.
    auto [short_c, short_cancel] = ctx::WithTimeout(c, milliseconds(200));
    Result<std::unique_ptr<Stream>> second = (*conn)->OpenStream(short_c);
    ASSERT_FALSE(second);
    EXPECT_TRUE(errors::Is(second.error(), ctx::DeadlineExceeded)) << second.error().Message();
  }
  // Another thread waits for the credit that the first stream's end gives back.
  std::optional<Result<std::string>> later;
  // The thread writes later and the test reads it only after the join. If an ASSERT below returns
  // early, the jthread still joins on destruction, and c's deadline bounds that wait.
  std::jthread waiter([&] { later = Get(**conn, c, "/1k"); });
  std::string req = GetRequest("/1k");
  ASSERT_FALSE((*first)->Write(c, {reinterpret_cast<const std::uint8_t*>(req.data()), req.size()}));
  ASSERT_FALSE((*first)->CloseWrite(c));
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    Result<std::size_t> n = (*first)->Read(c, buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
  }
  // Both directions have ended by now, so letting the stream go does not cancel it.
  first->reset();
  waiter.join();
  ASSERT_TRUE(later && *later) << (later ? later->error().Message() : "no result");
  EXPECT_EQ(**later, small_);
}

TEST_F(Server, CancelAndConnectionEndReachTheStreams) {
  std::uint16_t port = Start();
  ASSERT_NE(port, 0);
  std::unique_ptr<UDPConn> udp = ClientSocket();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), seconds(60));
  Result<std::shared_ptr<Conn>> conn = Dial(c, *udp, Loop(port), TLS(), H3());
  ASSERT_TRUE(conn) << conn.error().Message() << Log();
  Result<std::unique_ptr<Stream>> s = (*conn)->OpenStream(c);
  ASSERT_TRUE(s) << s.error().Message();
  (*s)->Cancel(3);
  std::vector<std::uint8_t> buf(16);
  // The read fails at once with this side's own code; nothing from the server is needed for it.
  Result<std::size_t> n = (*s)->Read(c, buf);
  ASSERT_FALSE(n);
  const StreamError* se = errors::As<StreamError>(n.error());
  ASSERT_NE(se, nullptr) << n.error().Message();
  EXPECT_EQ(se->code, 3u);
  EXPECT_FALSE(se->remote);
  EXPECT_EQ(se->stream_id, (*s)->ID());

  Result<std::unique_ptr<Stream>> open = (*conn)->OpenStream(c);
  ASSERT_TRUE(open) << open.error().Message();
  // The read may begin before or after Close; either way it must give ErrClosed. The thread
  // assigns n, so the test looks at it only after the join.
  std::jthread reader([&] { n = (*open)->Read(c, buf); });
  EXPECT_FALSE((*conn)->Close(0x42, "done"));
  reader.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(errors::Is(n.error(), ErrClosed)) << n.error().Message();
  Result<std::unique_ptr<Stream>> after = (*conn)->OpenStream(c);
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), ErrClosed)) << after.error().Message();
}

TEST_F(Server, AnIPLiteralIsVerifiedButNeverSentAsSNI) {
  std::uint16_t port = Start();
  ASSERT_NE(port, 0);
  std::unique_ptr<UDPConn> udp = ClientSocket();
  tls::Config t = TLS();
  t.server_name = "127.0.0.1";
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), seconds(30));
  Result<std::shared_ptr<Conn>> conn = Dial(c, *udp, Loop(port), t, H3());
  ASSERT_TRUE(conn) << conn.error().Message() << Log();
  // Dial succeeded, so the certificate was accepted for the address, while the empty name shows
  // that no SNI was sent.
  EXPECT_EQ((*conn)->TLSState().server_name, "");
}

// The start of an HTTP/3 layer: our control stream with an empty SETTINGS frame, and the
// server's unidirectional streams as they arrive.
class ControlStreams : public AppLayer {
 public:
  // Until this sets control_, NextWrite has nothing to offer. An error returned here would close
  // the connection.
  Error OnHandshakeDone(AppHost& host) override {
    Result<std::int64_t> id = host.OpenUniStream();
    if (!id) return id.error();
    control_ = *id;
    return {};
  }
  Error OnStreamData(AppHost& host, std::int64_t id, std::span<const std::uint8_t> data,
                     bool) override {
    // Credit goes back at once because the bytes are copied into peer_ below and the layer holds
    // on to none of the receive buffer.
    host.Consume(id, data.size());
    std::lock_guard l(mu_);
    peer_[id].append(reinterpret_cast<const char*>(data.data()), data.size());
    cv_.notify_all();
    return {};
  }
  // Offers the part of the settings not yet written, and -1 once nothing is left. If a packet
  // takes one byte of the three, Wrote raises written_ to 1 and the next call offers the remaining
  // two. FIN stays off because an HTTP/3 control stream must remain open.
  Result<std::size_t> NextWrite(AppHost&, std::int64_t* id, bool* fin,
                                std::span<Vec> vecs) override {
    *fin = false;
    if (control_ < 0 || written_ == kSettings.size()) {
      *id = -1;
      return 0;
    }
    *id = control_;
    // The bytes must stay in place until they are acknowledged; kSettings is static, so they do.
    vecs[0] = {reinterpret_cast<const std::uint8_t*>(kSettings.data()) + written_,
               kSettings.size() - written_};
    return 1;
  }
  Error Wrote(AppHost&, std::int64_t id, std::size_t n) override {
    EXPECT_EQ(id, control_);
    written_ += n;
    return {};
  }
  Error OnAcked(AppHost&, std::int64_t id, std::uint64_t, std::uint64_t n) override {
    // Streams opened through the stream API are not reported to the layer, so only the control
    // stream is expected here.
    EXPECT_EQ(id, control_);
    std::lock_guard l(mu_);
    acked_ += n;
    cv_.notify_all();
    return {};
  }

  // Waits until our control stream was acknowledged and the server's control stream began.
  bool AwaitBoth(std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    // The condition is checked before the first wait too, so callbacks that ran before this call
    // are not missed.
    return cv_.wait_for(l, limit, [&] {
      bool peer_control = false;
      for (const auto& [id, bytes] : peer_) {
        // The first byte of a unidirectional HTTP/3 stream is its type, and 0 is the control
        // stream. The server's QPACK streams start with other values and do not count.
        if (!bytes.empty() && bytes[0] == '\x00') peer_control = true;
      }
      return peer_control && acked_ == kSettings.size();
    });
  }

 private:
  // The explicit length is needed because the literal begins with a zero byte; measured as a C
  // string it would be empty.
  static constexpr std::string_view kSettings{"\x00\x04\x00", 3};  // control, SETTINGS, empty
  // Only callbacks touch control_ and written_, and those run under the connection's lock. The
  // mutex below is for peer_ and acked_, which the test thread reads in AwaitBoth.
  std::int64_t control_ = -1;
  std::size_t written_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, std::string> peer_;
  std::uint64_t acked_ = 0;
};

TEST_F(Server, TheApplicationLayerRunsThePeersAndItsOwnStreams) {
  std::uint16_t port = Start();
  ASSERT_NE(port, 0);
  std::unique_ptr<UDPConn> udp = ClientSocket();
  auto app = std::make_shared<ControlStreams>();
  Config qc = H3();
  qc.app = app;
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), seconds(30));
  Result<std::shared_ptr<Conn>> conn = Dial(c, *udp, Loop(port), TLS(), qc);
  ASSERT_TRUE(conn) << conn.error().Message() << Log();
  // Dial returns once the handshake is done, which may be before the settings are acknowledged or
  // the server's streams arrive, hence the wait.
  EXPECT_TRUE(app->AwaitBoth(seconds(30)));
  // The stream API works beside the layer.
  Result<std::string> body = Get(**conn, c, "/1k");
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, small_);
}

// Forwards datagrams between one client and a server, counting those that came from the client.
class Relay {
 public:
  // The thread starts only after sock_ is set, since its loop uses the socket straight away.
  explicit Relay(netip::AddrPort server) : server_(server) {
    sock_ = std::move(*UDPConn::Listen(Loop(0)));
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{sock_->FD(), POLLIN, 0};
        // The 20 ms limit lets the loop notice a stop request even when no datagram arrives.
        if (::poll(&p, 1, 20) > 0) Pump();
      }
    });
  }
  netip::AddrPort Addr() const { return *sock_->LocalAddr(); }

  // Stops forwarding and counts what is still queued: every datagram sent to the relay so far.
  int StopAndCount() {
    // Pump changes client_ and from_client_ without a lock, so the thread must have ended before
    // this one calls it.
    thread_.request_stop();
    thread_.join();
    Pump();
    return from_client_;
  }

 private:
  void Pump() {
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      netip::AddrPort from;
      Result<std::size_t> n = sock_->ReadFrom(buf, &from);
      // An empty queue is reported as an error as well, so this is the normal way out of the loop.
      if (!n) return;
      std::span<const std::uint8_t> d(buf.data(), *n);
      // The source address tells the direction. Anything not from the server is taken as the
      // client, whose address is learned this way and used for the replies.
      if (from == server_) {
        if (client_.IsValid()) errors::Ignore(sock_->WriteTo(d, client_));  // lost like any
      } else {
        client_ = from;
        ++from_client_;
        errors::Ignore(sock_->WriteTo(d, server_));  // lost like any datagram
      }
    }
  }

  netip::AddrPort server_;
  netip::AddrPort client_;
  std::unique_ptr<UDPConn> sock_;
  int from_client_ = 0;
  // Declared last so that it is destroyed first: the thread is joined while the socket and the
  // counters still exist.
  std::jthread thread_;
};

inline const Error& ErrTestRefused = errors::Sentinel("test: send refused");

TEST_F(Server, EveryDatagramPassesWriteTo) {
  std::uint16_t port = Start();
  ASSERT_NE(port, 0);
  Relay relay(Loop(port));
  RecordingConn rec(ClientSocket());
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), seconds(60));
  Result<std::shared_ptr<Conn>> conn = Dial(c, rec, relay.Addr(), TLS(), H3());
  ASSERT_TRUE(conn) << conn.error().Message() << Log();
  Result<std::string> body = Get(**conn, c, "/1k");
  ASSERT_TRUE(body) << body.error().Message();
  // Close waits for the driver to end, so no further send can change either count afterwards.
  EXPECT_FALSE((*conn)->Close(0, ""));
  std::vector<netip::AddrPort> sent = rec.Sent();
  EXPECT_THAT(sent, ::testing::Each(relay.Addr()));
  // The relay counts on the network side, independently of the wrapper. A datagram sent around
  // WriteTo would raise its count above the size of sent.
  EXPECT_EQ(relay.StopAndCount(), static_cast<int>(sent.size()));
}

TEST_F(Server, SendErrorsEndTheConnectionExceptAFullBuffer) {
  std::uint16_t port = Start();
  ASSERT_NE(port, 0);
  struct Case {
    std::string what;
    std::function<Error(int n, const netip::AddrPort&)> refuse;
    bool dial_ok;
    bool get_ok;
  };
  // Atomic because the test thread sets it while the hook may be reading it on the driver thread.
  std::atomic<bool> after_handshake{false};
  const std::vector<Case> cases = {
      {"the first send refused", [](int, const netip::AddrPort&) { return ErrTestRefused; }, false,
       false},
      {"every other send finds the buffer full",
       [](int n, const netip::AddrPort&) {
         // Attempts 1, 3, 5 and so on fail, and retries are counted too, so a refused attempt is
         // followed by one that passes. The errno is wrapped in another error, so the transport
         // has to look through the wrapping to recognise a full buffer.
         return n % 2 == 1 ? errors::Errorf("test: {}", net::Errno("sendto", EAGAIN)) : Error();
       },
       true, true},
      {"ENOBUFS now and then",
       [](int n, const netip::AddrPort&) {
         return n % 3 == 2 ? errors::Errorf("test: {}", net::Errno("sendto", ENOBUFS)) : Error();
       },
       true, true},
      {"refused once the handshake is done",
       [&](int, const netip::AddrPort&) {
         return after_handshake.load() ? ErrTestRefused : Error();
       },
       true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The previous case left this true, and it must be false again before Dial or the handshake's
    // own sends would be refused.
    after_handshake = false;
    RecordingConn rec(ClientSocket());
    rec.refuse = tc.refuse;
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), seconds(60));
    Result<std::shared_ptr<Conn>> conn = Dial(c, rec, Loop(port), TLS(), H3());
    ASSERT_EQ(conn.has_value(), tc.dial_ok) << (conn ? "" : conn.error().Message());
    if (!conn) {
      EXPECT_TRUE(errors::Is(conn.error(), ErrTestRefused)) << conn.error().Message();
      EXPECT_EQ(rec.Sent().size(), 1u) << "a refused send is not tried again";
      continue;
    }
    // From here the next send fails, whichever thread makes it, and Get has to report that same
    // error.
    after_handshake = true;
    Result<std::string> body = Get(**conn, c, "/1k");
    ASSERT_EQ(body.has_value(), tc.get_ok) << (body ? "" : body.error().Message());
    if (tc.get_ok) {
      EXPECT_EQ(*body, small_);
      EXPECT_FALSE((*conn)->Err());
    } else {
      EXPECT_TRUE(errors::Is(body.error(), ErrTestRefused)) << body.error().Message();
      EXPECT_TRUE(errors::Is((*conn)->Err(), ErrTestRefused)) << (*conn)->Err().Message();
    }
  }
}

TEST_F(Server, PreferredAddressIsIgnoredUnlessFollowed) {
  // Another loopback address, so a move is visible as a different destination without leaving the
  // machine.
  std::uint16_t port = Start(
      {"--preferred-ipv4-addr=127.0.0.2:" + std::to_string(testpeers::FreePort("127.0.0.2"))});
  ASSERT_NE(port, 0);
  netip::AddrPort remote = Loop(port);
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "followed" : "ignored");
    RecordingConn rec(ClientSocket());
    // Allows the dialled address only, so an attempt to move shows up as ErrTestRefused.
    rec.refuse = [remote](int, const netip::AddrPort& to) {
      return to == remote ? Error() : ErrTestRefused;
    };
    Config qc = H3();
    qc.follow_preferred_address = follow;
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), seconds(60));
    Result<std::shared_ptr<Conn>> conn = Dial(c, rec, remote, TLS(), qc);
    ASSERT_TRUE(conn) << conn.error().Message() << Log();
    if (!follow) {
      Result<std::string> body = Get(**conn, c, "/1k");
      ASSERT_TRUE(body) << body.error().Message();
      EXPECT_THAT(rec.Sent(), ::testing::Each(remote));
      continue;
    }
    // The move starts once the handshake is confirmed; a read waits for the connection's end.
    Result<std::unique_ptr<Stream>> s = (*conn)->OpenStream(c);
    Error end;
    // The move may already have ended the connection before the stream opens. Both branches
    // therefore collect the error, and it must be the same one.
    if (s) {
      std::vector<std::uint8_t> buf(16);
      // No request was sent on this stream, so no response can satisfy the read.
      Result<std::size_t> n = (*s)->Read(c, buf);
      ASSERT_FALSE(n);
      end = n.error();
    } else {
      end = s.error();
    }
    EXPECT_TRUE(errors::Is(end, ErrTestRefused)) << end.Message();
    EXPECT_TRUE(errors::Is((*conn)->Err(), ErrTestRefused));
    // The connection ends at the first refused send, so there is no second attempt.
    EXPECT_EQ(rec.Refused(), 1);
  }
}

TEST(Dial, SilentPeerTimesOutTheHandshake) {
  FakePeer silent([](std::size_t) { return std::vector<std::uint8_t>(); });
  std::unique_ptr<UDPConn> udp = ClientSocket();
  Config qc;
  qc.handshake_timeout = milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  // The background context has no deadline, so only the handshake time-out can end this call.
  Result<std::shared_ptr<Conn>> conn = Dial(ctx::Background(), *udp, silent.Addr(), {}, qc);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_EQ(net::ErrnoOf(conn.error()), ETIMEDOUT) << conn.error().Message();
  // The "tls: " prefix marks a local TLS failure, and a time-out must not be presented as one.
  EXPECT_EQ(conn.error().Message().find("tls: "), std::string::npos) << conn.error().Message();
  EXPECT_GE(took, milliseconds(300));
  // Ten seconds is the default handshake time-out, so staying below it shows that the configured
  // 300 ms was used.
  EXPECT_LT(took, seconds(10));
  // At least one datagram arrived, so the time-out came from silence and not from a client that
  // sent nothing.
  EXPECT_GE(silent.Received(), 1);
}

TEST(Dial, GarbageAnswersNeitherCrashNorComplete) {
  // Answers with random bytes of the same length as the datagram received. They must be dropped,
  // leaving the same time-out as with a silent peer.
  FakePeer noisy([](std::size_t n) {
    std::vector<std::uint8_t> out(n);
    errors::Ignore(crypto::RandomBytes(out));  // any bytes will do
    return out;
  });
  std::unique_ptr<UDPConn> udp = ClientSocket();
  Config qc;
  qc.handshake_timeout = milliseconds(300);
  Result<std::shared_ptr<Conn>> conn = Dial(ctx::Background(), *udp, noisy.Addr(), {}, qc);
  ASSERT_FALSE(conn);
  EXPECT_EQ(net::ErrnoOf(conn.error()), ETIMEDOUT) << conn.error().Message();
}

TEST(Dial, ContextEndsTheHandshake) {
  FakePeer silent([](std::size_t) { return std::vector<std::uint8_t>(); });
  std::unique_ptr<UDPConn> udp = ClientSocket();
  // Well below the default handshake time-out of ten seconds, so the context's deadline comes
  // first and its error is the one returned.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), milliseconds(100));
  Result<std::shared_ptr<Conn>> conn = Dial(c, *udp, silent.Addr(), {}, Config());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(errors::Is(conn.error(), ctx::DeadlineExceeded)) << conn.error().Message();
}

}  // namespace
}  // namespace velmar::quic
