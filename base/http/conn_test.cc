// The protocol layers on bytes that a hostile or broken server might send: whatever arrives,
// an exchange ends with an answer or an error, never a crash or a hang.
#include "base/http/conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace velmar::http::internal {
namespace {

// Gives the bytes of input in pieces of random size, then the end of the stream; takes every
// write.
class ScriptedStream final : public Stream {
 public:
  ScriptedStream(std::string input, std::uint32_t seed, std::size_t max_piece = 64)
      : in_(std::move(input)), rng_(seed), max_piece_(max_piece) {}

  Result<std::size_t> Read(const ctx::Context&, std::span<std::uint8_t> buf) override {
    if (pos_ >= in_.size() || buf.empty()) return std::size_t{0};
    std::size_t n = std::uniform_int_distribution<std::size_t>(1, max_piece_)(rng_);
    n = std::min({n, buf.size(), in_.size() - pos_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error WriteAll(const ctx::Context&, std::span<const std::uint8_t>) override { return {}; }
  void Close() override {}
  int FD() const override { return -1; }

 private:
  std::string in_;
  std::size_t pos_ = 0;
  std::mt19937 rng_;
  std::size_t max_piece_;
};

// Runs one GET over conn to its end; true when it gave a complete answer.
bool Exchange(Conn& conn) {
  Outgoing req;
  req.method = "GET";
  req.target = *ParseTarget("http://peer.test/x");
  req.authority = "peer.test";
  bool retryable = false;
  Result<Head> head = conn.Start(ctx::Background(), req, nullptr, &retryable);
  if (!head) return false;
  std::uint8_t buf[100];
  for (int reads = 0; reads < 100000; ++reads) {
    Result<std::size_t> n = conn.ReadBody(ctx::Background(), buf);
    if (!n) return false;
    if (*n == 0) return true;
  }
  ADD_FAILURE() << "the body never ends";
  return false;
}

std::string Mutate(std::string s, std::mt19937& rng) {
  int edits = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    std::size_t at = std::uniform_int_distribution<std::size_t>(0, s.size() - 1)(rng);
    switch (rng() % 4) {
      case 0:
        s[at] = static_cast<char>(rng());
        break;
      case 1:
        s.erase(at, rng() % 8);
        break;
      case 2:
        s.insert(at, std::string(rng() % 8, static_cast<char>(rng())));
        break;
      default:
        s.resize(at);
        break;
    }
  }
  return s;
}

TEST(ConnTest, GarbledHTTP1AnswersEndCleanly) {
  const std::string valid[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n3\r\nabc\r\n"
      "0\r\nTrailer: t\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.0 200 OK\r\n\r\nuntil the end",
  };
  for (const std::string& v : valid) {
    std::unique_ptr<Conn> conn = NewH1Conn(std::make_unique<ScriptedStream>(v, 1), Limits{});
    EXPECT_TRUE(Exchange(*conn)) << v;
  }
  std::mt19937 rng(20261201);
  for (int i = 0; i < 3000; ++i) {
    std::string input = Mutate(valid[i % std::size(valid)], rng);
    std::unique_ptr<Conn> conn = NewH1Conn(
        std::make_unique<ScriptedStream>(input, static_cast<std::uint32_t>(i)), Limits{512});
    Exchange(*conn);
  }
}

// A chunked body whose first chunk is the last one, sent a byte at a time: the parser is asked
// to go on from inside that chunk's header with each new byte.
TEST(ConnTest, EmptyChunkedBodyByteAtATime) {
  for (const char* answer :
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nTrailer: t\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(answer);
    std::unique_ptr<Conn> conn =
        NewH1Conn(std::make_unique<ScriptedStream>(answer, 1, 1), Limits{});
    EXPECT_TRUE(Exchange(*conn));
    EXPECT_TRUE(conn->AtEnd());
  }
  // A header that is not a field after the last chunk stays an error.
  std::unique_ptr<Conn> conn = NewH1Conn(
      std::make_unique<ScriptedStream>(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n3\r\nabc\r\n\r\n", 1, 1),
      Limits{});
  EXPECT_FALSE(Exchange(*conn));
}

// A status code starts at 100 over either protocol; the HTTP/1.1 parser alone takes any digits.
TEST(ConnTest, StatusBelow100IsRefused) {
  Outgoing req;
  req.method = "GET";
  req.target = *ParseTarget("http://peer.test/x");
  req.authority = "peer.test";
  for (const char* answer :
       {"HTTP/1.1 050 Odd\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 000 Zero\r\n\r\n"}) {
    SCOPED_TRACE(answer);
    std::unique_ptr<Conn> conn = NewH1Conn(std::make_unique<ScriptedStream>(answer, 1), Limits{});
    bool retryable = true;
    Result<Head> head = conn->Start(ctx::Background(), req, nullptr, &retryable);
    ASSERT_FALSE(head.has_value());
    EXPECT_NE(head.error().Message().find("http: malformed answer: status"), std::string::npos);
    EXPECT_FALSE(retryable);
  }
}

// Random HTTP/2 frames are the work of fuzz/fuzz_http_conn.cc.

}  // namespace
}  // namespace velmar::http::internal
