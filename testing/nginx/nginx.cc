/*
 * Fills a temporary directory with a fresh CA, a leaf certificate it signed, the served files and
 * a generated nginx.conf, then runs nginx on it as a child process. The order in Start matters:
 * the port is chosen first, Config writes it into the file, and Spawn starts nginx on that file.
 * The log readers open nginx's files in the same directory, and BaseURL uses the port that Start
 * stored.
 */
#include "testing/nginx/nginx.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/ctx/ctx.h"
#include "base/netip/netip.h"

namespace velmar::testnginx {

bool Installed() { return access(kNginx, X_OK) == 0; }

std::string Nginx::Start(Options o) {
  options_ = std::move(o);
  if (dir_.Path().empty()) return "no temporary directory";
  Result<testcerts::CA> ca = testcerts::CA::New("nginx test CA");
  if (!ca) return ca.error().Message();
  Result<testcerts::Issued> leaf = ca->Issue(options_.cert.value_or(testcerts::Localhost()));
  if (!leaf) return leaf.error().Message();
  if (Error err = roots_.AddPEM(ca->Certificate().PEM())) return err.Message();
  std::error_code ec;
  std::filesystem::create_directories(dir_.Path("www"), ec);
  if (ec) return ec.message();
  std::vector<std::pair<std::string, std::string>> files = {{"cert.pem", leaf->ChainPEM()},
                                                            {"key.pem", leaf->key.PrivatePEM()},
                                                            {"ca.pem", ca->Certificate().PEM()}};
  for (const auto& [name, content] : options_.files) files.emplace_back("www/" + name, content);
  for (const auto& [name, content] : files) {
    std::filesystem::create_directories(std::filesystem::path(dir_.Path(name)).parent_path(), ec);
    if (ec) return ec.message();
    if (Result<std::string> p = dir_.Write(name, content); !p) return p.error().Message();
  }
  // Another process may take the free port before nginx binds it; then try another.
  std::string first = options_.listen.empty() ? "127.0.0.1" : options_.listen.front();
  // nginx writes an IPv6 address as "[::1]", but FreePort parses the bare "::1", so the brackets
  // are cut off.
  std::string free_on = first.starts_with('[') ? first.substr(1, first.size() - 2) : first;
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = testpeers::FreePort(free_on);
    if (port_ == 0) return "no free port";
    if (Result<std::string> p = dir_.Write("nginx.conf", Config()); !p) {
      return p.error().Message();
    }
    why = Spawn();
    // Another port is tried only when nginx has exited, as it does when it cannot bind. Success,
    // or an nginx that runs on without listening, ends the loop; after three tries the last reason
    // is returned.
    if (why.empty() || !nginx_ || !nginx_->Exited()) break;
  }
  return why;
}

std::string Nginx::BaseURL(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", options_.tls ? "https" : "http", port_, path);
}

// Waits at most 500 times 10 ms, about five seconds, and then returns the log as it is, so a
// caller must still check that the lines it wants are there.
std::string Nginx::AccessLogOf(std::size_t lines) const {
  std::string log;
  for (int i = 0; i < 500; ++i) {
    log = AccessLog();
    if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) >= lines) break;
    ctx::Background().Wait(std::chrono::milliseconds(10));
  }
  return log;
}

std::string Nginx::Config() const {
  const std::string& d = dir_.Path();
  std::string listen;
  for (const std::string& a : options_.listen) {
    listen += fmt::format("    listen {}:{}{}{};\n", a, port_, options_.tls ? " ssl" : "",
                          options_.http2 ? " http2" : "");
  }
  std::string extra = options_.server ? options_.server(port_) : "";
  // Doubled braces are fmt's escape for the single ones nginx needs; {0} is the directory, {1} the
  // listen lines and {2} the extra directives.
  return fmt::format(R"(daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log info;
events {{ worker_connections 64; }}
http {{
  log_format proto '$server_protocol $request_uri';
  access_log {0}/access.log proto;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  default_type application/json;
  server {{
{1}    ssl_certificate {0}/cert.pem;
    ssl_certificate_key {0}/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root {0}/www;
{2}
  }}
}}
)",
                     d, listen, extra);
}

// Starts nginx and waits until it listens on its first address, or has exited.
std::string Nginx::Spawn() {
  const std::string& d = dir_.Path();
  // The -e option names the log before the configuration is read, so an error in nginx.conf itself
  // also lands where Log looks for it.
  Result<testpeers::Peer> nginx = testpeers::Peer::Start(
      {.argv = {kNginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}});
  if (!nginx) return nginx.error().Message();
  nginx_ = std::move(*nginx);
  std::string first = options_.listen.empty() ? "127.0.0.1" : options_.listen.front();
  if (first.starts_with('[')) first = first.substr(1, first.size() - 2);
  Result<netip::Addr> addr = netip::ParseAddr(first);
  if (!addr) return addr.error().Message();
  Error err = nginx_->WaitListening(testpeers::Proto::kTCP, netip::AddrPort(*addr, port_));
  return err ? err.Message() + ": " + Log() : "";
}

std::string Nginx::Log(std::string_view name) const {
  std::string out;
  std::FILE* f = std::fopen(dir_.Path(name).c_str(), "r");
  // A log that nginx has not created yet reads as empty, which lets AccessLogOf go on polling.
  if (!f) return out;
  char buf[1024];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace velmar::testnginx
