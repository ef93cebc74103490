#include <errno.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/crypto/random.h"
#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "base/quic/callbacks.h"
#include "base/quic/quic.h"
#include "base/quic/tls_session.h"
#include "base/tls/roots.h"

namespace velmar::quic {

namespace {

constexpr std::size_t kMaxDatagram = 65536;
// Datagrams read in one round before the driver writes again, so acknowledgements keep flowing
// under a flood.
constexpr int kMaxReadsPerRound = 64;
// Our connection IDs' length, and how many spare ones (with their reset tokens) are drawn
// before the first flight: ngtcp2 hands out one fewer than the peer's limit (at most 8) at once
// after the handshake.
constexpr std::size_t kSCIDLen = 17;
constexpr std::size_t kSpareIDs = 7;
constexpr std::size_t kSpareIDBytes = kSpareIDs * (kSCIDLen + NGTCP2_STATELESS_RESET_TOKENLEN);

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

bool FullBuffer(const Error& err) {
  int e = net::ErrnoOf(err);
  return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS;
}

Error TimedOut(std::string_view what) {
  return errors::Errorf("quic: {}: {}", what, net::Errno(ETIMEDOUT));
}

Error Closed(ConnectionClosed cc) {
  std::string kind;
  switch (cc.kind) {
    case CloseKind::kTransport:
      kind = "transport error";
      break;
    case CloseKind::kApplication:
      kind = "application error";
      break;
    case CloseKind::kVersionNegotiation:
      kind = "version negotiation";
      break;
    case CloseKind::kIdle:
      kind = "idle time-out";
      break;
  }
  std::string text =
      cc.kind == CloseKind::kIdle
          ? std::string("quic: connection closed: idle time-out")
          : fmt::format("quic: connection closed by {} ({} 0x{:x}{}{})", cc.remote ? "peer" : "us",
                        kind, cc.code, cc.reason.empty() ? "" : ": ", cc.reason);
  Error cause;
  if (cc.kind == CloseKind::kTransport && cc.remote && cc.code >= kCryptoError &&
      cc.code <= kCryptoError + 0xff) {
    int alert = static_cast<int>(cc.code - kCryptoError);
    cause = errors::Typed(tls::AlertError{alert, tls::AlertDescription(alert)},
                          fmt::format("tls: alert {} ({})", alert, tls::AlertDescription(alert)));
    text += ": " + cause.Message();
  } else if (cc.kind == CloseKind::kIdle) {
    cause = net::Errno(ETIMEDOUT);
    text += ": " + cause.Message();
  }
  return errors::Typed(std::move(cc), std::move(text), std::move(cause));
}

Error StreamFailed(StreamError se) {
  std::string text = fmt::format("quic: stream {} {} with code 0x{:x}", se.stream_id,
                                 se.remote ? "reset by peer" : "cancelled", se.code);
  return errors::Typed(se, std::move(text));
}

struct Addr {
  sockaddr_storage sa{};
  socklen_t len = 0;
};

Result<Addr> ToAddr(const netip::AddrPort& ap) {
  Addr a;
  Result<socklen_t> len = netip::ToSockaddr(ap, &a.sa);
  if (!len) return Fail(len.error());
  a.len = *len;
  return a;
}

}  // namespace

struct StreamState {
  // Bytes written but not yet acknowledged; send[0] is at offset send_base.
  std::string send;
  std::uint64_t send_base = 0;
  std::uint64_t sent = 0;  // the offset handed to ngtcp2 so far
  bool fin_queued = false;
  bool fin_sent = false;
  bool blocked = false;  // flow control: until the peer gives credit
  std::string recv;
  bool recv_fin = false;
  Error write_err;
  Error read_err;
  bool cancelled = false;
  bool closed = false;    // ngtcp2 is done with it
  bool released = false;  // the Stream object is gone

  std::uint64_t SendEnd() const { return send_base + send.size(); }
  bool HasToSend() const { return sent < SendEnd() || (fin_queued && !fin_sent); }
};

struct OpenRequest {
  std::int64_t id = -1;
};

struct Conn::Impl : public AppHost {
  PacketConn* pc = nullptr;
  Config config;
  tls::Config tls_config;
  Addr local;
  Addr remote;
  netip::AddrPort remote_ap;
  internal::TLSSession tls;
  ngtcp2_conn* conn = nullptr;
  int wake_fd = -1;
  // Armed by a caller that moved ngtcp2's timer earlier while the driver slept, so that the
  // driver wakes for the timer itself rather than at once just to learn of it.
  int timer_fd = -1;

