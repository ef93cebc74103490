// Real QUIC handshakes over the pinned socket: against the DoQ test server, against the ngtcp2
// example server offering a preferred address, and against peers that stay silent or answer
// garbage, which the marks must tell apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "netguard/rules.h"
#include "probe/quicx/pinned.h"
#include "testing/certs/local_tls.h"
#include "testing/doqserver/doqserver.h"
#include "testing/fakedns/fakedns.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::quicx {
namespace {

using namespace std::chrono_literals;

// An empty Error means allowed, so Listen gets past its guard check for any destination. Whatever
// refusal a test then sees comes from the pin itself.
class AllowAll final : public netguard::Checker {
 public:
  Error Check(const netip::Addr&) const override { return {}; }
};

// The guard can be a local because Listen asks it once and the connection keeps only the socket
// and the destination. A failure is recorded without ending the test and gives null, so callers
// assert on the pointer before using it.
std::unique_ptr<PinnedConn> Pin(const netip::AddrPort& dst) {
  AllowAll allow;
  Result<std::unique_ptr<PinnedConn>> conn = Listen(allow, dst);
  EXPECT_TRUE(conn) << conn.error().Message();
  return conn ? std::move(*conn) : nullptr;
}

// The prefix 0, 22 counts the bytes after it: 12 of header, 6 for the name (1 'a' 2 'z' 'z' 0) and
// 4 for type and class. DNS over QUIC requires the message ID to be 0.
std::vector<std::uint8_t> FramedQuery() {
  // a.zz. A, ID 0, behind its two-byte length.
  return {0, 22, 0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 2, 'z', 'z', 0, 0, 1, 0, 1};
}

// The fake DNS server is the upstream of the DoQ server, so an answer has crossed the QUIC
// connection and the forwarding behind it.
TEST(PinnedDial, DoQQueriesOverThePin) {
  auto dns = fakedns::Server::Start([](const fakedns::Query& q) {
    return fakedns::Send(fakedns::Reply(q, {.answer = {"a.zz. 60 IN A 192.0.2.1"}}));
  });
  ASSERT_TRUE(dns) << dns.error().Message();
  Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
  ASSERT_TRUE(pki) << pki.error().Message();
  auto srv = doqserver::Server::Start({.upstream = (*dns)->Addr(),
                                       .cert_pem = pki->leaf.ChainPEM(),
                                       .key_pem = pki->leaf.key.PrivatePEM()});
  ASSERT_TRUE(srv) << srv.error().Message();

  std::unique_ptr<PinnedConn> pin = Pin((*srv)->Addr());
  ASSERT_NE(pin, nullptr);
  tls::Config tc;
  tc.server_name = "localhost";
  tc.alpn = {"doq"};
  tc.roots = pki->roots;
  quic::Config qc;
  qc.stream_window = 131072;
  qc.connection_window = 262144;
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
  Result<std::shared_ptr<quic::Conn>> conn = pin->Dial(c, tc, qc);
  ASSERT_TRUE(conn) << conn.error().Message();
  // A handshake cannot finish without the server's datagrams, which the transport reads through
  // the pin, so the mark must be set by now.
  EXPECT_TRUE(pin->Answered());

  // DNS over QUIC carries one query per stream, so the second round shows that the connection
  // serves another stream after the first is finished.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Result<std::unique_ptr<quic::Stream>> s = (*conn)->OpenStream(c);
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_FALSE((*s)->Write(c, FramedQuery()));
    // Ends the sending side, as the protocol asks after a query, while the reading side stays open
    // for the answer.
    ASSERT_FALSE((*s)->CloseWrite(c));
    std::uint8_t head[2];
    ASSERT_FALSE((*s)->ReadFull(c, head));
    // The length is big-endian: bytes 1 and 4 give 260. ReadFull then fails if the stream ends
    // before that many bytes.
    std::vector<std::uint8_t> answer((std::size_t{head[0]} << 8) | head[1]);
    ASSERT_FALSE((*s)->ReadFull(c, answer));
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ(answer[0] << 8 | answer[1], 0);
  }
  ASSERT_FALSE((*conn)->Close(0, ""));
  // The server learns of the close over the network, after Close has returned here. Without the
  // wait the log could be copied too early, and log.back() below would be a different event.
  ASSERT_TRUE((*srv)->WaitFor(
      [](const auto& log) { return doqserver::Count(log, doqserver::Event::kClientClose) == 1; }));
  std::vector<doqserver::Event> log = (*srv)->Log();
  EXPECT_EQ(doqserver::Count(log, doqserver::Event::kQuery), 2);
  EXPECT_EQ(doqserver::Count(log, doqserver::Event::kFraming), 0);
  EXPECT_TRUE(log.back().application);
  EXPECT_EQ(log.back().code, 0u);
  EXPECT_FALSE(pin->Refusal());
}

