#include "base/http3/http3.h"

#include <fmt/format.h>
#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/http/url.h"
#include "base/http3/feed.h"
#include "base/text/ascii.h"

namespace velmar::http3 {

static_assert(sizeof(quic::Vec) == sizeof(nghttp3_vec) &&
              offsetof(quic::Vec, base) == offsetof(nghttp3_vec, base) &&
              offsetof(quic::Vec, len) == offsetof(nghttp3_vec, len));

namespace {

// The size a field adds to a field section (RFC 9114 section 4.2.2).
constexpr std::size_t kFieldOverhead = 32;

Error StreamReset(std::int64_t id, std::uint64_t code) {
  return errors::Typed(quic::StreamError{id, code, true},
                       fmt::format("http3: stream {} reset by peer with code 0x{:x}", id, code));
}

Error Lib(const char* what, int rv) {
  return errors::Errorf("http3: {}: {}", what, nghttp3_strerror(rv));
}

// Fields a request on HTTP/3 never carries (RFC 9114 section 4.2); Host becomes :authority.
bool ConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host" ||
         lower == "content-length";
}

}  // namespace

// One request's stream. Guarded by Layer::mu_.
struct Req {
  std::int64_t id = -1;
  // What goes out: the fields (nva points into names and values) and the body, kept until the
  // stream closes, since nghttp3 sends straight from them.
  std::vector<std::string> names;
  std::vector<std::string> values;
  std::vector<nghttp3_nv> nva;
  std::string body;
  bool has_body = false;
  std::size_t body_given = 0;

  // The head being read, and the final one once head_done.
  int status = 0;
  http::Headers headers;
  std::size_t header_bytes = 0;
  bool too_large = false;
  bool head_done = false;

  std::string data;  // body bytes not yet read
  bool fin = false;  // the answer ended
  bool sent = false;
  bool first_byte = false;
  Error err;
  std::size_t to_consume = 0;  // read by the caller, credit not yet given back
  bool abandoned = false;
  bool cancel_sent = false;
  bool dropped = false;  // its stream is gone: no credit is owed any more
};

// The nghttp3 connection under the QUIC connection. Its AppLayer methods run holding the QUIC
// connection's lock (on the driver thread, or in WakeApp while the driver sleeps); they take
// mu_ after it. Callers take mu_ alone and wake the connection after releasing it, so the two
// locks are always taken in that order.
class Layer final : public quic::AppLayer {
 public:
  Layer(std::size_t max_header_bytes, std::uint64_t credit_step)
      : max_header_bytes_(max_header_bytes),
        credit_step_(std::max<std::uint64_t>(credit_step, 1)) {}
  ~Layer() override {
    if (h3_ != nullptr) nghttp3_conn_del(h3_);
  }

  void SetConn(std::weak_ptr<quic::Conn> conn) {
    std::lock_guard lock(mu_);
    conn_ = std::move(conn);
  }

  // The connection can take another request.
  bool Usable() {
    std::lock_guard lock(mu_);
    return !closed_ && !goaway_;
  }

