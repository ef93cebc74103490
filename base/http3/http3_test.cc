#include "base/http3/http3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http3/feed.h"
#include "base/quic/udp_conn.h"
#include "testing/certs/local_tls.h"
#include "testing/peers/h3server.h"
#include "testing/peers/peers.h"

namespace velmar::http3 {
namespace {

using std::chrono::seconds;

// Small enough that a 1 MB answer needs the credit of every byte read given back.
constexpr std::uint64_t kStreamWindow = 64 * 1024;
constexpr std::uint64_t kConnWindow = 160 * 1024;

netip::AddrPort Loop(std::uint16_t port) { return testpeers::Loopback(port); }

// A UDP socket that keeps the length of every datagram sent through WriteTo.
class CountingConn : public quic::PacketConn {
 public:
  explicit CountingConn(std::unique_ptr<quic::UDPConn> inner) : inner_(std::move(inner)) {}

  Result<std::size_t> WriteTo(std::span<const std::uint8_t> dgram,
                              const netip::AddrPort& to) override {
    Result<std::size_t> n = inner_->WriteTo(dgram, to);
    if (n) {
      std::lock_guard l(mu_);
      sent_.push_back(dgram.size());
    }
    return n;
  }
  Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, netip::AddrPort* from) override {
    return inner_->ReadFrom(buf, from);
  }
  int FD() const override { return inner_->FD(); }
  Result<netip::AddrPort> LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetReadBuffer(int bytes) override { return inner_->SetReadBuffer(bytes); }
  Error SetWriteBuffer(int bytes) override { return inner_->SetWriteBuffer(bytes); }

  std::vector<std::size_t> Sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  std::unique_ptr<quic::UDPConn> inner_;
  mutable std::mutex mu_;
  std::vector<std::size_t> sent_;
};

// The trace events of the requests on one transport.
struct Events {
  std::mutex mu;
  int tls_start = 0, tls_done = 0, wrote = 0, first_byte = 0;
  std::vector<bool> reused;

  std::shared_ptr<http::Trace> Trace() {
    auto t = std::make_shared<http::Trace>();
    t->tls_start = [this] { Bump(tls_start); };
    t->tls_done = [this](const tls::ConnState* s, const Error& e) {
      EXPECT_TRUE(s != nullptr && !e) << e.Message();
      Bump(tls_done);
    };
    t->got_conn = [this](const http::ConnInfo& info) {
      EXPECT_EQ(info.protocol, "HTTP/3");
      std::lock_guard l(mu);
      reused.push_back(info.reused);
    };
    t->wrote_request = [this] { Bump(wrote); };
    t->first_byte = [this] { Bump(first_byte); };
    return t;
  }
  void Bump(int& n) {
    std::lock_guard l(mu);
    ++n;
  }
};

// gtlsserver (package ngtcp2-server) on 127.0.0.1 serving a 1 KB and a 1 MB file.
class H3 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testpeers::Executable(testpeers::kH3Server)) GTEST_SKIP() << "gtlsserver missing";
    Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = std::move(*pki);
    small_ = testpeers::Pattern(1024);
    large_ = testpeers::Pattern(1024 * 1024);
    server_.emplace(testpeers::H3ServerOptions{.cert_pem = pki_.leaf.ChainPEM(),
                                               .key_pem = pki_.leaf.key.PrivatePEM(),
                                               .files = {{"1k", small_}, {"1m", large_}}});
    ASSERT_TRUE(server_->Why().empty()) << server_->Why();
    port_ = server_->Port();
    Result<std::unique_ptr<quic::UDPConn>> s = quic::UDPConn::Listen(Loop(0));
    ASSERT_TRUE(s) << s.error().Message();
    sock_ = std::make_unique<CountingConn>(std::move(*s));
  }

  std::string Log() const { return server_ ? server_->Log() : ""; }

  Options Opts() {
    Options o;
    o.quic.stream_window = kStreamWindow;
    o.quic.connection_window = kConnWindow;
    o.quic.handshake_timeout = seconds(20);
    o.timeout = seconds(60);
    o.dial = [this](const ctx::Context& c, const quic::Config& qc) {
      tls::Config t;
      t.server_name = "localhost";
      t.alpn = {"h3"};
      t.roots = pki_.roots;
      return quic::Dial(c, *sock_, Loop(port_), t, qc);
    };
    return o;
  }

  http::Request Get(const std::string& path, Events* ev = nullptr) {
    Result<http::Request> r =
        http::NewRequest("GET", "https://localhost:" + std::to_string(port_) + path);
    EXPECT_TRUE(r);
    if (ev != nullptr) r->trace = ev->Trace();
    return *r;
  }

  testcerts::LocalTLS pki_;
  std::string small_, large_;
  std::optional<testpeers::H3Server> server_;
  std::uint16_t port_ = 0;
  std::unique_ptr<CountingConn> sock_;
};