TEST(PinnedDial, APreferredAddressIsRefusedStoredAndEndsTheConnection) {
  const std::string server = "/usr/sbin/gtlsserver";
  if (!testpeers::Executable(server)) GTEST_SKIP() << "gtlsserver missing";
  Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
  ASSERT_TRUE(pki) << pki.error().Message();
  tempdir::TempDir dir;
  ASSERT_TRUE(dir.Write("key.pem", pki->leaf.key.PrivatePEM()));
  ASSERT_TRUE(dir.Write("cert.pem", pki->leaf.ChainPEM()));
  std::uint16_t port = testpeers::FreePort();
  std::uint16_t preferred = testpeers::FreePort("127.0.0.2");
  ASSERT_NE(port, 0);
  ASSERT_NE(preferred, 0);
  Result<testpeers::Peer> peer = testpeers::Peer::Start(
      {.argv = {server, "--no-quic-dump", "--no-http-dump", "-q", "-d", dir.Path(),
                "--preferred-ipv4-addr=127.0.0.2:" + std::to_string(preferred), "127.0.0.1",
                std::to_string(port), dir.Path("key.pem"), dir.Path("cert.pem")},
       .stderr_file = dir.Path("server.log")});
  ASSERT_TRUE(peer) << peer.error().Message();
  netip::AddrPort dst = testpeers::Loopback(port);
  // Starting the process does not mean its port is bound yet; dialling before that would lose the
  // first datagrams.
  Error listening = peer->WaitListening(testpeers::Proto::kUDP, dst);
  ASSERT_FALSE(listening) << listening.Message() << peer->Stderr();

  std::unique_ptr<PinnedConn> pin = Pin(dst);
  ASSERT_NE(pin, nullptr);
  tls::Config tc;
  tc.server_name = "localhost";
  tc.alpn = {"h3"};
  tc.roots = pki->roots;
  quic::Config qc;
  // An HTTP/3 server opens three one-way streams of its own: control, QPACK encoder and QPACK
  // decoder.
  qc.peer_uni_streams = 3;
  // Makes the transport try the advertised address, which is the send the pin has to refuse.
  qc.follow_preferred_address = true;
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
  Result<std::shared_ptr<quic::Conn>> conn = pin->Dial(c, tc, qc);
  ASSERT_TRUE(conn) << conn.error().Message() << peer->Stderr();

  // The move starts once the handshake is confirmed; a read waits for the connection's end.
  Result<std::unique_ptr<quic::Stream>> s = (*conn)->OpenStream(c);
  // The refused send may already have ended the connection, in which case no stream opens. The
  // checks below hold on both paths.
  if (s) {
    std::uint8_t buf[16];
    EXPECT_FALSE((*s)->Read(c, buf));
  }
  Error refused = pin->Refusal();
  const auto* b = errors::As<netguard::BlockedError>(refused);
  ASSERT_NE(b, nullptr) << refused.Message() << " / " << (*conn)->Err().Message();
  EXPECT_EQ(b->host, "127.0.0.2:" + std::to_string(preferred));
  EXPECT_EQ(b->reason, "unchecked_address");
  // The refusal must also be found in the connection's own error, which shows that the failed send
  // ended it.
  EXPECT_NE(errors::As<netguard::BlockedError>((*conn)->Err()), nullptr)
      << (*conn)->Err().Message();
}

// A UDP peer on 127.0.0.1 that reads every datagram and answers each with as many random bytes,
// or with nothing.
class Noise {
 public:
  // Port 0 lets the kernel choose, and LocalAddr reads the choice back. The thread starts last,
  // once the socket is bound and the address is known.
  explicit Noise(bool answer) {
    sock_ = net::Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    socklen_t len = *netip::ToSockaddr(testpeers::Loopback(0), &ss);
    EXPECT_EQ(::bind(sock_.FD(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    addr_ = *sock_.LocalAddr();
    thread_ = std::jthread([this, answer](std::stop_token stop) {
      auto [c, cancel] = ctx::WithCancel(ctx::Background());
      // Turns the thread's stop request into a cancelled context, which ends a PollOne that is
      // waiting for a datagram.
      std::stop_callback on_stop(stop, cancel);
      std::uint8_t buf[2048];
      while (!ctx::PollOne(c, sock_.FD(), POLLIN)) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(sock_.FD(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                               &from_len);
        // A failed or empty read goes back to polling. The silent peer takes this path too, after
        // having taken the datagram off the socket.
        if (n <= 0 || !answer) continue;
        // The pattern is the same for every datagram: 7, 38, 69 and so on, wrapping from 255 at i
        // = 8 to 30 at i = 9. The leading 7 has its two top bits clear, so it cannot start a valid
        // QUIC version 1 packet.
        for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(i * 31 + 7);
        ::sendto(sock_.FD(), buf, static_cast<std::size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&from), from_len);
      }
    });
  }
  const netip::AddrPort& Addr() const { return addr_; }

 private:
  // Declared before thread_ so that it is destroyed after it: the jthread stops and joins first,
  // and the loop never polls a closed descriptor.
  net::Socket sock_;
  netip::AddrPort addr_;
  std::jthread thread_;
};

// The dial fails in both rounds, so its failure alone cannot tell the peers apart; only Answered
// can.
TEST(PinnedDial, AnsweredTellsASilentPeerFromOneThatSpoke) {
  for (bool spoke : {false, true}) {
    SCOPED_TRACE(spoke ? "garbage" : "silent");
    Noise peer(spoke);
    std::unique_ptr<PinnedConn> pin = Pin(peer.Addr());
    ASSERT_NE(pin, nullptr);
    quic::Config qc;
    // The garbage must be read before the handshake gives up, however busy the machine.
    qc.handshake_timeout = spoke ? 5s : 300ms;
    // Needs no roots or server name, because neither peer gets as far as presenting a certificate.
    tls::Config tc;
    tc.alpn = {"doq"};
    Result<std::shared_ptr<quic::Conn>> conn = pin->Dial(ctx::Background(), tc, qc);
    ASSERT_FALSE(conn);
    // Garbage counts as an answer because the pin looks at the sender's address, not at the
    // content.
    EXPECT_EQ(pin->Answered(), spoke);
    // Every send went to the pinned peer, so a failed handshake must not look like a refused
    // address.
    EXPECT_FALSE(pin->Refusal());
  }
}

}  // namespace
}  // namespace velmar::quicx