  void Submit(const std::shared_ptr<Req>& r) {
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        r->err = closed_err_;
        return;
      }
      submits_.push_back(r);
    }
    Wake();
  }

  // Gives back credit for n body bytes read by the caller.
  void Consumed(const std::shared_ptr<Req>& r, std::size_t n) {
    {
      std::lock_guard lock(mu_);
      if (r->dropped) return;
      r->to_consume += n;
      owed_ += n;
      // Batching the credit keeps the driver from waking for every small read; a quarter of
      // the smaller window is owed before a peer could run out of credit.
      if (r->to_consume < credit_step_ && owed_ < credit_step_) return;
    }
    Wake();
  }

  // The rest of the answer will not be read: both directions are cancelled.
  void Abandon(const std::shared_ptr<Req>& r) {
    {
      std::lock_guard lock(mu_);
      if (r->abandoned) return;
      r->abandoned = true;
      if (r->dropped) return;
      // Bytes dropped unread still hold the peer's credit.
      r->to_consume += r->data.size();
      r->data.clear();
    }
    Wake();
  }

  // Waits for pred (under mu_), the request's error or c's end.
  template <class Pred>
  Error Await(const ctx::Context& c, const std::shared_ptr<Req>& r, Pred pred) {
    std::unique_lock lock(mu_);
    auto done = [&] { return pred() || static_cast<bool>(r->err); };
    if (done()) return r->err && !pred() ? r->err : Error();
    lock.unlock();
    ctx::Registration reg = ctx::AfterFunc(c, [this] {
      { std::lock_guard l(mu_); }
      cv_.notify_all();
    });
    lock.lock();
    cv_.wait(lock, [&] { return done() || c.Done(); });
    lock.unlock();
    reg.Stop();
    lock.lock();
    if (pred()) return {};
    if (r->err) return r->err;
    return c.Err();
  }

  // Under mu_ (Await's predicate or a caller holding Lock()).
  std::mutex& Mu() { return mu_; }

  // ---- quic::AppLayer, on the driver thread ----
  // Holds mu_ for one AppLayer call. Waiters hear of its changes at the connection's next
  // Unlocked: woken inside a callback they would only block on mu_ or the connection's lock.
  class Held {
   public:
    explicit Held(Layer& l) : l_(l), lock_(l.mu_) {}
    ~Held() {
      if (std::exchange(l_.notify_, false)) l_.wake_waiters_.store(true);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    Layer& l_;
    std::unique_lock<std::mutex> lock_;
  };

  // Under mu_: the nghttp3 connection, made at the first need. The server's control stream
  // may arrive before the handshake is announced.
  Error Ensure() {
    if (h3_ != nullptr) return {};
    nghttp3_callbacks cb{};
    cb.acked_stream_data = nullptr;  // bodies live in their Req until the stream closes
    cb.stream_close = &Layer::CbStreamClose;
    cb.recv_data = &Layer::CbRecvData;
    cb.deferred_consume = &Layer::CbDeferredConsume;
    cb.begin_headers = &Layer::CbBeginHeaders;
    cb.recv_header = &Layer::CbRecvHeader;
    cb.end_headers = &Layer::CbEndHeaders;
    cb.begin_trailers = &Layer::CbBeginHeaders;
    cb.recv_trailer = &Layer::CbRecvTrailer;
    cb.end_trailers = nullptr;
    cb.stop_sending = &Layer::CbStopSending;
    cb.end_stream = &Layer::CbEndStream;
    cb.reset_stream = &Layer::CbResetStream;
    cb.shutdown = &Layer::CbShutdown;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    // Advisory to the server; every head is counted here whatever it does.
    settings.max_field_section_size = max_header_bytes_;
    if (int rv = nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this); rv != 0) {
      return Lib("new connection", rv);
    }
    return {};
  }

  Error OnHandshakeDone(quic::AppHost& host) override {
    Held lock(*this);
    host_ = &host;
    if (Error e = Ensure()) return e;
    Result<std::int64_t> control = host.OpenUniStream();
    if (!control) return control.error();
    Result<std::int64_t> qenc = host.OpenUniStream();
    if (!qenc) return qenc.error();
    Result<std::int64_t> qdec = host.OpenUniStream();
    if (!qdec) return qdec.error();
    if (int rv = nghttp3_conn_bind_control_stream(h3_, *control); rv != 0) {
      return Lib("control stream", rv);
    }
    if (int rv = nghttp3_conn_bind_qpack_streams(h3_, *qenc, *qdec); rv != 0) {
      return Lib("QPACK streams", rv);
    }
    bound_ = true;
    return RunQueued(host);
  }

  Error OnWake(quic::AppHost& host) override {
    Held lock(*this);
    return RunQueued(host);
  }

  Error OnStreamData(quic::AppHost& host, std::int64_t id, std::span<const std::uint8_t> data,
                     bool fin) override {
    Held lock(*this);
    host_ = &host;
    if (Error e = Ensure()) return e;
    if (auto it = reqs_.find(id); it != reqs_.end() && !data.empty() && !it->second->first_byte) {
      it->second->first_byte = true;
      notify_ = true;
    }
    nghttp3_ssize n = nghttp3_conn_read_stream(h3_, id, data.data(), data.size(), fin ? 1 : 0);
    if (n < 0) return Lib("read stream", static_cast<int>(n));
    host.Consume(id, static_cast<std::size_t>(n));
    RunResets(host);
    return {};
  }

  Error OnAcked(quic::AppHost&, std::int64_t id, std::uint64_t, std::uint64_t n) override {
    Held lock(*this);
    if (h3_ == nullptr) return {};
    // Without it nghttp3 keeps every byte it ever sent on the stream.
    if (int rv = nghttp3_conn_add_ack_offset(h3_, id, n); rv != 0) return Lib("ack", rv);
    return {};
  }

  Error OnStreamClose(quic::AppHost&, std::int64_t id, std::optional<std::uint64_t> code) override {
    Held lock(*this);
    if (h3_ == nullptr) return {};
    int rv = nghttp3_conn_close_stream(h3_, id, code.value_or(NGHTTP3_H3_NO_ERROR));
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return Lib("close stream", rv);
    // nghttp3 knew nothing of a stream that never carried a request (or saw it already).
    if (auto it = reqs_.find(id); it != reqs_.end()) Drop(it, code.value_or(0));
    return {};
  }

  Error OnStreamReset(quic::AppHost& host, std::int64_t id, std::uint64_t code) override {
    Held lock(*this);
    if (h3_ == nullptr) return {};
    host_ = &host;
    if (auto it = reqs_.find(id); it != reqs_.end()) {
      Req& r = *it->second;
      if (!r.err && !r.fin) r.err = StreamReset(id, code);
      notify_ = true;
    }
    if (int rv = nghttp3_conn_shutdown_stream_read(h3_, id); rv != 0) {
      return Lib("reset stream", rv);
    }
    return {};
  }

  Error OnExtendMaxStreamData(quic::AppHost&, std::int64_t id) override {
    Held lock(*this);
    if (h3_ == nullptr) return {};
    if (int rv = nghttp3_conn_unblock_stream(h3_, id); rv != 0) return Lib("unblock", rv);
    return {};
  }

  Result<std::size_t> NextWrite(quic::AppHost& host, std::int64_t* stream_id, bool* fin,
                                std::span<quic::Vec> vecs) override {
    Held lock(*this);
    *stream_id = -1;
    *fin = false;
    if (!bound_) return std::size_t{0};
    host_ = &host;
    int pfin = 0;
    nghttp3_ssize n = nghttp3_conn_writev_stream(
        h3_, stream_id, &pfin, reinterpret_cast<nghttp3_vec*>(vecs.data()), vecs.size());
    if (n < 0) return Fail(Lib("write stream", static_cast<int>(n)));
    *fin = pfin != 0;
    pending_id_ = *stream_id;
    pending_fin_ = *fin;
    pending_len_ = 0;
    for (nghttp3_ssize i = 0; i < n; ++i) pending_len_ += vecs[static_cast<std::size_t>(i)].len;
    return static_cast<std::size_t>(n);
  }

  Error Wrote(quic::AppHost&, std::int64_t id, std::size_t n) override {
    Held lock(*this);
    if (h3_ == nullptr) return {};
    if (int rv = nghttp3_conn_add_write_offset(h3_, id, n); rv != 0) {
      return Lib("write offset", rv);
    }
    if (id == pending_id_ && pending_fin_ && n == pending_len_) {
      if (auto it = reqs_.find(id); it != reqs_.end() && !it->second->sent) {
        it->second->sent = true;
        notify_ = true;
      }
    }
    return {};
  }

  Error WriteBlocked(quic::AppHost&, std::int64_t id) override {
    Held lock(*this);
    if (h3_ != nullptr) nghttp3_conn_block_stream(h3_, id);
    return {};
  }

  Error WriteShut(quic::AppHost&, std::int64_t id) override {
    Held lock(*this);
    if (h3_ != nullptr) nghttp3_conn_shutdown_stream_write(h3_, id);
    return {};
  }

  void Unlocked() override {
    // The changes were made under mu_, so a waiter either saw them or waits already.
    if (wake_waiters_.exchange(false)) cv_.notify_all();
  }

  void OnClosed(const Error& err) override {
    Held lock(*this);
    closed_ = true;
    closed_err_ = err ? err : quic::ErrClosed;
    for (auto& [id, r] : reqs_) {
      if (!r->err && !r->fin) r->err = closed_err_;
    }
    for (auto& r : submits_) {
      if (!r->err) r->err = closed_err_;
    }
    submits_.clear();
    notify_ = true;
  }

 private:
  void Wake() {
    std::shared_ptr<quic::Conn> c;
    {
      std::lock_guard lock(mu_);
      c = conn_.lock();
    }
    if (c) c->WakeApp();
  }

  // Under mu_: the requests, credits and cancels the callers queued.
  Error RunQueued(quic::AppHost& host) {
    if (!bound_) return {};
    while (!submits_.empty()) {
      std::shared_ptr<Req> r = std::move(submits_.front());
      submits_.pop_front();
      if (r->abandoned) continue;
      Result<std::int64_t> id = host.OpenBidiStream();
      if (!id) {
        r->err = id.error();
        notify_ = true;
        continue;
      }
      r->id = *id;
      nghttp3_data_reader dr{&Layer::CbReadData};
      int rv = nghttp3_conn_submit_request(h3_, *id, r->nva.data(), r->nva.size(),
                                           r->has_body ? &dr : nullptr, r.get());
      if (rv != 0) {
        r->err = Lib("submit request", rv);
        host.ShutdownStream(*id, NGHTTP3_H3_INTERNAL_ERROR);
        notify_ = true;
        continue;
      }
      reqs_[*id] = std::move(r);
    }
    owed_ = 0;
    for (auto& [id, r] : reqs_) {
      if (r->to_consume > 0) {
        host.Consume(id, r->to_consume);
        r->to_consume = 0;
      }
      if (r->abandoned && !r->cancel_sent && !r->fin && !r->err) {
        r->cancel_sent = true;
        host.ShutdownStream(id, NGHTTP3_H3_REQUEST_CANCELLED);
        if (int rv = nghttp3_conn_shutdown_stream_read(h3_, id); rv != 0) {
          return Lib("cancel stream", rv);
        }
      }
    }
    return {};
  }

  // Under mu_, outside nghttp3's callbacks: streams whose head grew too large.
  void RunResets(quic::AppHost& host) {
    for (std::int64_t id : resets_) {
      host.ShutdownStream(id, NGHTTP3_H3_EXCESSIVE_LOAD);
      nghttp3_conn_shutdown_stream_read(h3_, id);
    }
    resets_.clear();
  }

  void Drop(std::map<std::int64_t, std::shared_ptr<Req>>::iterator it, std::uint64_t code) {
    Req& r = *it->second;
    if (!r.err && !r.fin) {
      r.err = StreamReset(it->first, code);
    }
    // The connection's credit for what the caller has yet to read goes back now: the stream
    // that would carry it later is gone.
    std::size_t owed = r.to_consume + r.data.size();
    if (host_ != nullptr && owed > 0) host_->Consume(it->first, owed);
    r.to_consume = 0;
    r.dropped = true;
    reqs_.erase(it);
    notify_ = true;
  }

  Req* Find(std::int64_t id) {
    auto it = reqs_.find(id);
    return it == reqs_.end() ? nullptr : it->second.get();
  }

  // ---- nghttp3 callbacks, under mu_ on the driver thread ----
  static Layer* Of(void* p) { return static_cast<Layer*>(p); }

  static nghttp3_ssize CbReadData(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t n,
                                  std::uint32_t* flags, void*, void* stream_user_data) {
    Req* r = static_cast<Req*>(stream_user_data);
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    if (n == 0 || r == nullptr || r->body_given >= r->body.size()) return 0;
    vec[0].base = reinterpret_cast<std::uint8_t*>(r->body.data()) + r->body_given;
    vec[0].len = r->body.size() - r->body_given;
    r->body_given = r->body.size();
    return 1;
  }

  static int CbStreamClose(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    Layer* self = Of(user);
    if (auto it = self->reqs_.find(id); it != self->reqs_.end()) self->Drop(it, code);
    return 0;
  }

  static int CbRecvData(nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t len,
                        void* user, void*) {
    Layer* self = Of(user);
    Req* r = self->Find(id);
    if (r == nullptr || r->abandoned || r->err) {
      // Nobody reads it: the credit goes back at once.
      if (self->host_ != nullptr) self->host_->Consume(id, len);
      return 0;
    }
    r->data.append(reinterpret_cast<const char*>(data), len);
    self->notify_ = true;
    return 0;
  }

  static int CbDeferredConsume(nghttp3_conn*, std::int64_t id, std::size_t n, void* user, void*) {
    Layer* self = Of(user);
    if (self->host_ != nullptr) self->host_->Consume(id, n);
    return 0;
  }

  static int CbBeginHeaders(nghttp3_conn*, std::int64_t id, void* user, void*) {
    Layer* self = Of(user);
    if (Req* r = self->Find(id); r != nullptr && !r->head_done) {
      r->status = 0;
      r->headers = http::Headers();
    }
    return 0;
  }

  static int CbRecvHeader(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name,
                          nghttp3_rcbuf* value, std::uint8_t, void* user, void*) {
    Layer* self = Of(user);
    Req* r = self->Find(id);
    if (r == nullptr || r->head_done || r->too_large || r->err) return 0;
    nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
    nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
    std::string_view nv(reinterpret_cast<const char*>(n.base), n.len);
    std::string_view vv(reinterpret_cast<const char*>(v.base), v.len);
    // Interim heads count too: a server could otherwise send them without end.
    r->header_bytes += n.len + v.len + kFieldOverhead;
    if (r->header_bytes > self->max_header_bytes_) {
      r->too_large = true;
      r->err = errors::Typed(
          http::HeaderTooLargeError{self->max_header_bytes_},
          fmt::format("http3: answer head exceeds {} bytes", self->max_header_bytes_));
      self->resets_.push_back(id);
      self->notify_ = true;
      return 0;
    }
    if (nv == ":status") {
      int st = 0;
      auto [p, ec] = std::from_chars(vv.data(), vv.data() + vv.size(), st);
      if (ec != std::errc() || p != vv.data() + vv.size() || vv.size() != 3) {
        r->err = errors::Errorf("http3: malformed status {:?}", vv);
        self->resets_.push_back(id);
        self->notify_ = true;
        return 0;
      }
      r->status = st;
      return 0;
    }
    if (!nv.empty() && nv[0] == ':') return 0;
    r->headers.Add(nv, vv);
    return 0;
  }

  static int CbRecvTrailer(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name,
                           nghttp3_rcbuf* value, std::uint8_t, void* user, void*) {
    Layer* self = Of(user);
    Req* r = self->Find(id);
    if (r == nullptr || r->too_large || r->err) return 0;
    r->header_bytes +=
        nghttp3_rcbuf_get_buf(name).len + nghttp3_rcbuf_get_buf(value).len + kFieldOverhead;
    if (r->header_bytes > self->max_header_bytes_) {
      r->too_large = true;
      r->err = errors::Typed(
          http::HeaderTooLargeError{self->max_header_bytes_},
          fmt::format("http3: answer trailers exceed {} bytes", self->max_header_bytes_));
      self->resets_.push_back(id);
      self->notify_ = true;
    }
    return 0;
  }

  static int CbEndHeaders(nghttp3_conn*, std::int64_t id, int, void* user, void*) {
    Layer* self = Of(user);
    Req* r = self->Find(id);
    if (r == nullptr || r->head_done || r->err) return 0;
    if (r->status == 0) {
      r->err = errors::New("http3: answer head without :status");
      self->resets_.push_back(id);
    } else if (r->status >= 200) {
      r->head_done = true;
    }
    // An interim (1xx) head is skipped; the next one starts afresh.
    self->notify_ = true;
    return 0;
  }

  static int CbEndStream(nghttp3_conn*, std::int64_t id, void* user, void*) {
    Layer* self = Of(user);
    if (Req* r = self->Find(id); r != nullptr) {
      if (!r->head_done && !r->err) r->err = errors::New("http3: answer ended before its head");
      r->fin = true;
      self->notify_ = true;
    }
    return 0;
  }

  static int CbStopSending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    Layer* self = Of(user);
    // nghttp3 stops a request stream itself when the answer breaks HTTP's rules (a head
    // without :status, say): the request fails now, not once the peer's reset or the deadline
    // comes.
    if (Req* r = self->Find(id); r != nullptr && !r->err && !r->fin) {
      r->err = errors::Errorf("http3: malformed answer on stream {} (stopped with code 0x{:x})", id,
                              code);
      self->notify_ = true;
    }
    if (self->host_ != nullptr) self->host_->ShutdownRead(id, code);
    return 0;
  }

  static int CbResetStream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    Layer* self = Of(user);
    if (self->host_ != nullptr) self->host_->ShutdownWrite(id, code);
    return 0;
  }

  static int CbShutdown(nghttp3_conn*, std::int64_t, void* user) {
    // GOAWAY: the requests sent go on, new ones need a new connection.
    Of(user)->goaway_ = true;
    return 0;
  }

  const std::size_t max_header_bytes_;
  const std::uint64_t credit_step_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Everything below is guarded by mu_.
  std::weak_ptr<quic::Conn> conn_;
  quic::AppHost* host_ = nullptr;  // valid on the driver thread while the connection runs
  nghttp3_conn* h3_ = nullptr;
  bool bound_ = false;  // our control and QPACK streams are open: requests may go
  std::deque<std::shared_ptr<Req>> submits_;
  std::map<std::int64_t, std::shared_ptr<Req>> reqs_;
  std::uint64_t owed_ = 0;  // credit read by callers and not yet given back
  bool notify_ = false;     // a waiter's condition changed in the current callback
  // Set as a callback that changed a waiter's condition lets go of mu_; cv_ is told at Unlocked.
  std::atomic<bool> wake_waiters_{false};
  std::vector<std::int64_t> resets_;
  bool closed_ = false;
  Error closed_err_;
  bool goaway_ = false;
  std::int64_t pending_id_ = -1;
  bool pending_fin_ = false;
  std::size_t pending_len_ = 0;
};

