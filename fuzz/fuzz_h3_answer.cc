// Answers of a hostile or broken HTTP/3 server to one GET: its control stream, its QPACK encoder
// stream and the request stream's frames, as nghttp3 reads them, arriving in pieces. Besides
// memory errors it traps on a head the client should have refused or more body than was sent.
//
// Input: one byte of piece size, then the control and encoder streams, each after a two-byte
// big-endian length; the rest is the request stream.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/http3/feed.h"

namespace velmar::http3::internal {
namespace {

constexpr std::size_t kMaxHeaderBytes = 4096;

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

std::span<const std::uint8_t> Take(std::span<const std::uint8_t>& in) {
  if (in.size() < 2) {
    std::span<const std::uint8_t> all = in;
    in = {};
    return all;
  }
  std::size_t n = std::min<std::size_t>((std::size_t{in[0]} << 8) | in[1], in.size() - 2);
  std::span<const std::uint8_t> part = in.subspan(2, n);
  in = in.subspan(2 + n);
  return part;
}

}  // namespace
}  // namespace velmar::http3::internal

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar::http3::internal;
  if (size < 1) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  std::size_t piece = 1 + data[0] % 64;
  std::span<const std::uint8_t> control = Take(in);
  std::span<const std::uint8_t> encoder = Take(in);
  Fed f = FeedAnswer(control, encoder, in, piece, kMaxHeaderBytes);
  if (f.head && !f.err) {
    Require(f.status >= 200 && f.status <= 999);
    std::size_t bytes = 0;
    for (const auto& field : f.headers.Fields()) bytes += field.name.size() + field.value.size();
    Require(bytes <= kMaxHeaderBytes);
  }
  Require(f.body.size() <= in.size());
  return 0;
}
