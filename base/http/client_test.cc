#include "base/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fakecenter/fakecenter.h"

namespace velmar::http {
namespace {

using namespace std::chrono_literals;
using fakecenter::Reply;

// Resolves "localhost" to 127.0.0.1 only (the fake center listens there), so that a test sees
// the DNS events and never depends on the host's resolver.
class LoopbackResolver final : public net::Resolver {
 public:
  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context&, std::string_view,
                                               std::string_view host) const override {
    if (host != "localhost") return Fail(errors::Wrap(net::ErrNoSuchHost, "no such host"));
    return std::vector<netip::Addr>{*netip::ParseAddr("127.0.0.1")};
  }
};

// Records the trace events of requests as short texts.
struct Events {
  std::mutex mu;
  std::vector<std::string> seen;

  void Add(std::string e) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
  std::shared_ptr<Trace> MakeTrace() {
    auto t = std::make_shared<Trace>();
    t->dns_start = [this](std::string_view host) { Add(fmt::format("dns_start {}", host)); };
    t->dns_done = [this](std::span<const netip::Addr> a, const Error& err) {
      Add(fmt::format("dns_done {} {}", a.size(), err ? "err" : "ok"));
    };
    t->connect_start = [this](std::string_view, std::string_view) { Add("connect_start"); };
    t->connect_done = [this](std::string_view, std::string_view, const Error& err) {
      Add(err ? "connect_done err" : "connect_done ok");
    };
    t->tls_start = [this] { Add("tls_start"); };
    t->tls_done = [this](const tls::ConnState* s, const Error& err) {
      Add(s && !err ? "tls_done ok" : "tls_done err");
    };
    t->got_conn = [this](const ConnInfo& i) {
      Add(fmt::format("got_conn reused={} {}", i.reused, i.protocol));
    };
    t->wrote_request = [this] { Add("wrote_request"); };
    t->first_byte = [this] { Add("first_byte"); };
    return t;
  }
};

struct Mode {
  const char* name;
  bool tls;
  bool h2;
  const char* proto;
};

const Mode kModes[] = {
    {"H1Tls", true, false, "HTTP/1.1"},
    {"H2Tls", true, true, "HTTP/2"},
    {"H1Plain", false, false, "HTTP/1.1"},
    {"H2Cleartext", false, true, "HTTP/2"},
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class ClientTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    fakecenter::Options o;
    o.tls = GetParam().tls;
    // Over TLS the server offers only what the mode speaks, so that ALPN decides; in the clear
    // the client's choice does.
    o.http2 = GetParam().h2 || !GetParam().tls;
    Result<std::unique_ptr<fakecenter::Server>> s = fakecenter::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    center_ = *std::move(s);
  }

  Options Opts() const {
    Options o;
    o.tls.roots = center_->Roots();
    o.dialer.resolver = std::make_shared<LoopbackResolver>();
    if (!GetParam().tls && GetParam().h2) {
      o.http1 = false;
      o.unencrypted_http2 = true;
    }
    o.timeout = 30s;
    return o;
  }

  Request Req(std::string_view method, std::string_view path, std::string body = {}) const {
    Result<Request> r = NewRequest(method, center_->URL(path), std::move(body));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Request{};
  }

  std::unique_ptr<fakecenter::Server> center_;
};

