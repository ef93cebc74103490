/*
 * Serves HTTP/1.1 and HTTP/2 to tests, with replies chosen by path. Start prepares the
 * certificate, the ALPN choice and the listening socket, then runs AcceptLoop on a thread, which
 * gives each connection a thread in Serve. Serve wraps the socket in a stream, settles the
 * protocol and hands ServeH1 or ServeH2 a Peer, whose answer callback records the request and runs
 * the handler. Waits on the non-blocking sockets take the stop context, so Stop can cancel them
 * and then join the threads. One mutex guards handlers, records and counts, and one condition
 * variable reports requests and ended connections.
 */
#include "testing/fakecenter/fakecenter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "base/http/stream.h"
#include "base/net/socket.h"
#include "testing/certs/tls_server.h"
#include "testing/fakecenter/serve.h"

namespace velmar::fakecenter {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Uses gmtime_r, as connection threads may format dates at the same time. Fractions of a second
// are lost; the epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Reports the oldest entry of this thread's OpenSSL error queue and drops the rest, since
// leftovers would mislead a later SSL_get_error.
Error SSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return errors::Errorf("fakecenter: {}: {}", what, buf);
}

// The server's side of a TLS connection over a non-blocking socket; every wait also ends when
// the server stops.
class ServerTLS final : public http::Stream {
 public:
  ServerTLS(SSL* ssl, net::Socket s) : ssl_(ssl), s_(std::move(s)) {}
  // The SSL goes first, while the socket is still open. SSL_set_fd does not pass on ownership of
  // the descriptor, so s_ alone closes it.
  ~ServerTLS() override {
    if (ssl_) SSL_free(ssl_);
  }

  static Result<std::unique_ptr<ServerTLS>> Accept(const ctx::Context& c, SSL_CTX* sctx,
                                                   net::Socket s) {
    SSL* ssl = SSL_new(sctx);
    if (!ssl) return Fail(SSLError("SSL_new"));
    // From here t owns both the SSL and the socket, so a failed handshake releases them on return.
    auto t = std::make_unique<ServerTLS>(ssl, std::move(s));
    SSL_set_fd(ssl, t->s_.FD());
    for (;;) {
      int r = SSL_accept(ssl);
      if (r == 1) return t;
      if (Error err = t->Await(c, r, "handshake")) return Fail(err);
    }
  }

  // Empty when no protocol was chosen, which Serve treats as not being HTTP/2.
  std::string ALPN() const {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf) override {
    for (;;) {
      std::size_t n = 0;
      int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (r == 1) return n;
      int e = SSL_get_error(ssl_, r);
      // A close_notify and a failed socket call both read as the end of the stream, so a client's
      // reset looks like a normal close to the caller.
      if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        return std::size_t{0};
      }
      if (Error err = Await(c, r, "read")) return Fail(err);
    }
  }

  Error WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      std::size_t n = 0;
      // When the call has to be repeated, done has not moved, so it gets the same pointer and
      // length again, as OpenSSL requires.
      int r = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n);
      if (r == 1) {
        done += n;
        continue;
      }
      if (Error err = Await(c, r, "write")) return err;
    }
    return {};
  }

  void Close() override {
    SendCloseNotify();
    s_.Close();
  }
  // Sends the notice at most once: Finish calls this early and then again through Close, where
  // notified_ makes it do nothing. It does not wait for the client's own notice.
  void SendCloseNotify() {
    if (s_.IsValid() && !notified_) {
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    notified_ = true;
  }
  int FD() const override { return s_.FD(); }

 private:
  // After a call that gave r: waits for the socket when OpenSSL asks to, else an error.
  Error Await(const ctx::Context& c, int r, std::string_view what) {
    int e = SSL_get_error(ssl_, r);
    // The direction may differ from that of the call: an SSL_read may have to write, for a TLS 1.3
    // key update for instance. An empty error tells the caller to repeat its call.
    if (e == SSL_ERROR_WANT_READ) return ctx::PollOne(c, s_.FD(), POLLIN);
    if (e == SSL_ERROR_WANT_WRITE) return ctx::PollOne(c, s_.FD(), POLLOUT);
    return SSLError(what);
  }

  SSL* ssl_;
  net::Socket s_;
  bool notified_ = false;
};

