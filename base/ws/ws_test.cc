/*
 * Exercises the WebSocket client end to end, first against a scripted TLS server and then against
 * a Python one. In the scripted tests a handler plays the server with small frame helpers while
 * the test body drives a Conn; what the handler saw comes back through promises, whose futures
 * also make the body wait for it. WsTest holds the server and the dial options, and PyServerTest
 * builds on it with a child process. Two plain tests check URL parsing and the accept key without
 * a connection.
 */
#include "base/ws/ws.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/net/dial.h"
#include "base/ws/handshake.h"
#include "testing/certs/certs.h"
#include "testing/certs/tls_fixture.h"
#include "testing/certs/tls_server.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::ws {
namespace {

using testcerts::TLSServer;
using ::testing::HasSubstr;

// --- A scripted server side, written apart from wslay so that the two cannot share a mistake.

bool ReadFull(SSL* ssl, void* buf, std::size_t n) {
  // SSL_read may give fewer bytes than asked for, so the loop goes on until n is used up. A result
  // of 0 or less, whether the peer's end or an error, makes the whole read fail.
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    int r = SSL_read(ssl, p, static_cast<int>(n));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void WriteRaw(SSL* ssl, std::string_view data) {
  SSL_write(ssl, data.data(), static_cast<int>(data.size()));
}

// Takes one byte at a time so that nothing behind the blank line is consumed: the next ReadFrame
// reads from the same SSL. When the stream ends early or the head reaches 65536 bytes, the part
// read so far is returned.
std::string ReadHead(SSL* ssl) {
  std::string head;
  char ch;
  while (!head.ends_with("\r\n\r\n") && head.size() < 65536 && ReadFull(ssl, &ch, 1)) head += ch;
  return head;
}

// The leading line break keeps the search from matching the tail of a longer header name. The
// match is case-sensitive, and a missing header gives the same "" as an empty one. The 4 added to
// the name's length skips the line break before it and the ": " after it.
std::string HeaderOf(const std::string& head, const std::string& name) {
  std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

// Reads the upgrade request and answers 101; gives the request head.
std::string Accept(SSL* ssl) {
  std::string head = ReadHead(ssl);
  // The accept value has to come from this request's own key, because the client makes a new
  // random key for each upgrade.
  WriteRaw(ssl,
           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
               internal::AcceptKey(HeaderOf(head, "Sec-WebSocket-Key")) + "\r\n\r\n");
  return head;
}

// One frame as it stood on the wire, with the payload already unmasked. The masked flag is kept so
// that tests can check that the client masks what it sends.
struct Frame {
  bool fin = true;
  int opcode = 0;
  bool masked = false;
  std::string payload;

  // The code is the first two payload bytes, high byte first: 0x0F 0xA1 gives 3840 + 161 = 4001.
  // Going through uint8_t stops a byte such as 0xA1 from being sign-extended. A payload too short
  // for a code gives 0.
  std::uint16_t CloseCode() const {
    return payload.size() < 2
               ? 0
               : static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                            static_cast<std::uint8_t>(payload[1]));
  }
  std::string CloseReason() const { return payload.size() < 2 ? "" : payload.substr(2); }
};

// Reads one frame in wire order: two fixed bytes, the longer length if there is one, the mask,
// then the payload. A stream that ends at any of these points gives nullopt, so callers see only
// whole frames.
std::optional<Frame> ReadFrame(SSL* ssl) {
  std::uint8_t h[2];
  if (!ReadFull(ssl, h, 2)) return std::nullopt;
  Frame f;
  f.fin = (h[0] & 0x80) != 0;
  f.opcode = h[0] & 0x0f;
  f.masked = (h[1] & 0x80) != 0;
  // Seven bits hold a length up to 125. The value 126 says that two length bytes follow, and 127
  // that eight do, high byte first: 20000 arrives as 126, 0x4E, 0x20.
  std::uint64_t len = h[1] & 0x7f;
  if (len >= 126) {
    std::uint8_t ext[8];
    std::size_t n = len == 126 ? 2 : 8;
    if (!ReadFull(ssl, ext, n)) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  // The mask stays zero for an unmasked frame, so the XOR below leaves its payload as it is.
  std::uint8_t mask[4] = {0, 0, 0, 0};
  if (f.masked && !ReadFull(ssl, mask, 4)) return std::nullopt;
  f.payload.resize(len);
  if (len > 0 && !ReadFull(ssl, f.payload.data(), len)) return std::nullopt;
  for (std::size_t i = 0; i < len; ++i)
    f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
  return f;
}

// Writes a frame without a mask, as the protocol demands of a server. The first byte joins the FIN
// bit and the opcode: a whole text frame starts with 0x81, and a first fragment with 0x01.
void WriteFrame(SSL* ssl, int opcode, std::string_view payload, bool fin = true) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  // Picks the shortest length form: 125 bytes fit the one-byte form, 126 to 65535 take the
  // two-byte form, and 70000 needs the eight-byte form.
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(127);
    // In 64 bits: a 32-bit size_t shifted by 32 or more is undefined (x86 masks the count).
    const std::uint64_t n = payload.size();
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  f += payload;
  WriteRaw(ssl, f);
}

// Builds what Frame::CloseCode and CloseReason take apart: the code high byte first, then the
// reason.
std::string ClosePayload(std::uint16_t code, std::string_view reason) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xff);
  p += reason;
  return p;
}

