// A scripted DNS server for tests, on UDP and TCP at one address and port: each query goes to
// the test's script, which says what to send back (any number of datagrams or one TCP reply, raw
// bytes or a reply built from zone-file texts), or to stay silent, or to stall a TCP connection.
// It counts what it receives.
//
//   auto dns = fakedns::Server::Start([](const fakedns::Query& q) {
//     return fakedns::Send(fakedns::Reply(q, {.answer = {"a.zz. 60 IN A 192.0.2.1"}}));
//   });
//   ... (*dns)->Addr() ...  (*dns)->Count()
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/errors.h"
#include "base/netip/netip.h"

namespace velmar::fakedns {

using Bytes = std::vector<std::uint8_t>;

// One query as received.
struct Query {
  Bytes wire{};
  bool tcp = false;
  std::uint16_t id = 0;
  std::string name{};  // the question's name in text form ("a.zz.")
  std::uint16_t type = 0;
  bool rd = false;
  int index = 0;  // 0 for the first query this server received, counting both transports
};

// What the server does with one query: the messages to send (UDP: one datagram each; TCP: each
// framed with its length), nothing at all, or for TCP holding the connection open unanswered.
struct Response {
  std::vector<Bytes> messages{};
  bool stall = false;
};

using Script = std::function<Response(const Query&)>;

// A reply built from texts.
struct Spec {
  int rcode = 0;  // the full code: the low 4 bits go in the header, the rest in the OPT record
  std::vector<std::string> answer{};
  std::vector<std::string> authority{};
  std::vector<std::string> additional{};
  bool tc = false;
  bool aa = false;
  bool opt = true;        // add an OPT record (always when rcode > 15)
  int id = -1;            // the query's ID when negative
  int repeat_answer = 1;  // the answer section repeated this many times
};

// The reply to q that spec describes, packed; aborts the test process on a text ldns refuses.
Bytes Reply(const Query& q, const Spec& spec);

// One message sent back.
inline Response Send(Bytes b) { return Response{.messages = {std::move(b)}}; }
inline Response Silence() { return Response{}; }

class Server {
 public:
  // Listens on at's address; its port 0 picks a port free for both UDP and TCP.
  static Result<std::unique_ptr<Server>> Start(
      Script script, netip::AddrPort at = netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  netip::AddrPort Addr() const { return addr_; }
  // Queries received so far, over UDP and over TCP.
  int UDPCount() const { return udp_.load(); }
  int TCPCount() const { return tcp_.load(); }
  int Count() const { return UDPCount() + TCPCount(); }
  // Every query received so far, in order of receipt.
  std::vector<Query> Received() const;

 private:
  Server() = default;
  void Loop();
  // Fills q from its wire form and keeps it, numbered in receipt order.
  void Record(Query& q);

  Script script_;
  netip::AddrPort addr_;
  int udp_fd_ = -1;
  int tcp_fd_ = -1;
  int stop_fd_ = -1;
  std::vector<int> stalled_;
  std::atomic<int> udp_{0};
  std::atomic<int> tcp_{0};
  mutable std::mutex mu_;
  std::vector<Query> received_;
  std::thread thread_;
};

}  // namespace velmar::fakedns