INSTANTIATE_TEST_SUITE_P(Modes, ClientTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ClientTest, GetAndPost) {
  Reply hello{.body = "hello"};
  hello.headers.Add("X-Answer", "42");
  center_->Handle("/hello", hello);
  center_->Handle("/submit", Reply{.status = 201, .body = "{}"});
  Client client(Opts());

  Request get = Req("GET", "/hello?x=1&y=%20");
  get.headers.Add("User-Agent", "Velmar/test");
  get.headers.Add("X-Test", "a");
  Result<Response> r = client.Do(ctx::Background(), get);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->proto, GetParam().proto);
  EXPECT_EQ(r->headers.Get("x-answer"), "42");
  EXPECT_FALSE(r->headers.Get("Date").empty());
  EXPECT_EQ(r->final_url, get.url);
  EXPECT_EQ(r->tls, GetParam().tls);
  EXPECT_EQ(r->tls_verified, GetParam().tls);
  EXPECT_EQ(r->tls_state.has_value(), GetParam().tls);
  EXPECT_EQ(r->remote.ToString(), fmt::format("127.0.0.1:{}", center_->Port()));
  Result<std::string> body = r->body.ReadAll();
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "hello");

  Request post = Req("POST", "/submit", R"({"token":"t"})");
  post.headers.Add("Content-Type", "application/json");
  r = client.Do(ctx::Background(), post);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  ASSERT_TRUE(r->body.ReadAll());

  std::vector<fakecenter::Seen> seen = center_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/hello?x=1&y=%20");
  EXPECT_EQ(seen[0].proto, GetParam().proto);
  EXPECT_EQ(seen[0].authority, fmt::format("127.0.0.1:{}", center_->Port()));
  EXPECT_EQ(seen[0].headers.Get("User-Agent"), "Velmar/test");
  EXPECT_EQ(seen[0].headers.Get("X-Test"), "a");
  // No compression is asked for behind the caller's back, and no other agent name is added.
  EXPECT_FALSE(seen[0].headers.Has("Accept-Encoding"));
  EXPECT_EQ(seen[0].headers.Values("User-Agent").size(), 1u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"token":"t"})");
  EXPECT_EQ(seen[1].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].headers.Get("Content-Length"), "13");
}

// A body far beyond every window and buffer, in small chunks on HTTP/1.1, read in small pieces:
// flow control and the parser's buffering must hand over every byte in order.
// Keeps the first bytes written on each connection it wraps.
struct FirstWrites {
  std::mutex mu;
  std::vector<std::string> heads;  // guarded by mu

  class Recording final : public tls::Stream {
   public:
    Recording(std::unique_ptr<tls::Stream> s, FirstWrites* w) : s_(std::move(s)), w_(w) {}
    Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf) override {
      return s_->Read(c, buf);
    }
    tls::Written Write(const ctx::Context& c, std::span<const std::uint8_t> data) override {
      if (first_) {
        first_ = false;
        std::lock_guard lock(w_->mu);
        w_->heads.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
      }
      return s_->Write(c, data);
    }

   private:
    std::unique_ptr<tls::Stream> s_;
    FirstWrites* w_;
    bool first_ = true;
  };

  WrapFunc Wrap() {
    return [this](std::unique_ptr<tls::Stream> s) -> std::unique_ptr<tls::Stream> {
      return std::make_unique<Recording>(std::move(s), this);
    };
  }
};

