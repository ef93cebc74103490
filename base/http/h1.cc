// HTTP/1.1 on one connection: Beast's serializer writes the request into a buffer that we send,
// and its parser reads the answer from bytes that we read.
#include <poll.h>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>

#include "base/http/conn.h"
#include "base/http/parser.h"

namespace velmar::http::internal {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::size_t kReadChunk = 16 * 1024;

bool BodyExpected(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

Result<std::string> Serialize(const Outgoing& req) {
  bhttp::request<bhttp::string_body> m;
  m.method_string(req.method);
  m.target(req.target.request_target);
  m.version(11);
  m.set(bhttp::field::host, req.authority);
  for (const Headers::Field& f : req.headers.Fields()) m.insert(f.name, f.value);
  if (req.close && !req.headers.Has("Connection")) m.set(bhttp::field::connection, "close");
  if (!req.body.empty() || BodyExpected(req.method)) m.content_length(req.body.size());
  m.body() = req.body;

  std::string wire;
  bhttp::request_serializer<bhttp::string_body> sr(m);
  beast::error_code ec;
  while (!sr.is_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (const auto& b : beast::buffers_range_ref(buffers)) {
        wire.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
    if (ec) return Fail(errors::Errorf("http: cannot write the request: {}", ec.message()));
  }
  return wire;
}

bool TransientErrno(const Error& err) {
  int e = net::ErrnoOf(err);
  return e == ECONNRESET || e == EPIPE || e == ECONNABORTED;
}

class H1Conn final : public Conn {
 public:
  H1Conn(std::unique_ptr<Stream> s, const Limits& limits) : s_(std::move(s)), limits_(limits) {}

  Result<Head> Start(const ctx::Context& c, const Outgoing& req, const Trace* trace,
                     bool* retryable) override {
    *retryable = false;
    if (broken_ || !s_) return Fail(errors::New("http: connection is not usable"));
    Result<std::string> wire = Serialize(req);
    if (!wire) return Fail(wire.error());
    close_after_ = req.close;
    done_ = false;
    body_.clear();
    body_pos_ = 0;
    bool head_only = req.method == "HEAD";

    if (Error err = s_->WriteAll(c, AsBytes(*wire))) {
      broken_ = true;
      *retryable = !c.Done() && TransientErrno(err);
      return Fail(err);
    }
    if (trace && trace->wrote_request) trace->wrote_request();

    bool got_any = in_pos_ < in_.size();
    for (;;) {
      NewParser(head_only);
      Result<bool> head = ParseHead(c, trace, &got_any, retryable);
      if (!head) {
        broken_ = true;
        return Fail(head.error());
      }
      int status = p_->status;
      // The parser takes any three digits; as over HTTP/2, a code starts at 100.
      if (status < 100) {
        broken_ = true;
        return Fail(errors::Errorf("http: malformed answer: status {:03}", status));
      }
      if (status < 200 && status != 101) continue;
      Head h;
      h.status = status;
      h.reason = std::move(p_->reason);
      h.major = p_->version / 10;
      h.minor = p_->version % 10;
      h.headers = std::move(p_->headers);
      p_->eager(true);
      return h;
    }
  }

  Result<std::size_t> ReadBody(const ctx::Context& c, std::span<std::uint8_t> buf) override {
    for (;;) {
      if (body_pos_ < body_.size()) {
        std::size_t n = std::min(buf.size(), body_.size() - body_pos_);
        std::memcpy(buf.data(), body_.data() + body_pos_, n);
        body_pos_ += n;
        if (body_pos_ == body_.size()) {
          body_.clear();
          body_pos_ = 0;
        }
        return n;
      }
      if (broken_) return Fail(errors::New("http: connection is not usable"));
      if (!p_ || p_->is_done()) {
        done_ = true;
        return 0;
      }
      if (in_pos_ < in_.size() && in_.size() - in_pos_ >= want_) {
        beast::error_code ec;
        std::size_t used =
            p_->put(boost::asio::const_buffer(in_.data() + in_pos_, in_.size() - in_pos_), ec);
        in_pos_ += used;
        if (ec && ec != bhttp::error::need_more) return Broken(ParseError(ec));
        // The parser's own checks assume that a chunk header it asked more for comes back with
        // at least five bytes ("0\r\n\r\n"), which a byte-at-a-time server breaks; no message
        // ends in fewer than that from such a point, so waiting for them loses nothing.
        want_ = ec == bhttp::error::need_more
                    ? std::max<std::size_t>(in_.size() - in_pos_ + 1, kMinReparse)
                    : 0;
        if (used > 0) continue;
      }
      Result<std::size_t> n = Fill(c);
      if (!n) return Broken(n.error());
      if (*n == 0) {
        if (p_->need_eof()) {
          beast::error_code ec;
          p_->put_eof(ec);
          if (!ec) continue;
        }
        return Broken(
            errors::Wrap(ErrUnexpectedEOF,
                         "http: connection closed before the end of the body: unexpected EOF"));
      }
    }
  }

  bool AtEnd() override {
    if (!broken_ && p_ && p_->is_done() && body_pos_ >= body_.size()) done_ = true;
    return done_;
  }

  void Abandon(const ctx::Context&) override {
    broken_ = true;
    if (s_) s_->Close();
  }

  bool Reusable() const override {
    return done_ && !broken_ && s_ && p_ && p_->keep_alive() && !close_after_ &&
           in_pos_ == in_.size();
  }

  bool Alive() override { return !broken_ && s_ && SocketQuiet(s_->FD()); }

  std::unique_ptr<Stream> Hijack() override {
    broken_ = true;
    if (!s_) return nullptr;
    std::string rest = in_.substr(in_pos_);
    in_.clear();
    in_pos_ = 0;
    return std::make_unique<PrefixedStream>(std::move(rest), std::move(s_));
  }

  const char* Protocol() const override { return "HTTP/1.1"; }

 private:
  static std::span<const std::uint8_t> AsBytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  void NewParser(bool head_only) {
    p_ = std::make_unique<ResponseParser>(&body_);
    want_ = 0;
    p_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(limits_.max_header_bytes, UINT32_MAX)));
    p_->body_limit(boost::none);
    if (head_only) p_->skip(true);
  }

  Error ParseError(const beast::error_code& ec) const {
    return internal::ParseError(ec, limits_.max_header_bytes);
  }

  // Parses until the head of one message is complete.
  Result<bool> ParseHead(const ctx::Context& c, const Trace* trace, bool* got_any,
                         bool* retryable) {
    for (;;) {
      if (in_pos_ < in_.size()) {
        beast::error_code ec;
        std::size_t used =
            p_->put(boost::asio::const_buffer(in_.data() + in_pos_, in_.size() - in_pos_), ec);
        in_pos_ += used;
        if (ec && ec != bhttp::error::need_more) return Fail(ParseError(ec));
        if (p_->is_header_done()) return true;
        if (!ec && used > 0) continue;
      }
      if (in_.size() - in_pos_ > limits_.max_header_bytes)
        return Fail(ParseError(bhttp::error::header_limit));
      Result<std::size_t> n = Fill(c);
      if (!n) {
        *retryable = !*got_any && !c.Done() && TransientErrno(n.error());
        return Fail(n.error());
      }
      if (*n == 0) {
        *retryable = !*got_any;
        if (!*got_any) {
          return Fail(
              errors::Wrap(ErrUnexpectedEOF,
                           "http: server closed the connection before answering: unexpected EOF"));
        }
        return Fail(errors::Wrap(
            ErrUnexpectedEOF, "http: connection closed inside the answer's head: unexpected EOF"));
      }
      if (!*got_any) {
        *got_any = true;
        if (trace && trace->first_byte) trace->first_byte();
      }
    }
  }

  // Reads more input; 0 at the end of the stream.
  Result<std::size_t> Fill(const ctx::Context& c) {
    if (in_pos_ > 0 && in_pos_ >= in_.size() / 2) {
      in_.erase(0, in_pos_);
      in_pos_ = 0;
    }
    // Read beside the buffer and appended: growing it by a whole chunk first would fill 16 KiB
    // with zeros for every read, most of an answer's reading for a small one.
    std::uint8_t chunk[kReadChunk];
    Result<std::size_t> n = s_->Read(c, chunk);
    if (n) in_.append(reinterpret_cast<const char*>(chunk), *n);
    return n;
  }

  Result<std::size_t> Broken(Error err) {
    broken_ = true;
    return Fail(std::move(err));
  }

  std::unique_ptr<Stream> s_;
  Limits limits_;
  std::string in_;  // input; in_[in_pos_..] not yet parsed
  std::size_t in_pos_ = 0;
  std::unique_ptr<ResponseParser> p_;
  std::string body_;  // body bytes parsed and not yet read
  std::size_t body_pos_ = 0;
  static constexpr std::size_t kMinReparse = 5;
  std::size_t want_ = 0;  // unparsed bytes needed before the parser is given them again
  bool close_after_ = false;
  bool done_ = false;
  bool broken_ = false;
};

}  // namespace

bool SocketQuiet(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  return r == 0;
}

std::unique_ptr<Conn> NewH1Conn(std::unique_ptr<Stream> s, const Limits& limits) {
  return std::make_unique<H1Conn>(std::move(s), limits);
}

}  // namespace velmar::http::internal
