// Any server bytes into each STARTTLS dialogue, delivered in pieces of a size the input picks:
// no crash, no read outside the line buffer, and every outcome a go-ahead or a failure record.
// The first byte picks the protocol (low two bits) and the piece size (the rest).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/tls/stream.h"
#include "probe/core/failure.h"
#include "probe/tlsprobe/starttls.h"

namespace {

using namespace velmar;

// Gives the input in pieces, then the end of the stream; swallows every write.
class Replay final : public tls::Stream {
 public:
  Replay(std::span<const std::uint8_t> data, std::size_t piece) : data_(data), piece_(piece) {}

  Result<std::size_t> Read(const ctx::Context&, std::span<std::uint8_t> buf) override {
    std::size_t n = std::min({buf.size(), data_.size(), piece_});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }
  tls::Written Write(const ctx::Context&, std::span<const std::uint8_t> data) override {
    return {data.size(), {}};
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const char* const kProtocols[] = {"smtp", "imap", "pop3", "ftp"};
  const std::string protocol = kProtocols[data[0] & 3];
  const std::size_t piece = (data[0] >> 2) + 1;
  Replay stream(std::span(data + 1, size - 1), piece);
  Result<std::string> got = tlsprobe::StartTLS(ctx::Background(), stream, protocol);
  if (got) {
    if (*got != protocol) __builtin_trap();
  } else if (errors::As<core::FailureRecord>(got.error()) == nullptr) {
    __builtin_trap();
  }
  return 0;
}
