/*
 * Fills a buffer from RAND_bytes in pieces of at most INT_MAX bytes, stopping at the first
 * failure, and builds a random integer on top of that.
 */
#include "base/crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "base/crypto/openssl_error.h"

namespace velmar::crypto {

Error RandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length.
  constexpr std::size_t kChunk = INT_MAX;
  while (!out.empty()) {
    std::size_t n = std::min(out.size(), kChunk);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return detail::OpensslError("random");
    }
    out = out.subspan(n);
  }
  return {};
}

Result<std::uint64_t> RandomUint64() {
  std::array<std::uint8_t, sizeof(std::uint64_t)> buf{};
  if (Error err = RandomBytes(buf)) return Fail(err);
  std::uint64_t v = 0;
  // The bytes are copied in native order, which does not matter for uniform bits.
  std::memcpy(&v, buf.data(), sizeof v);
  return v;
}

}  // namespace velmar::crypto