namespace {

// The body of one answer: reads wait under the request's context.
class BodyReader final : public http::BodyReader {
 public:
  BodyReader(ctx::Context c, std::shared_ptr<Layer> layer, std::shared_ptr<quic::Conn> conn,
             std::shared_ptr<Req> r)
      : c_(std::move(c)), layer_(std::move(layer)), conn_(std::move(conn)), r_(std::move(r)) {}
  ~BodyReader() override { Close(); }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (!r_) return err_ ? Result<std::size_t>(Fail(err_)) : std::size_t{0};
    if (buf.empty()) return std::size_t{0};
    Error e = layer_->Await(c_, r_, [&] { return !r_->data.empty() || r_->fin; });
    std::size_t n = 0;
    {
      std::lock_guard lock(layer_->Mu());
      if (!r_->data.empty()) {
        n = std::min(buf.size(), r_->data.size());
        std::memcpy(buf.data(), r_->data.data(), n);
        r_->data.erase(0, n);
      } else if (!e && r_->fin) {
        Release();
        return std::size_t{0};
      }
    }
    if (n > 0) {
      layer_->Consumed(r_, n);
      return n;
    }
    if (!e) e = errors::New("http3: body read woke without data");
    err_ = errors::Wrap({e, http::ErrUnexpectedEOF}, fmt::format("http3: read body: {}", e));
    layer_->Abandon(r_);
    Release();
    return Fail(err_);
  }

