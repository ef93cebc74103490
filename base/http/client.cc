#include "base/http/client.h"

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/conn.h"
#include "base/http/connect.h"
#include "base/http/target.h"
#include "base/text/ascii.h"

namespace velmar::http {

// The context of one Do with the client's time limit; its timer is released when the last
// holder (Do, or the body of the answer) is gone.
struct RequestContext {
  ctx::Context c;
  ctx::CancelFunc cancel;
  ~RequestContext() {
    if (cancel) cancel();
  }
};

// Idle connections, at most one per target. Shared by a client and the bodies it handed out.
class Pool {
 public:
  // An idle connection for key that is still usable; null when there is none.
  std::unique_ptr<internal::Conn> Take(const std::string& key, std::chrono::nanoseconds max_idle) {
    std::unique_ptr<internal::Conn> c;
    {
      // The emptied slot stays for the connection's return: a request on a kept connection
      // then allocates no node and copies no key.
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end() || !it->second) return nullptr;
      c = std::move(it->second);
    }
    if (std::chrono::steady_clock::now() - c->meta.idle_since > max_idle || !c->Alive()) {
      return nullptr;
    }
    return c;
  }

  // Keeps c for later; an older idle connection to the same target is closed.
  void Put(std::unique_ptr<internal::Conn> c) {
    c->meta.idle_since = std::chrono::steady_clock::now();
    std::unique_ptr<internal::Conn> old;
    std::lock_guard lock(mu_);
    if (closed_) return;  // c is destroyed (closed) on the way out
    std::unique_ptr<internal::Conn>& slot = idle_[c->meta.key];
    old = std::exchange(slot, std::move(c));
  }

  void CloseIdle() {
    std::map<std::string, std::unique_ptr<internal::Conn>> gone;
    std::lock_guard lock(mu_);
    gone.swap(idle_);
  }

  // The target of url, and its pool key. A client mostly sends the same URL again (a probe's
  // queries on one connection), so the last one parsed is kept: parsing it anew took a good
  // share of a reused request's work.
  Result<std::pair<internal::Target, std::string>> TargetOf(std::string_view url) {
    {
      std::lock_guard lock(mu_);
      if (last_ && last_url_ == url) return *last_;
    }
    Result<internal::Target> t = internal::ParseTarget(url);
    if (!t) return Fail(t.error());
    std::pair<internal::Target, std::string> got(*t, t->PoolKey());
    std::lock_guard lock(mu_);
    last_url_ = std::string(url);
    last_ = got;
    return got;
  }

