/*
 * Writes the key, the certificate and the served files into the object's own directory, starts the
 * HTTP/3 server on them and waits until its UDP port is bound. The first step that fails puts its
 * reason in why_ and ends the constructor. peer_ is set last, so a process that started but did
 * not listen is stopped with the local Peer.
 */
#include "testing/peers/h3server.h"

#include <filesystem>
#include <system_error>

#include "base/netip/netip.h"

namespace velmar::testpeers {

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // Steps of 7 alone would repeat every 26 bytes; i / 251 moves the sequence on by one letter
  // every 251 bytes. Index 1 gives 'h', and index 251 gives (1757 + 1) % 26 = 16, 'q' instead of
  // 'p'.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

H3Server::H3Server(const H3ServerOptions& o) {
  std::error_code ec;
  bool wrote = dir_.Write("key.pem", o.key_pem) && dir_.Write("cert.pem", o.cert_pem) &&
               std::filesystem::create_directory(dir_.Path("htdocs"), ec);
  for (const auto& [path, content] : o.files) {
    wrote = wrote && dir_.Write("htdocs/" + path, content);
  }
  if (wrote && !o.mime_types.empty()) wrote = bool(dir_.Write("mime.types", o.mime_types));
  if (!wrote) {
    why_ = "cannot write the server's files";
    return;
  }
  Result<netip::Addr> ip = netip::ParseAddr(o.addr);
  if (!ip) {
    why_ = ip.error().Message();
    return;
  }
  port_ = FreePort(o.addr);
  std::vector<std::string> argv = {kH3Server};
  if (!o.quic_dump) argv.push_back("--no-quic-dump");
  argv.insert(argv.end(), {"--no-http-dump", "-d", dir_.Path("htdocs")});
  if (!o.mime_types.empty()) argv.push_back("--mime-types-file=" + dir_.Path("mime.types"));
  argv.insert(argv.end(), o.extra.begin(), o.extra.end());
  argv.insert(argv.end(),
              {o.addr, std::to_string(port_), dir_.Path("key.pem"), dir_.Path("cert.pem")});
  Result<Peer> peer = Peer::Start({.argv = argv, .stderr_file = dir_.Path("server.log")});
  if (!peer) {
    why_ = peer.error().Message();
    return;
  }
  if (Error err = peer->WaitListening(Proto::kUDP, netip::AddrPort(*ip, port_))) {
    why_ = err.Message() + peer->Stderr();
    return;
  }
  peer_ = std::move(*peer);
}

}  // namespace velmar::testpeers