// Ends a connection the way a careful server does: the end of the stream first, then reading
// until the client has closed too. Closing with unread input would send a reset, which the
// client could see in place of the end of the stream.
void Finish(http::Stream& s, bool tls, const ctx::Context& stop) {
  // The notice must go out before SHUT_WR, after which nothing more can be sent. The cast holds
  // because Serve makes a ServerTLS whenever the tls option is set.
  if (tls) static_cast<ServerTLS&>(s).SendCloseNotify();
  if (s.FD() >= 0) ::shutdown(s.FD(), SHUT_WR);
  // Bounds the wait for a client that never closes; stopping the server ends it sooner.
  auto [c, cancel] = ctx::WithTimeout(stop, std::chrono::seconds(2));
  std::uint8_t buf[4096];
  for (;;) {
    Result<std::size_t> n = s.Read(c, buf);
    if (!n || *n == 0) break;
  }
  cancel();
  s.Close();
}

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const Options& o = *static_cast<const Options*>(arg);
  // The outer loop follows the server's preference, not the client's: a client that lists http/1.1
  // before h2 still gets h2 if http2 is on. With no match the handshake goes on without ALPN.
  for (std::string_view want : {std::string_view("h2"), std::string_view("http/1.1")}) {
    if (want == "h2" ? !o.http2 : !o.http1) continue;
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

struct Server::Impl {
  testcerts::SSLCtxPtr sctx;
  testcerts::Issued cert;
};

Reply Reply::Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.Add("Location", location);
  return r;
}