TEST_F(H3, GetsFilesOnOneConnectionWithOurLimits) {
  Transport t(Opts());
  Events ev;
  ctx::Context c;
  for (const auto& [path, want] :
       {std::pair<std::string, std::string*>{"/1k", &small_}, {"/1m", &large_}, {"/1k", &small_}}) {
    SCOPED_TRACE(path);
    Result<http::Response> resp = t.RoundTrip(c, Get(path, &ev));
    ASSERT_TRUE(resp) << resp.error().Message() << Log();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->proto, "HTTP/3");
    EXPECT_EQ(resp->proto_major, 3);
    EXPECT_EQ(resp->proto_minor, 0);
    EXPECT_EQ(resp->headers.Get("Content-Length"), std::to_string(want->size()));
    ASSERT_TRUE(resp->tls_state);
    EXPECT_EQ(resp->tls_state->alpn, "h3");
    EXPECT_EQ(resp->remote, Loop(port_));
    Result<std::string> body = resp->body.ReadAll();
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(body->size(), want->size());
    EXPECT_TRUE(*body == *want);
  }
  EXPECT_EQ(ev.tls_start, 1);
  EXPECT_EQ(ev.tls_done, 1);
  EXPECT_EQ(ev.wrote, 3);
  EXPECT_EQ(ev.first_byte, 3);
  EXPECT_THAT(ev.reused, ::testing::ElementsAre(false, true, true));

  // What the server saw of our transport parameters: no streams of its own but the three
  // unidirectional ones HTTP/3 needs, and our windows without auto-tuning above them.
  std::string log = Log();
  const std::string p = "remote transport_parameters ";
  EXPECT_THAT(log, ::testing::HasSubstr(p + "initial_max_streams_bidi=0\n"));
  EXPECT_THAT(log, ::testing::HasSubstr(p + "initial_max_streams_uni=3\n"));
  EXPECT_THAT(log, ::testing::HasSubstr(p + "initial_max_stream_data_bidi_local=" +
                                        std::to_string(kStreamWindow) + "\n"));
  EXPECT_THAT(log,
              ::testing::HasSubstr(p + "initial_max_data=" + std::to_string(kConnWindow) + "\n"));
}

TEST_F(H3, EveryDatagramPassesWriteTo) {
  {
    Transport t(Opts());
    Result<http::Response> resp = t.RoundTrip(ctx::Context(), Get("/1k"));
    ASSERT_TRUE(resp) << resp.error().Message() << Log();
    ASSERT_TRUE(resp->body.ReadAll());
  }
  std::vector<std::size_t> sent = sock_->Sent();
  // The server logs each datagram it takes; the last one (our close) may come after it stopped
  // listening to the connection, so it may see a prefix of what we sent, never more.
  std::vector<std::size_t> got;
  std::string log = Log();
  const std::string mark = "con recv packet len=";
  for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    got.push_back(std::stoul(log.substr(at + mark.size())));
  }
  ASSERT_GE(got.size(), 3u) << log;
  ASSERT_LE(got.size(), sent.size());
  EXPECT_EQ(got, std::vector<std::size_t>(sent.begin(), sent.begin() + got.size()));
}

TEST_F(H3, ConcurrentRequestsShareOneConnection) {
  // Each caller waits on the layer while another's request, or the driver, runs the layer's
  // callbacks: a change told to no waiter would hold its caller to the time-out.
  Transport t(Opts());
  Events ev;
  constexpr int kCallers = 4, kEach = 3;
  std::vector<std::string> errs(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        for (int k = 0; k < kEach && errs[i].empty(); ++k) {
          const bool big = (i + k) % 2 == 0;
          Result<http::Response> resp = t.RoundTrip(ctx::Context(), Get(big ? "/1m" : "/1k", &ev));
          Result<std::string> body = resp ? resp->body.ReadAll() : Fail(resp.error());
          if (!body) {
            errs[i] = body.error().Message();
          } else if (*body != (big ? large_ : small_)) {
            errs[i] = "wrong body";
          }
        }
      });
    }
  }
  for (const std::string& e : errs) EXPECT_EQ(e, "") << Log();
  EXPECT_EQ(ev.tls_done, 1);
  EXPECT_EQ(std::count(ev.reused.begin(), ev.reused.end(), false), 1);
  EXPECT_EQ(ev.reused.size(), std::size_t{kCallers * kEach});
}

TEST_F(H3, AbandonedBodyLeavesTheConnectionUsable) {
  // Three large answers closed after one read each exceed the connection window: a layer that
  // kept the credit of what it dropped would stall the request after them.
  Transport t(Opts());
  for (int i = 0; i < 3; ++i) {
    Result<http::Response> resp = t.RoundTrip(ctx::Context(), Get("/1m"));
    ASSERT_TRUE(resp) << resp.error().Message() << Log();
    std::uint8_t buf[1000];
    ASSERT_TRUE(resp->body.Read(buf));
    resp->body.Close();
    EXPECT_FALSE(resp->body.Read(buf));
  }
  Events ev;
  Result<http::Response> resp = t.RoundTrip(ctx::Context(), Get("/1m", &ev));
  ASSERT_TRUE(resp) << resp.error().Message() << Log();
  Result<std::string> body = resp->body.ReadAll();
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_TRUE(*body == large_);
  EXPECT_THAT(ev.reused, ::testing::ElementsAre(true));
}

