// HKDF over SHA-256 (RFC 5869), as its two separate steps.
#pragma once

#include <cstddef>

#include "base/crypto/bytes.h"
#include "base/crypto/sha256.h"
#include "base/errors/errors.h"

namespace velmar::crypto {

// The longest output of one HKDF-SHA256 expansion: 255 blocks of 32 bytes.
inline constexpr std::size_t kHKDFSHA256MaxOutput = 255 * kSHA256Size;

// HKDF-Extract: the pseudorandom key of secret under salt. An empty salt stands for 32 zero
// bytes.
Result<SHA256Digest> HKDFExtract(ByteView salt, ByteView secret);

// HKDF-Expand: length bytes of keying material from the pseudorandom key prk and info. A length
// of 0 or above kHKDFSHA256MaxOutput fails.
Result<Bytes> HKDFExpand(ByteView prk, ByteView info, std::size_t length);

}  // namespace velmar::crypto