  // Everything below is guarded by mu. The driver holds it except while it polls.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool handshake_done = false;
  bool finished = false;
  Error err;
  Error app_err;  // the error an application-layer callback gave
  tls::ConnState state;
  std::map<std::int64_t, StreamState> streams;
  std::deque<std::shared_ptr<OpenRequest>> opens;
  std::vector<std::pair<std::int64_t, std::uint64_t>> cancels;
  std::map<std::int64_t, std::uint64_t> consumed;
  std::uint64_t consumed_total = 0;  // the sum over consumed
  bool close_called = false;         // Conn::Close ran once
  bool close_requested = false;
  bool abort_requested = false;  // ends without a CONNECTION_CLOSE (a handshake abandoned)
  std::uint64_t close_code = 0;
  std::string close_reason;
  bool app_wake = false;
  // The driver sleeps in poll (mu released) until the socket, a wake-up or polling_until.
  bool polling = false;
  ngtcp2_tstamp polling_until = UINT64_MAX;
  ngtcp2_tstamp timer_at = UINT64_MAX;  // when timer_fd fires; UINT64_MAX: disarmed
  ngtcp2_tstamp wake_at = UINT64_MAX;   // the timer the last WritePackets left to wait for
  bool pacing = false;                  // the handshake's last flight went out
  // While the driver holds mu, waiters are told once it lets go of it, not at each event:
  // a waiter woken earlier would only block on mu again.
  bool defer_notify = false;
  bool notify_pending = false;
  std::int64_t last_sent_stream = -1;
  std::array<std::uint8_t, kSpareIDBytes> spare_ids{};
  std::size_t spare_ids_used = 0;
  std::array<std::uint8_t, kMaxDatagram> buf;  // only ever read after being written
  std::jthread driver;

  // Not value-initialised: zeroing the 64 KiB buffer cost some 30 us before the first flight.
  Impl() {}
  ~Impl() override {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (wake_fd >= 0) ::close(wake_fd);
    if (timer_fd >= 0) ::close(timer_fd);
  }

  void Notify() {
    if (defer_notify) {
      notify_pending = true;
    } else {
      cv.notify_all();
    }
  }

  // On a caller's thread while the driver sleeps: the driver must be up by ngtcp2's expiry.
  // An earlier expiry than the driver's own arms timer_fd; only a failure to arm wakes it now.
  void WakeBy(ngtcp2_tstamp expiry) {
    if (expiry >= polling_until || expiry >= timer_at) return;
    itimerspec its{};
    its.it_value.tv_sec = static_cast<time_t>(expiry / NGTCP2_SECONDS);
    its.it_value.tv_nsec = static_cast<long>(expiry % NGTCP2_SECONDS);
    // A zero it_value would disarm; an expiry at 0 has long passed anyway.
    if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
    if (::timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &its, nullptr) != 0) {
      Wake();
      return;
    }
    timer_at = expiry;
  }

  // On the driver, awake: timer_fd's time is ngtcp2's own again, which the driver waits for.
  void DisarmTimer() {
    if (timer_at == UINT64_MAX) return;
    itimerspec its{};
    [[maybe_unused]] int rv = ::timerfd_settime(timer_fd, 0, &its, nullptr);
    timer_at = UINT64_MAX;
  }

  void Wake() {
    std::uint64_t one = 1;
    // A counter that cannot grow is still readable: no wake-up is lost.
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // ---- AppHost: called from application-layer callbacks on the driver thread ----
  Result<std::int64_t> OpenBidiStream() override {
    std::int64_t id = -1;
    if (int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr); rv != 0) {
      return Fail(errors::New(fmt::format("quic: open stream: {}", ngtcp2_strerror(rv))));
    }
    return id;
  }
  Result<std::int64_t> OpenUniStream() override {
    std::int64_t id = -1;
    if (int rv = ngtcp2_conn_open_uni_stream(conn, &id, nullptr); rv != 0) {
      return Fail(errors::New(fmt::format("quic: open stream: {}", ngtcp2_strerror(rv))));
    }
    return id;
  }
  void Consume(std::int64_t stream_id, std::size_t n) override {
    // A stream already closed has no window left to extend; the connection's still counts.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
  }
  void ShutdownStream(std::int64_t stream_id, std::uint64_t code) override {
    ngtcp2_conn_shutdown_stream(conn, stream_id, code);
  }
  void ShutdownRead(std::int64_t stream_id, std::uint64_t code) override {
    ngtcp2_conn_shutdown_stream_read(conn, stream_id, code);
  }
  void ShutdownWrite(std::int64_t stream_id, std::uint64_t code) override {
    ngtcp2_conn_shutdown_stream_write(conn, stream_id, code);
  }

  // The first error ends the connection; later ones are dropped.
  void Finish(Error e) {
    if (finished) return;
    finished = true;
    tls.Abandon();
    err = std::move(e);
    for (auto& [id, s] : streams) {
      if (!s.read_err) s.read_err = err;
      if (!s.write_err) s.write_err = err;
    }
    if (config.app) config.app->OnClosed(err);
    Notify();
  }

  // Whatever an application callback returned becomes the reason to fail the ngtcp2 call.
  int AppResult(Error e) {
    if (!e) return 0;
    if (!app_err) app_err = std::move(e);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }

  // ---- ngtcp2 callbacks ----
  static Impl* Of(void* user_data) { return static_cast<Impl*>(user_data); }

  static int OnHandshakeCompleted(ngtcp2_conn*, void* user_data) {
    Impl* self = Of(user_data);
    self->handshake_done = true;
    self->tls.Abandon();
    return 0;
  }

