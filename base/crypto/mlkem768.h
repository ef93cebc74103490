// ML-KEM-768, the module-lattice key-encapsulation mechanism of FIPS 203 (parameter set k = 3).
//
// Key generation, encapsulation and decapsulation follow the standard's internal algorithms;
// decapsulation rejects implicitly: a ciphertext made for another key, or altered on the way,
// still gives 32 bytes (a secret derived from the key's z and the ciphertext), so a failure
// cannot be told apart from a success by the answer alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/crypto/bytes.h"
#include "base/errors/errors.h"

namespace velmar::crypto {

inline constexpr std::size_t kMLKEM768EncapsulationKeySize = 1184;
inline constexpr std::size_t kMLKEM768DecapsulationKeySize = 2400;
inline constexpr std::size_t kMLKEM768CiphertextSize = 1088;
inline constexpr std::size_t kMLKEMSharedSecretSize = 32;
// The size of each of the seeds d and z of key generation and of the message m of encapsulation.
inline constexpr std::size_t kMLKEMSeedSize = 32;

using MLKEMSharedSecret = std::array<std::uint8_t, kMLKEMSharedSecretSize>;
using MLKEMSeed = std::span<const std::uint8_t, kMLKEMSeedSize>;

// A decapsulation key (the private key) in its 2400-byte encoded form, which also carries the
// encapsulation key. Its bytes are wiped when it is destroyed. Deliberately without ==.
class MLKEM768DecapsulationKey {
 public:
  MLKEM768DecapsulationKey(const MLKEM768DecapsulationKey&) = default;
  MLKEM768DecapsulationKey& operator=(const MLKEM768DecapsulationKey&) = default;
  ~MLKEM768DecapsulationKey();

  // The encoded decapsulation key dk.
  ByteView Bytes() const { return dk_; }
  // The encoded encapsulation key ek (the public key), 1184 bytes.
  ByteView EncapsulationKey() const;

 private:
  MLKEM768DecapsulationKey() = default;

  std::array<std::uint8_t, kMLKEM768DecapsulationKeySize> dk_{};

  friend MLKEM768DecapsulationKey MLKEM768KeyFromSeed(MLKEMSeed d, MLKEMSeed z);
  friend Result<MLKEM768DecapsulationKey> MLKEM768DecapsulationKeyFromBytes(ByteView dk);
};

// The key pair that seeds d and z determine (ML-KEM.KeyGen_internal).
MLKEM768DecapsulationKey MLKEM768KeyFromSeed(MLKEMSeed d, MLKEMSeed z);

// A new key pair from the secure random source.
Result<MLKEM768DecapsulationKey> MLKEM768GenerateKey();

// A decapsulation key from its encoding; fails for the wrong length or when the hash of the
// encapsulation key inside does not match the one stored beside it.
Result<MLKEM768DecapsulationKey> MLKEM768DecapsulationKeyFromBytes(ByteView dk);

// A ciphertext and the shared secret it carries.
struct MLKEM768Encapsulation {
  std::array<std::uint8_t, kMLKEM768CiphertextSize> ciphertext{};
  MLKEMSharedSecret shared_secret{};
};

// Encapsulation to ek with a message from the secure random source. Fails for an ek of the wrong
// length or one whose coefficients are not reduced modulo q.
Result<MLKEM768Encapsulation> MLKEM768Encapsulate(ByteView ek);

// Encapsulation with the given message m (ML-KEM.Encaps_internal), for tests and known answers;
// m must be secret and never reused when the secret matters.
Result<MLKEM768Encapsulation> MLKEM768EncapsulateWith(ByteView ek, MLKEMSeed m);

// The shared secret of ciphertext under dk. Only a ciphertext of the wrong length fails.
Result<MLKEMSharedSecret> MLKEM768Decapsulate(const MLKEM768DecapsulationKey& dk,
                                              ByteView ciphertext);

}  // namespace velmar::crypto
