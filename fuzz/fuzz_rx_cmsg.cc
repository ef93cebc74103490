// Parse over any control bytes and receive flags: no read outside the buffer, no overflow in
// turning a stamp into a time, and a stamp only within its bounds. The first four bytes are the
// flags, the rest the control data (copied, so unaligned input is tested as it comes).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "probe/rxstamp/rxstamp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar;
  if (size < 4) return 0;
  int flags = 0;
  std::memcpy(&flags, data, sizeof flags);
  std::vector<std::uint8_t> control(data + 4, data + size);
  std::optional<clock::Time> t = rxstamp::Parse(control, flags);
  if (t) {
    if (t->mono) __builtin_trap();
    if (t->UnixNanos() / 1'000'000'000 < rxstamp::kStampFloorSeconds) __builtin_trap();
  }
  return 0;
}