  void Close() override {
    if (!r_) return;
    layer_->Abandon(r_);
    Release();
    err_ = errors::New("http3: read on a closed body");
  }

 private:
  void Release() {
    r_.reset();
    conn_.reset();
    layer_.reset();
  }

  ctx::Context c_;
  std::shared_ptr<Layer> layer_;
  std::shared_ptr<quic::Conn> conn_;
  std::shared_ptr<Req> r_;
  Error err_;
};

// The request's fields as nghttp3 takes them: the pseudo-fields first, names lower-cased.
Error BuildFields(const http::Request& req, const http::Target& t, Req& r) {
  std::string authority = t.authority;
  if (std::string_view host = req.headers.Get("Host"); !host.empty()) authority = host;
  auto add = [&](std::string name, std::string value) {
    r.names.push_back(std::move(name));
    r.values.push_back(std::move(value));
  };
  add(":method", req.method);
  add(":scheme", t.scheme);
  add(":authority", authority);
  add(":path", t.request_target);
  for (const http::Headers::Field& f : req.headers.Fields()) {
    std::string name = text::Lower(f.name);
    if (ConnectionSpecific(name)) continue;
    if (name == "te" && !text::EqualFold(f.value, "trailers")) continue;
    add(std::move(name), f.value);
  }
  if (!req.body.empty()) add("content-length", std::to_string(req.body.size()));
  r.nva.resize(r.names.size());
  for (std::size_t i = 0; i < r.names.size(); ++i) {
    r.nva[i] = nghttp3_nv{reinterpret_cast<std::uint8_t*>(r.names[i].data()),
                          reinterpret_cast<std::uint8_t*>(r.values[i].data()), r.names[i].size(),
                          r.values[i].size(), NGHTTP3_NV_FLAG_NONE};
  }
  r.body = req.body;
  r.has_body = !req.body.empty();
  return {};
}

}  // namespace