  static int OnRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    Impl* self = Of(user_data);
    bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    auto it = self->streams.find(id);
    if (it == self->streams.end()) {
      if (self->config.app) {
        return self->AppResult(self->config.app->OnStreamData(*self, id, {data, len}, fin));
      }
      // Nobody reads this stream: drop the data but keep the peer's credit flowing.
      self->Consume(id, len);
      return 0;
    }
    StreamState& s = it->second;
    if (s.released || s.cancelled) {
      self->Consume(id, len);
      return 0;
    }
    s.recv.append(reinterpret_cast<const char*>(data), len);
    if (fin) s.recv_fin = true;
    self->Notify();
    return 0;
  }

  static int OnAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                     void* user_data, void*) {
    Impl* self = Of(user_data);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) {
      if (!self->config.app) return 0;
      return self->AppResult(self->config.app->OnAcked(*self, id, offset, len));
    }
    StreamState& s = it->second;
    std::uint64_t end = offset + len;
    if (end > s.send_base) {
      std::uint64_t drop = std::min<std::uint64_t>(end - s.send_base, s.send.size());
      s.send.erase(0, drop);
      s.send_base += drop;
    }
    return 0;
  }

  static int OnStreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                           void* user_data, void*) {
    Impl* self = Of(user_data);
    bool has_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
    auto it = self->streams.find(id);
    if (it == self->streams.end()) {
      if (!self->config.app) return 0;
      return self->AppResult(self->config.app->OnStreamClose(
          *self, id, has_code ? std::optional<std::uint64_t>(code) : std::nullopt));
    }
    StreamState& s = it->second;
    s.closed = true;
    if (has_code && !s.cancelled) {
      // The peer stopped our sending (STOP_SENDING, which ngtcp2 answers with a reset), or
      // reset its own: either way the code is the peer's.
      Error e = StreamFailed({id, code, true});
      if (!s.write_err && !s.fin_sent) s.write_err = e;
      if (!s.read_err && !s.recv_fin) s.read_err = e;
    }
    if (s.released) self->streams.erase(it);
    self->Notify();
    return 0;
  }

  static int OnStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                           void* user_data, void*) {
    Impl* self = Of(user_data);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) {
      if (!self->config.app) return 0;
      return self->AppResult(self->config.app->OnStreamReset(*self, id, code));
    }
    StreamState& s = it->second;
    if (!s.read_err && !s.cancelled) s.read_err = StreamFailed({id, code, true});
    self->Notify();
    return 0;
  }

  static int OnExtendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                                   void*) {
    Impl* self = Of(user_data);
    auto it = self->streams.find(id);
    if (it != self->streams.end()) {
      it->second.blocked = false;
      return 0;
    }
    if (!self->config.app) return 0;
    return self->AppResult(self->config.app->OnExtendMaxStreamData(*self, id));
  }

  // The spare IDs come from bytes drawn on the caller's thread before the first flight: the
  // driver is a new thread, and OpenSSL sets up a random generator of its own for a thread's
  // first draw (some 100 us, which fell between the server's flight and our Finished).
  static int OnNewConnectionID(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token,
                               std::size_t cidlen, void* user_data) {
    Impl* self = Of(user_data);
    const std::size_t need = cidlen + NGTCP2_STATELESS_RESET_TOKENLEN;
    if (self->spare_ids_used + need > self->spare_ids.size()) {
      return ClientCallbacks().get_new_connection_id(conn, cid, token, cidlen, user_data);
    }
    const std::uint8_t* p = self->spare_ids.data() + self->spare_ids_used;
    std::memcpy(cid->data, p, cidlen);
    cid->datalen = cidlen;
    std::memcpy(token, p + cidlen, NGTCP2_STATELESS_RESET_TOKENLEN);
    self->spare_ids_used += need;
    return 0;
  }

  static int SelectPreferredAddr(ngtcp2_conn*, ngtcp2_path* dest,
                                 const ngtcp2_preferred_addr* paddr, void* user_data) {
    Impl* self = Of(user_data);
    if (!self->config.follow_preferred_address) return 0;
    if (self->remote.sa.ss_family == AF_INET && paddr->ipv4_present) {
      std::memcpy(dest->remote.addr, &paddr->ipv4, sizeof paddr->ipv4);
      dest->remote.addrlen = sizeof paddr->ipv4;
    } else if (self->remote.sa.ss_family == AF_INET6 && paddr->ipv6_present) {
      std::memcpy(dest->remote.addr, &paddr->ipv6, sizeof paddr->ipv6);
      dest->remote.addrlen = sizeof paddr->ipv6;
    }
    return 0;
  }

  Error Init(const netip::AddrPort& to) {
    remote_ap = to;
    Result<Addr> r = ToAddr(to);
    if (!r) return errors::Errorf("quic: remote address: {}", r.error());
    remote = *r;
    Result<netip::AddrPort> la = pc->LocalAddr();
    if (!la) return errors::Errorf("quic: local address: {}", la.error());
    Result<Addr> l = ToAddr(*la);
    if (!l) return errors::Errorf("quic: local address: {}", l.error());
    local = *l;

    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) return errors::Errorf("quic: eventfd: {}", net::Errno(errno));
    timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd < 0) return errors::Errorf("quic: timerfd: {}", net::Errno(errno));

    std::vector<std::string> alpn = config.alpn.empty() ? tls_config.alpn : config.alpn;
    std::string name = config.server_name.empty() ? tls_config.server_name : config.server_name;
    // Under kInsecureSkip the chain is checked all the same, for the state to tell, as
    // base/tls does; only kRoots refuses for it.
    internal::ChainCheck check;
    if (tls_config.verify != tls::VerifyMode::kCustom) {
      check = [roots = tls_config.roots ? *tls_config.roots : tls::SystemRoots(),
               verify_name = tls_config.verify_name.empty() ? name : tls_config.verify_name](
                  std::span<const crypto::Bytes> chain) {
        return tls::VerifyChain(chain, verify_name, roots);
      };
    }
    if (Error e =
            tls.Init(alpn, name, std::move(check), tls_config.verify == tls::VerifyMode::kRoots,
                     tls_config.verify_callback)) {
      return e;
    }

    ngtcp2_callbacks cb = ClientCallbacks();
    cb.handshake_completed = &Impl::OnHandshakeCompleted;
    cb.recv_stream_data = &Impl::OnRecvStreamData;
    cb.acked_stream_data_offset = &Impl::OnAcked;
    cb.stream_close = &Impl::OnStreamClose;
    cb.stream_reset = &Impl::OnStreamReset;
    // No extend_max_local_streams_bidi: new stream credit is read on the driver, whose next
    // round opens the streams that wait for it (waking their callers only then).
    cb.extend_max_stream_data = &Impl::OnExtendMaxStreamData;
    cb.get_new_connection_id = &Impl::OnNewConnectionID;
    // Without the callback ngtcp2 never moves to a preferred address.
    if (config.follow_preferred_address) cb.select_preferred_addr = &Impl::SelectPreferredAddr;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    settings.handshake_timeout =
        static_cast<ngtcp2_duration>(config.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    settings.max_window = config.connection_window;
    settings.max_stream_window = config.stream_window;
    settings.ack_thresh = std::max<std::size_t>(config.ack_threshold, 1);

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = config.stream_window;
    params.initial_max_stream_data_bidi_remote = config.stream_window;
    params.initial_max_stream_data_uni = config.stream_window;
    params.initial_max_data = config.connection_window;
    params.initial_max_streams_bidi = config.peer_bidi_streams;
    params.initial_max_streams_uni = config.peer_uni_streams;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(config.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    // We never move, so the server need not keep spare connection IDs for us.
    params.disable_active_migration = 1;

    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    scid.datalen = kSCIDLen;
    if (crypto::RandomBytes({dcid.data, dcid.datalen}) ||
        crypto::RandomBytes({scid.data, scid.datalen}) || crypto::RandomBytes(spare_ids)) {
      return errors::New("quic: no random connection IDs");
    }
    ngtcp2_path path{};
    path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local.sa), local.len};
    path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote.sa), remote.len};
    if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                        &settings, &params, nullptr, this);
        rv != 0) {
      conn = nullptr;
      return errors::New(fmt::format("quic: new connection: {}", ngtcp2_strerror(rv)));
    }
    tls.SetConn(conn);
    ngtcp2_conn_set_tls_native_handle(conn, tls.Get());
    return {};
  }

  // ---- the driver ----

  // The error of a failed ngtcp2 call, after which the connection is done; sends our
  // CONNECTION_CLOSE where ngtcp2 still allows one.
  void EndWith(int rv) {
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_conn_get_connection_close_error(conn, &cc);
      ConnectionClosed out;
      switch (cc.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
          out.kind = CloseKind::kTransport;
          break;
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
          out.kind = CloseKind::kApplication;
          break;
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
          out.kind = CloseKind::kVersionNegotiation;
          break;
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
          out.kind = CloseKind::kIdle;
          break;
      }
      out.code = cc.error_code;
      if (cc.reason != nullptr) out.reason.assign(reinterpret_cast<char*>(cc.reason), cc.reasonlen);
      out.remote = rv == NGTCP2_ERR_DRAINING;
      Finish(Closed(std::move(out)));
      return;
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    Error e;
    if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
      e = Closed({CloseKind::kVersionNegotiation, 0, "", true});
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      Finish(TimedOut("handshake"));
      return;
    } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      Finish(Closed({CloseKind::kIdle, 0, "", false}));
      return;
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      if (const Error& v = tls.VerifyErr()) {
        e = errors::Errorf("quic: handshake: {}", v);
      } else if (int te = ngtcp2_conn_get_tls_error(conn); te != 0) {
        e = internal::GnuTLSError("handshake", te);
      } else {
        e = errors::New("tls: handshake failed");
      }
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &cc, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    } else if (rv == NGTCP2_ERR_CALLBACK_FAILURE && app_err) {
      e = app_err;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    } else {
      e = errors::New(fmt::format("quic: {}", ngtcp2_strerror(rv)));
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    }
    SendClose(cc);
    Finish(std::move(e));
  }

  void SendClose(const ngtcp2_connection_close_error& cc) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf.data(),
                                                        buf.size(), &cc, Now());
    // A close that cannot go out ends the connection all the same.
    if (n > 0) errors::Ignore(Send(ps.path, static_cast<std::size_t>(n)));
  }

  Error Send(const ngtcp2_path& path, std::size_t n) {
    Result<netip::AddrPort> to = netip::FromSockaddr(
        reinterpret_cast<const sockaddr*>(path.remote.addr), path.remote.addrlen);
    if (!to) return errors::Errorf("quic: send: {}", to.error());
    Result<std::size_t> w = pc->WriteTo({buf.data(), n}, *to);
    if (!w) return w.error();
    return {};
  }

  // Reads what the socket holds; false once the connection ended.
  bool ReadPackets() {
    const ngtcp2_path* cur = ngtcp2_conn_get_path(conn);
    Result<netip::AddrPort> want = netip::FromSockaddr(
        reinterpret_cast<const sockaddr*>(cur->remote.addr), cur->remote.addrlen);
    for (int i = 0; i < kMaxReadsPerRound; ++i) {
      netip::AddrPort from;
      Result<std::size_t> n = pc->ReadFrom(buf, &from);
      if (!n) {
        int e = net::ErrnoOf(n.error());
        if (e == EAGAIN || e == EWOULDBLOCK) return true;
        // The kernel's report of an earlier datagram refused by its destination: ngtcp2's
        // time-outs handle a silent path.
        if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH) continue;
        Finish(errors::Errorf("quic: read: {}", n.error()));
        return false;
      }
      // Only the path's remote may speak on it; anything else would look like migration.
      if (!want || from != *want) continue;
      ngtcp2_path path{};
      path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local.sa), local.len};
      path.remote = cur->remote;
      ngtcp2_pkt_info pi{};
      int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, buf.data(), *n, Now());
      if (rv == NGTCP2_ERR_DISCARD_PKT || rv == NGTCP2_ERR_DECRYPT) continue;
      if (rv != 0) {
        EndWith(rv);
        return false;
      }
    }
    return true;
  }

  // The next stream of the stream API with data or a FIN to send, taking turns so that one
  // long write does not hold the others back.
  StreamState* NextAPIStream(std::int64_t* id) {
    auto ready = [](const StreamState& s) {
      return s.HasToSend() && !s.blocked && !s.write_err && !s.cancelled && !s.closed;
    };
    auto start = streams.upper_bound(last_sent_stream);
    for (auto it = start; it != streams.end(); ++it) {
      if (ready(it->second)) return Pick(it, id);
    }
    for (auto it = streams.begin(); it != start; ++it) {
      if (ready(it->second)) return Pick(it, id);
    }
    return nullptr;
  }
  StreamState* Pick(std::map<std::int64_t, StreamState>::iterator it, std::int64_t* id) {
    last_sent_stream = it->first;
    *id = it->first;
    return &it->second;
  }

  // Writes packets until ngtcp2 has nothing more to send now; false once the connection
  // ended.
  bool WritePackets() {
    ngtcp2_tstamp ts = Now();
    // Timers already due run first. Among them is the pacing timer of an earlier round, which
    // ngtcp2 keeps until it is handled: left, it would count as the next timer below and wake
    // the driver at once for nothing.
    if (ngtcp2_conn_get_expiry(conn) <= ts) {
      if (int rv = ngtcp2_conn_handle_expiry(conn, ts); rv != 0) {
        EndWith(rv);
        return false;
      }
    }
    std::size_t max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
    std::size_t max_pkts = std::clamp<std::size_t>(quantum / max_payload, 1, 64);
    std::size_t pkts = 0;
    bool idle = false;  // ended with nothing offered and nothing more from ngtcp2
    // Streams found blocked or shut in this round are not offered again within it.
    for (int guard = 0; guard < 4096 && pkts < max_pkts; ++guard) {
      std::int64_t id = -1;
      bool fin = false;
      std::array<Vec, 16> vecs{};
      std::size_t nvec = 0;
      bool from_app = false;
      StreamState* s = nullptr;
      if (handshake_done && config.app) {
        Result<std::size_t> r = config.app->NextWrite(*this, &id, &fin, vecs);
        if (!r) {
          app_err = r.error();
          EndWith(NGTCP2_ERR_CALLBACK_FAILURE);
          return false;
        }
        nvec = id >= 0 ? *r : 0;
        from_app = id >= 0;
      }
      if (!from_app && handshake_done) {
        s = NextAPIStream(&id);
        if (s != nullptr) {
          std::size_t off = static_cast<std::size_t>(s->sent - s->send_base);
          if (off < s->send.size()) {
            vecs[0] = {reinterpret_cast<const std::uint8_t*>(s->send.data()) + off,
                       s->send.size() - off};
            nvec = 1;
          }
          fin = s->fin_queued;
        }
      }
      std::uint32_t flags = fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize ndatalen = -1;
      ngtcp2_ssize n =
          ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), max_payload, &ndatalen, flags,
                                    id, reinterpret_cast<const ngtcp2_vec*>(vecs.data()), nvec, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          if (s != nullptr) s->blocked = true;
          if (from_app && AppFailed(config.app->WriteBlocked(*this, id))) return false;
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (s != nullptr && !s->write_err) {
            // The peer's STOP_SENDING; its code arrives with the stream's close.
            s->write_err = StreamFailed({id, 0, true});
            Notify();
          }
          if (from_app && AppFailed(config.app->WriteShut(*this, id))) return false;
          continue;
        }
        EndWith(static_cast<int>(n));
        return false;
      }
      if (ndatalen >= 0 && id >= 0) {
        if (from_app) {
          if (AppFailed(config.app->Wrote(*this, id, static_cast<std::size_t>(ndatalen)))) {
            return false;
          }
        } else if (s != nullptr) {
          s->sent += static_cast<std::uint64_t>(ndatalen);
          if (s->fin_queued && s->sent == s->SendEnd()) s->fin_sent = true;
          Notify();
        }
      }
      if (n == 0) {
        idle = id < 0;
        break;
      }
      if (Error e = Send(ps.path, static_cast<std::size_t>(n))) {
        if (FullBuffer(e)) break;  // lost like any datagram; ngtcp2 sends it again
        Finish(errors::Errorf("quic: send: {}", e));
        return false;
      }
      ++pkts;
    }
    // Pacing starts after the handshake's last flight. Before it ngtcp2 paces nothing, yet it
    // would time the next packet from the Initial's size over its 333 ms default RTT, holding
    // the first stream data back some 20 ms; and timed from the last flight (a padded
    // 1200-byte datagram) it would hold the first query or request back about a millisecond
    // on a 10 ms path. Those bytes are weighed against the measured RTT after the first
    // stream data went out, when nothing waits on them.
    const ngtcp2_tstamp unpaced = ngtcp2_conn_get_expiry(conn);
    if (handshake_done && pacing) {
      ngtcp2_conn_update_pkt_tx_time(conn, ts);
    } else if (handshake_done && pkts > 0) {
      pacing = true;
    }
    // The pacing timer only spaces data that waits to go. After a round that sent all there
    // was, waking for it would only cancel it (as the next wake-up for anything else does), so
    // the driver sleeps to the next other timer.
    wake_at = idle ? unpaced : ngtcp2_conn_get_expiry(conn);
    return true;
  }

  bool AppFailed(Error e) {
    if (!e) return false;
    app_err = std::move(e);
    EndWith(NGTCP2_ERR_CALLBACK_FAILURE);
    return true;
  }

  // Carries out what the other threads asked for; false once the connection ended.
  bool RunRequests() {
    if (abort_requested) {
      Finish(ErrClosed);
      return false;
    }
    if (close_requested) {
      // Streams cancelled just before the close still tell the peer why, ahead of the close.
      if (handshake_done && !cancels.empty()) {
        for (auto& [id, code] : cancels) ngtcp2_conn_shutdown_stream(conn, id, code);
        cancels.clear();
        if (!WritePackets()) return false;
      }
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_application_error(
          &cc, close_code, reinterpret_cast<const std::uint8_t*>(close_reason.data()),
          close_reason.size());
      SendClose(cc);
      Finish(ErrClosed);
      return false;
    }
    if (!handshake_done) return true;
    for (auto& [id, code] : cancels) ngtcp2_conn_shutdown_stream(conn, id, code);
    cancels.clear();
    for (auto& [id, n] : consumed) Consume(id, n);
    consumed.clear();
    consumed_total = 0;
    while (!opens.empty() && ngtcp2_conn_get_streams_bidi_left(conn) > 0) {
      std::int64_t id = -1;
      if (int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr); rv != 0) break;
      streams[id];
      opens.front()->id = id;
      opens.pop_front();
      Notify();
    }
    if (app_wake && config.app) {
      app_wake = false;
      if (AppFailed(config.app->OnWake(*this))) return false;
    }
    return true;
  }

  void Run() {
    std::unique_lock lock(mu);
    defer_notify = true;
    bool announced = false;
    while (!finished) {
      if (!RunRequests()) break;
      if (!WritePackets()) break;
      ngtcp2_tstamp expiry = wake_at;
      ngtcp2_tstamp now = Now();
      timespec ts{};
      timespec* tsp = nullptr;
      if (expiry != UINT64_MAX) {
        ngtcp2_tstamp wait = expiry > now ? expiry - now : 0;
        ts.tv_sec = static_cast<time_t>(wait / NGTCP2_SECONDS);
        ts.tv_nsec = static_cast<long>(wait % NGTCP2_SECONDS);
        tsp = &ts;
      }
      std::array<pollfd, 3> fds{
          {{pc->FD(), POLLIN, 0}, {wake_fd, POLLIN, 0}, {timer_fd, POLLIN, 0}}};
      polling = true;
      polling_until = expiry;
      defer_notify = false;
      const bool notify = std::exchange(notify_pending, false);
      lock.unlock();
      if (notify) cv.notify_all();
      if (config.app) config.app->Unlocked();
      int pr = ::ppoll(fds.data(), fds.size(), tsp, nullptr);
      int poll_errno = errno;
      lock.lock();
      polling = false;
      defer_notify = true;
      DisarmTimer();
      if (pr < 0 && poll_errno != EINTR) {
        Finish(errors::Errorf("quic: poll: {}", net::Errno(poll_errno)));
        break;
      }
      if (fds[1].revents != 0) {
        std::uint64_t v = 0;
        [[maybe_unused]] ssize_t r = ::read(wake_fd, &v, sizeof v);
      }
      if (fds[0].revents != 0 && !ReadPackets()) break;
      if (Now() >= ngtcp2_conn_get_expiry(conn)) {
        if (int rv = ngtcp2_conn_handle_expiry(conn, Now()); rv != 0) {
          EndWith(rv);
          break;
        }
      }
      if (handshake_done && !announced) {
        announced = true;
        tls::ConnState s = tls.State();
        state = std::move(s);
        if (config.app && AppFailed(config.app->OnHandshakeDone(*this))) break;
        Notify();
      }
    }
    defer_notify = false;
    notify_pending = false;
    cv.notify_all();
    lock.unlock();
    if (config.app) config.app->Unlocked();
  }

  // Waits on cv for pred, the connection's end or c's end; c's error in the last case. The
  // context's callback takes mu, so it is registered and stopped with mu released.
  template <class Pred>
  Error Await(std::unique_lock<std::mutex>& lock, const ctx::Context& c, Pred pred) {
    if (pred() || finished) return {};
    lock.unlock();
    ctx::Registration reg = ctx::AfterFunc(c, [this] {
      { std::lock_guard l(mu); }
      cv.notify_all();
    });
    lock.lock();
    cv.wait(lock, [&] { return pred() || finished || c.Done(); });
    lock.unlock();
    reg.Stop();
    lock.lock();
    if (pred()) return {};
    if (c.Done() && !finished) return c.Err();
    return {};
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() {
  errors::Ignore(Close(0, ""));  // the owner is gone: nobody is left to hear how it ended
  if (impl_->driver.joinable()) impl_->driver.join();
}

Error Conn::Close(std::uint64_t code, std::string_view reason) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->close_called) return ErrClosed;
    impl_->close_called = true;
    if (!impl_->finished) {
      impl_->close_requested = true;
      impl_->close_code = code;
      impl_->close_reason = std::string(reason);
      impl_->Wake();
    }
  }
  if (impl_->driver.joinable()) impl_->driver.join();
  return {};
}

