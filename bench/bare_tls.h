// The floor under our encrypted-DNS clients: what OpenSSL (and nghttp2) and the kernel cost for
// the same exchange with nothing of ours around it. One SSL_CTX made once; each connection is a
// non-blocking socket, connect, a handshake that verifies the chain and the name as ours must,
// then queries of a prebuilt message, each written once and read with poll and SSL_read. The
// CPU figures of ours and of the floor come from the same loop, so both meet the same load.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_util.h"

namespace velmar::benchutil {

// The process's user CPU time in seconds (the kernel's share left out).
inline double UserCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
}

// Waits up to five seconds for events on fd; false on a time-out or failure.
inline bool WaitFD(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, 5000);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Waits for what OpenSSL asked for after a call that returned r; false on a real failure.
inline bool WaitSSL(SSL* ssl, int fd, int r) {
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
      return WaitFD(fd, POLLIN);
    case SSL_ERROR_WANT_WRITE:
      return WaitFD(fd, POLLOUT);
    default:
      ERR_clear_error();
      return false;
  }
}

// Writes all of data; false on a failure.
inline bool SSLWriteAll(SSL* ssl, int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t n = 0;
    int r = SSL_write_ex(ssl, data.data() + done, data.size() - done, &n);
    if (r == 1) {
      done += n;
    } else if (!WaitSSL(ssl, fd, r)) {
      return false;
    }
  }
  return true;
}

// Reads at least one byte into buf; 0 at the end or on a failure.
inline std::size_t SSLReadSome(SSL* ssl, int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    std::size_t n = 0;
    int r = SSL_read_ex(ssl, buf.data(), buf.size(), &n);
    if (r == 1) return n;
    if (!WaitSSL(ssl, fd, r)) return 0;
  }
}

inline bool SSLReadFull(SSL* ssl, int fd, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    std::size_t n = SSLReadSome(ssl, fd, buf.subspan(got));
    if (n == 0) return false;
    got += n;
  }
  return true;
}

// A bare client: one SSL_CTX trusting ca_file, verifying name, offering alpn.
class BareTLS {
 public:
  BareTLS(const std::string& ca_file, std::string name, std::vector<std::string> alpn)
      : name_(std::move(name)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) ok_ = false;
    std::vector<std::uint8_t> wire;
    for (const std::string& p : alpn) {
      wire.push_back(static_cast<std::uint8_t>(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    if (!wire.empty())
      SSL_CTX_set_alpn_protos(ctx_, wire.data(), static_cast<unsigned>(wire.size()));
    ERR_clear_error();
  }
  BareTLS(const BareTLS&) = delete;
  BareTLS& operator=(const BareTLS&) = delete;
  ~BareTLS() { SSL_CTX_free(ctx_); }

  bool Ok() const { return ok_ && ctx_ != nullptr; }

  // One connection to server:port (IPv4): connect, verified handshake, then session(ssl, fd),
  // a close_notify and close. False when any step failed.
  bool Run(const std::string& server, std::uint16_t port,
           const std::function<bool(SSL*, int)>& session) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ||
              (errno == EINPROGRESS && WaitFD(fd, POLLOUT));
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
    SSL* ssl = ok ? SSL_new(ctx_) : nullptr;
    if (ssl != nullptr) {
      SSL_set_fd(ssl, fd);
      SSL_set_tlsext_host_name(ssl, name_.c_str());
      SSL_set1_host(ssl, name_.c_str());
      for (;;) {
        int r = SSL_connect(ssl);
        if (r == 1) break;
        if (!WaitSSL(ssl, fd, r)) {
          ok = false;
          break;
        }
      }
      ok = ok && SSL_get_verify_result(ssl) == X509_V_OK && session(ssl, fd);
      if (ok) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ERR_clear_error();
    ::close(fd);
    return ok && ssl != nullptr;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  std::string name_;
  bool ok_ = true;
};

// n DNS-over-TLS exchanges of a prebuilt query (its wire form without the length prefix).
inline bool BareDoT(SSL* ssl, int fd, std::span<const std::uint8_t> query, long n) {
  std::vector<std::uint8_t> frame;
  frame.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(query.size()));
  frame.insert(frame.end(), query.begin(), query.end());
  std::uint8_t answer[65535];
  for (long i = 0; i < n; ++i) {
    std::uint8_t len[2];
    if (!SSLWriteAll(ssl, fd, frame) || !SSLReadFull(ssl, fd, len) ||
        !SSLReadFull(ssl, fd, std::span(answer, static_cast<std::size_t>(len[0] << 8 | len[1])))) {
      return false;
    }
  }
  return true;
}

// n HTTP/1.1 exchanges of a prebuilt request; each answer read to the end of its
// Content-Length body.
inline bool BareH1(SSL* ssl, int fd, std::string_view request, long n) {
  std::vector<std::uint8_t> buf(16384);
  const auto* req = reinterpret_cast<const std::uint8_t*>(request.data());
  for (long i = 0; i < n; ++i) {
    if (!SSLWriteAll(ssl, fd, std::span(req, request.size()))) return false;
    std::size_t got = 0, need = 0;
    for (;;) {
      if (got == buf.size()) return false;
      std::size_t r = SSLReadSome(ssl, fd, std::span(buf).subspan(got));
      if (r == 0) return false;
      got += r;
      std::string_view head(reinterpret_cast<const char*>(buf.data()), got);
      std::size_t end = head.find("\r\n\r\n");
      if (end == std::string_view::npos) continue;
      if (need == 0) {
        std::string lower(head.substr(0, end));
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::size_t at = lower.find("content-length:");
        if (at == std::string::npos) return false;
        need = end + 4 + std::strtoul(lower.c_str() + at + 15, nullptr, 10);
      }
      if (got >= need) break;
    }
  }
  return true;
}

// n HTTP/2 exchanges on one nghttp2 session: a POST of body to path with the headers of ours
// (SETTINGS and the connection window as ours sends them), each answer read to END_STREAM.
inline bool BareH2(SSL* ssl, int fd, std::string_view authority, std::string_view path,
                   std::span<const std::uint8_t> body, long n) {
  struct State {
    std::span<const std::uint8_t> body;
    std::size_t pos = 0;
    std::int32_t stream = -1;
    bool closed = false;
    std::size_t got = 0;
  } st{body};
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cb, [](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t len,
             void* u) {
        static_cast<State*>(u)->got += len;
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cb, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* u) {
        auto* s = static_cast<State*>(u);
        if (id == s->stream) s->closed = true;
        return 0;
      });
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, cb, &st);
  nghttp2_session_callbacks_del(cb);
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 131072},
                                 {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 65536}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, 3);
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 262144);
  const std::string length = std::to_string(body.size());
  auto nv = [](std::string_view a, std::string_view b) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(a.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(b.data())), a.size(),
                      b.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv headers[] = {nv(":method", "POST"),
                                nv(":scheme", "https"),
                                nv(":authority", authority),
                                nv(":path", path),
                                nv("accept", "application/dns-message"),
                                nv("content-type", "application/dns-message"),
                                nv("content-length", length)};
  nghttp2_data_provider provider{};
  provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                              std::uint32_t* flags, nghttp2_data_source*, void* u) -> ssize_t {
    auto* s = static_cast<State*>(u);
    std::size_t k = std::min(len, s->body.size() - s->pos);
    std::memcpy(buf, s->body.data() + s->pos, k);
    s->pos += k;
    if (s->pos == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(k);
  };
  std::uint8_t buf[16384];
  bool ok = true;
  for (long i = 0; ok && i < n; ++i) {
    st.pos = 0;
    st.closed = false;
    st.stream =
        nghttp2_submit_request(session, nullptr, headers, std::size(headers), &provider, nullptr);
    ok = st.stream > 0;
    while (ok && !st.closed) {
      const std::uint8_t* out = nullptr;
      std::string pending;
      for (ssize_t k; (k = nghttp2_session_mem_send(session, &out)) > 0;) {
        pending.append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(k));
      }
      if (!pending.empty()) {
        ok = SSLWriteAll(
            ssl, fd,
            std::span(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()));
      }
      if (!ok || st.closed) break;
      std::size_t r = SSLReadSome(ssl, fd, buf);
      ok = r > 0 && nghttp2_session_mem_recv(session, buf, r) >= 0;
    }
  }
  nghttp2_session_del(session);
  return ok && st.got > 0;
}

