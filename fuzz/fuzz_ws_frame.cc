// The server's side of a WebSocket stream as the frame reader takes it. The first two bytes
// choose the read limit and the size of the pieces the rest is fed in. Besides memory errors it
// traps when the pieces change what is read (messages, stop, fault) against one whole feed, when
// a message exceeds the limit or a control frame 125 bytes, or when anything comes after a stop.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/ws/frame.h"

namespace velmar::ws::internal {
namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

bool Same(const std::vector<Message>& a, const std::vector<Message>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].opcode != b[i].opcode || a[i].payload != b[i].payload ||
        a[i].close_code != b[i].close_code) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace velmar::ws::internal

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar::ws::internal;
  if (size < 2) return 0;
  const std::size_t limit = std::size_t{data[0]} * 97;
  const std::size_t piece = static_cast<std::size_t>(data[1] % 16) + 1;
  std::span<const std::uint8_t> in(data + 2, size - 2);

  FrameReader whole(limit);
  std::vector<Message> want;
  whole.Feed(in, want);

  FrameReader pieces(limit);
  std::vector<Message> got;
  for (std::size_t at = 0; at < in.size(); at += piece) {
    std::size_t before = got.size();
    bool stopped = pieces.Stopped();
    pieces.Feed(in.subspan(at, std::min(piece, in.size() - at)), got);
    Require(!stopped || got.size() == before);
  }
  Require(Same(want, got));
  Require(whole.Stopped() == pieces.Stopped() && whole.Fault() == pieces.Fault());
  Require(whole.Fault() == 0 || whole.Stopped());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Message& m = got[i];
    if (m.opcode == Opcode::kText || m.opcode == Opcode::kBinary) {
      Require(m.payload.size() <= limit);
    } else {
      Require(m.payload.size() + (m.opcode == Opcode::kClose ? 2 : 0) <= kMaxControlPayload + 2);
    }
    Require(m.opcode != Opcode::kClose || i + 1 == got.size());
  }
  return 0;
}
