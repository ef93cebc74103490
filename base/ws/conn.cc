// The connection: wslay's event API with our own I/O.
//
// wslay is not thread-safe, so every wslay call runs under Impl::mu, and the I/O runs outside
// it: the reader reads bytes from the stream unlocked and then feeds them to wslay under mu
// (wslay's recv callback only hands over those bytes); a writer first takes the write slot
// (`writing`, waited for with the caller's context), then under mu queues its message and lets
// wslay serialise everything queued into `out` (the send callback only collects bytes), and
// writes `out` to the stream unlocked while still holding the slot. Holding the slot while
// writing keeps the frames of different writers in the order wslay serialised them. Replies
// wslay queues on its own while reading (pongs, the answer to a close) are written by the reader
// through the same slot.
//
// Every wait (stream I/O, the write slot, a pong) runs under a context that ends with the
// caller's context or with the connection's own `life` context, which CloseNow ends; that is
// what lets CloseNow unblock a reader or writer on another thread. Cancel functions and
// context callbacks never run while mu is held.
#include <wslay/wslay.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "base/crypto/random.h"
#include "base/net/dial.h"
#include "base/ws/handshake.h"
#include "base/ws/ws.h"

namespace velmar::ws {
namespace {

constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kMaxCloseReason = 123;

class TLSStream final : public tls::Stream {
 public:
  explicit TLSStream(tls::Conn conn) : conn_(std::move(conn)) {}
  Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf) override {
    return conn_.Read(c, buf);
  }
  tls::Written Write(const ctx::Context& c, std::span<const std::uint8_t> data) override {
    // The TLS layer does not say how much of a failed write went out: count none.
    Error err = conn_.WriteAll(c, data);
    return {.bytes = err ? 0 : data.size(), .err = err};
  }
  const tls::ConnState& Summary() const { return conn_.Summary(); }

 private:
  tls::Conn conn_;
};

// A context that ends with parent or with the connection's life.
class OpCtx {
 public:
  OpCtx(const ctx::Context& parent, const ctx::Context& life) {
    auto [c, cancel] = ctx::WithCancel(parent);
    c_ = std::move(c);
    cancel_ = std::move(cancel);
    reg_ = ctx::AfterFunc(life, cancel_);
  }
  ~OpCtx() {
    reg_.Stop();
    cancel_();
  }
  const ctx::Context& Get() const { return c_; }

 private:
  ctx::Context c_;
  ctx::CancelFunc cancel_;
  ctx::Registration reg_;
};

}  // namespace

struct Conn::Impl {
  std::unique_ptr<tls::Stream> stream;
  const tls::ConnState* tls_state = nullptr;
  std::chrono::nanoseconds close_timeout{};
  ctx::Context life;
  ctx::CancelFunc kill;

  std::mutex mu;
  std::condition_variable cv;
  wslay_event_context_ptr wslay = nullptr;
  std::size_t read_limit = 0;
  std::span<const std::uint8_t> feed;  // the bytes wslay_event_recv may take
  std::string out;                     // what wslay_event_send produced
  std::vector<std::uint8_t> pending;   // bytes that came with the upgrade answer
  std::deque<std::string> messages;
  std::set<std::string> awaited_pongs;
  std::set<std::string> arrived_pongs;
  std::uint64_t ping_seq = 0;
  bool stopped = false;  // wslay refused the peer's input and queued its close
  bool peer_closed = false;
  CloseError peer_close;
  Error read_err;  // sticky: every later Read gives it
  bool reading = false;
  bool writing = false;
  bool closed = false;  // dropped by this side

  ~Impl() {
    if (wslay) wslay_event_context_free(wslay);
  }

