/*
 * Brings up two TLS servers on loopback ports the kernel picks, one a child process and one a
 * thread. Each constructor sets port_ only after its socket listens and returns early on failure,
 * so a port of 0 tells the caller that there is no server.
 */
#include "testing/peers/tls_peers.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>

namespace velmar::testpeers {

SServer::SServer(std::vector<std::string> args, std::string stderr_file) {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<Peer> peer =
      Peer::Start({.argv = argv, .stderr_file = std::move(stderr_file), .stdout_pipe = true});
  if (!peer) return;
  peer_ = std::move(*peer);
  // Lines before the ACCEPT one are skipped; the end of the output or a ReadLine timeout ends the
  // loop with port_ still 0.
  while (std::optional<std::string> line = peer_->ReadLine()) {
    if (line->starts_with("ACCEPT ")) {
      std::string_view p = std::string_view(*line).substr(line->rfind(':') + 1);
      std::from_chars(p.data(), p.data() + p.size(), port_);
      break;
    }
  }
}

WrongVersionServer::WrongVersionServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::array<char, 4096> hello{};
    if (::recv(fd, hello.data(), hello.size(), 0) > 0) {
      // The lengths depend on each other: the body is 2 bytes of version, 32 of random and 4 more,
      // so 38, and the 4-byte handshake header makes the record 42.
      std::vector<std::uint8_t> m = {0x16, 0x03, 0x01, 0x00, 42, 0x02, 0x00, 0x00, 38, 0x03, 0x01};
      m.insert(m.end(), 32, 0x42);                  // random
      m.insert(m.end(), {0x00, 0x00, 0x2f, 0x00});  // no session id, AES128-SHA, no compression
      ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
      ::recv(fd, hello.data(), hello.size(), 0);  // until the client gives up
    }
    ::close(fd);
  });
}

WrongVersionServer::~WrongVersionServer() {
  ::shutdown(listener_, SHUT_RDWR);
  // The shutdown wakes a thread still in poll, and the join comes before the close so that it
  // never uses a stale descriptor. A connected client must hang up or send first, or the last recv
  // holds this up.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace velmar::testpeers