Error Conn::Err() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

const tls::ConnState& Conn::TLSState() const { return impl_->state; }

netip::AddrPort Conn::Remote() const { return impl_->remote_ap; }

void Conn::WakeApp() {
  Impl& im = *impl_;
  std::unique_lock lock(im.mu);
  if (im.polling && im.handshake_done && !im.finished && im.config.app) {
    // As for a stream write: the layer runs and its packets go out here while the driver
    // sleeps.
    if (im.AppFailed(im.config.app->OnWake(im)) || !im.WritePackets()) {
      im.Wake();
    } else {
      im.WakeBy(im.wake_at);
    }
    lock.unlock();
    im.config.app->Unlocked();
    return;
  }
  im.app_wake = true;
  im.Wake();
}

Result<std::unique_ptr<Stream>> Conn::OpenStream(const ctx::Context& c) {
  Impl& im = *impl_;
  std::unique_lock lock(im.mu);
  if (im.finished) return Fail(im.err);
  // With credit at hand the stream opens here, under the lock that guards every ngtcp2 call,
  // sparing a round through the driver; otherwise the driver opens it when credit comes.
  if (im.handshake_done && im.opens.empty() && ngtcp2_conn_get_streams_bidi_left(im.conn) > 0) {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(im.conn, &id, nullptr) == 0) {
      im.streams[id];
      return std::unique_ptr<Stream>(new Stream(shared_from_this(), id));
    }
  }
  auto req = std::make_shared<OpenRequest>();
  im.opens.push_back(req);
  im.Wake();
  Error e = im.Await(lock, c, [&] { return req->id >= 0; });
  if (req->id >= 0) return std::unique_ptr<Stream>(new Stream(shared_from_this(), req->id));
  std::erase(im.opens, req);
  if (e) return Fail(errors::Errorf("quic: open stream: {}", e));
  return Fail(im.err);
}