  void Drop() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    kill();
    cv.notify_all();
  }

  // Wakes the waiters on cv when c ends. Must not be destroyed while mu is held.
  ctx::Registration WakeOnEnd(const ctx::Context& c) {
    return ctx::AfterFunc(c, [this] {
      { std::lock_guard lk(mu); }
      cv.notify_all();
    });
  }

  // Waits until pred() holds (checked under mu) or c ends; true when pred() held.
  template <class Pred>
  bool WaitFor(const ctx::Context& c, Pred pred) {
    ctx::Registration reg = WakeOnEnd(c);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return pred() || c.Done(); });
    return pred();
  }

  // Takes the write slot, runs queue (a wslay queue call, under mu), serialises and writes
  // everything wslay has queued.
  template <class Queue>
  Error Send(const ctx::Context& c, Queue queue) {
    std::string data;
    {
      ctx::Registration reg = WakeOnEnd(c);
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !writing || closed || c.Done(); });
      if (closed) return ErrClosed;
      if (writing) return errors::Errorf("ws: write: {}", c.Err());
      writing = true;
      int rv = queue();
      if (rv != 0) {
        writing = false;
        cv.notify_all();
        return rv == WSLAY_ERR_NO_MORE_MSG ? ErrClosed
                                           : errors::Errorf("ws: write: wslay error {}", rv);
      }
      for (int i = 0; i < 8 && wslay_event_want_write(wslay); ++i) wslay_event_send(wslay);
      data.swap(out);
    }
    Error err;
    if (!data.empty()) {
      err = stream->WriteAll(
          c, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    }
    bool was_closed;
    {
      std::lock_guard lk(mu);
      writing = false;
      was_closed = closed;
    }
    cv.notify_all();
    if (!err) return {};
    // Part of a frame may have gone out: the stream cannot carry another one.
    Drop();
    if (was_closed) return ErrClosed;
    return errors::Errorf("ws: write: {}", err);
  }

  Error Flush(const ctx::Context& c) {
    return Send(c, [] { return 0; });
  }

  // Hands data to wslay (under mu) and notes what came of it.
  void Feed(std::span<const std::uint8_t> data) {
    feed = data;
    int rv = wslay_event_recv(wslay);
    feed = {};
    if (read_err) return;
    if (rv != 0) {
      read_err = errors::Errorf("ws: read: wslay error {}", rv);
    } else if (peer_closed) {
      read_err =
          errors::Typed(peer_close, fmt::format("ws: closed by the peer with status {} ({:?})",
                                                peer_close.code, peer_close.reason));
    } else if (!wslay_event_get_read_enabled(wslay)) {
      stopped = true;
    }
  }

  // The error of a stop, once wslay's close went out (the status is known only then).
  void SetStopError() {
    if (read_err) return;
    std::uint16_t code = wslay_event_get_status_code_sent(wslay);
    if (code == WSLAY_CODE_MESSAGE_TOO_BIG) {
      read_err = errors::Wrap(
          ErrReadLimit, fmt::format("ws: message exceeds the read limit of {} bytes", read_limit));
    } else {
      read_err =
          errors::Errorf("ws: read: the peer broke the protocol (closed with status {})", code);
    }
  }

  static ssize_t RecvCallback(wslay_event_context_ptr w, std::uint8_t* buf, std::size_t len, int,
                              void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->feed.empty()) {
      wslay_event_set_error(w, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    std::size_t n = std::min(len, self->feed.size());
    std::memcpy(buf, self->feed.data(), n);
    self->feed = self->feed.subspan(n);
    return static_cast<ssize_t>(n);
  }

  static ssize_t SendCallback(wslay_event_context_ptr, const std::uint8_t* data, std::size_t len,
                              int, void* user) {
    static_cast<Impl*>(user)->out.append(reinterpret_cast<const char*>(data), len);
    return static_cast<ssize_t>(len);
  }

  static int GenmaskCallback(wslay_event_context_ptr w, std::uint8_t* buf, std::size_t len, void*) {
    if (crypto::RandomBytes(std::span(buf, len))) {
      wslay_event_set_error(w, WSLAY_ERR_CALLBACK_FAILURE);
      return -1;
    }
    return 0;
  }

  static void MsgCallback(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg,
                          void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string payload(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
    switch (arg->opcode) {
      case WSLAY_TEXT_FRAME:
      case WSLAY_BINARY_FRAME:
        self->messages.push_back(std::move(payload));
        break;
      case WSLAY_PONG:
        if (self->awaited_pongs.contains(payload)) self->arrived_pongs.insert(std::move(payload));
        break;
      case WSLAY_CONNECTION_CLOSE:
        self->peer_closed = true;
        self->peer_close.code = arg->status_code == 0 ? 1005 : arg->status_code;
        if (payload.size() >= 2) self->peer_close.reason = payload.substr(2);
        break;
      default:
        break;
    }
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() {
  if (impl_) impl_->Drop();
}

Result<std::string> Conn::Read(const ctx::Context& c) {
  Impl& m = *impl_;
  OpCtx op(c, m.life);
  {
    std::lock_guard lk(m.mu);
    if (m.reading) return Fail(errors::New("ws: Read while another Read is running"));
    m.reading = true;
  }
  struct Done {
    Impl& m;
    ~Done() {
      {
        std::lock_guard lk(m.mu);
        m.reading = false;
      }
      m.cv.notify_all();
    }
  } done{m};

  std::vector<std::uint8_t> buf(kReadChunk);
  while (true) {
    std::vector<std::uint8_t> data;
    {
      std::lock_guard lk(m.mu);
      if (!m.messages.empty()) {
        std::string msg = std::move(m.messages.front());
        m.messages.pop_front();
        return msg;
      }
      if (m.read_err) return Fail(m.read_err);
      if (m.closed) return Fail(ErrClosed);
      data.swap(m.pending);
    }
    if (data.empty()) {
      Result<std::size_t> n = m.stream->Read(op.Get(), buf);
      Error err;
      if (!n) {
        err = errors::Errorf("ws: read: {}", n.error());
      } else if (*n == 0) {
        err = errors::New("ws: read: the peer ended the connection without a close frame");
      }
      if (err) {
        {
          std::lock_guard lk(m.mu);
          if (!m.closed && !m.read_err) m.read_err = err;
        }
        m.Drop();
        continue;
      }
      data.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    bool reply;
    bool failed;
    {
      std::lock_guard lk(m.mu);
      m.Feed(data);
      reply = wslay_event_want_write(m.wslay) != 0;
      failed = m.read_err || m.stopped;
    }
    m.cv.notify_all();
    if (reply) {
      // A close that ends the connection is answered within the close timeout even when the
      // caller's context has no limit.
      if (failed) {
        auto [tc, cancel] = ctx::WithTimeout(op.Get(), m.close_timeout);
        // The connection has already failed with its own error; a close answer that does not
        // go out adds nothing to it.
        errors::Ignore(m.Flush(tc));
        cancel();
      } else if (Error err = m.Flush(op.Get())) {
        std::lock_guard lk(m.mu);
        if (!m.read_err && !errors::Is(err, ErrClosed)) m.read_err = err;
      }
    }
    if (failed) {
      {
        std::lock_guard lk(m.mu);
        if (m.stopped) m.SetStopError();
      }
      m.Drop();
    }
  }
}

Error Conn::WriteText(const ctx::Context& c, std::string_view msg) {
  Impl& m = *impl_;
  OpCtx op(c, m.life);
  return m.Send(op.Get(), [&] {
    wslay_event_msg wm{WSLAY_TEXT_FRAME, reinterpret_cast<const std::uint8_t*>(msg.data()),
                       msg.size()};
    return wslay_event_queue_msg(m.wslay, &wm);
  });
}

Error Conn::Ping(const ctx::Context& c, std::chrono::nanoseconds timeout) {
  Impl& m = *impl_;
  auto [tc, cancel] = ctx::WithTimeout(c, timeout);
  OpCtx op(tc, m.life);
  std::string payload;
  {
    std::lock_guard lk(m.mu);
    payload = fmt::format("velmar-ping-{}", ++m.ping_seq);
    m.awaited_pongs.insert(payload);
  }
  Error err = m.Send(op.Get(), [&] {
    wslay_event_msg wm{WSLAY_PING, reinterpret_cast<const std::uint8_t*>(payload.data()),
                       payload.size()};
    return wslay_event_queue_msg(m.wslay, &wm);
  });
  if (!err) {
    m.WaitFor(op.Get(),
              [&] { return m.arrived_pongs.contains(payload) || m.read_err || m.closed; });
  }
  std::lock_guard lk(m.mu);
  bool got = m.arrived_pongs.erase(payload) > 0;
  m.awaited_pongs.erase(payload);
  cancel();
  if (got) return {};
  if (err) return errors::Errorf("ws: ping: {}", err);
  if (m.read_err) return errors::Errorf("ws: ping: {}", m.read_err);
  if (m.closed) return ErrClosed;
  return errors::Errorf("ws: ping: no pong: {}", tc.Err());
}

Error Conn::Close(std::uint16_t code, std::string_view reason) {
  Impl& m = *impl_;
  if (reason.size() > kMaxCloseReason) {
    return errors::Errorf("ws: close reason of {} bytes, at most {}", reason.size(),
                          kMaxCloseReason);
  }
  auto [tc, cancel] = ctx::WithTimeout(ctx::Background(), m.close_timeout);
  OpCtx op(tc, m.life);
  Error err = m.Send(op.Get(), [&] {
    return wslay_event_queue_close(
        m.wslay, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  });
  if (!err) {
    bool reader;
    {
      std::lock_guard lk(m.mu);
      reader = m.reading;
    }
    if (reader) {
      m.WaitFor(op.Get(), [&] { return m.peer_closed || m.read_err || m.closed; });
    } else {
      while (Read(op.Get())) {
      }
    }
  }
  m.Drop();
  cancel();
  return err;
}

void Conn::CloseNow() { impl_->Drop(); }

void Conn::SetReadLimit(std::size_t limit) {
  std::lock_guard lk(impl_->mu);
  impl_->read_limit = limit;
  wslay_event_config_set_max_recv_msg_length(impl_->wslay, limit);
}

const tls::ConnState* Conn::TLS() const { return impl_->tls_state; }

Result<std::unique_ptr<Conn>> Dial(const ctx::Context& c, std::string_view url,
                                   const Options& options) {
  Result<internal::Target> target = internal::ParseURL(url);
  if (!target) return Fail(target.error());
  auto [hc, cancel] = options.handshake_timeout > std::chrono::nanoseconds::zero()
                          ? ctx::WithTimeout(c, options.handshake_timeout)
                          : ctx::WithCancel(c);
  struct Cancel {
    ctx::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  Result<net::Socket> sock = options.dial
                                 ? options.dial(hc, target->host, target->port)
                                 : net::Dialer{}.DialHost(hc, "tcp", target->host, target->port);
  if (!sock) {
    return Fail(errors::Errorf("ws: dial {}:{}: {}", target->host, target->port, sock.error()));
  }
  auto impl = std::make_unique<Conn::Impl>();
  if (target->secure) {
    tls::Config cfg = options.tls;
    if (cfg.server_name.empty()) cfg.server_name = target->host;
    // The upgrade is an HTTP/1.1 request: a server must not be offered anything else.
    std::erase_if(cfg.alpn, [](const std::string& p) { return p != "http/1.1"; });
    Result<tls::Conn> tc = tls::Client(hc, std::move(*sock), cfg);
    if (!tc) return Fail(errors::Errorf("ws: TLS with {}: {}", target->host_header, tc.error()));
    auto ts = std::make_unique<TLSStream>(std::move(*tc));
    impl->tls_state = &ts->Summary();
    impl->stream = std::move(ts);
  } else {
    impl->stream = std::make_unique<tls::SocketStream>(std::move(*sock));
  }
  Result<std::vector<std::uint8_t>> rest = internal::Upgrade(hc, *impl->stream, *target, options);
  if (!rest) return Fail(rest.error());

  impl->pending = std::move(*rest);
  impl->close_timeout = options.close_timeout;
  impl->read_limit = options.read_limit;
  auto [life, kill] = ctx::WithCancel(ctx::Background());
  impl->life = std::move(life);
  impl->kill = std::move(kill);
  wslay_event_callbacks callbacks{&Conn::Impl::RecvCallback,
                                  &Conn::Impl::SendCallback,
                                  &Conn::Impl::GenmaskCallback,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  &Conn::Impl::MsgCallback};
  if (wslay_event_context_client_init(&impl->wslay, &callbacks, impl.get()) != 0) {
    return Fail(errors::New("ws: out of memory"));
  }
  wslay_event_config_set_max_recv_msg_length(impl->wslay, options.read_limit);
  return std::make_unique<Conn>(std::move(impl));
}

}  // namespace velmar::ws
