/*
 * Runs real TLS handshakes over loopback sockets for tests. Start binds the listener and launches
 * the acceptor thread, which hands each accepted descriptor to a Serve thread for the prelude,
 * handshake, handler and close. The threads share the open descriptors, failure reasons and ended
 * count under mu_, and ended_cv_ announces each finished connection. Destruction goes in a fixed
 * order: stop the acceptor, unblock the connections, join their threads, close what is left.
 * Extensions and other context settings belong before Start, since connections take them from the
 * context.
 */
#include "testing/certs/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace velmar::testcerts {

// Sizes the buffer first, then fills it front to back. Entries of 3 and 5 bytes need 2 + (2+3) +
// (2+5) = 14 bytes, and the leading length says 12, as it does not count itself. Lengths are
// big-endian in two bytes, so the list after its own length must not exceed 65535 bytes.
std::vector<std::uint8_t> SCTList(const std::vector<std::vector<std::uint8_t>>& entries) {
  std::size_t size = 2;
  for (const std::vector<std::uint8_t>& e : entries) size += 2 + e.size();
  std::vector<std::uint8_t> list(size);
  std::size_t at = 0;
  auto length = [&](std::size_t n) {
    list[at++] = static_cast<std::uint8_t>(n >> 8);
    list[at++] = static_cast<std::uint8_t>(n);
  };
  length(size - 2);
  for (const std::vector<std::uint8_t>& e : entries) {
    length(e.size());
    std::copy(e.begin(), e.end(), list.begin() + static_cast<std::ptrdiff_t>(at));
    at += e.size();
  }
  return list;
}

Error ServeSCTs(SSL_CTX* ctx, const std::vector<std::uint8_t>& list) {
  // SERVERINFOV2: the context bits of a TLS 1.3 Certificate entry and a TLS 1.2 ServerHello,
  // then extension 18 and its length.
  std::vector<std::uint8_t> info(8 + list.size());
  // The last two bytes are the big-endian size of the list: 300 bytes give 0x01, 0x2c. OpenSSL
  // sends the extension only to clients that offered it.
  const std::uint8_t head[8] = {0x00,
                                0x00,
                                0x11,
                                0xc0,
                                0x00,
                                18,
                                static_cast<std::uint8_t>(list.size() >> 8),
                                static_cast<std::uint8_t>(list.size())};
  std::copy(std::begin(head), std::end(head), info.begin());
  std::copy(list.begin(), list.end(), info.begin() + 8);
  if (SSL_CTX_use_serverinfo_ex(ctx, SSL_SERVERINFOV2, info.data(), info.size()) != 1) {
    const char* why = ERR_reason_error_string(ERR_get_error());
    return errors::Errorf("testcerts: serverinfo: {}", why ? why : "refused");
  }
  return {};
}
namespace {

// Reports the oldest queued error, usually the root cause, and drops the rest. The queue belongs
// to the calling thread, so this must run on the thread whose call failed.
std::string QueuedError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("error {:#x}", code);
}

// Reads errno, so call it directly after the failed system call, before anything else can
// overwrite it.
Error SysFailure(std::string_view what) {
  return errors::Errorf("testcerts: {}: {}", what, std::strerror(errno));
}

}  // namespace