// Reads frames until a close (which it gives) or the end of the stream.
std::optional<Frame> ReadUntilClose(SSL* ssl) {
  while (std::optional<Frame> f = ReadFrame(ssl)) {
    if (f->opcode == 8) return f;
  }
  return std::nullopt;
}

// Shared ground for the tests over TLS. Serve must come before URL() or MustDial, since both take
// the port from server_. A later Serve in the same test replaces the server.
class WsTest : public testcerts::TLSFixture {
 protected:
  void Serve(TLSServer::Handler handler) {
    Result<std::unique_ptr<TLSServer>> s = TLSServer::Start(sctx_.get(), std::move(handler));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  // roots_ lets the client accept the fixture's certificate. The handshake limit makes a stuck
  // dial end as a test failure instead of hanging.
  Options Opts() const {
    Options o;
    o.tls.roots = roots_;
    o.handshake_timeout = std::chrono::seconds(10);
    return o;
  }

  // The query is there so that the request line can be checked for it. The overload with a port
  // serves tests whose server is not server_.
  std::string URL(std::uint16_t port) const {
    return fmt::format("wss://127.0.0.1:{}/v1/ws?x=1", port);
  }
  std::string URL() const { return URL(server_->Port()); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed dial
  // therefore gives nullptr, and each caller asserts on the pointer before using it.
  std::unique_ptr<Conn> MustDial(const Options& o) {
    Result<std::unique_ptr<Conn>> conn = Dial(ctx::Background(), URL(), o);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? std::move(*conn) : nullptr;
  }

  std::unique_ptr<TLSServer> server_;
};

TEST(ParseURLTest, Cases) {
  struct Case {
    std::string url;
    bool ok;
    bool secure;
    std::string host;
    std::uint16_t port;
    std::string host_header;
    std::string resource;
  };
  const Case cases[] = {
      {"wss://gw.example/v1/ws", true, true, "gw.example", 443, "gw.example", "/v1/ws"},
      {"ws://10.0.0.1:8080", true, false, "10.0.0.1", 8080, "10.0.0.1:8080", "/"},
      {"wss://[2001:db8::1]:8443/v1/ws?a=b#frag", true, true, "2001:db8::1", 8443,
       "[2001:db8::1]:8443", "/v1/ws?a=b"},
      {"WSS://h?q", true, true, "h", 443, "h", "/?q"},
      {"https://h/", false, false, "", 0, "", ""},
      {"wss://user@h/", false, false, "", 0, "", ""},
      {"wss://h:0/", false, false, "", 0, "", ""},
      {"wss://h:70000/", false, false, "", 0, "", ""},
      {"wss:///path", false, false, "", 0, "", ""},
  };
  for (const Case& tc : cases) {
    Result<internal::Target> t = internal::ParseURL(tc.url);
    ASSERT_EQ(t.has_value(), tc.ok) << tc.url;
    // The refused cases hold only filler in the remaining fields, and t has no value to compare
    // with them.
    if (!tc.ok) continue;
    EXPECT_EQ(t->secure, tc.secure) << tc.url;
    EXPECT_EQ(t->host, tc.host) << tc.url;
    EXPECT_EQ(t->port, tc.port) << tc.url;
    EXPECT_EQ(t->host_header, tc.host_header) << tc.url;
    EXPECT_EQ(t->resource, tc.resource) << tc.url;
  }
}

// The scripted server calls the same AcceptKey as the client, so a mistake in it would go
// unnoticed in the dial tests. This fixed pair pins the function on its own.
TEST(AcceptKeyTest, KnownValue) {
  // The example of the protocol's definition.
  EXPECT_EQ(internal::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Follows one message out and back and checks both sides: the request head, the masked text frame,
// the reassembly of a fragmented answer and the pong to a ping sent in between.
TEST_F(WsTest, RoundTripWithHeadersFragmentsAndPings) {
  std::promise<std::string> head_p;
  std::promise<Frame> echo_p;
  std::promise<std::optional<Frame>> pong_p;
  Serve([&](SSL* ssl) {
    head_p.set_value(Accept(ssl));
    std::optional<Frame> f = ReadFrame(ssl);
    // Sets the promise even when no frame came, so that the test body fails on the empty Frame's
    // fields instead of waiting on a future that nobody fulfils.
    echo_p.set_value(f.value_or(Frame{}));
    // The answer in two fragments with a ping between them.
    WriteFrame(ssl, 1, "echo:", false);
    // Control frames may stand between fragments. The client has to answer this one without ending
    // or spoiling the message that "echo:" began and opcode 0 continues.
    WriteFrame(ssl, 9, "srv-ping");
    WriteFrame(ssl, 0, f ? f->payload : "", true);
    pong_p.set_value(ReadFrame(ssl));
    ReadUntilClose(ssl);
  });
  // A server that prefers h2 must not be offered it: the upgrade is HTTP/1.1.
  SSL_CTX_set_alpn_select_cb(
      sctx_.get(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) {
        // ALPN lists put a length byte before each name: 2 for "h2", 8 for "http/1.1". The size is
        // reduced by one to leave out the string's closing zero byte.
        static const unsigned char kPrefs[] = "\x02h2\x08http/1.1";
        unsigned char* chosen = nullptr;
        int r = SSL_select_next_proto(&chosen, outlen, kPrefs, sizeof(kPrefs) - 1, in, inlen);
        *out = chosen;
        // Without a common protocol the TLS handshake goes on with no ALPN result, and the check
        // of alpn in the test body then fails.
        return r == OPENSSL_NPN_NEGOTIATED ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  Options o = Opts();
  // Both sides put h2 first, so a result of "http/1.1" can only come about if the client took h2
  // out of its offer.
  o.tls.alpn = {"h2", "http/1.1"};
  o.headers = {{"User-Agent", "velmar-test/1"}, {"X-Extra", "yes"}};
  std::unique_ptr<Conn> conn = MustDial(o);
  ASSERT_TRUE(conn);
  ASSERT_NE(conn->TLS(), nullptr);
  EXPECT_TRUE(conn->TLS()->verified);
  EXPECT_EQ(conn->TLS()->alpn, "http/1.1");
  ASSERT_FALSE(conn->WriteText(ctx::Background(), "hello"));
  // This one Read also takes in the server's ping and sends the pong, which lets the handler's
  // ReadFrame for pong_p return.
  Result<std::string> msg = conn->Read(ctx::Background());
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(*msg, "echo:hello");

  std::string head = head_p.get_future().get();
  EXPECT_THAT(head, ::testing::StartsWith("GET /v1/ws?x=1 HTTP/1.1\r\n"));
  EXPECT_EQ(HeaderOf(head, "Host"), fmt::format("127.0.0.1:{}", server_->Port()));
  EXPECT_EQ(HeaderOf(head, "User-Agent"), "velmar-test/1");
  EXPECT_EQ(HeaderOf(head, "X-Extra"), "yes");
  EXPECT_EQ(HeaderOf(head, "Sec-WebSocket-Version"), "13");
  EXPECT_EQ(HeaderOf(head, "Sec-WebSocket-Extensions"), "");
  Frame echo = echo_p.get_future().get();
  EXPECT_EQ(echo.opcode, 1);
  EXPECT_TRUE(echo.masked);
  EXPECT_EQ(echo.payload, "hello");
  std::optional<Frame> pong = pong_p.get_future().get();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_TRUE(pong->masked);
  EXPECT_EQ(pong->payload, "srv-ping");
  conn->CloseNow();
}

// Four threads send 30 messages of 20000 bytes each, and every thread uses its own letter. If two
// writes mixed, a frame would hold more than one letter or its header would be misread, so the
// server counts 120 whole frames only when writes keep apart.
TEST_F(WsTest, ConcurrentWritersKeepFramesWhole) {
  constexpr int kThreads = 4;
  constexpr int kEach = 30;
  std::promise<std::pair<int, int>> seen_p;  // whole frames, broken frames
  Serve([&](SSL* ssl) {
    Accept(ssl);
    int whole = 0;
    int broken = 0;
    for (int i = 0; i < kThreads * kEach; ++i) {
      std::optional<Frame> f = ReadFrame(ssl);
      if (!f) break;
      bool ok = f->fin && f->opcode == 1 && f->payload.size() == 20000 &&
                f->payload.find_first_not_of(f->payload[0]) == std::string::npos;
      ++(ok ? whole : broken);
    }
    seen_p.set_value({whole, broken});
    ReadUntilClose(ssl);
  });
  std::unique_ptr<Conn> conn = MustDial(Opts());
  ASSERT_TRUE(conn);
  {
    // The inner scope ends by joining the writers, so all WriteText calls have returned before the
    // counts are compared.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        std::string msg(20000, static_cast<char>('a' + t));
        for (int i = 0; i < kEach; ++i) EXPECT_FALSE(conn->WriteText(ctx::Background(), msg));
      });
    }
  }
  EXPECT_EQ(seen_p.get_future().get(), std::make_pair(kThreads * kEach, 0));
  conn->CloseNow();
}

// Covers the two ways out of a write that the peer does not drain: the context's deadline in the
// first block and CloseNow from another thread in the second.
TEST_F(WsTest, WritesToAStalledPeerAreBounded) {
  std::promise<void> release_p;
  std::shared_future<void> release = release_p.get_future().share();
  // Sets the promise when the test body is left, also through a failed ASSERT, so the handlers do
  // not wait forever. They share one future because each of the two connections has its own
  // handler run.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release_at_end{release_p};
  Serve([release](SSL* ssl) {
    Accept(ssl);
    release.wait();  // reads nothing, so the client's writes fill the socket
  });
  const std::string big(32 << 20, 'x');
  {
    std::unique_ptr<Conn> conn = MustDial(Opts());
    ASSERT_TRUE(conn);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(300));
    Error err = conn->WriteText(c, big);
    EXPECT_TRUE(errors::Is(err, ctx::DeadlineExceeded)) << err.Message();
    // Part of the frame went out: the connection is done.
    EXPECT_TRUE(errors::Is(conn->WriteText(ctx::Background(), "x"), ErrClosed));
  }
  {
    std::unique_ptr<Conn> conn = MustDial(Opts());
    ASSERT_TRUE(conn);
    std::promise<Error> write_p;
    std::jthread writer([&] { write_p.set_value(conn->WriteText(ctx::Background(), big)); });
    // May run before the writer has begun or while it is blocked. Either way WriteText has to
    // return ErrClosed.
    conn->CloseNow();
    Error err = write_p.get_future().get();
    EXPECT_TRUE(errors::Is(err, ErrClosed)) << err.Message();
  }
}

// The server sends nothing after the upgrade, so Read can end only through its 100 ms deadline.
// The later WriteText shows that the deadline closed the connection and did not merely end that
// one call.
TEST_F(WsTest, ReadDeadlineDropsTheConnection) {
  Serve([](SSL* ssl) {
    Accept(ssl);
    ReadUntilClose(ssl);
  });
  std::unique_ptr<Conn> conn = MustDial(Opts());
  ASSERT_TRUE(conn);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(100));
  Result<std::string> r = conn->Read(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::DeadlineExceeded)) << r.error().Message();
  EXPECT_TRUE(errors::Is(conn->WriteText(ctx::Background(), "x"), ErrClosed));
}

