// The answer to the WebSocket upgrade as a server could send it. The text "{accept}" in the input
// stands for the Sec-WebSocket-Accept value the request's key calls for, so that accepted
// answers are reached too. Besides memory errors it traps when an accepted upgrade does not give
// exactly the bytes read after the answer's head, or a refusal names another status than the
// answer's.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/tls/stream.h"
#include "base/ws/handshake.h"
#include "base/ws/ws.h"

namespace velmar::ws::internal {
namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// Takes the request, then gives the answer in pieces of at most `piece` bytes.
class AnswerStream final : public tls::Stream {
 public:
  AnswerStream(std::string answer, size_t piece) : answer_(std::move(answer)), piece_(piece) {}

  Result<size_t> Read(const ctx::Context&, std::span<uint8_t> buf) override {
    Prepare();
    size_t n = std::min({piece_, buf.size(), answer_.size() - pos_});
    std::memcpy(buf.data(), answer_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  tls::Written Write(const ctx::Context&, std::span<const uint8_t> data) override {
    request_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {data.size(), {}};
  }

  // The answer as the server sent it, placeholders filled in.
  const std::string& Answer() {
    Prepare();
    return answer_;
  }
  size_t Given() const { return pos_; }

 private:
  void Prepare() {
    if (prepared_) return;
    prepared_ = true;
    constexpr std::string_view kKeyHeader = "Sec-WebSocket-Key: ";
    size_t at = request_.find(kKeyHeader);
    if (at == std::string::npos) return;
    at += kKeyHeader.size();
    std::string accept =
        AcceptKey(std::string_view(request_).substr(at, request_.find('\r', at) - at));
    constexpr std::string_view kMark = "{accept}";
    for (size_t m = answer_.find(kMark); m != std::string::npos;
         m = answer_.find(kMark, m + accept.size())) {
      answer_.replace(m, kMark.size(), accept);
    }
  }

  std::string answer_;
  size_t piece_;
  std::string request_;
  size_t pos_ = 0;
  bool prepared_ = false;
};

}  // namespace
}  // namespace velmar::ws::internal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmar;
  using namespace velmar::ws::internal;
  if (size == 0) return 0;
  // The first byte sets the size of the pieces the answer arrives in.
  size_t piece = 1 + data[0] % 64 * 300;
  AnswerStream stream(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  Target target{.secure = false,
                .host = "peer.test",
                .port = 80,
                .host_header = "peer.test",
                .resource = "/v1/ws"};
  Result<std::vector<uint8_t>> rest = Upgrade(ctx::Background(), stream, target, ws::Options{});
  const std::string& answer = stream.Answer();
  size_t head_end = answer.find("\r\n\r\n");
  if (rest) {
    // What came after the head is handed on whole, and only that.
    Require(head_end != std::string::npos && answer.starts_with("HTTP/1.") &&
            answer.substr(9, 3) == "101");
    std::string_view after = std::string_view(answer).substr(head_end + 4);
    size_t given = stream.Given() - (head_end + 4);
    Require(rest->size() == given &&
            after.substr(0, given) ==
                std::string_view(reinterpret_cast<const char*>(rest->data()), rest->size()));
    return 0;
  }
  if (const ws::HandshakeError* he = errors::As<ws::HandshakeError>(rest.error())) {
    Require(head_end != std::string::npos && answer.size() >= 12);
    Require(std::to_string(he->status) == answer.substr(9, 3));
    Require(rest.error().Message().starts_with("ws: "));
  }
  return 0;
}
