// Debian's nginx as an independent HTTPS peer for tests: in the foreground on a loopback port,
// configured and rooted in a temporary directory, serving static files over HTTP/1.1 and HTTP/2
// (by ALPN), so that our client and our fake servers cannot agree on a mistake.
//
//   testnginx::Nginx nginx;
//   std::string why = nginx.Start({.files = {{"api/x", "{}"}}});
//   ASSERT_EQ(why, "");
//   ... a client with roots nginx.Roots() asks nginx.BaseURL("/api/x") ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/tls/roots.h"
#include "testing/certs/certs.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::testnginx {

inline constexpr const char* kNginx = "/usr/sbin/nginx";

// True when nginx is installed (scripts/setup installs it).
bool Installed();

struct Options {
  // Files under the document root: a path relative to it (directories are made) and contents.
  std::vector<std::pair<std::string, std::string>> files{};
  // Directives placed in the server block after its root, given the port it listens on.
  std::function<std::string(std::uint16_t port)> server{};
  // Addresses to listen on, as nginx writes them: "127.0.0.1", "[::1]".
  std::vector<std::string> listen{"127.0.0.1"};
  // The certificate's names; empty: localhost, 127.0.0.1 and ::1.
  std::optional<testcerts::CertOptions> cert{};
  // Off: plain HTTP on the port (BaseURL then gives "http://"); HTTP/2 is then prior knowledge
  // only.
  bool tls = true;
  // Off: HTTP/1.1 only.
  bool http2 = true;
};

class Nginx {
 public:
  // Empty on success, else why it did not start.
  std::string Start(Options o = {});

  std::uint16_t Port() const { return port_; }
  // "https://127.0.0.1:<port>" (or "http://...") followed by path.
  std::string BaseURL(std::string_view path = "") const;
  // The document root, for files made after the start.
  std::string Root() const { return dir_.Path("www"); }
  // Roots that trust the server's certificate, and a PEM file of their CA for other clients.
  const tls::Roots& Roots() const { return roots_; }
  std::string CAFile() const { return dir_.Path("ca.pem"); }
  // One line per request: the protocol and the request target.
  std::string AccessLog() const { return Log("access.log"); }
  // nginx writes a request's log line after it has sent the answer, so the client can be done
  // before the line is there: polls the file (bounded) until it has `lines` lines.
  std::string AccessLogOf(std::size_t lines) const;

 private:
  std::string Config() const;
  std::string Spawn();
  std::string Log(std::string_view name = "error.log") const;

  Options options_;
  tempdir::TempDir dir_;
  tls::Roots roots_;
  std::uint16_t port_ = 0;
  std::optional<testpeers::Peer> nginx_;
};

}  // namespace velmar::testnginx