Stream::~Stream() {
  Conn::Impl& im = *conn_->impl_;
  std::lock_guard lock(im.mu);
  auto it = im.streams.find(id_);
  if (it == im.streams.end()) return;
  StreamState& s = it->second;
  s.released = true;
  bool done = s.fin_sent && s.recv_fin && s.recv.empty();
  if (!s.closed && !done && !s.cancelled && !im.finished) {
    im.cancels.emplace_back(id_, 0);
    im.Wake();
  }
  // Bytes left unread still count against the peer's credit.
  if (!s.recv.empty()) {
    im.consumed[id_] += s.recv.size();
    im.consumed_total += s.recv.size();
    s.recv.clear();
    im.Wake();
  }
  if (s.closed || im.finished) im.streams.erase(it);
}

Error Stream::Write(const ctx::Context& c, std::span<const std::uint8_t> data) {
  return Send(c, data, false);
}

Error Stream::CloseWrite(const ctx::Context& c) { return Send(c, {}, true); }

Error Stream::WriteAndClose(const ctx::Context& c, std::span<const std::uint8_t> data) {
  return Send(c, data, true);
}

Error Stream::Send(const ctx::Context& c, std::span<const std::uint8_t> data, bool fin) {
  Conn::Impl& im = *conn_->impl_;
  std::unique_lock lock(im.mu);
  StreamState& s = im.streams.at(id_);
  if (s.write_err) return s.write_err;
  // A second FIN only waits for the first.
  if (s.fin_queued && !(fin && data.empty())) {
    return errors::New("quic: write after the stream's FIN");
  }
  s.send.append(reinterpret_cast<const char*>(data.data()), data.size());
  s.fin_queued = s.fin_queued || fin;
  std::uint64_t target = s.SendEnd();
  if (im.polling && im.handshake_done && !im.finished && !im.config.app) {
    // The driver sleeps: the packets go out from here, under the lock that guards every
    // ngtcp2 call, sparing the caller a round through the driver. The driver wakes only when
    // its timer must move (or the connection ended).
    if (!im.WritePackets()) {
      im.Wake();
    } else {
      im.WakeBy(im.wake_at);
    }
  } else {
    im.Wake();
  }
  auto done = [&] { return fin ? s.fin_sent : s.sent >= target; };
  Error e = im.Await(lock, c, [&] { return done() || s.write_err; });
  if (done()) return {};
  if (s.write_err) return s.write_err;
  return errors::Errorf("quic: {}: {}", fin ? "close write" : "write", e);
}