Result<std::unique_ptr<Server>> Server::Start(Options o) {
  // OpenSSL writes to the socket with write(): a client that went away would raise SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<Impl>();
  s->options_ = std::move(o);
  if (s->options_.tls) {
    if (s->options_.cert) {
      s->impl_->cert = *s->options_.cert;
    } else {
      Result<testcerts::CA> ca = testcerts::CA::New("Velmar Fake Center CA");
      if (!ca) return Fail(ca.error());
      s->ca_ = *ca;
      Result<testcerts::Issued> leaf = ca->Issue(testcerts::Localhost());
      if (!leaf) return Fail(leaf.error());
      s->impl_->cert = *leaf;
    }
    Result<testcerts::SSLCtxPtr> sctx = testcerts::ServerContext(s->impl_->cert);
    if (!sctx) return Fail(sctx.error());
    s->impl_->sctx = *std::move(sctx);
    // The callback keeps a pointer to options_, so they must be in their final place by now; the
    // server is on the heap and does not move.
    SSL_CTX_set_alpn_select_cb(s->impl_->sctx.get(), &SelectALPN, &s->options_);
  }

  net::Socket l(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!l.IsValid()) return Fail(net::Errno("fakecenter: socket", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, s->options_.address.c_str(), &sa.sin_addr) != 1) {
    return Fail(errors::Errorf("fakecenter: bad address {:?}", s->options_.address));
  }
  socklen_t len = sizeof sa;
  // The port in sa is still 0, so the kernel picks a free one, and getsockname writes it back into
  // sa.
  if (::bind(l.FD(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(l.FD(), 64) != 0 ||
      ::getsockname(l.FD(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fail(net::Errno("fakecenter: listen", errno));
  }
  s->port_ = ntohs(sa.sin_port);
  // The descriptor passes from l, which closes it on the failures above, to listener_, which Stop
  // closes.
  s->listener_ = l.Release();
  // The context must exist before the thread starts, as AcceptLoop polls with it at once.
  std::tie(s->stop_ctx_, s->stop_) = ctx::WithCancel(ctx::Background());
  s->acceptor_ = std::thread([srv = s.get()] { srv->AcceptLoop(); });
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // A server whose start failed has no loop to stop.
  if (stop_) stop_();
  // The acceptor is joined first, so no connection can be added after the swap below. The
  // connections are joined without mu_, because each needs it to count itself as ended. The
  // listener is closed last, when nobody polls it.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (std::thread& t : conns) t.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

std::string Server::URL(std::string_view path) const {
  return fmt::format("{}://{}:{}{}", options_.tls ? "https" : "http", options_.address, port_,
                     path);
}

tls::Roots Server::Roots() const {
  tls::Roots r;
  // ca_ holds a certificate only if Start made its own CA; with a given certificate or without TLS
  // nothing is added.
  if (ca_.Certificate().Get()) (void)r.AddPEM(ca_.Certificate().PEM(), "fake center CA");
  return r;
}

void Server::Handle(std::string path, Handler h) {
  std::lock_guard lock(mu_);
  handlers_[std::move(path)] = std::move(h);
}

void Server::Handle(std::string path, Reply r) {
  Handle(std::move(path), [r = std::move(r)](const Seen&) { return r; });
}

void Server::Script(std::string path, std::vector<Reply> replies) {
  // The counter is shared because the answer callback copies the handler for each request, and all
  // copies must advance the same position. With two replies, three requests take indices 0, 1 and
  // min(2, 1) = 1. The check for an empty list comes before size() - 1, which would wrap around.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  Handle(std::move(path), [state, replies = std::move(replies)](const Seen&) {
    std::lock_guard lock(state->first);
    if (replies.empty()) return Reply{.status = 404};
    std::size_t i = std::min(state->second++, replies.size() - 1);
    return replies[i];
  });
}

std::vector<Seen> Server::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool Server::WaitRequests(std::size_t n, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
}

int Server::Connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool Server::WaitConnectionsEnded(int n, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_ >= n; });
}

void Server::AcceptLoop() {
  for (;;) {
    // An error, such as the one after Stop cancels the context, ends the loop.
    if (ctx::PollOne(stop_ctx_, listener_, POLLIN)) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The listener is non-blocking, so a client that left between the poll and the accept gives an
    // error here instead of blocking the loop.
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // Numbers start at 1. Finished threads stay in conns_ until Stop joins them.
    int id = ++accepted_;
    conns_.emplace_back([this, fd, id] { Serve(fd, id); });
  }
}

void Server::Serve(int fd, int id) {
  net::Socket sock(fd);
  std::unique_ptr<http::Stream> stream;
  bool h2 = false;
  std::string initial;
  if (options_.tls) {
    Result<std::unique_ptr<ServerTLS>> t =
        ServerTLS::Accept(stop_ctx_, impl_->sctx.get(), std::move(sock));
    // After a failed handshake stream stays empty: nothing is served, but the connection still
    // counts as ended below.
    if (t) {
      h2 = (*t)->ALPN() == "h2";
      stream = *std::move(t);
    }
  } else {
    stream = std::make_unique<http::SocketStream>(std::move(sock));
    // In the clear, HTTP/2 by prior knowledge starts with the connection preface.
    std::uint8_t buf[64];
    // Reads only while the bytes could still become the preface: "GET" fails at its first byte,
    // "POST" at its second. What was read goes on in initial, so the protocol code loses nothing.
    // With http2 off nothing is read here.
    while (options_.http2 && initial.size() < kPreface.size() && kPreface.starts_with(initial)) {
      Result<std::size_t> n = stream->Read(stop_ctx_, buf);
      if (!n || *n == 0) break;
      initial.append(reinterpret_cast<const char*>(buf), *n);
    }
    h2 = options_.http2 && initial.starts_with(kPreface);
  }
  if (stream) {
    internal::Peer p{
        .stop = stop_ctx_,
        .s = *stream,
        .tls = options_.tls,
        .id = id,
        .answer =
            [this](Seen seen) {
              Handler h;
              {
                // The handler is copied under the lock but run without it, so it may call Requests
                // or Handle, and a slow one holds up no other connection. The request is recorded
                // first, so the handler already finds it in Requests.
                std::lock_guard lock(mu_);
                auto it = handlers_.find(seen.path);
                if (it != handlers_.end()) h = it->second;
                seen_.push_back(seen);
              }
              cv_.notify_all();
              return h ? h(seen) : Reply{.status = 404, .body = "not found\n"};
            },
        .date =
            [this] {
              return HTTPDate(options_.now ? options_.now() : std::chrono::system_clock::now());
            },
    };
    if (h2) {
      // A connection that is not HTTP/2 while http1 is off gets no answer and goes straight to
      // Finish.
      internal::ServeH2(p, std::move(initial));
    } else if (options_.http1) {
      internal::ServeH1(p, std::move(initial));
    }
    Finish(*stream, options_.tls, stop_ctx_);
  }
  {
    // Counted only after Finish, so WaitConnectionsEnded sees connections whose stream is already
    // closed.
    std::lock_guard lock(mu_);
    ++ended_;
  }
  cv_.notify_all();
}

namespace internal {

// Returns once the socket turns readable, be it by the client's closing or by bytes it sends, or
// once the server stops.
void AwaitPeerGone(Peer& p) { (void)ctx::PollOne(p.stop, p.s.FD(), POLLIN); }

std::string_view Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // Any other code gets a filler phrase, so 418 is sent as "Status"; clients go by the number.
    default:
      return "Status";
  }
}

}  // namespace internal

}  // namespace velmar::fakecenter
