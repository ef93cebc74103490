// HTTP/2 on one connection, one request at a time: nghttp2's client session works on buffers
// (mem_recv, mem_send) and we move the bytes with our own reads and writes. The session keeps no
// window of its own: bytes count as consumed when the caller reads them, so a slow reader
// slows the sender instead of filling our memory.
#include <nghttp2/nghttp2.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <vector>

#include "base/http/conn.h"
#include "base/text/ascii.h"

namespace velmar::http::internal {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;

// Fields that belong to HTTP/1.1 connections and must not appear in HTTP/2.
bool ConnectionSpecific(std::string_view lower, std::string_view value) {
  if (lower == "te") return !text::EqualFold(value, "trailers");
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host";
}

Error CodeError(std::string_view what, std::uint32_t code) {
  return errors::Errorf("http: {}: {}", what, nghttp2_http2_strerror(code));
}

class H2Conn final : public Conn {
 public:
  H2Conn(std::unique_ptr<Stream> s, const Limits& limits) : s_(std::move(s)), limits_(limits) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Conn::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Conn::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Conn::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Conn::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Conn::OnStreamClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    if (nghttp2_session_client_new2(&session_, cb, this, opt) != 0) session_ = nullptr;
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
  }
  ~H2Conn() override {
    if (session_) nghttp2_session_del(session_);
  }