TEST_P(ClientTest, WrappedConnectionSeesTheHandshakeOrTheRequestFirst) {
  center_->Handle("/w", Reply{.body = "wrapped"});
  FirstWrites writes;
  Options o = Opts();
  o.keep_alive = false;
  o.wrap = writes.Wrap();
  Client client(o);
  for (int i = 0; i < 2; ++i) {
    Result<Response> r = client.Do(ctx::Background(), Req("GET", "/w"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r->body.ReadAll(), "wrapped");
    EXPECT_EQ(r->proto, GetParam().proto);
  }
  std::lock_guard lock(writes.mu);
  ASSERT_EQ(writes.heads.size(), 2u);  // one per connection, keep-alive off
  for (const std::string& head : writes.heads) {
    if (GetParam().tls) {
      // A TLS handshake record holding a ClientHello.
      ASSERT_GE(head.size(), 6u);
      EXPECT_EQ(head[0], '\x16');
      EXPECT_EQ(head[5], '\x01');
    } else if (GetParam().h2) {
      EXPECT_TRUE(head.starts_with("PRI * HTTP/2.0\r\n")) << head;
    } else {
      EXPECT_TRUE(head.starts_with("GET /w HTTP/1.1\r\n")) << head;
    }
  }
}

TEST_P(ClientTest, LargeChunkedBodyArrivesWhole) {
  const std::string big = Pattern(3 * 1024 * 1024 + 17);
  center_->Handle("/big", Reply{.body = big, .chunked = true, .chunk_size = 1000});
  Options o = Opts();
  o.h2_stream_window = 65535;
  o.h2_connection_window = 65535;
  Client client(o);
  Result<Response> r = client.Do(ctx::Background(), Req("GET", "/big"));
  ASSERT_TRUE(r) << r.error().Message();
  std::string got;
  std::uint8_t buf[777];
  for (;;) {
    Result<std::size_t> n = r->body.Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  EXPECT_EQ(center_->Requests().size(), 1u);
}

TEST_P(ClientTest, BodyLimit) {
  constexpr std::int64_t kLimit = 4096;
  struct Case {
    std::size_t size;
    bool chunked;
    bool ok;
  };
  const Case cases[] = {
      {kLimit, false, true},     {kLimit + 1, false, false}, {kLimit, true, true},
      {kLimit + 1, true, false}, {10 * kLimit, true, false},
  };
  Options o = Opts();
  o.max_body_bytes = kLimit;
  Client client(o);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("size {} chunked {}", c.size, c.chunked));
    center_->Handle("/body", Reply{.body = Pattern(c.size), .chunked = c.chunked});
    Result<Response> r = client.Do(ctx::Background(), Req("GET", "/body"));
    ASSERT_TRUE(r) << r.error().Message();
    Result<std::string> body = r->body.ReadAll();
    if (c.ok) {
      ASSERT_TRUE(body) << body.error().Message();
      EXPECT_EQ(body->size(), c.size);
    } else {
      ASSERT_FALSE(body);
      const BodyTooLargeError* e = errors::As<BodyTooLargeError>(body.error());
      ASSERT_NE(e, nullptr) << body.error().Message();
      EXPECT_EQ(e->limit, kLimit);
      EXPECT_EQ(body.error().Message(), "http: answer body exceeds 4096 bytes");
    }
  }
}

TEST_P(ClientTest, TruncatedBodyIsAnError) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    center_->Handle("/cut", Reply{.body = Pattern(50000), .cut_after = 20000, .chunked = chunked});
    Client client(Opts());
    Result<Response> r = client.Do(ctx::Background(), Req("GET", "/cut"));
    ASSERT_TRUE(r) << r.error().Message();
    Result<std::string> body = r->body.ReadAll();
    ASSERT_FALSE(body);
    EXPECT_TRUE(errors::Is(body.error(), ErrUnexpectedEOF)) << body.error().Message();
    EXPECT_TRUE(errors::Is(body.error(), errors::ErrUnexpectedEOF)) << "the one end-of-stream test";
    EXPECT_TRUE(body.error().Message().starts_with("http: ")) << body.error().Message();
  }
}

TEST_P(ClientTest, RedirectsFollowedWithMethodRules) {
  struct Case {
    int status;
    std::string method;
    std::string want_method;
    bool body_kept;
  };
  const Case cases[] = {
      {302, "GET", "GET", false},   {301, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "HEAD", "HEAD", false}, {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
  };
  center_->Handle("/end", Reply{.body = "done"});
  Client client(Opts());
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.method));
    center_->Handle("/start", Reply::Redirect(c.status, "/end?from=start"));
    std::size_t before = center_->Requests().size();
    Request req = Req(c.method, "/start", c.method == "HEAD" ? "" : "payload");
    req.headers.Add("Content-Type", "text/plain");
    Result<Response> r = client.Do(ctx::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->final_url, center_->URL("/end?from=start"));
    ASSERT_TRUE(r->body.ReadAll());
    std::vector<fakecenter::Seen> seen = center_->Requests();
    ASSERT_EQ(seen.size(), before + 2);
    const fakecenter::Seen& end = seen.back();
    EXPECT_EQ(end.target, "/end?from=start");
    EXPECT_EQ(end.method, c.want_method);
    EXPECT_EQ(end.body, c.body_kept ? "payload" : "");
    EXPECT_EQ(end.headers.Has("Content-Type"), c.body_kept);
  }
}