TEST_F(WsTest, ReservedHeaderRefused) {
  // Reading the head is enough here: the client refuses the header while it builds the request,
  // before any of it is written.
  Serve([](SSL* ssl) { ReadHead(ssl); });
  Options o = Opts();
  o.headers = {{"Sec-WebSocket-Protocol", "x"}};
  Result<std::unique_ptr<Conn>> conn = Dial(ctx::Background(), URL(), o);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().Message(), HasSubstr("belongs to the upgrade"));
}

// The limit is above 65535, so the single-frame cases also go through the eight-byte length form.
// It applies to the whole message: two fragments of 40000 bytes are each below 70000, but their
// sum of 80000 is refused.
TEST_F(WsTest, ReadLimit) {
  constexpr std::size_t kLimit = 70000;
  struct Case {
    std::string name;
    std::vector<std::size_t> fragments;
    bool ok;
  };
  const Case cases[] = {
      {"exactly the limit", {kLimit}, true},
      {"one byte over", {kLimit + 1}, false},
      {"fragments over in sum", {40000, 40000}, false},
      {"fragments up to the limit", {35000, 35000}, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<std::optional<Frame>> close_p;
    Serve([&](SSL* ssl) {
      Accept(ssl);
      for (std::size_t i = 0; i < tc.fragments.size(); ++i) {
        // The first fragment carries the text opcode and later ones 0 for continuation; only the
        // last has FIN set. With a single fragment both conditions hold at once and the frame is
        // an ordinary one.
        WriteFrame(ssl, i == 0 ? 1 : 0, std::string(tc.fragments[i], 'a'),
                   i + 1 == tc.fragments.size());
      }
      close_p.set_value(ReadUntilClose(ssl));
    });
    Options o = Opts();
    o.read_limit = kLimit;
    std::unique_ptr<Conn> conn = MustDial(o);
    ASSERT_TRUE(conn);
    Result<std::string> msg = conn->Read(ctx::Background());
    if (tc.ok) {
      ASSERT_TRUE(msg) << msg.error().Message();
      std::size_t total = 0;
      for (std::size_t n : tc.fragments) total += n;
      EXPECT_EQ(msg->size(), total);
      // Close gives no error although the handler sends no close frame back. The handler's
      // ReadUntilClose gets the client's frame, which fulfils close_p.
      EXPECT_FALSE(conn->Close(1000, ""));
      std::optional<Frame> close = close_p.get_future().get();
      ASSERT_TRUE(close);
      EXPECT_EQ(close->CloseCode(), 1000);
    } else {
      ASSERT_FALSE(msg);
      EXPECT_TRUE(errors::Is(msg.error(), ErrReadLimit)) << msg.error().Message();
      std::optional<Frame> close = close_p.get_future().get();
      ASSERT_TRUE(close);
      EXPECT_EQ(close->CloseCode(), 1009);
      // The failure stays.
      EXPECT_TRUE(errors::Is(conn->Read(ctx::Background()).error(), ErrReadLimit));
    }
    conn.reset();
    // The handler refers to this round's close_p and tc, so its server is taken down before they
    // go out of scope.
    server_.reset();
  }
}

TEST_F(WsTest, PingPongAndWithheldPong) {
  // The handler reads this flag while the test body changes it, hence the atomic. The handler
  // shares ownership, so the flag lives as long as either side needs it.
  auto answer_pings = std::make_shared<std::atomic<bool>>(true);
  Serve([answer_pings](SSL* ssl) {
    Accept(ssl);
    while (std::optional<Frame> f = ReadFrame(ssl)) {
      if (f->opcode == 9 && *answer_pings) WriteFrame(ssl, 10, f->payload);
      if (f->opcode == 8) break;
    }
  });
  std::unique_ptr<Conn> conn = MustDial(Opts());
  ASSERT_TRUE(conn);
  std::promise<Result<std::string>> read_p;
  // Pongs are taken in by Read, so Ping could not succeed without this thread. No data message
  // arrives, so the same Read stays blocked through all three pings.
  std::jthread reader([&] { read_p.set_value(conn->Read(ctx::Background())); });

  EXPECT_FALSE(conn->Ping(ctx::Background(), std::chrono::seconds(10)));
  EXPECT_FALSE(conn->Ping(ctx::Background(), std::chrono::seconds(10)));
  *answer_pings = false;
  // The server still reads this ping but no longer answers it, so the 200 ms timeout has to end
  // the wait.
  Error err = conn->Ping(ctx::Background(), std::chrono::milliseconds(200));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ctx::DeadlineExceeded)) << err.Message();

  // CloseNow ends the Read blocked on the other thread.
  conn->CloseNow();
  Result<std::string> r = read_p.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrClosed)) << r.error().Message();
  EXPECT_TRUE(errors::Is(conn->WriteText(ctx::Background(), "x"), ErrClosed));
  EXPECT_TRUE(errors::Is(conn->Ping(ctx::Background(), std::chrono::seconds(1)), ErrClosed));
}