Result<std::size_t> Stream::Read(const ctx::Context& c, std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  Conn::Impl& im = *conn_->impl_;
  std::unique_lock lock(im.mu);
  StreamState& s = im.streams.at(id_);
  Error e = im.Await(lock, c, [&] { return !s.recv.empty() || s.recv_fin || s.read_err; });
  if (!s.recv.empty()) {
    std::size_t n = std::min(buf.size(), s.recv.size());
    std::memcpy(buf.data(), s.recv.data(), n);
    s.recv.erase(0, n);
    std::uint64_t& owed = im.consumed[id_];
    owed += n;
    im.consumed_total += n;
    // The driver hands the credit back on its next round anyway; it is woken for it only once
    // a quarter of a window waits, which is before a peer could run out of credit.
    if (owed >= im.config.stream_window / 4 ||
        im.consumed_total >= im.config.connection_window / 4) {
      im.Wake();
    }
    return n;
  }
  if (s.read_err) return Fail(s.read_err);
  if (s.recv_fin) return 0;
  return Fail(errors::Errorf("quic: read: {}", e));
}

Error Stream::ReadFull(const ctx::Context& c, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    Result<std::size_t> n = Read(c, buf.subspan(got));
    if (!n) return n.error();
    if (*n == 0) {
      return got == 0 ? errors::Wrap(errors::ErrEOF, "quic: stream ended: EOF")
                      : errors::Wrap(errors::ErrUnexpectedEOF,
                                     "quic: stream ended early: unexpected EOF");
    }
    got += *n;
  }
  return {};
}