TEST_P(ClientTest, RedirectRefusedGivesTheRedirectAnswer) {
  Reply moved = Reply::Redirect(302, "/elsewhere");
  moved.body = "moved";
  center_->Handle("/a", moved);
  Options o = Opts();
  o.redirect = NoRedirects();
  Client client(o);
  Result<Response> r = client.Do(ctx::Background(), Req("GET", "/a"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.Get("Location"), "/elsewhere");
  EXPECT_EQ(r->final_url, center_->URL("/a"));
  EXPECT_EQ(r->body.ReadAll().value_or(""), "moved");
  EXPECT_EQ(center_->Requests().size(), 1u);
}

TEST_P(ClientTest, RedirectWithAPasswordIsRefusedWithoutShowingIt) {
  center_->Handle("/a", Reply::Redirect(302, "https://user:s3cret-pw@elsewhere.example/x"));
  Client client(Opts());
  Result<Response> r = client.Do(ctx::Background(), Req("GET", "/a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("s3cret-pw"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("user:xxxxx@elsewhere.example"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(center_->Requests().size(), 1u);
}

TEST_P(ClientTest, RedirectPolicySeesEveryHopAndLoopsEnd) {
  center_->Handle("/loop", Reply::Redirect(302, "/loop"));
  {
    Options o = Opts();
    o.max_redirects = 3;
    Client client(o);
    Result<Response> r = client.Do(ctx::Background(), Req("GET", "/loop"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "http: stopped after 3 redirects");
    EXPECT_EQ(center_->Requests().size(), 4u);
  }
  {
    std::vector<std::size_t> via_sizes;
    Error refuse = errors::New("test: enough");
    Options o = Opts();
    o.redirect = [&](const Request& next, std::span<const Request> via) {
      EXPECT_EQ(next.url, center_->URL("/loop"));
      via_sizes.push_back(via.size());
      return via.size() == 2 ? refuse : Error();
    };
    Client client(o);
    Result<Response> r = client.Do(ctx::Background(), Req("GET", "/loop"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), refuse));
    EXPECT_EQ(via_sizes, (std::vector<std::size_t>{1, 2}));
  }
}

TEST_P(ClientTest, TraceOrderAndConnectionReuse) {
  center_->Handle("/t", Reply{.body = "t"});
  const std::string url =
      fmt::format("{}://localhost:{}/t", GetParam().tls ? "https" : "http", center_->Port());
  const std::string proto = GetParam().proto;
  for (bool keep_alive : {true, false}) {
    SCOPED_TRACE(keep_alive);
    Events ev;
    Options o = Opts();
    o.keep_alive = keep_alive;
    Client client(o);
    int before = center_->Connections();
    for (int i = 0; i < 2; ++i) {
      Request req = *NewRequest("GET", url);
      req.trace = ev.MakeTrace();
      Result<Response> r = client.Do(ctx::Background(), req);
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_TRUE(r->body.ReadAll());
    }
    std::vector<std::string> fresh = {"dns_start localhost", "dns_done 1 ok", "connect_start",
                                      "connect_done ok"};
    if (GetParam().tls) {
      fresh.push_back("tls_start");
      fresh.push_back("tls_done ok");
    }
    fresh.push_back("got_conn reused=false " + proto);
    fresh.push_back("wrote_request");
    fresh.push_back("first_byte");
    std::vector<std::string> want = fresh;
    if (keep_alive) {
      want.insert(want.end(), {"got_conn reused=true " + proto, "wrote_request", "first_byte"});
    } else {
      want.insert(want.end(), fresh.begin(), fresh.end());
    }
    EXPECT_EQ(ev.Take(), want);
    EXPECT_EQ(center_->Connections() - before, keep_alive ? 1 : 2);
  }
}

TEST_P(ClientTest, OnlyAnAnswerReadToItsEndReturnsItsConnection) {
  center_->Handle("/big", Reply{.body = Pattern(200000)});
  center_->Handle("/small", Reply{.body = "small"});
  Client client(Opts());
  // Every byte read, though not the end itself: the connection serves again.
  Result<Response> r = client.Do(ctx::Background(), Req("GET", "/small"));
  ASSERT_TRUE(r) << r.error().Message();
  std::uint8_t buf[5];
  ASSERT_EQ(r->body.Read(buf).value_or(0), 5u);
  r->body.Close();
  // A body left half read.
  r = client.Do(ctx::Background(), Req("GET", "/big"));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->body.Read(buf));
  r->body.Close();
  EXPECT_EQ(center_->Connections(), 1);
  r = client.Do(ctx::Background(), Req("GET", "/small"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body.ReadAll().value_or(""), "small");
  // HTTP/2 resets the stream and keeps the connection; HTTP/1.1 must give it up.
  EXPECT_EQ(center_->Connections(), GetParam().h2 ? 1 : 2);
}

TEST_P(ClientTest, CancellationWhileWaitingForTheHeadEndsAtOnce) {
  center_->Handle("/hang", Reply{.hang = true});
  Client client(Opts());
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::thread canceller([&, cancel = cancel] {
    center_->WaitRequests(1);
    cancel();
  });
  Result<Response> r = client.Do(c, Req("GET", "/hang"));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::Canceled)) << r.error().Message();
  // The connection is given up, not kept: the server sees it end.
  EXPECT_TRUE(center_->WaitConnectionsEnded(1));
}

TEST_P(ClientTest, TimeLimitCoversHeadAndBody) {
  // The server's delay outlasts the test; stopping the server ends it.
  center_->Handle("/hang", Reply{.delay = 1h});
  center_->Handle("/stall", Reply{.body = Pattern(1000), .cut_after = 10, .hold = true});
  Options o = Opts();
  o.timeout = 300ms;
  Client client(o);
  Result<Response> r = client.Do(ctx::Background(), Req("GET", "/hang"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::DeadlineExceeded)) << r.error().Message();

  // The head must arrive within the limit after a fresh handshake, which takes far longer
  // than 300 ms under emulation on a busy machine.
  o.timeout = 3s;
  Client slower(o);
  r = slower.Do(ctx::Background(), Req("GET", "/stall"));
  ASSERT_TRUE(r) << r.error().Message();
  Result<std::string> body = r->body.ReadAll();
  ASSERT_FALSE(body);
  EXPECT_TRUE(errors::Is(body.error(), ctx::DeadlineExceeded)) << body.error().Message();
}

TEST_P(ClientTest, HeaderLimit) {
  Reply big;
  big.headers.Add("X-Big", std::string(8000, 'x'));
  center_->Handle("/h", big);
  Options o = Opts();
  o.max_header_bytes = 4096;
  Client client(o);
  Result<Response> r = client.Do(ctx::Background(), Req("GET", "/h"));
  ASSERT_FALSE(r);
  const HeaderTooLargeError* e = errors::As<HeaderTooLargeError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->limit, 4096u);

  o.max_header_bytes = 16384;
  r = Client(o).Do(ctx::Background(), Req("GET", "/h"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->headers.Get("X-Big").size(), 8000u);
}

TEST_P(ClientTest, HeadHasNoBodyAndKeepsTheConnection) {
  center_->Handle("/file", Reply{.body = Pattern(5000)});
  Client client(Opts());
  for (int i = 0; i < 2; ++i) {
    Result<Response> r = client.Do(ctx::Background(), Req("HEAD", "/file"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->headers.Get("Content-Length"), "5000");
    EXPECT_EQ(r->body.ReadAll().value_or("x"), "");
  }
  EXPECT_EQ(center_->Connections(), 1);
}

TEST_P(ClientTest, UntrustedCertificateFailsTheHandshake) {
  if (!GetParam().tls) GTEST_SKIP() << "plain HTTP has no certificate";
  Options o = Opts();
  o.tls.roots = tls::Roots();
  Result<Response> r = Client(o).Do(ctx::Background(), Req("GET", "/"));
  ASSERT_FALSE(r);
  EXPECT_NE(errors::As<tls::VerifyError>(r.error()), nullptr) << r.error().Message();
  EXPECT_TRUE(center_->Requests().empty());
}

// Tests that do not depend on the protocol, or only make sense for HTTP/1.1 or TLS.
class ClientH1Test : public ::testing::Test {
 protected:
  void Start(fakecenter::Options o) {
    Result<std::unique_ptr<fakecenter::Server>> s = fakecenter::Server::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().Message();
    center_ = *std::move(s);
  }
  void SetUp() override { Start(fakecenter::Options{.http2 = false}); }

  Options Opts() const {
    Options o;
    o.tls.roots = center_->Roots();
    o.dialer.resolver = std::make_shared<LoopbackResolver>();
    o.timeout = 30s;
    return o;
  }

  std::unique_ptr<fakecenter::Server> center_;
};

TEST_F(ClientH1Test, RawAnswers) {
  struct Case {
    std::string name;
    Reply reply;
    int status;        // 0: the exchange fails
    std::string body;  // or the start of the error text
  };
  const Case cases[] = {
      {"interim 100 and 103 are skipped",
       {.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
               "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       200,
       "ok"},
      {"body until close", {.body = "all of it", .until_close = true}, 200, "all of it"},
      {"HTTP/1.0", {.raw = "HTTP/1.0 200 OK\r\n\r\nold"}, 200, "old"},
      {"no status line", {.raw = "garbage\r\n\r\n"}, 0, "http: malformed answer"},
      {"closed before answering",
       {.drop = true},
       0,
       "http: server closed the connection before answering"},
      {"closed inside the head",
       {.raw = "HTTP/1.1 200 OK\r\nContent-Le"},
       0,
       "http: connection closed inside the answer's head"},
      {"two lengths that disagree",
       {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"},
       0,
       "http: malformed answer"},
  };
  Client client(Opts());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center_->Handle("/raw", c.reply);
    Result<Response> resp = client.Do(ctx::Background(), *NewRequest("GET", center_->URL("/raw")));
    if (c.status == 0) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(resp.error().Message().starts_with(c.body)) << resp.error().Message();
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    Result<std::string> body = resp->body.ReadAll();
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(*body, c.body);
  }
}

TEST_F(ClientH1Test, SwitchingProtocolsHandsOverTheConnection) {
  center_->Handle("/ws", Reply{.raw = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\n"
                                      "Connection: Upgrade\r\n\r\nhello"});
  Request req = *NewRequest("GET", center_->URL("/ws"));
  req.headers.Add("Connection", "Upgrade");
  req.headers.Add("Upgrade", "test");
  Result<Response> r = Client(Opts()).Do(ctx::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 101);
  ASSERT_NE(r->upgraded, nullptr);
  std::string got;
  std::uint8_t buf[64];
  for (;;) {
    Result<std::size_t> n = r->upgraded->Read(ctx::Background(), buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(got, "hello");
  std::vector<fakecenter::Seen> seen = center_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.Get("Connection"), "Upgrade");
}

TEST_F(ClientH1Test, AKeptConnectionThatTheServerClosedIsNotUsed) {
  // The answer promises nothing about closing, but the server closes after it.
  center_->Handle("/once", Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  Client client(Opts());
  for (int i = 0; i < 3; ++i) {
    Result<Response> r = client.Do(ctx::Background(), *NewRequest("GET", center_->URL("/once")));
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    EXPECT_EQ(r->body.ReadAll().value_or(""), "ok");
  }
  EXPECT_EQ(center_->Connections(), 3);
}

TEST_F(ClientH1Test, AKeptConnectionLostUnderARequestIsRetriedOnlyWhenThatIsSafe) {
  struct Case {
    std::string method;
    bool retried;
  };
  for (const Case& c : {Case{"GET", true}, Case{"PUT", true}, Case{"POST", false}}) {
    SCOPED_TRACE(c.method);
    // The kept connection is dropped when the second request arrives on it.
    center_->Script("/r", {Reply{.body = "first"}, Reply{.drop = true}, Reply{.body = "third"}});
    Client client(Opts());
    int before_conns = center_->Connections();
    std::size_t before = center_->Requests().size();
    Result<Response> r = client.Do(ctx::Background(), *NewRequest(c.method, center_->URL("/r")));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->body.ReadAll().value_or(""), "first");
    r = client.Do(ctx::Background(), *NewRequest(c.method, center_->URL("/r")));
    if (c.retried) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->body.ReadAll().value_or(""), "third");
      EXPECT_EQ(center_->Requests().size() - before, 3u);
      EXPECT_EQ(center_->Connections() - before_conns, 2);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), ErrUnexpectedEOF)) << r.error().Message();
      EXPECT_EQ(center_->Requests().size() - before, 2u);
    }
  }
}

