// The secure random source: the operating system's generator as seeded by OpenSSL.
#pragma once

#include <cstdint>
#include <span>

#include "base/errors/errors.h"

namespace velmar::crypto {

// Fills out with secure random bytes. Fails with "crypto: random: ..." when the generator
// cannot deliver (for example it was never seeded); out is then not to be used.
Error RandomBytes(std::span<std::uint8_t> out);

// A uniform random 64-bit number from the secure source.
Result<std::uint64_t> RandomUint64();

}  // namespace velmar::crypto