TEST_F(H3, AnswerHeadOverTheLimitFails) {
  Options o = Opts();
  o.max_header_bytes = 60;  // the status alone fits; the server's other fields do not
  Transport t(std::move(o));
  Result<http::Response> resp = t.RoundTrip(ctx::Context(), Get("/1k"));
  ASSERT_FALSE(resp);
  const http::HeaderTooLargeError* e = errors::As<http::HeaderTooLargeError>(resp.error());
  ASSERT_NE(e, nullptr) << resp.error().Message();
  EXPECT_EQ(e->limit, 60u);
}

TEST_F(H3, MissingFileAndClosedTransport) {
  Transport t(Opts());
  Result<http::Response> resp = t.RoundTrip(ctx::Context(), Get("/none"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 404);
  resp->body.Close();
  // A body still open when the transport closes fails instead of waiting.
  Result<http::Response> open = t.RoundTrip(ctx::Context(), Get("/1m"));
  ASSERT_TRUE(open) << open.error().Message();
  t.Close();
  Result<std::string> rest = open->body.ReadAll();
  EXPECT_FALSE(rest);
  // The next request dials again.
  Events ev;
  Result<http::Response> again = t.RoundTrip(ctx::Context(), Get("/1k", &ev));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_THAT(ev.reused, ::testing::ElementsAre(false));
}

// The answer side over bytes (what the fuzzer drives): frames and QPACK as nghttp3 reads them,
// whole and one byte at a time, where the request stream's bytes overtake the server's others.
TEST(H3Answer, FramesAndFieldSections) {
  using namespace std::string_literals;
  auto frame = [](std::uint8_t type, const std::string& payload) {
    return std::string{static_cast<char>(type), static_cast<char>(payload.size())} + payload;
  };
  const std::string control = "\x00"s + frame(4, "");
  const std::string encoder = "\x02";
  const std::string ok = frame(1, "\x00\x00\xd9"s);  // :status 200 from the static table
  const std::string lit = "\x23x-a\x01"s + "b";      // x-a: b with a literal name
  // kRequestErr: the request fails at once and its stream is stopped (by us or by nghttp3
  // itself: no peer's reset needs to follow).
  enum class Want { kOK, kRequestErr, kConnErr };
  struct Case {
    const char* name;
    std::string control, answer;
    std::size_t max_header_bytes;
    Want want;
    int status;
    std::string x_a, body;
  };
  const Case cases[] = {
      {"final head and body", control, ok + frame(0, "hello"), 4096, Want::kOK, 200, "", "hello"},
      {"literal field", control, frame(1, "\x00\x00\xdb"s + lit) + frame(0, "gone"), 4096,
       Want::kOK, 404, "b", "gone"},
      {"interim head skipped", control, frame(1, "\x00\x00\xd8"s + lit) + ok + frame(0, "x"), 4096,
       Want::kOK, 200, "", "x"},
      {"trailers kept out of the head", control, ok + frame(0, "abc") + frame(1, "\x00\x00"s + lit),
       4096, Want::kOK, 200, "", "abc"},
      {"no status", control, frame(1, "\x00\x00"s + lit), 4096, Want::kRequestErr, 0, "", ""},
      {"head over the limit", control, frame(1, "\x00\x00\xd9"s + lit), 40, Want::kRequestErr, 0,
       "", ""},
      {"interim heads count", control,
       frame(1, "\x00\x00\xd8"s + lit) + frame(1, "\x00\x00\xd8"s + lit) + ok, 80,
       Want::kRequestErr, 0, "", ""},
      {"DATA before HEADERS", control, frame(0, "x") + ok, 4096, Want::kConnErr, 0, "", ""},
      {"dynamic table we never allowed", control, frame(1, "\x02\x00\xd9\x80"s), 4096,
       Want::kConnErr, 0, "", ""},
      {"second SETTINGS", control + frame(4, ""), ok, 4096, Want::kConnErr, 0, "", ""},
  };
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  for (const Case& tc : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << tc.name << ", pieces of " << piece);
      internal::Fed f = internal::FeedAnswer(bytes(tc.control), bytes(encoder), bytes(tc.answer),
                                             piece, tc.max_header_bytes);
      switch (tc.want) {
        case Want::kOK:
          EXPECT_FALSE(f.conn_err) << f.conn_err.Message();
          EXPECT_FALSE(f.err) << f.err.Message();
          EXPECT_TRUE(f.head);
          EXPECT_TRUE(f.fin);
          EXPECT_EQ(f.status, tc.status);
          EXPECT_EQ(f.headers.Get("x-a"), tc.x_a);
          EXPECT_EQ(f.body, tc.body);
          break;
        case Want::kRequestErr:
          EXPECT_FALSE(f.conn_err) << f.conn_err.Message();
          EXPECT_TRUE(f.err);
          EXPECT_TRUE(f.stopped);
          EXPECT_FALSE(f.head);
          break;
        case Want::kConnErr:
          EXPECT_TRUE(f.conn_err);
          EXPECT_FALSE(f.head);
          break;
      }
    }
  }
}

}  // namespace
}  // namespace velmar::http3