TEST_F(ClientH1Test, CredentialsStayWithTheirHost) {
  struct Case {
    std::string location;
    bool kept;
  };
  const std::string port = std::to_string(center_->Port());
  const Case cases[] = {
      {"/b", true},
      {"https://127.0.0.1:" + port + "/b", true},
      {"https://localhost:" + port + "/b", false},
  };
  center_->Handle("/b", Reply{.body = "b"});
  Client client(Opts());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    center_->Handle("/a", Reply::Redirect(302, c.location));
    Request req = *NewRequest("GET", center_->URL("/a"));
    req.headers.Add("Authorization", "Bearer secret");
    req.headers.Add("Cookie", "k=v");
    req.headers.Add("X-Other", "o");
    Result<Response> r = client.Do(ctx::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->body.ReadAll());
    const fakecenter::Seen last = center_->Requests().back();
    EXPECT_EQ(last.path, "/b");
    EXPECT_EQ(last.headers.Has("Authorization"), c.kept);
    EXPECT_EQ(last.headers.Has("Cookie"), c.kept);
    EXPECT_EQ(last.headers.Get("X-Other"), "o");
  }
}

TEST_F(ClientH1Test, DateComesFromTheServersClock) {
  Start(fakecenter::Options{.now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1798761600));
  }});
  Result<Response> r =
      Client(Opts()).Do(ctx::Background(), *NewRequest("GET", center_->URL("/none")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->headers.Get("Date"), "Fri, 01 Jan 2027 00:00:00 GMT");
}

