// A scripted HTTPS (or plain HTTP) server on 127.0.0.1 (or a given address) for tests, speaking
// HTTP/1.1 and HTTP/2 (by ALPN over TLS, by prior knowledge in the clear). Each request is answered
// by the handler of its path; the server records every request it saw.
//
//   Result<std::unique_ptr<fakecenter::Server>> center = fakecenter::Server::Start();
//   (*center)->Handle("/api/agent/bootstrap", fakecenter::Reply{.body = R"({"gateways":[]})"});
//   ... client with roots (*center)->Roots() asks (*center)->URL("/api/agent/bootstrap") ...
//   EXPECT_EQ((*center)->Requests()[0].method, "GET");
//
// The accept loop and every connection run on threads of their own; Stop (or the destructor)
// ends them all, also those waiting in a delay or a hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/http/headers.h"
#include "base/tls/roots.h"
#include "testing/certs/certs.h"

namespace velmar::fakecenter {

// One request as the server received it.
struct Seen {
  std::string method;
  std::string target;     // path and query as sent
  std::string path;       // target without the query
  std::string authority;  // Host, or :authority
  std::string proto;      // "HTTP/1.1" or "HTTP/2"
  http::Headers headers;  // as received (HTTP/2 names in lower case)
  std::string body = {};
  bool tls = false;
  int connection = 0;  // the connection it came on, counted from 1 in the order accepted
};

// How the server answers one request.
struct Reply {
  int status = 200;
  // Sent in this order; a Date field is added (the server's clock, IMF-fixdate) unless one is
  // here or no_date is set. Content-Length is the server's own.
  http::Headers headers = {};
  std::string body = {};
  bool no_date = false;
  // Wait this long before the head.
  std::chrono::nanoseconds delay{0};
  // Never answer: hold the request until the client goes away or the server stops.
  bool hang = false;
  // Close the connection without answering.
  bool drop = false;
  // Announce the whole body but send only this many bytes of it, then drop the connection.
  std::optional<std::size_t> cut_after = {};
  // With cut_after: keep the connection open after the part sent, until the client goes.
  bool hold = false;
  // HTTP/1.1: send the body with the chunked coding, in pieces of chunk_size bytes (0: one).
  bool chunked = false;
  std::size_t chunk_size = 0;
  // HTTP/1.1: neither Content-Length nor chunked; the body ends when the connection closes.
  bool until_close = false;
  // Close the connection after this answer.
  bool close = false;
  // HTTP/1.1: these bytes instead of a formatted answer, then the connection is closed.
  std::string raw = {};

  // An answer with the given status and Location.
  static Reply Redirect(int status, std::string location);
};

using Handler = std::function<Reply(const Seen&)>;

struct Options {
  bool tls = true;
  // Offered by ALPN over TLS (h2 preferred); in the clear, http2 means HTTP/2 by prior
  // knowledge beside HTTP/1.1, told apart by the connection preface.
  bool http1 = true;
  bool http2 = true;
  // The certificate to present; empty: a new test CA issues one for localhost, 127.0.0.1, ::1.
  std::optional<testcerts::Issued> cert = {};
  // The server's clock for Date; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now = {};
  // The IPv4 address to listen on, such as one of a network namespace the test made.
  std::string address = "127.0.0.1";
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(Options o = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Ends the accept loop and every connection and waits for their threads.
  void Stop();

  std::uint16_t Port() const { return port_; }
  // "https://<address>:<port>" (or "http://...") followed by path.
  std::string URL(std::string_view path = "/") const;
  // The CA that issued the certificate (when the server made its own) and roots trusting it.
  const testcerts::CA& CA() const { return ca_; }
  tls::Roots Roots() const;

  // The handler for requests whose path (without query) is path; replaces an earlier one.
  // Unknown paths get 404.
  void Handle(std::string path, Handler h);
  void Handle(std::string path, Reply r);
  // Answers the requests to path with replies in turn; the last one repeats.
  void Script(std::string path, std::vector<Reply> replies);

  std::vector<Seen> Requests() const;
  // Waits until at least n requests were seen; false when that took longer than limit.
  bool WaitRequests(std::size_t n, std::chrono::nanoseconds limit = std::chrono::seconds(10)) const;
  // Connections accepted so far, and of those how many have ended.
  int Connections() const;
  bool WaitConnectionsEnded(int n, std::chrono::nanoseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  Server() = default;
  void AcceptLoop();
  void Serve(int fd, int id);

  Options options_;
  testcerts::CA ca_;
  std::unique_ptr<Impl> impl_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  ctx::Context stop_ctx_;
  ctx::CancelFunc stop_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;       // a request was recorded or a connection ended
  std::map<std::string, Handler> handlers_;  // guarded by mu_
  std::vector<Seen> seen_;                   // guarded by mu_
  int accepted_ = 0;                         // guarded by mu_
  int ended_ = 0;                            // guarded by mu_
  std::vector<std::thread> conns_;           // guarded by mu_
  std::thread acceptor_;
  bool stopped_ = false;

  friend struct Impl;
};

}  // namespace velmar::fakecenter