// Like FirstAndReusedCPU, with the floor beside ours in the same loop: each iteration runs a
// task of one query and one of 1 + reused, ask(n), then bare connections of as many queries,
// bare(n). Reports the medians of both, in CPU time and in user time (the kernel's share left
// out). The first error ends the benchmark.
template <class Ask, class Bare>
void FirstAndReusedCPUBeside(benchmark::State& state, Ask ask, Bare bare, int reused = 100) {
  std::vector<double> first, per_reused, ufirst, uper_reused;
  std::vector<double> bfirst, bper_reused, bufirst, buper_reused;
  // CPU and user time of f().
  auto cost = [](auto&& f, double& cpu, double& user) {
    double t0 = CPUSeconds(), u0 = UserCPUSeconds();
    bool ok = f();
    cpu = CPUSeconds() - t0;
    user = UserCPUSeconds() - u0;
    return ok;
  };
  for (auto _ : state) {
    double c1 = 0, u1 = 0, cn = 0, un = 0;
    Error err;
    auto run = [&](long n) {
      auto rep = ask(n);
      if (rep.err) err = rep.err;
      return !rep.err;
    };
    if (!cost([&] { return run(1); }, c1, u1) || !cost([&] { return run(1 + reused); }, cn, un)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    first.push_back(c1);
    ufirst.push_back(u1);
    per_reused.push_back((cn - c1) / reused);
    uper_reused.push_back((un - u1) / reused);
    if (!cost([&] { return bare(1); }, c1, u1) || !cost([&] { return bare(1 + reused); }, cn, un)) {
      state.SkipWithError("a bare exchange failed");
      return;
    }
    bfirst.push_back(c1);
    bufirst.push_back(u1);
    bper_reused.push_back((cn - c1) / reused);
    buper_reused.push_back((un - u1) / reused);
  }
  state.counters["cpu_us_first_query"] = Median(first) * 1e6;
  state.counters["cpu_us_reused_query"] = Median(per_reused) * 1e6;
  state.counters["bare_cpu_us_first_query"] = Median(bfirst) * 1e6;
  state.counters["bare_cpu_us_reused_query"] = Median(bper_reused) * 1e6;
  state.counters["user_us_first_query"] = Median(ufirst) * 1e6;
  state.counters["user_us_reused_query"] = Median(uper_reused) * 1e6;
  state.counters["bare_user_us_first_query"] = Median(bufirst) * 1e6;
  state.counters["bare_user_us_reused_query"] = Median(buper_reused) * 1e6;
}

}  // namespace velmar::benchutil