TEST_F(ClientH1Test, HTTP2DemandedFromAServerWithoutIt) {
  Options o = Opts();
  o.http1 = false;
  Result<Response> r = Client(o).Do(ctx::Background(), *NewRequest("GET", center_->URL("/")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "http: server does not support HTTP/2");
}

TEST_F(ClientH1Test, ReplacedDialFunctionAndCopiesWithoutSharedConnections) {
  center_->Handle("/x", Reply{.body = "x"});
  Client original(Opts());
  ASSERT_TRUE(
      original.Do(ctx::Background(), *NewRequest("GET", center_->URL("/x")))->body.ReadAll());
  ASSERT_EQ(center_->Connections(), 1);

  std::atomic<int> dials = 0;
  Options o = original.options();
  o.dial = [&](const ctx::Context& c, std::string_view network, std::string_view address) {
    ++dials;
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(address, fmt::format("127.0.0.1:{}", center_->Port()));
    return net::Dialer{}.Dial(c, network, *netip::ParseAddrPort(address));
  };
  Client replaced(o);
  Client copy = original;
  for (const Client* c : {&replaced, &replaced, &copy}) {
    Result<Response> r = c->Do(ctx::Background(), *NewRequest("GET", center_->URL("/x")));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->body.ReadAll());
  }
  EXPECT_EQ(dials, 1);
  // The copy started without the original's idle connection.
  EXPECT_EQ(center_->Connections(), 3);
}

TEST_F(ClientH1Test, DialErrorsPassThrough) {
  Options o = Opts();
  Error refused = errors::New("test: refused by the hook");
  o.dialer.control = [&](std::string_view, std::string_view, int) { return refused; };
  Result<Response> r = Client(o).Do(ctx::Background(), *NewRequest("GET", center_->URL("/")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), refused));
  EXPECT_TRUE(r.error().Message().starts_with("dial tcp")) << r.error().Message();
}

}  // namespace
}  // namespace velmar::http