// The text frame sent ahead of the close must still be delivered; only the next Read reports the
// close.
TEST_F(WsTest, PeerCloseSeenAndAnswered) {
  std::promise<std::optional<Frame>> answer_p;
  Serve([&](SSL* ssl) {
    Accept(ssl);
    WriteFrame(ssl, 1, "last words");
    WriteFrame(ssl, 8, ClosePayload(4001, "bye now"));
    answer_p.set_value(ReadUntilClose(ssl));
  });
  std::unique_ptr<Conn> conn = MustDial(Opts());
  ASSERT_TRUE(conn);
  Result<std::string> msg = conn->Read(ctx::Background());
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "last words");
  // The second round checks that a Read after the close repeats the same error, with code, reason
  // and text unchanged.
  for (int i = 0; i < 2; ++i) {
    Result<std::string> r = conn->Read(ctx::Background());
    ASSERT_FALSE(r);
    const CloseError* ce = errors::As<CloseError>(r.error());
    ASSERT_NE(ce, nullptr) << r.error().Message();
    EXPECT_EQ(ce->code, 4001);
    EXPECT_EQ(ce->reason, "bye now");
    EXPECT_EQ(r.error().Message(), "ws: closed by the peer with status 4001 (\"bye now\")");
  }
  std::optional<Frame> answer = answer_p.get_future().get();
  ASSERT_TRUE(answer);
  // The client's answering close frame carries the peer's own code back.
  EXPECT_EQ(answer->CloseCode(), 4001);
  EXPECT_TRUE(errors::Is(conn->WriteText(ctx::Background(), "x"), ErrClosed));
}