Transport::Transport(Options o) : o_(std::move(o)) {}

Transport::~Transport() { Close(); }

void Transport::Close() {
  std::shared_ptr<quic::Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::move(conn_);
    layer_.reset();
  }
  if (conn) errors::Ignore(conn->Close(NGHTTP3_H3_NO_ERROR, ""));
}

Result<std::shared_ptr<Layer>> Transport::Connection(const ctx::Context& c,
                                                     const http::Trace* trace, bool* reused) {
  std::shared_ptr<quic::Conn> old;
  std::lock_guard lock(mu_);
  if (layer_ && layer_->Usable()) {
    *reused = true;
    return layer_;
  }
  old = std::move(conn_);
  layer_.reset();
  *reused = false;
  if (!o_.dial) return Fail(errors::New("http3: no dial function"));
  auto layer = std::make_shared<Layer>(
      o_.max_header_bytes, std::min(o_.quic.stream_window, o_.quic.connection_window) / 4);
  quic::Config qc = o_.quic;
  qc.app = layer;
  qc.peer_bidi_streams = 0;  // no server push, so no server-opened request streams
  qc.peer_uni_streams = 3;   // its control and QPACK encoder and decoder streams
  // A short answer ends in one packet, and the server's new stream credit (MAX_STREAMS, sent
  // once our acknowledgement of the answer frees its stream) comes in another. Acknowledged in
  // pairs, one of them would wait for the delayed-ACK timer: a wake-up per request on a slow
  // path, where the two mostly arrive apart.
  qc.ack_threshold = 1;
  if (trace && trace->tls_start) trace->tls_start();
  Result<std::shared_ptr<quic::Conn>> conn = o_.dial(c, qc);
  if (trace && trace->tls_done) {
    trace->tls_done(conn ? &(*conn)->TLSState() : nullptr, conn ? Error() : conn.error());
  }
  if (!conn) return Fail(conn.error());
  layer->SetConn(*conn);
  conn_ = *std::move(conn);
  layer_ = layer;
  if (old) errors::Ignore(old->Close(NGHTTP3_H3_NO_ERROR, ""));
  return layer;
}