Result<SSLCtxPtr> ServerContext(const Issued& issued) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail(errors::Errorf("testcerts: server context: {}", QueuedError()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // The certificate goes in before the key so that OpenSSL can check that the two match. After a
  // failure the remaining calls are skipped, which keeps the first reason at the front of the
  // error queue.
  bool ok = SSL_CTX_use_certificate(ctx.get(), issued.cert.Get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx.get(), issued.key.Get()) == 1;
  for (const Cert& c : issued.chain) {
    // add1 takes its own reference, so the Issued keeps its copy.
    ok = ok && SSL_CTX_add1_chain_cert(ctx.get(), c.Get()) == 1;
  }
  if (!ok) return Fail(errors::Errorf("testcerts: server certificate: {}", QueuedError()));
  return ctx;
}

Result<std::unique_ptr<TLSServer>> TLSServer::Start(SSL_CTX* ctx, Handler handler,
                                                    std::string_view address, Prelude prelude) {
  // A client that goes away while the server writes must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<TLSServer> s(new TLSServer());
  // The unique_ptr will release one reference; without this extra one it would release the
  // caller's.
  SSL_CTX_up_ref(ctx);
  s->ctx_.reset(ctx);
  s->handler_ = std::move(handler);
  s->prelude_ = std::move(prelude);

  // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back
  // below.
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string host(address);
  if (host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) {
      return Fail(errors::Errorf("testcerts: bad address {}", host));
    }
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) {
      return Fail(errors::Errorf("testcerts: bad address {}", host));
    }
    len = sizeof *a4;
  }
  s->listener_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listener_ < 0) return Fail(SysFailure("socket"));
  if (::bind(s->listener_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Fail(SysFailure("bind"));
  }
  if (::listen(s->listener_, 64) != 0) return Fail(SysFailure("listen"));
  // getsockname takes the buffer's capacity in len and overwrites it with the address size, so it
  // is reset from the bind length.
  len = sizeof ss;
  if (::getsockname(s->listener_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail(SysFailure("getsockname"));
  }
  s->port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (::pipe2(s->stop_pipe_, O_CLOEXEC) != 0) return Fail(SysFailure("pipe"));
  // Started last, when each field the loop reads is set. On the earlier error returns no thread
  // exists, and the destructor only closes the descriptors already opened.
  s->acceptor_ = std::thread([srv = s.get()] { srv->AcceptLoop(); });
  return s;
}

// The acceptor is joined first, so that no connection or thread can be added while the rest is
// torn down.
TLSServer::~TLSServer() {
  if (acceptor_.joinable()) {
    char b = 1;
    while (::write(stop_pipe_[1], &b, 1) < 0 && errno == EINTR) {
    }
    acceptor_.join();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Shutdown wakes threads blocked in a read or write but leaves the descriptor open, since
    // Serve closes it. A handler waiting on something else still holds up the join below.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are joined outside the lock because Serve needs mu_ to finish; joining under it
    // would deadlock.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  for (int fd : {listener_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void TLSServer::AcceptLoop() {
  for (;;) {
    std::array<pollfd, 2> p{pollfd{listener_, POLLIN, 0}, pollfd{stop_pipe_[0], POLLIN, 0}};
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop pipe is checked before the listener, so a connection still pending at shutdown is
    // not accepted.
    if (p[1].revents != 0) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Listed before its thread starts, because Serve erases the entry without checking that it was
    // found.
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TLSServer::Serve(int fd) {
  const bool go = !prelude_ || prelude_(fd);
  SSL* ssl = go ? SSL_new(ctx_.get()) : nullptr;
  bool ok = false;
  if (!go) {
    ok = true;  // ended by the prelude: no handshake, no failure
  } else if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1) {
    // Leftovers from the prelude on this thread would otherwise be reported as the handshake's
    // reason.
    ERR_clear_error();
    ok = SSL_accept(ssl) == 1;
  }
  if (!ok) {
    std::string why = QueuedError();
    std::lock_guard lock(mu_);
    failures_.push_back(why);
  } else if (ssl != nullptr) {
    if (handler_) handler_(ssl);
    // Called once, this sends close_notify without waiting for the peer's answer.
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  // SSL_free accepts null, and SSL_set_fd leaves the descriptor to its owner, so the close below
  // is the only one.
  SSL_free(ssl);
  {
    // Removed before closing, so the destructor never shuts down a reused descriptor number.
    std::lock_guard lock(mu_);
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    ::close(fd);
    // Counted after any failure is recorded, so a test that returns from WaitEnded finds the
    // reason in Failures.
    ++ended_;
  }
  ended_cv_.notify_all();
}

std::vector<std::string> TLSServer::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

// The count runs from the server's start, not from this call: to wait for a second connection,
// pass 2. Connections ended by the prelude count too.
bool TLSServer::WaitEnded(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return ended_cv_.wait_for(lock, timeout, [&] { return ended_ >= n; });
}

}  // namespace velmar::testcerts
