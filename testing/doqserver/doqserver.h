// A DNS over QUIC server for tests (RFC 9250) on ngtcp2's server API with GnuTLS: it accepts
// connections with ALPN "doq" only, checks every query stream byte by byte (a two-byte length
// prefix, exactly that many bytes, FIN right after, message ID 0), hands each query to a DNS
// server over TCP, and sends the answer back framed the same way. A script picks a fault per
// query; a log tells what the clients did (streams, RESET_STREAM codes, CONNECTION_CLOSE
// codes, framing faults). ngtcp2 0.12 tells a server nothing of a STOP_SENDING it receives: the
// log reads those from ngtcp2's qlog of the packets received.
//
//   auto dns = fakedns::Server::Start(...);
//   auto doq = doqserver::Server::Start({.upstream = (*dns)->Addr(), .cert_pem = ..., ...});
//   ... a DoQ client to (*doq)->Addr() ...
//   (*doq)->WaitFor([](const auto& log) { return doqserver::Count(log, kClientClose) > 0; });
//
// Everything runs on one thread of the server's own, started in the calling thread's network
// namespace; the upstream exchange happens on it too (the upstream is a local test server).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/netip/netip.h"

namespace velmar::doqserver {

using Bytes = std::vector<std::uint8_t>;

// DoQ error codes (RFC 9250 section 4.3).
inline constexpr std::uint64_t kNoError = 0x0;
inline constexpr std::uint64_t kInternalError = 0x1;
inline constexpr std::uint64_t kProtocolError = 0x2;
inline constexpr std::uint64_t kRequestCancelled = 0x3;

// What the server does with one well-framed query.
struct Action {
  enum Kind {
    kAnswer,     // the upstream's answer, framed, then FIN
    kAnswerID1,  // the same with the message ID set to 1
    kReset,      // RESET_STREAM and STOP_SENDING with code, no answer
    kClose,      // CONNECTION_CLOSE with the application error code, no answer
    kSilence,    // nothing: the stream stays open
  };
  Kind kind = kAnswer;
  std::uint64_t code = 0;
};

// One query as the server read it.
struct Query {
  int conn = 0;  // the connection, numbered from 0 in order of acceptance
  std::int64_t stream = 0;
  int index = 0;    // 0 for the first query the server received
  Bytes message{};  // the DNS message without its length prefix
};

using Script = std::function<Action(const Query&)>;

// One thing a client did or a check found, in the order the server saw them.
struct Event {
  enum Kind {
    kHandshake,     // a connection completed its handshake
    kStreamOpened,  // the client opened stream
    kQuery,         // a well-framed query arrived on stream (FIN included)
    kFraming,       // the stream broke DoQ framing; detail says how
    kResetStream,   // the client reset stream with code
    kClientClose,   // the client closed the connection: code, application (true) or transport
    kIdleClose,     // the connection timed out
    kStopSending,   // the client asked the server to stop sending on stream, with code
  };
  Kind kind = kHandshake;
  int conn = 0;
  std::int64_t stream = -1;
  std::uint64_t code = 0;
  bool application = false;
  std::string detail{};
};

// The events of that kind in log.
int Count(const std::vector<Event>& log, Event::Kind kind);

struct Options {
  netip::AddrPort listen = netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0);
  netip::AddrPort upstream{};  // a DNS server over TCP
  std::string cert_pem{};      // the certificate chain, leaf first
  std::string key_pem{};
  // Bidirectional streams a connection may ever open; negative: a new one for each that closes
  // (100 open at a time).
  int max_streams = -1;
  Script script{};  // empty: every query answered
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
};

class Server {
 public:
  // Binds opt.listen (port 0: a free one) in the calling thread's network namespace and serves
  // until destroyed.
  static Result<std::unique_ptr<Server>> Start(Options opt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  netip::AddrPort Addr() const { return addr_; }

  // Every event so far, and every query.
  std::vector<Event> Log() const;
  std::vector<Query> Queries() const;
  // Blocks until done(log) holds or timeout passes; gives whether it held.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  Server() = default;

  std::unique_ptr<Impl> impl_;
  netip::AddrPort addr_;
};

}  // namespace velmar::doqserver
