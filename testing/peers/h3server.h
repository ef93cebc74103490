// gtlsserver (package ngtcp2-server), an HTTP/3 server we did not write, serving files from a
// directory of its own; stopped when destroyed.
//
//   testpeers::H3Server s({.cert_pem = leaf.ChainPEM(), .key_pem = leaf.key.PrivatePEM(),
//                          .files = {{"1k", body}}});
//   ASSERT_TRUE(s.Why().empty()) << s.Why();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::testpeers {

inline constexpr const char* kH3Server = "/usr/sbin/gtlsserver";

struct H3ServerOptions {
  std::string addr = "127.0.0.1";
  std::string cert_pem{};  // chain, leaf first
  std::string key_pem{};
  std::vector<std::pair<std::string, std::string>> files{};  // path under the root, content
  std::string mime_types{};          // a mime.types file's text; empty: the server's own table
  bool quic_dump = false;            // log the QUIC frames (the transport parameters among them)
  std::vector<std::string> extra{};  // more options, before the address
};

// n bytes of letters whose pattern has no short period, for bodies a test compares.
std::string Pattern(std::size_t n);

class H3Server {
 public:
  // Returns once it listens on a free UDP port of o.addr; when it could not, Why() says why.
  explicit H3Server(const H3ServerOptions& o);
  H3Server(const H3Server&) = delete;
  H3Server& operator=(const H3Server&) = delete;

  // Empty once it listens.
  const std::string& Why() const { return why_; }
  std::uint16_t Port() const { return port_; }
  // What it wrote to stderr so far.
  std::string Log() const { return peer_ ? peer_->Stderr() : ""; }

 private:
  tempdir::TempDir dir_;
  std::optional<Peer> peer_;
  std::uint16_t port_ = 0;
  std::string why_;
};

}  // namespace velmar::testpeers
