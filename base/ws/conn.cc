// The connection: the framing of base/ws/frame.h with our own I/O.
//
// The frame reader and the queue of outgoing frames live under Impl::mu, and the I/O runs
// outside it: the reader reads bytes from the stream unlocked and then feeds them to the frame
// reader under mu; a writer first takes the write slot (`writing`, waited for with the caller's
// context), then under mu appends its frame to `queued` and takes everything queued, and writes
// that to the stream unlocked while still holding the slot. Holding the slot while writing
// keeps the frames of different writers whole and in the order they were queued. Replies the
// reading side queues (pongs, the answer to a close) are written by the reader through the same
// slot.
//
// Every wait (stream I/O, the write slot, a pong) runs under a context that ends with the
// caller's context or with the connection's own `life` context, which CloseNow ends; that is
// what lets CloseNow unblock a reader or writer on another thread. Cancel functions and
// context callbacks never run while mu is held.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "base/crypto/random.h"
#include "base/net/dial.h"
#include "base/ws/frame.h"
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
  internal::FrameReader reader{0};
  std::size_t read_limit = 0;
  std::string queued;                 // frames not yet taken by a writer
  bool close_queued = false;          // nothing may follow our close frame
  std::vector<std::uint8_t> pending;  // bytes that came with the upgrade answer
  std::deque<std::string> messages;
  std::set<std::string> awaited_pongs;
  std::set<std::string> arrived_pongs;
  std::uint64_t ping_seq = 0;
  bool stopped = false;  // the reader refused the peer's input and our close is queued
  bool peer_closed = false;
  CloseError peer_close;
  Error read_err;  // sticky: every later Read gives it
  bool reading = false;
  bool writing = false;
  bool closed = false;  // dropped by this side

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

  // Takes the write slot, runs queue (a Queue call, under mu) and writes everything queued.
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
      if (Error qerr = queue()) {
        writing = false;
        cv.notify_all();
        return qerr;
      }
      data.swap(queued);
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
    return Send(c, [] { return Error{}; });
  }

  // Appends one frame to `queued` (under mu); nothing after a close.
  Error Queue(internal::Opcode opcode, std::string_view payload) {
    if (close_queued) return ErrClosed;
    std::array<std::uint8_t, 4> mask;
    if (Error err = crypto::RandomBytes(mask)) return errors::Errorf("ws: write: mask: {}", err);
    internal::AppendFrame(queued, opcode, true, payload, mask);
    if (opcode == internal::Opcode::kClose) close_queued = true;
    return {};
  }

  // Hands data to the frame reader (under mu), takes in what it gives and queues the replies.
  void Feed(std::span<const std::uint8_t> data) {
    std::vector<internal::Message> got;
    reader.Feed(data, got);
    if (read_err) return;
    Error reply_err;
    for (internal::Message& msg : got) {
      switch (msg.opcode) {
        case internal::Opcode::kText:
        case internal::Opcode::kBinary:
          messages.push_back(std::move(msg.payload));
          break;
        case internal::Opcode::kPing:
          if (!close_queued) reply_err = Queue(internal::Opcode::kPong, msg.payload);
          break;
        case internal::Opcode::kPong:
          if (awaited_pongs.contains(msg.payload)) arrived_pongs.insert(std::move(msg.payload));
          break;
        case internal::Opcode::kClose:
          peer_closed = true;
          peer_close.code = msg.close_code;
          peer_close.reason = std::move(msg.payload);
          // The answer repeats the peer's code; a close without one is answered without one.
          if (!close_queued) {
            std::uint16_t code = msg.close_code == internal::kCloseNoStatus ? 0 : msg.close_code;
            reply_err = Queue(internal::Opcode::kClose, internal::ClosePayload(code, ""));
          }
          break;
        default:
          break;
      }
    }
    if (reply_err) {
      read_err = errors::Errorf("ws: read: {}", reply_err);
    } else if (peer_closed) {
      read_err =
          errors::Typed(peer_close, fmt::format("ws: closed by the peer with status {} ({:?})",
                                                peer_close.code, peer_close.reason));
    } else if (reader.Fault() != 0) {
      stopped = true;
      if (!close_queued) {
        errors::Ignore(Queue(internal::Opcode::kClose, internal::ClosePayload(reader.Fault(), "")));
      }
    }
  }

  // The error of a stop, once our close went out.
  void SetStopError() {
    if (read_err) return;
    std::uint16_t code = reader.Fault();
    if (code == internal::kCloseMessageTooBig) {
      read_err = errors::Wrap(
          ErrReadLimit, fmt::format("ws: message exceeds the read limit of {} bytes", read_limit));
    } else {
      read_err =
          errors::Errorf("ws: read: the peer broke the protocol (closed with status {})", code);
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
      reply = !m.queued.empty();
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
  return m.Send(op.Get(), [&] { return m.Queue(internal::Opcode::kText, msg); });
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
  Error err = m.Send(op.Get(), [&] { return m.Queue(internal::Opcode::kPing, payload); });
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
    return m.Queue(internal::Opcode::kClose, internal::ClosePayload(code, reason));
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
  impl_->reader.SetMaxMessage(limit);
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
  impl->reader.SetMaxMessage(options.read_limit);
  return std::make_unique<Conn>(std::move(impl));
}

}  // namespace velmar::ws
