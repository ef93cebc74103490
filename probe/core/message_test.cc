/*
 * Checks SafeMessage with hand-built errors, one real refused dial over loopback and a set of
 * awkward texts, and AddrSpans with one mixed string. Op and Lookup build the socket and lookup
 * records that SafeMessage rewrites. The table compares exact messages, while the later sweep
 * checks only length, UTF-8 and the absence of the node's addresses. The loopback dial needs a
 * system that lets a socket bind to 127.0.0.2.
 */
#include "probe/core/message.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/net/dial.h"
#include "base/net/resolver.h"
#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "probe/core/failure.h"

namespace velmar::core {
namespace {

// The operation is fixed to "dial", so a rewritten record reads "dial", the network, addr and the
// cause, with source left out.
Error Op(std::string net, std::string source, std::string addr, Error cause) {
  return net::OpFailed({.op = "dial",
                        .net = std::move(net),
                        .source = std::move(source),
                        .addr = std::move(addr),
                        .err = std::move(cause)});
}

// The name is fixed, so the expected texts of lookups begin with "lookup x.example: ".
Error Lookup(std::string err, std::string server) {
  return net::LookupFailed(
      {.err = std::move(err), .name = "x.example", .server = std::move(server)});
}

// Takes the length of a character from its lead byte, then wants 10xxxxxx in each byte after it.
// Lead bytes 0x80 to 0xC1 give 0 and fail, as does a character that runs past the end. It shares
// no code with the filter inside SafeMessage, so a mistake there cannot hide itself here.
bool ValidUTF8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

struct MessageCase {
  std::string name;
  Error err;
  std::string want;
};

TEST(SafeMessage, EdgeCases) {
  const Error unreachable = errors::New("network is unreachable");
  const std::string long_text(300, 'a');
  // Byte 256 falls inside "é" (two bytes at 255 and 256).
  const std::string split = std::string(255, 'a') + "\xC3\xA9" + "tail";
  const std::vector<MessageCase> cases = {
      {"no error", Error(), ""},
      {"socket operation without the local address",
       Op("udp", "192.0.2.10:40000", "198.51.100.53:53", unreachable),
       "dial udp 198.51.100.53:53: network is unreachable"},
      {"the same words in a plain text",
       errors::New("dial udp 192.0.2.10:40000->198.51.100.53:53: network is unreachable"),
       "dial udp 198.51.100.53:53: network is unreachable"},
      {"socket operation inside a wrapper",
       errors::Errorf("dnsprobe: {}",
                      Op("udp", "192.0.2.10:40000", "198.51.100.53:53", unreachable)),
       "dnsprobe: dial udp 198.51.100.53:53: network is unreachable"},
      {"IPv6 local address", Op("tcp", "[2001:db8::1%eth0]:5000", "[2001:db8::2]:443", unreachable),
       "dial tcp [2001:db8::2]:443: network is unreachable"},
      {"lookup: arrow pair and server become resolver",
       Lookup("read udp 192.0.2.10:40000->192.0.2.1:53: i/o timeout", "192.0.2.1:53"),
       "lookup x.example: read udp resolver: i/o timeout"},
      {"lookup: the server's host alone", Lookup("server 192.0.2.1 misbehaving", "192.0.2.1:53"),
       "lookup x.example: server resolver misbehaving"},
      {"lookup: IPv6 server", Lookup("no answer from [2001:db8::53]:53", "[2001:db8::53]:53"),
       "lookup x.example: no answer from resolver"},
      {"lookup without server or addresses stays", Lookup("no such host", ""),
       "lookup x.example: no such host"},
      {"redact: the longer text first",
       Redact{.err = errors::New("asked 192.0.2.1:53 and 192.0.2.1"),
              .addrs = {"192.0.2.1", "192.0.2.1:53"}}
           .Err(),
       "asked redacted and redacted"},
      {"redact with its own text does not loop",
       Redact{.err = errors::New("server x and x"), .addrs = {"x"}, .with = "xx"}.Err(),
       "server xx and xx"},
      {"redact of an empty text is nothing",
       Redact{.err = errors::New("kept"), .addrs = {""}, .with = "y"}.Err(), "kept"},
      {"redact deep in a second cause",
       errors::Errorf("a: {} {}", errors::New("b"),
                      Redact{.err = errors::New("c 10.0.0.1"), .addrs = {"10.0.0.1"}}.Err()),
       "a: b c redacted"},
      {"failure gives its cause's rewritten text",
       Fail(proto::kStatusFailed, proto::kCodeConnectFailed,
            Op("tcp", "192.0.2.10:40000", "198.51.100.53:443", unreachable)),
       "dial tcp 198.51.100.53:443: network is unreachable"},
      {"failure without a cause gives its code", Fail(proto::kStatusFailed, "dns_failed"),
       "dns_failed"},
      {"bracketed address without a port is kept", errors::New("[2001:db8::1]->x"),
       "[2001:db8::1]->x"},
      {"dotted address without a port is kept", errors::New("1.2.3.4->x"), "1.2.3.4->x"},
      {"colon without a digit is kept", errors::New("1.2.3.4:->x"), "1.2.3.4:->x"},
      {"a match may start inside a run of digits", errors::New("91234.5.6.7:80->x"), "91x"},
      {"groups above 255 still match", errors::New("999.1.1.1:1->x"), "x"},
      {"bracket too far away", errors::New("[" + std::string(63, 'a') + "]:1->x"),
       "[" + std::string(63, 'a') + "]:1->x"},
      {"bracket just in reach", errors::New("[" + std::string(62, 'a') + "]:1->x"), "x"},
      {"300 bytes give 256", errors::New(long_text), std::string(256, 'a')},
      {"a character cut in two is dropped", errors::New(split), std::string(255, 'a')},
      {"invalid UTF-8 is removed",
       errors::New("a\xFF"
                   "b\xC3(c\xED\xA0\x80"
                   "d"),
       "ab(cd"},
  };
  for (const MessageCase& tc : cases) {
    EXPECT_EQ(SafeMessage(tc.err), tc.want) << tc.name;
  }
}

// A real dial from 127.0.0.2 to a closed port on 127.0.0.1: the refusal names no local address.
TEST(SafeMessage, RealBoundDialHidesTheLocalAddress) {
  // The socket is bound but never listens, so a connect to it is refused, and while it stays open
  // it holds the port.
  net::Socket closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin = *netip::ToSockaddrIn(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), 0));
  ASSERT_EQ(::bind(closed.FD(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  // Port 0 let the kernel choose, so the port to dial has to be read back after the bind.
  const netip::AddrPort target = *closed.LocalAddr();
  net::Dialer d{.local_addr = netip::AddrPort(*netip::ParseAddr("127.0.0.2"), 0)};
  Result<net::Socket> s = d.Dial(ctx::Background(), "tcp", target);
  ASSERT_FALSE(s);
  // The raw error must show the local address, or its absence from the message below would prove
  // nothing.
  ASSERT_NE(s.error().Message().find("127.0.0.2"), std::string::npos) << s.error().Message();
  const std::string msg = SafeMessage(InConnect(s.error()));
  EXPECT_EQ(msg.find("127.0.0.2"), std::string::npos) << msg;
  EXPECT_EQ(msg, fmt::format("dial tcp {}: connect: connection refused", target));
}

// Whatever the texts inside the records, the message is short, valid UTF-8 and free of the
// local address.
TEST(SafeMessage, AlwaysShortValidAndWithoutTheLocalAddress) {
  // These reach the limits: an address that starts past the 4096 scanned bytes, lead bytes with
  // nothing after them, a long text behind a four-byte character, a chain of two arrows, and a run
  // of "[" where only the last one begins an address.
  const std::vector<std::string> texts = {
      "",
      std::string(5000, '1') + ".2.3.4:5->",
      std::string(1000, '\xE2'),
      "\xF0\x9F\x98\x80" + std::string(4096, 'x'),
      "10.0.0.1:1->10.0.0.2:2->10.0.0.3:3",
      std::string(400, '[') + "]:1->",
  };
  for (const std::string& t : texts) {
    // Each text is tried as the remote address and cause of a dial, as the error text of a lookup,
    // and as a plain error.
    for (const Error& e :
         {Op("tcp", "10.9.9.9:9", t, errors::New(t)), Lookup(t, "10.8.8.8:53"), errors::New(t)}) {
      const std::string msg = SafeMessage(e);
      EXPECT_LE(msg.size(), kMaxMessageBytes);
      EXPECT_TRUE(ValidUTF8(msg)) << msg;
      EXPECT_EQ(msg.find("10.9.9.9:9"), std::string::npos) << msg;
      EXPECT_EQ(msg.find("10.8.8.8"), std::string::npos) << msg;
    }
  }
}

TEST(SafeMessage, DroppedBytesDoNotJoinTheLocalAddressAgain) {
  // Without the bytes that are not UTF-8 the remote text would read as the local address.
  const Error op = net::OpFailed({.op = "dial",
                                  .net = "tcp",
                                  .source = "192.0.2.10:40000",
                                  .addr = "192.0.2.10:40\xff" "0\xfe" "00",
                                  .err = errors::New("connect: refused")});
  const std::string msg = SafeMessage(op);
  EXPECT_EQ(msg.find("192.0.2.10:40000"), std::string::npos) << msg;
  EXPECT_EQ(msg, "dial tcp : connect: refused");
}

TEST(AddrSpans, InTextOrderWithoutOverlap) {
  const std::string t = "a 1.2.3.4:5 b [::1]:53c 1.2.3.4 [x]:9->1.1.1.1:99";
  std::vector<std::string> got;
  for (const Span& s : AddrSpans(t)) got.push_back(t.substr(s.begin, s.end - s.begin));
  EXPECT_EQ(got, (std::vector<std::string>{"1.2.3.4:5", "[::1]:53", "[x]:9", "1.1.1.1:99"}));
}

}  // namespace
}  // namespace velmar::core
