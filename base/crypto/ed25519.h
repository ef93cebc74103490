// Ed25519 signatures (RFC 8032: pure Ed25519, no pre-hash, no context).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/crypto/bytes.h"
#include "base/errors/errors.h"

namespace velmar::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// An Ed25519 public key: the 32-byte encoded point.
struct PublicKey {
  std::array<std::uint8_t, kEd25519PublicKeySize> bytes{};

  bool operator==(const PublicKey&) const = default;
};

// An Ed25519 private key in its 64-byte form: the 32-byte seed followed by the public key.
// Deliberately without ==; compare secrets with ConstantTimeEqual.
struct PrivateKey {
  std::array<std::uint8_t, kEd25519PrivateKeySize> bytes{};

  std::span<const std::uint8_t, kEd25519SeedSize> Seed() const {
    return std::span(bytes).first<kEd25519SeedSize>();
  }
  PublicKey Public() const;
};

// The private key of a 32-byte seed, its public half derived. Any other length fails.
Result<PrivateKey> PrivateKeyFromSeed(ByteView seed);

// A private key from its 64-byte form. Fails unless the public half is the one the seed gives,
// since signing with a mismatched half yields signatures that never verify.
Result<PrivateKey> PrivateKeyFromBytes(ByteView key);

// A public key from its 32 bytes. Any other length fails; 32 bytes that are not a valid point
// is accepted here and then verifies nothing.
Result<PublicKey> PublicKeyFromBytes(ByteView key);

// A new key pair from the secure random source.
Result<PrivateKey> GenerateKey();

// The signature of message under key.
Result<Ed25519Signature> Sign(const PrivateKey& key, ByteView message);
inline Result<Ed25519Signature> Sign(const PrivateKey& key, std::string_view message) {
  return Sign(key, AsBytes(message));
}

// True only when signature is a 64-byte signature of message under key.
bool Verify(const PublicKey& key, ByteView message, ByteView signature);
inline bool Verify(const PublicKey& key, std::string_view message, ByteView signature) {
  return Verify(key, AsBytes(message), signature);
}

}  // namespace velmar::crypto
