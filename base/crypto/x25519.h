// X25519 key agreement (RFC 7748).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/crypto/bytes.h"
#include "base/errors/errors.h"

struct evp_pkey_st;

namespace velmar::crypto {

inline constexpr std::size_t kX25519KeySize = 32;

// A 32-byte X25519 point (a public key) or shared secret.
using X25519Key = std::array<std::uint8_t, kX25519KeySize>;

// A private scalar with its public point. Cheap to copy: copies share the key. Holding the key
// in OpenSSL's form means each agreement costs one scalar multiplication, not two.
class X25519PrivateKey {
 public:
  // A new key from the secure random source.
  static Result<X25519PrivateKey> Generate();

  // The key of a 32-byte scalar (clamped as RFC 7748 prescribes); any other length fails.
  static Result<X25519PrivateKey> FromBytes(ByteView scalar);

  const X25519Key& PublicKey() const { return public_key_; }

  // The secret shared with the holder of peer_public_key. Fails for a key that is not 32 bytes
  // and for a peer point of small order, whose all-zero result would be no secret at all.
  Result<X25519Key> SharedSecret(ByteView peer_public_key) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
  X25519Key public_key_{};
};

}  // namespace velmar::crypto