TEST_F(WsTest, ClosingHandshake) {
  std::promise<std::optional<Frame>> close_p;
  Serve([&](SSL* ssl) {
    Accept(ssl);
    std::optional<Frame> f = ReadUntilClose(ssl);
    // Sending the same payload back is the peer's half of the closing handshake, which Close waits
    // for.
    if (f) WriteFrame(ssl, 8, f->payload);
    close_p.set_value(f);
  });
  std::unique_ptr<Conn> conn = MustDial(Opts());
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->Close(1000, "done"));
  std::optional<Frame> f = close_p.get_future().get();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->masked);
  EXPECT_EQ(f->CloseCode(), 1000);
  EXPECT_EQ(f->CloseReason(), "done");
  EXPECT_TRUE(errors::Is(conn->WriteText(ctx::Background(), "x"), ErrClosed));
  // A control frame holds at most 125 payload bytes and the code takes two of them, which leaves
  // 123 for the reason.
  EXPECT_TRUE(conn->Close(1000, std::string(124, 'r')));
}

TEST_F(WsTest, CloseIsBoundedWhenThePeerNeverAnswers) {
  Serve([&](SSL* ssl) {
    Accept(ssl);
    ReadUntilClose(ssl);
    ReadFrame(ssl);  // holds the connection open without answering
  });
  Options o = Opts();
  o.close_timeout = std::chrono::milliseconds(200);
  std::unique_ptr<Conn> conn = MustDial(o);
  ASSERT_TRUE(conn);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(conn->Close(1001, ""));
  // Five seconds is also the default close_timeout, so a Close that ignored the 200 ms option
  // would not pass. Running into the timeout is not reported as an error.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Each case is a server answer that must turn into a HandshakeError with the right status. The
// status stays 101 where the switch itself was accepted but a header check failed.
TEST_F(WsTest, HandshakeRefused) {
  struct Case {
    std::string name;
    std::string answer;  // {accept} is replaced by the right accept key
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 403,
       "ws: upgrade answered HTTP 403, want 101"},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: wss://elsewhere/v1/ws\r\n\r\n", 302,
       "redirect to \"wss://elsewhere/v1/ws\" not followed"},
      {"bad accept",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       101, "bad Sec-WebSocket-Accept"},
      {"no upgrade header",
       "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n", 101,
       "does not upgrade to websocket"},
      {"extension chosen",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       101, "extension"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Serve([&](SSL* ssl) {
      std::string head = ReadHead(ssl);
      std::string answer = tc.answer;
      // The client checks the accept value before it looks for extensions, so the "extension
      // chosen" case needs a correct key to get that far. The 8 is the length of "{accept}".
      if (std::size_t at = answer.find("{accept}"); at != std::string::npos) {
        answer.replace(at, 8, internal::AcceptKey(HeaderOf(head, "Sec-WebSocket-Key")));
      }
      WriteRaw(ssl, answer);
    });
    Result<std::unique_ptr<Conn>> conn = Dial(ctx::Background(), URL(), Opts());
    ASSERT_FALSE(conn);
    const HandshakeError* he = errors::As<HandshakeError>(conn.error());
    ASSERT_NE(he, nullptr) << conn.error().Message();
    EXPECT_EQ(he->status, tc.status);
    EXPECT_THAT(conn.error().Message(), HasSubstr(tc.text));
    server_.reset();
  }
}

