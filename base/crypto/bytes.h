// Byte buffers shared by the crypto helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velmar::crypto {

// An owned byte string.
using Bytes = std::vector<std::uint8_t>;

// A read-only view of bytes.
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// True when a and b have the same length and bytes. The time taken depends only on the
// lengths, so secret values (MACs, pins) can be compared without leaking where they differ.
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace velmar::crypto