void Stream::Cancel(std::uint64_t code) {
  Conn::Impl& im = *conn_->impl_;
  std::lock_guard lock(im.mu);
  StreamState& s = im.streams.at(id_);
  if (s.cancelled) return;
  s.cancelled = true;
  Error e = StreamFailed({id_, code, false});
  if (!s.write_err) s.write_err = e;
  if (!s.read_err) s.read_err = e;
  s.recv.clear();
  if (!s.closed && !im.finished) {
    im.cancels.emplace_back(id_, code);
    im.Wake();
  }
  im.cv.notify_all();
}

Result<std::shared_ptr<Conn>> Dial(const ctx::Context& c, PacketConn& pc,
                                   const netip::AddrPort& remote, const tls::Config& tls,
                                   const Config& config) {
  auto impl = std::make_unique<Conn::Impl>();
  impl->pc = &pc;
  impl->config = config;
  impl->tls_config = tls;
  if (Error e = impl->Init(remote)) return Fail(e);
  if (c.Done()) return Fail(errors::Errorf("quic: handshake: {}", c.Err()));
  Conn::Impl* im = impl.get();
  auto conn = std::make_shared<Conn>(std::move(impl));
  std::unique_lock lock(im->mu);
  // The first flight leaves from here, while the driver thread is still being made.
  if (!im->WritePackets()) return Fail(im->err);
  im->driver = std::jthread([im] { im->Run(); });
  im->tls.StartHelper();
  Error e = im->Await(lock, c, [&] { return !im->state.version_name.empty(); });
  if (!im->state.version_name.empty()) return conn;
  if (!im->finished) im->abort_requested = true;
  im->Wake();
  Error end = im->finished ? im->err : errors::Errorf("quic: handshake: {}", e);
  lock.unlock();
  im->driver.join();
  return Fail(end);
}

}  // namespace velmar::quic
