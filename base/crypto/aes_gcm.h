// AES-128 in Galois/Counter Mode (NIST SP 800-38D) with 96-bit nonces and 128-bit tags.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/crypto/bytes.h"
#include "base/errors/errors.h"

namespace velmar::crypto {

inline constexpr std::size_t kAES128KeySize = 16;
inline constexpr std::size_t kAESGCMNonceSize = 12;
inline constexpr std::size_t kAESGCMTagSize = 16;

// The cipher under one key. Copyable; Seal and Open may be called from any thread.
class AES128GCM {
 public:
  // A cipher for a 16-byte key; any other length fails.
  static Result<AES128GCM> New(ByteView key);

  // The ciphertext of plaintext followed by the tag over it and aad (16 bytes longer than
  // plaintext). A nonce must never be used twice with one key.
  Result<Bytes> Seal(ByteView nonce, ByteView plaintext, ByteView aad = {}) const;

  // The plaintext of sealed (ciphertext and tag) when its tag is right for nonce and aad;
  // otherwise "crypto: aes-gcm: message authentication failed" and nothing else.
  Result<Bytes> Open(ByteView nonce, ByteView sealed, ByteView aad = {}) const;

 private:
  std::array<std::uint8_t, kAES128KeySize> key_{};
};

}  // namespace velmar::crypto