TEST_F(WsTest, HandshakeCancelledOrTimedOut) {
  auto asked_p = std::make_shared<std::promise<void>>();
  std::shared_future<void> asked = asked_p->get_future().share();
  auto first = std::make_shared<std::atomic<bool>>(true);
  Serve([asked_p, first](SSL* ssl) {
    ReadHead(ssl);
    // The handler runs once for each of the two dials, but a promise can be set only once;
    // exchange gives true to the first run alone.
    if (first->exchange(false)) asked_p->set_value();
    ReadFrame(ssl);  // never answers; returns when the client goes or the server stops
  });
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::jthread canceller([&, cancel = cancel] {
    // Waits until the server has the request head, so that the cancellation meets a client that is
    // waiting for the answer and not one still connecting.
    asked.wait();
    cancel();
  });
  Result<std::unique_ptr<Conn>> conn = Dial(c, URL(), Opts());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(errors::Is(conn.error(), ctx::Canceled)) << conn.error().Message();
  // No answer came, so the error must not look like a server's refusal.
  EXPECT_EQ(errors::As<HandshakeError>(conn.error()), nullptr);

  // Here the context has no deadline, so only the handshake_timeout option can end the dial.
  Options o = Opts();
  o.handshake_timeout = std::chrono::milliseconds(200);
  conn = Dial(ctx::Background(), URL(), o);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(errors::Is(conn.error(), ctx::DeadlineExceeded)) << conn.error().Message();
}