Result<http::Response> Transport::RoundTrip(const ctx::Context& parent, const http::Request& req) {
  Result<http::Target> t = http::ParseTarget(req.url);
  if (!t) return Fail(t.error());
  if (t->scheme != "https") return Fail(errors::New("http3: HTTP/3 needs an https URL"));
  ctx::Context c = parent;
  ctx::CancelFunc cancel = [] {};
  if (o_.timeout.count() > 0) std::tie(c, cancel) = ctx::WithTimeout(parent, o_.timeout);
  struct Cancel {
    ctx::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  const http::Trace* trace = req.trace.get();
  bool reused = false;
  Result<std::shared_ptr<Layer>> layer = Connection(c, trace, &reused);
  if (!layer) return Fail(layer.error());
  std::shared_ptr<quic::Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return Fail(quic::ErrClosed);
  if (trace && trace->got_conn) trace->got_conn({reused, "HTTP/3", conn->Remote()});

  auto r = std::make_shared<Req>();
  if (Error e = BuildFields(req, *t, *r)) return Fail(e);
  (*layer)->Submit(r);
  auto fail = [&](Error e) -> Result<http::Response> {
    (*layer)->Abandon(r);
    return Fail(std::move(e));
  };
  // A wait that only times a trace's event is skipped without one: each costs the caller a
  // wake-up.
  if (trace && trace->wrote_request) {
    if (Error e = (*layer)->Await(c, r, [&] { return r->sent || r->head_done; })) return fail(e);
    trace->wrote_request();
  }
  if (trace && trace->first_byte) {
    if (Error e = (*layer)->Await(c, r, [&] { return r->first_byte || r->head_done; })) {
      return fail(e);
    }
    trace->first_byte();
  }
  if (Error e = (*layer)->Await(c, r, [&] { return r->head_done; })) return fail(e);

  http::Response resp;
  {
    std::lock_guard lock((*layer)->Mu());
    resp.status = r->status;
    resp.headers = r->headers;
  }
  resp.proto = "HTTP/3";
  resp.proto_major = 3;
  resp.proto_minor = 0;
  resp.final_url = req.url;
  resp.tls = true;
  resp.tls_state = conn->TLSState();
  resp.remote = conn->Remote();
  resp.body = http::Body(std::make_unique<BodyReader>(parent, *layer, conn, r));
  return resp;
}

namespace internal {

namespace {

// The connection under the layer: numbers streams as a client does and remembers which ones
// the layer shut, so that nothing more is fed to them.
class FedHost final : public quic::AppHost {
 public:
  Result<std::int64_t> OpenBidiStream() override {
    std::int64_t id = next_bidi_;
    next_bidi_ += 4;
    return id;
  }
  Result<std::int64_t> OpenUniStream() override {
    std::int64_t id = next_uni_;
    next_uni_ += 4;
    return id;
  }
  void Consume(std::int64_t, std::size_t) override {}
  void ShutdownStream(std::int64_t id, std::uint64_t) override { shut_read_.insert(id); }
  void ShutdownRead(std::int64_t id, std::uint64_t) override { shut_read_.insert(id); }
  void ShutdownWrite(std::int64_t, std::uint64_t) override {}
  bool Shut(std::int64_t id) const { return shut_read_.contains(id); }

 private:
  std::int64_t next_bidi_ = 0;
  std::int64_t next_uni_ = 2;
  std::set<std::int64_t> shut_read_;
};

// Takes everything the layer has to send, as if every packet went out at once.
Error Drain(Layer& layer, FedHost& host) {
  for (int i = 0; i < 64; ++i) {
    std::array<quic::Vec, 16> vecs{};
    std::int64_t id = -1;
    bool fin = false;
    Result<std::size_t> n = layer.NextWrite(host, &id, &fin, vecs);
    if (!n) return n.error();
    if (id < 0) return {};
    std::size_t len = 0;
    for (std::size_t k = 0; k < *n; ++k) len += vecs[k].len;
    if (len == 0 && !fin) return {};
    if (Error e = layer.Wrote(host, id, len)) return e;
  }
  return {};
}

}  // namespace

Fed FeedAnswer(std::span<const std::uint8_t> control, std::span<const std::uint8_t> encoder,
               std::span<const std::uint8_t> answer, std::size_t piece,
               std::size_t max_header_bytes) {
  Fed out;
  piece = std::max<std::size_t>(piece, 1);
  Layer layer(max_header_bytes, 16384);
  FedHost host;
  auto r = std::make_shared<Req>();
  Result<http::Request> req = http::NewRequest("GET", "https://peer.test/x");
  Result<http::Target> t = req ? http::ParseTarget(req->url) : Fail(req.error());
  if (!t) {
    out.conn_err = t.error();
    return out;
  }
  if (Error e = BuildFields(*req, *t, *r)) {
    out.conn_err = e;
    return out;
  }
  layer.Submit(r);
  out.conn_err = layer.OnHandshakeDone(host);
  if (!out.conn_err) out.conn_err = Drain(layer, host);
  struct Feed {
    std::int64_t id;
    std::span<const std::uint8_t> rest;
    bool fin;
  };
  std::array<Feed, 3> feeds{{{3, control, false}, {7, encoder, false}, {0, answer, true}}};
  for (bool more = true; more && !out.conn_err;) {
    more = false;
    for (Feed& f : feeds) {
      if (f.rest.empty() || out.conn_err) continue;
      std::size_t n = std::min(piece, f.rest.size());
      std::span<const std::uint8_t> chunk = f.rest.first(n);
      f.rest = f.rest.subspan(n);
      more = more || !f.rest.empty();
      if (host.Shut(f.id)) continue;
      out.conn_err = layer.OnStreamData(host, f.id, chunk, f.fin && f.rest.empty());
      if (!out.conn_err) out.conn_err = Drain(layer, host);
    }
  }
  if (answer.empty() && !out.conn_err) out.conn_err = layer.OnStreamData(host, 0, {}, true);
  std::lock_guard lock(layer.Mu());
  out.head = r->head_done;
  out.status = r->status;
  out.headers = r->headers;
  out.body = r->data;
  out.fin = r->fin;
  out.err = r->err;
  out.stopped = host.Shut(0);
  return out;
}

}  // namespace internal

}  // namespace velmar::http3