  Result<Head> Start(const ctx::Context& c, const Outgoing& req, const Trace* trace,
                     bool* retryable) override {
    *retryable = false;
    if (!session_) return Fail(errors::New("http: cannot make an HTTP/2 session"));
    if (broken_ || goaway_) return Fail(errors::New("http: connection is not usable"));
    if (!started_) {
      started_ = true;
      nghttp2_settings_entry iv[] = {
          {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits_.h2_stream_window},
          {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
           static_cast<std::uint32_t>(std::min<std::size_t>(limits_.max_header_bytes, UINT32_MAX))},
      };
      if (int rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv))) {
        return Fail(errors::Errorf("http: HTTP/2 settings: {}", nghttp2_strerror(rv)));
      }
      if (limits_.h2_connection_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                              static_cast<std::int32_t>(std::min<std::uint32_t>(
                                                  limits_.h2_connection_window, INT32_MAX)));
      }
    }
    x_ = Exchange{};
    done_ = false;
    trace_ = trace;
    body_ = req.body;
    body_pos_ = 0;

    // nghttp2 copies every name and value when the request is submitted, so they need to live
    // only until then: values point into req, and the lower-cased names stay in `lowered`,
    // whose room is reserved so that none of them moves.
    const std::vector<Headers::Field>& fields = req.headers.Fields();
    std::vector<std::string> lowered;
    lowered.reserve(fields.size());
    std::vector<nghttp2_nv> nva;
    nva.reserve(5 + fields.size());
    auto add = [&nva](std::string_view n, std::string_view v) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())),
                               n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":method", req.method);
    add(":scheme", req.target.scheme);
    add(":authority", req.authority);
    add(":path", req.target.request_target);
    for (const Headers::Field& f : fields) {
      std::string name = text::Lower(f.name);
      if (ConnectionSpecific(name, f.value)) continue;
      lowered.push_back(std::move(name));
      add(lowered.back(), f.value);
    }
    bool expect_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    const std::string length = std::to_string(req.body.size());
    if (!req.body.empty() || expect_body) add("content-length", length);
    head_only_ = req.method == "HEAD";

    nghttp2_data_provider provider{};
    provider.read_callback = &H2Conn::ReadRequestBody;
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                             req.body.empty() ? nullptr : &provider, this);
    if (id < 0) {
      *retryable = id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE;
      broken_ = true;
      return Fail(errors::Errorf("http: HTTP/2 request: {}", nghttp2_strerror(id)));
    }
    stream_id_ = id;

    bool reported = false;
    Error err = Pump(c, [&] {
      if (!reported && RequestSent()) {
        reported = true;
        if (trace_ && trace_->wrote_request) trace_->wrote_request();
      }
      return x_.head_done || x_.closed || x_.err;
    });
    if (!err && !reported && trace_ && trace_->wrote_request) trace_->wrote_request();
    trace_ = nullptr;  // the events of this request are over
    if (!err) err = x_.err;
    if (!err && !x_.head_done) {
      *retryable = x_.close_code == NGHTTP2_REFUSED_STREAM;
      err = CodeError("stream closed before the answer", x_.close_code);
    }
    if (err) {
      if (!x_.got_any && goaway_ && stream_id_ > goaway_last_) *retryable = true;
      if (!x_.closed && !broken_) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id_, NGHTTP2_CANCEL);
      }
      broken_ = true;
      return Fail(err);
    }
    Head h;
    h.status = x_.status;
    h.major = 2;
    h.minor = 0;
    h.headers = std::move(x_.headers);
    return h;
  }

  Result<std::size_t> ReadBody(const ctx::Context& c, std::span<std::uint8_t> buf) override {
    for (;;) {
      if (x_.data_pos < x_.data.size()) {
        std::size_t n = std::min(buf.size(), x_.data.size() - x_.data_pos);
        std::memcpy(buf.data(), x_.data.data() + x_.data_pos, n);
        x_.data_pos += n;
        if (x_.data_pos == x_.data.size()) {
          x_.data.clear();
          x_.data_pos = 0;
        }
        nghttp2_session_consume(session_, stream_id_, n);
        return n;
      }
      if (x_.err) return Fail(x_.err);
      if (x_.ended) {
        done_ = true;
        return 0;
      }
      if (x_.closed) {
        broken_ = true;
        return Fail(errors::Wrap(ErrUnexpectedEOF,
                                 fmt::format("http: stream reset before the end of the body: {}: "
                                             "unexpected EOF",
                                             nghttp2_http2_strerror(x_.close_code))));
      }
      if (Error err = Pump(
              c, [&] { return x_.data_pos < x_.data.size() || x_.ended || x_.closed || x_.err; })) {
        broken_ = true;
        return Fail(err);
      }
    }
  }

  bool AtEnd() override {
    if (!broken_ && !x_.err && x_.ended && x_.data_pos >= x_.data.size()) done_ = true;
    return done_;
  }

  void Abandon(const ctx::Context& c) override {
    if (done_ || broken_) return;
    if (!x_.closed) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id_, NGHTTP2_CANCEL);
    }
    std::size_t unread = x_.data.size() - x_.data_pos;
    if (unread > 0) nghttp2_session_consume_connection(session_, unread);
    x_.data.clear();
    x_.data_pos = 0;
    ctx::Context flush_ctx = c;
    ctx::CancelFunc cancel;
    if (c.Done()) {
      broken_ = true;
      return;
    }
    std::tie(flush_ctx, cancel) = ctx::WithTimeout(c, std::chrono::seconds(1));
    if (Flush(flush_ctx)) broken_ = true;
    cancel();
    done_ = true;
  }

  bool Reusable() const override {
    return done_ && !broken_ && !goaway_ && nghttp2_session_want_read(session_) &&
           nghttp2_session_get_next_stream_id(session_) < (1u << 31) - 2;
  }

  bool Alive() override {
    if (broken_ || goaway_ || !s_) return false;
    if (SocketQuiet(s_->FD())) return true;
    // The peer may have sent a PING or a GOAWAY meanwhile: take what is there.
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(50));
    std::uint8_t buf[kReadChunk];
    Result<std::size_t> n = s_->Read(c, buf);
    cancel();
    if (!n || *n == 0 || nghttp2_session_mem_recv(session_, buf, *n) < 0) {
      broken_ = true;
      return false;
    }
    return !goaway_ && !broken_;
  }

  std::unique_ptr<Stream> Hijack() override { return nullptr; }

  const char* Protocol() const override { return "HTTP/2"; }

 private:
  struct Exchange {
    bool head_done = false;
    bool ended = false;   // END_STREAM received
    bool closed = false;  // the stream is closed
    bool got_any = false;
    std::uint32_t close_code = 0;
    int status = 0;
    Headers headers;
    std::size_t header_bytes = 0;
    std::string data;  // body bytes received and not yet read
    std::size_t data_pos = 0;
    Error err;
  };

  static H2Conn* Self(void* p) { return static_cast<H2Conn*>(p); }

  bool RequestSent() const { return body_pos_ >= body_.size(); }

  static ssize_t ReadRequestBody(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                 std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                                 void* user) {
    H2Conn* self = Self(user);
    const std::string& body = self->body_;
    std::size_t n = std::min(length, body.size() - self->body_pos_);
    std::memcpy(buf, body.data() + self->body_pos_, n);
    self->body_pos_ += n;
    if (self->body_pos_ == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Conn* self = Self(user);
    if (frame->hd.stream_id != self->stream_id_ || self->x_.head_done) return 0;
    if (!self->x_.got_any) {
      self->x_.got_any = true;
      if (self->trace_ && self->trace_->first_byte) self->trace_->first_byte();
    }
    self->x_.status = 0;
    self->x_.headers = Headers();
    self->x_.header_bytes = 0;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
    H2Conn* self = Self(user);
    Exchange& x = self->x_;
    if (frame->hd.stream_id != self->stream_id_ || x.head_done) return 0;
    x.header_bytes += namelen + valuelen + 32;
    if (x.header_bytes > self->limits_.max_header_bytes) {
      x.err = errors::Typed(
          HeaderTooLargeError{self->limits_.max_header_bytes},
          fmt::format("http: answer head exceeds {} bytes", self->limits_.max_header_bytes));
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int code = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
      if (ec != std::errc() || end != v.data() + v.size() || code < 100 || code > 999) {
        x.err = errors::Errorf("http: malformed answer: status {:?}", v);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      x.status = code;
    } else if (!n.starts_with(':')) {
      x.headers.Add(n, v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Conn* self = Self(user);
    Exchange& x = self->x_;
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_ = true;
      self->goaway_last_ = frame->goaway.last_stream_id;
      return 0;
    }
    if (frame->hd.stream_id != self->stream_id_) return 0;
    bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !x.head_done) {
      // Interim answers (100, 103) are skipped; the final head follows.
      if (x.status >= 100 && x.status < 200 && x.status != 101 && !end) return 0;
      if (x.status == 0) {
        x.err = errors::New("http: malformed answer: no :status");
        return 0;
      }
      x.head_done = true;
      if (self->head_only_) x.ended = true;
    }
    if (end && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
      x.ended = true;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                         const std::uint8_t* data, std::size_t len, void* user) {
    H2Conn* self = Self(user);
    if (stream_id != self->stream_id_ || self->done_) {
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    self->x_.data.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t code,
                           void* user) {
    H2Conn* self = Self(user);
    if (stream_id != self->stream_id_) return 0;
    self->x_.closed = true;
    self->x_.close_code = code;
    return 0;
  }

  // Sends what the session has to send.
  Error Flush(const ctx::Context& c) {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return errors::Errorf("http: HTTP/2: {}", nghttp2_strerror(static_cast<int>(n)));
      if (n > 0) out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if ((n == 0 || out.size() >= kWriteBatch) && !out.empty()) {
        if (Error err =
                s_->WriteAll(c, {reinterpret_cast<const std::uint8_t*>(out.data()), out.size()})) {
          return err;
        }
        out.clear();
      }
      if (n == 0) return {};
    }
  }

  // Moves bytes both ways until done() holds.
  Error Pump(const ctx::Context& c, const std::function<bool()>& done) {
    std::uint8_t buf[kReadChunk];
    for (;;) {
      if (Error err = Flush(c)) return err;
      if (done()) return {};
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        return errors::New("http: HTTP/2 connection ended by the session");
      }
      Result<std::size_t> n = s_->Read(c, buf);
      if (!n) return n.error();
      if (*n == 0) {
        return errors::Wrap(ErrUnexpectedEOF,
                            "http: connection closed before the end of the HTTP/2 stream: "
                            "unexpected EOF");
      }
      ssize_t rv = nghttp2_session_mem_recv(session_, buf, *n);
      if (rv < 0) {
        return errors::Errorf("http: HTTP/2: {}", nghttp2_strerror(static_cast<int>(rv)));
      }
    }
  }

  std::unique_ptr<Stream> s_;
  Limits limits_;
  nghttp2_session* session_ = nullptr;
  bool started_ = false;
  bool broken_ = false;
  bool done_ = false;
  bool goaway_ = false;
  std::int32_t goaway_last_ = 0;
  bool head_only_ = false;
  std::int32_t stream_id_ = -1;
  Exchange x_;
  const Trace* trace_ = nullptr;
  std::string body_;  // the request body, sent as the peer's window allows
  std::size_t body_pos_ = 0;
};

}  // namespace

std::unique_ptr<Conn> NewH2Conn(std::unique_ptr<Stream> s, const Limits& limits) {
  return std::make_unique<H2Conn>(std::move(s), limits);
}

}  // namespace velmar::http::internal
