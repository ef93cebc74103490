// Answers of a hostile or broken server to one GET, over HTTP/1.1 or HTTP/2 (after the server's
// SETTINGS), arriving in pieces. Besides memory errors it traps when an exchange does not end
// within the input, or gives more body than the server sent.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/http/conn.h"

namespace velmar::http::internal {
namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// Gives the input in pieces of at most `piece` bytes, then the end of the stream; takes every
// write.
class ScriptedStream final : public Stream {
 public:
  ScriptedStream(std::string input, size_t piece) : in_(std::move(input)), piece_(piece) {}

  Result<size_t> Read(const ctx::Context&, std::span<uint8_t> buf) override {
    size_t n = std::min({piece_, buf.size(), in_.size() - pos_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error WriteAll(const ctx::Context&, std::span<const uint8_t>) override { return {}; }
  void Close() override {}
  int FD() const override { return -1; }

 private:
  std::string in_;
  size_t piece_;
  size_t pos_ = 0;
};

void Exchange(Conn& conn, size_t input_size) {
  Outgoing req;
  req.method = "GET";
  req.target = *ParseTarget("http://peer.test/x");
  req.authority = "peer.test";
  bool retryable = false;
  Result<Head> head = conn.Start(ctx::Background(), req, nullptr, &retryable);
  if (!head) return;
  Require(head->status >= 100 && head->status <= 999);
  uint8_t buf[100];
  size_t body = 0;
  // Every read but the last gives at least one byte of what the server sent.
  for (size_t reads = 0; reads <= input_size + 1; ++reads) {
    Result<size_t> n = conn.ReadBody(ctx::Background(), buf);
    if (!n || *n == 0) return;
    body += *n;
    Require(body <= input_size);
  }
  Require(false);  // the body never ends
}

}  // namespace
}  // namespace velmar::http::internal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmar::http::internal;
  if (size == 0) return 0;
  // The first byte picks the protocol and the size of the pieces.
  const bool h2 = data[0] & 1;
  const size_t piece = 1 + (data[0] >> 1) % 64;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::unique_ptr<Conn> conn;
  if (h2) {
    // The server's SETTINGS frame, empty, comes first.
    input.insert(0, std::string("\0\0\0\4\0\0\0\0\0", 9));
    conn = NewH2Conn(std::make_unique<ScriptedStream>(input, piece), Limits{});
  } else {
    conn = NewH1Conn(std::make_unique<ScriptedStream>(input, piece), Limits{512});
  }
  Exchange(*conn, input.size());
  return 0;
}
