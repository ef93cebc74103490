// TLS peers for tests: `openssl s_server` on a loopback port of its own choice, and a server that
// answers every ClientHello with a fixed older ServerHello.
//
//   testpeers::SServer server({"-cert", cert, "-key", key, "-www"});
//   ASSERT_NE(server.Port(), 0) << server.Stderr();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/peers/peers.h"

namespace velmar::testpeers {

// `openssl s_server -accept 127.0.0.1:0` followed by args, stopped when destroyed. Port() is 0
// when it did not come up (it prints "ACCEPT 127.0.0.1:<port>" once it listens). Without -www
// (or -rev, -naccept ...) s_server quits at the end of its standard input.
class SServer {
 public:
  explicit SServer(std::vector<std::string> args, std::string stderr_file = {});
  std::uint16_t Port() const { return port_; }
  // What it wrote to stderr_file so far; empty without one.
  std::string Stderr() const { return peer_ ? peer_->Stderr() : std::string(); }

 private:
  std::optional<Peer> peer_;
  std::uint16_t port_ = 0;
};

// A server on 127.0.0.1 that answers the first ClientHello with a TLS 1.0 ServerHello for
// TLS_RSA_WITH_AES_128_CBC_SHA, whatever was offered, then reads until the client gives up.
// Port() is 0 when it could not listen.
class WrongVersionServer {
 public:
  WrongVersionServer();
  ~WrongVersionServer();
  WrongVersionServer(const WrongVersionServer&) = delete;
  WrongVersionServer& operator=(const WrongVersionServer&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace velmar::testpeers