TEST_F(WsTest, UnverifiedServerRefused) {
  Serve([](SSL* ssl) { Accept(ssl); });
  Options o = Opts();
  // Replaces the fixture's roots, so the dial fails in the TLS step. No upgrade answer exists
  // then, which is why no HandshakeError is expected.
  o.tls.roots = tls::Roots();
  Result<std::unique_ptr<Conn>> conn = Dial(ctx::Background(), URL(), o);
  ASSERT_FALSE(conn);
  EXPECT_EQ(errors::As<HandshakeError>(conn.error()), nullptr);
  EXPECT_THAT(conn.error().Message(), HasSubstr("ws: TLS with 127.0.0.1:"));
}

// --- Against an independent server: python3-websockets.

constexpr char kPyServer[] = R"PY(
import asyncio, ssl, sys
import websockets

async def handler(ws, path=None):
    async for msg in ws:
        if msg == "close-me":
            await ws.close(4002, "py bye")
            return
        if msg.startswith("big:"):
            await ws.send("b" * int(msg[4:]))
            continue
        await ws.send("py:" + msg)

async def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=None,
                                ping_interval=None) as secure, \
               websockets.serve(handler, "127.0.0.1", 0, max_size=None,
                                ping_interval=None) as plain:
        print(secure.sockets[0].getsockname()[1], plain.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
)PY";

// Runs the client against the Python script above, which listens on one TLS port and one plain
// port chosen by the system. It echoes text with a "py:" prefix; "big:N" asks for N bytes and
// "close-me" for a close with 4002.
class PyServerTest : public WsTest {
 protected:
  void SetUp() override {
    WsTest::SetUp();
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    Result<std::string> script = dir_.Write("server.py", std::string_view(kPyServer));
    Result<std::string> cert = dir_.Write("cert.pem", leaf_.ChainPEM());
    Result<std::string> key = dir_.Write("key.pem", leaf_.key.PrivatePEM());
    ASSERT_TRUE(script && cert && key);
    // The certificate and key paths become the script's sys.argv[1] and sys.argv[2]. The pipe on
    // standard output carries the line with the two ports.
    Result<testpeers::Peer> peer = testpeers::Peer::Start(
        {.argv = {"/usr/bin/python3", *script, *cert, *key}, .stdout_pipe = true});
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);
    // The port line; nothing when the child ended first.
    std::string line = peer_->ReadLine().value_or("");
    // Both start at 0 because sscanf leaves them alone when the line is empty. A child that could
    // not import websockets therefore leads to a skip, not a failure.
    unsigned secure = 0;
    unsigned plain = 0;
    std::sscanf(line.c_str(), "%u %u", &secure, &plain);
    port_ = static_cast<std::uint16_t>(secure);
    plain_port_ = static_cast<std::uint16_t>(plain);
    if (port_ == 0) GTEST_SKIP() << "python3-websockets server did not start";
  }
  // Declared before peer_, so it is destroyed after it and the script's files outlast the process.
  tempdir::TempDir dir_;
  std::optional<testpeers::Peer> peer_;
  std::uint16_t port_ = 0;
  std::uint16_t plain_port_ = 0;
};