  // No connection is kept from now on.
  void Shut() {
    std::map<std::string, std::unique_ptr<internal::Conn>> gone;
    std::lock_guard lock(mu_);
    closed_ = true;
    gone.swap(idle_);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<internal::Conn>> idle_;   // guarded by mu_
  bool closed_ = false;                                           // guarded by mu_
  std::string last_url_;                                          // guarded by mu_
  std::optional<std::pair<internal::Target, std::string>> last_;  // guarded by mu_
};

namespace {

std::shared_ptr<RequestContext> MakeContext(const ctx::Context& c, std::chrono::nanoseconds limit) {
  auto rc = std::make_shared<RequestContext>();
  if (limit.count() > 0) {
    std::tie(rc->c, rc->cancel) = ctx::WithTimeout(c, limit);
  } else {
    rc->c = c;
  }
  return rc;
}

std::optional<std::uint64_t> ContentLength(const Headers& h) {
  std::string_view v = h.Get("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

bool Idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error TooLarge(std::int64_t limit) {
  return errors::Typed(BodyTooLargeError{limit},
                       fmt::format("http: answer body exceeds {} bytes", limit));
}

// The request on the wire for target t, the parsed req.url (its method checked already).
Result<internal::Outgoing> Prepare(const Request& req, const Options& o, internal::Target t) {
  internal::Outgoing out;
  out.method = req.method;
  out.authority = t.authority;
  out.target = std::move(t);
  out.close = !o.keep_alive;
  for (const Headers::Field& f : req.headers.Fields()) {
    if (!text::IsToken(f.name))
      return Fail(errors::Errorf("http: invalid header name {:?}", f.name));
    if (!ValidFieldValue(f.value)) {
      return Fail(errors::Errorf("http: invalid value for header {:?}", f.name));
    }
    if (text::EqualFold(f.name, "Host")) {
      if (!f.value.empty()) out.authority = f.value;
      continue;
    }
    if (text::EqualFold(f.name, "Content-Length") || text::EqualFold(f.name, "Transfer-Encoding"))
      continue;
    if (text::EqualFold(f.name, "Connection") && HasToken(f.value, "close")) out.close = true;
    out.headers.Add(f.name, f.value);
  }
  out.body = req.body;
  return out;
}

}  // namespace

// Reads one answer's body from its connection, then hands the connection back to the pool.
class ConnBodyReader final : public BodyReader {
 public:
  ConnBodyReader(std::shared_ptr<RequestContext> rc, std::unique_ptr<internal::Conn> conn,
                 std::shared_ptr<Pool> pool, bool keep, std::int64_t limit,
                 std::optional<std::uint64_t> declared)
      : rc_(std::move(rc)),
        conn_(std::move(conn)),
        pool_(std::move(pool)),
        keep_(keep),
        limit_(limit),
        declared_(declared) {}
  ~ConnBodyReader() override { Close(); }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (!conn_) {
      if (ended_) return std::size_t{0};
      return Fail(err_ ? err_ : errors::New("http: read on a closed body"));
    }
    if (limit_ >= 0 && declared_ && *declared_ > static_cast<std::uint64_t>(limit_)) {
      return Failed(TooLarge(limit_));
    }
    if (buf.empty()) return std::size_t{0};
    Result<std::size_t> n = conn_->ReadBody(rc_->c, buf);
    if (!n) return Failed(n.error());
    if (*n == 0) {
      ended_ = true;
      Release();
      return std::size_t{0};
    }
    count_ += static_cast<std::int64_t>(*n);
    if (limit_ >= 0 && count_ > limit_) return Failed(TooLarge(limit_));
    return n;
  }

  void Close() override {
    if (!conn_) return;
    // A body read up to its last byte still lets its connection serve again.
    if (!conn_->AtEnd()) conn_->Abandon(rc_->c);
    Release();
  }

 private:
  Result<std::size_t> Failed(Error err) {
    err_ = err;
    if (conn_) conn_->Abandon(rc_->c);
    conn_.reset();
    rc_.reset();
    return Fail(std::move(err));
  }

  void Release() {
    if (conn_ && keep_ && conn_->Reusable()) {
      conn_->meta.uses++;
      pool_->Put(std::move(conn_));
    }
    conn_.reset();
    rc_.reset();
  }

  std::shared_ptr<RequestContext> rc_;
  std::unique_ptr<internal::Conn> conn_;
  std::shared_ptr<Pool> pool_;
  bool keep_;
  std::int64_t limit_;
  std::optional<std::uint64_t> declared_;
  std::int64_t count_ = 0;
  bool ended_ = false;
  Error err_;
};

Body::Body() = default;
Body::Body(std::unique_ptr<BodyReader> r) : r_(std::move(r)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

Result<std::size_t> Body::Read(std::span<std::uint8_t> buf) {
  if (!r_) return std::size_t{0};
  return r_->Read(buf);
}

Result<std::string> Body::ReadAll() {
  std::string out;
  std::uint8_t buf[16 * 1024];
  for (;;) {
    Result<std::size_t> n = Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

void Body::Close() {
  if (r_) r_->Close();
}

Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body) {
  if (!text::IsToken(method)) return Fail(errors::Errorf("http: invalid method {:?}", method));
  Result<internal::Target> t = internal::ParseTarget(url);
  if (!t) return Fail(t.error());
  Request r;
  r.method = std::string(method);
  r.url = std::string(url);
  r.body = std::move(body);
  return r;
}

RedirectPolicy NoRedirects() {
  return [](const Request&, std::span<const Request>) { return ErrUseLastResponse; };
}

Client::Client(Options o) : options_(std::move(o)), pool_(std::make_shared<Pool>()) {}

Client& Client::operator=(const Client& other) {
  if (this != &other) {
    if (pool_) pool_->Shut();
    options_ = other.options_;
    pool_ = std::make_shared<Pool>();
  }
  return *this;
}

Client::~Client() {
  if (pool_) pool_->Shut();
}

void Client::CloseIdle() const {
  if (pool_) pool_->CloseIdle();
}

namespace {

// The request that follows a redirect answer from cur to location, or an error.
Result<Request> Follow(const Request& cur, int status, std::string_view location) {
  Result<std::string> next_url = internal::ResolveReference(cur.url, location);
  if (!next_url) return Fail(next_url.error());
  Result<internal::Target> from = internal::ParseTarget(cur.url);
  Result<internal::Target> to = internal::ParseTarget(*next_url);
  if (!to)
    return Fail(errors::Errorf("http: unusable redirect to {:?}: {}",
                               internal::MaskPassword(location), to.error()));
  Request next;
  next.url = *std::move(next_url);
  next.trace = cur.trace;
  next.headers = cur.headers;
  bool keep_method = status == 307 || status == 308;
  if (keep_method || cur.method == "HEAD") {
    next.method = cur.method;
  } else {
    next.method = "GET";
  }
  if (keep_method) {
    next.body = cur.body;
  } else {
    next.headers.Del("Content-Type");
    next.headers.Del("Content-Encoding");
  }
  // Credentials go only where they were meant to: the same host and port, and never from
  // https down to http.
  bool same = from && from->PoolKey() == to->PoolKey();
  bool downgrade = from && from->scheme == "https" && to->scheme != "https";
  if (!same || downgrade) {
    for (std::string_view h :
         {"Authorization", "Proxy-Authorization", "Cookie", "Cookie2", "WWW-Authenticate"}) {
      next.headers.Del(h);
    }
  }
  next.headers.Del("Host");
  return next;
}

// Reads what is left of a redirect's body (a little, so that the connection can be reused)
// and closes it.
void Discard(Body& body) {
  constexpr std::size_t kMaxDrain = 64 * 1024;
  std::uint8_t buf[4096];
  std::size_t total = 0;
  while (total < kMaxDrain) {
    Result<std::size_t> n = body.Read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  body.Close();
}

}  // namespace

Result<Response> Client::RoundTrip(const ctx::Context& c, Request req) const {
  std::shared_ptr<RequestContext> rc = MakeContext(c, options_.timeout);
  return Exchange(rc, req);
}

Result<Response> Client::Do(const ctx::Context& c, Request req) const {
  std::shared_ptr<RequestContext> rc = MakeContext(c, options_.timeout);
  std::vector<Request> via;
  for (;;) {
    Result<Response> resp = Exchange(rc, req);
    if (!resp) return resp;
    std::string_view location = resp->headers.Get("Location");
    if (!IsRedirect(resp->status) || location.empty()) return resp;

    Result<Request> next = Follow(req, resp->status, location);
    if (!next) {
      resp->body.Close();
      return Fail(next.error());
    }
    via.push_back(std::move(req));
    Error stop;
    if (options_.redirect) {
      stop = options_.redirect(*next, via);
    } else if (static_cast<int>(via.size()) > options_.max_redirects) {
      stop = errors::Errorf("http: stopped after {} redirects", options_.max_redirects);
    }
    if (errors::Is(stop, ErrUseLastResponse)) return resp;
    if (stop) {
      resp->body.Close();
      return Fail(stop);
    }
    Discard(resp->body);
    req = *std::move(next);
  }
}

Result<Response> Client::Exchange(const std::shared_ptr<RequestContext>& rc,
                                  const Request& req) const {
  // The method is checked before the URL, as before the URL was kept.
  if (!text::IsToken(req.method))
    return Fail(errors::Errorf("http: invalid method {:?}", req.method));
  Result<std::pair<internal::Target, std::string>> target =
      pool_ ? pool_->TargetOf(req.url) : [&]() -> Result<std::pair<internal::Target, std::string>> {
    Result<internal::Target> t = internal::ParseTarget(req.url);
    if (!t) return Fail(t.error());
    std::string k = t->PoolKey();
    return std::pair(*std::move(t), std::move(k));
  }();
  if (!target) return Fail(target.error());
  Result<internal::Outgoing> out = Prepare(req, options_, std::move(target->first));
  if (!out) return Fail(out.error());
  const ctx::Context& c = rc->c;
  if (c.Done()) return Fail(errors::Errorf("http: {}", c.Err()));
  const Trace* trace = req.trace.get();
  const std::string& key = target->second;

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<internal::Conn> conn;
    bool keep = options_.keep_alive && pool_;  // a moved-from client keeps nothing
    if (keep) conn = pool_->Take(key, options_.idle_timeout);
    bool reused = conn != nullptr;
    if (!conn) {
      Result<std::unique_ptr<internal::Conn>> made =
          internal::Connect(c, options_, out->target, trace);
      if (!made) return Fail(made.error());
      conn = *std::move(made);
    }
    if (trace && trace->got_conn) {
      trace->got_conn(ConnInfo{reused, conn->Protocol(), conn->meta.remote});
    }
    bool retryable = false;
    Result<internal::Head> head = conn->Start(c, *out, trace, &retryable);
    if (!head) {
      // A kept connection that the server closed meanwhile: try once more on a new one.
      if (reused && retryable && attempt == 0 && Idempotent(out->method)) continue;
      return Fail(head.error());
    }

    Response resp;
    resp.status = head->status;
    resp.reason = std::move(head->reason);
    resp.proto_major = head->major;
    resp.proto_minor = head->minor;
    resp.proto = head->major == 2 ? "HTTP/2" : fmt::format("HTTP/{}.{}", head->major, head->minor);
    resp.headers = std::move(head->headers);
    resp.final_url = req.url;
    resp.tls = conn->meta.tls;
    resp.tls_verified = conn->meta.verified;
    resp.tls_state = conn->meta.tls_state;
    resp.remote = conn->meta.remote;
    if (resp.status == 101) {
      resp.upgraded = conn->Hijack();
      if (resp.upgraded) return resp;
    }
    std::optional<std::uint64_t> declared;
    bool bodiless =
        out->method == "HEAD" || resp.status / 100 == 1 || resp.status == 204 || resp.status == 304;
    if (!bodiless) declared = ContentLength(resp.headers);
    resp.body = Body(std::make_unique<ConnBodyReader>(rc, std::move(conn), pool_, keep,
                                                      options_.max_body_bytes, declared));
    return resp;
  }
}

}  // namespace velmar::http
