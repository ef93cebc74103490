// HTTP/2 for the fake center: an nghttp2 server session on buffers, one connection per thread.
// Requests are answered in the order they complete; a delay holds the whole connection.
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <vector>

#include "testing/fakecenter/serve.h"

namespace velmar::fakecenter::internal {
namespace {

// One request and its reply. to_send views reply.body, and nghttp2 holds a pointer to this struct
// while the body goes out, so it must not move; the map nodes of streams_ keep its address.
struct StreamState {
  Seen seen;
  Reply reply;
  std::string_view to_send;  // the body part that goes out
  std::size_t sent = 0;
};

// nghttp2 does the framing and this class moves the bytes. Feeding input runs the callbacks, which
// build up streams_ and queue finished requests in ready_; Run then answers those through Respond
// and writes the result with Flush. Nothing is answered inside a callback.
class H2Server {
 public:
  explicit H2Server(Peer& p) : p_(p) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Server::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Server::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Server::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Server::OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Server::OnClose);
    nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
  }
  ~H2Server() { nghttp2_session_del(session_); }

  void Run(std::string initial) {
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
    if (!initial.empty() &&
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(initial.data()),
                                 initial.size()) < 0) {
      return;
    }
    std::uint8_t buf[16 * 1024];
    for (;;) {
      while (!ready_.empty()) {
        std::int32_t id = ready_.front();
        ready_.erase(ready_.begin());
        if (!Respond(id)) return;
      }
      // Flush must come before the drop_ check: ReadBody sets drop_ while Flush pulls frames, and
      // the cut part has to be written before the connection closes.
      if (!Flush()) return;
      if (drop_) return;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return;
      Result<std::size_t> n = p_.s.Read(p_.stop, buf);
      if (!n || *n == 0) return;
      if (nghttp2_session_mem_recv(session_, buf, *n) < 0) return;
    }
  }

 private:
  static H2Server* Self(void* u) { return static_cast<H2Server*>(u); }

  bool Respond(std::int32_t id) {
    auto it = streams_.find(id);
    // The client may have reset the stream after its request was queued; OnClose then removed the
    // entry.
    if (it == streams_.end()) return true;
    StreamState& st = it->second;
    bool head_request = st.seen.method == "HEAD";
    st.reply = p_.answer(st.seen);
    const Reply& r = st.reply;
    // A hang leaves only this stream unanswered; others on the connection go on.
    if (r.hang) return true;
    if (r.delay.count() > 0 && p_.stop.Wait(r.delay)) return false;
    if (r.drop) return false;

    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(r.status));
    if (!r.no_date && !r.headers.Has("Date")) fields.emplace_back("date", p_.date());
    for (const http::Headers::Field& f : r.headers.Fields()) {
      std::string name = f.name;
      // HTTP/2 forbids upper case in field names.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      fields.emplace_back(std::move(name), f.value);
    }
    bool no_body = head_request || r.status == 204 || r.status == 304;
    if (r.status != 204 && r.status != 304) {
      fields.emplace_back("content-length", std::to_string(r.body.size()));
    }
    std::vector<nghttp2_nv> nva;
    // nva only points into fields, so this loop runs once fields is complete and its strings no
    // longer move. nghttp2_submit_response copies names and values, so both can be locals.
    for (auto& [n, v] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(n.data()),
                               reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    st.to_send = r.body;
    if (r.cut_after) st.to_send = st.to_send.substr(0, std::min(*r.cut_after, r.body.size()));
    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = &H2Server::ReadBody;
    // With no provider the HEADERS frame itself ends the stream; a HEAD answer still carries the
    // full content-length.
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), no_body ? nullptr : &provider);
    if (r.close)
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
    return true;
  }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto* st = static_cast<StreamState*>(source->ptr);
    std::size_t n = std::min(length, st->to_send.size() - st->sent);
    std::memcpy(buf, st->to_send.data() + st->sent, n);
    st->sent += n;
    // A cut body never gets the EOF flag. With cut_after 1000 the first call copies the 1000
    // bytes, if they fit, and sets drop_ unless hold is set; the next has n == 0 and defers, so
    // Flush runs dry and Run closes the connection. With hold the stream stays open, short of its
    // content-length.
    if (st->sent == st->to_send.size()) {
      if (st->reply.cut_after) {
        if (!st->reply.hold) Self(user)->drop_ = true;
        if (n == 0) return NGHTTP2_ERR_DEFERRED;
      } else {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
    }
    return static_cast<ssize_t>(n);
  }

  bool Flush() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      // data is valid only until the next nghttp2_session_mem_send, so frames are copied, then
      // written in batches of about 64 KiB. n == 0 means nothing can go now, either because all is
      // sent or because the client's flow-control window is full.
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if ((n == 0 || out.size() >= 64 * 1024) && !out.empty()) {
        if (p_.s.WriteAll(p_.stop,
                          {reinterpret_cast<const std::uint8_t*>(out.data()), out.size()})) {
          return false;
        }
        out.clear();
      }
      if (n == 0) return true;
    }
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) {
    // Trailers arrive in a HEADERS frame of another category and keep the entry made for the
    // request.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      StreamState& st = Self(u)->streams_[f->hd.stream_id];
      st.seen.proto = "HTTP/2";
      st.seen.tls = Self(u)->p_.tls;
      st.seen.connection = Self(u)->p_.id;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* u) {
    auto it = Self(u)->streams_.find(f->hd.stream_id);
    if (it == Self(u)->streams_.end()) return 0;
    Seen& s = it->second.seen;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // :scheme matches no branch and is dropped; headers holds no pseudo-headers.
    if (n == ":method") {
      s.method = v;
    } else if (n == ":path") {
      s.target = v;
      s.path = s.target.substr(0, s.target.find('?'));
    } else if (n == ":authority") {
      s.authority = v;
    } else if (!n.starts_with(':')) {
      s.headers.Add(n, v);
    }
    return 0;
  }

  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                    std::size_t len, void* u) {
    auto it = Self(u)->streams_.find(id);
    if (it != Self(u)->streams_.end()) {
      it->second.seen.body.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* u) {
    // END_STREAM completes a request: on HEADERS when there is no body or after trailers, on the
    // last DATA frame otherwise.
    bool end = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (end && (f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
        Self(u)->streams_.count(f->hd.stream_id)) {
      Self(u)->ready_.push_back(f->hd.stream_id);
    }
    return 0;
  }

  static int OnClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* u) {
    // This frees the body ReadBody was sending; nghttp2 asks for no more data of a closed stream.
    Self(u)->streams_.erase(id);
    return 0;
  }

  Peer& p_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, StreamState> streams_;
  std::vector<std::int32_t> ready_;
  bool drop_ = false;  // drop the connection once the queued frames are out
};

}  // namespace

void ServeH2(Peer& p, std::string initial) { H2Server(p).Run(std::move(initial)); }

}  // namespace velmar::fakecenter::internal