TEST_F(PyServerTest, Conversation) {
  Options o = Opts();
  // Raised from the default of 32768 for the large messages below. The "big:" request asks for
  // 1048576 bytes, exactly this limit, which must still be accepted.
  o.read_limit = 1 << 20;
  Result<std::unique_ptr<Conn>> dialed = Dial(ctx::Background(), URL(port_), o);
  ASSERT_TRUE(dialed) << dialed.error().Message();
  Conn& conn = **dialed;
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20));

  ASSERT_FALSE(conn.WriteText(c, "hi"));
  Result<std::string> msg = conn.Read(c);
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(*msg, "py:hi");

  std::string big(500000, 'x');
  ASSERT_FALSE(conn.WriteText(c, big));
  msg = conn.Read(c);
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(*msg, "py:" + big);

  ASSERT_FALSE(conn.WriteText(c, fmt::format("big:{}", 1 << 20)));
  msg = conn.Read(c);
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->size(), std::size_t{1} << 20);

  // A ping answered while a Read waits on another thread; then the server's close.
  std::promise<Result<std::string>> read_p;
  // The lambda holds its own copy of c. The thread is declared after read_p, so it is joined
  // before the promise goes away.
  std::jthread reader([&, c = c] { read_p.set_value(conn.Read(c)); });
  EXPECT_FALSE(conn.Ping(c, std::chrono::seconds(10)));
  // The ping gave the waiting Read no message, so that same call is still there to receive the
  // server's close.
  ASSERT_FALSE(conn.WriteText(c, "close-me"));
  Result<std::string> r = read_p.get_future().get();
  ASSERT_FALSE(r);
  const CloseError* ce = errors::As<CloseError>(r.error());
  ASSERT_NE(ce, nullptr) << r.error().Message();
  EXPECT_EQ(ce->code, 4002);
  EXPECT_EQ(ce->reason, "py bye");
}

TEST_F(PyServerTest, OverTheLimit) {
  Options o = Opts();
  // The server is asked for 1001 bytes, one more than this limit allows.
  o.read_limit = 1000;
  Result<std::unique_ptr<Conn>> dialed = Dial(ctx::Background(), URL(port_), o);
  ASSERT_TRUE(dialed) << dialed.error().Message();
  Conn& conn = **dialed;
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20));
  ASSERT_FALSE(conn.WriteText(c, "big:1001"));
  Result<std::string> msg = conn.Read(c);
  ASSERT_FALSE(msg);
  EXPECT_TRUE(errors::Is(msg.error(), ErrReadLimit)) << msg.error().Message();
}

TEST_F(PyServerTest, PlainWithDialFunction) {
  Options o = Opts();
  std::string dialled;
  // Records the host and port taken from the URL but connects to the local plain port. "gw.test"
  // therefore need not resolve, and the test shows that the dial function decides where the
  // connection goes.
  o.dial = [&](const ctx::Context& c, std::string_view host, std::uint16_t port) {
    dialled = fmt::format("{}:{}", host, port);
    return net::Dialer{}.DialHost(c, "tcp", "127.0.0.1", plain_port_);
  };
  Result<std::unique_ptr<Conn>> dialed = Dial(ctx::Background(), "ws://gw.test:8080/v1/ws", o);
  ASSERT_TRUE(dialed) << dialed.error().Message();
  EXPECT_EQ(dialled, "gw.test:8080");
  EXPECT_EQ((*dialed)->TLS(), nullptr);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20));
  ASSERT_FALSE((*dialed)->WriteText(c, "plain"));
  Result<std::string> msg = (*dialed)->Read(c);
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(*msg, "py:plain");
}

// The script has no code for a client's close; the websockets library answers the close frame by
// itself.
TEST_F(PyServerTest, ClientClose) {
  Result<std::unique_ptr<Conn>> dialed = Dial(ctx::Background(), URL(port_), Opts());
  ASSERT_TRUE(dialed) << dialed.error().Message();
  EXPECT_FALSE((*dialed)->Close(1000, "done"));
}

}  // namespace
}  // namespace velmar::ws
