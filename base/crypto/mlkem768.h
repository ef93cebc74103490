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

inline constexpr std::size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr std::size_t kMlKem768DecapsulationKeySize = 2400;
inline constexpr std::size_t kMlKem768CiphertextSize = 1088;
inline constexpr std::size_t kMlKemSharedSecretSize = 32;
// The size of each of the seeds d and z of key generation and of the message m of encapsulation.
inline constexpr std::size_t kMlKemSeedSize = 32;

using MlKemSharedSecret = std::array<std::uint8_t, kMlKemSharedSecretSize>;
using MlKemSeed = std::span<const std::uint8_t, kMlKemSeedSize>;

// A decapsulation key (the private key) in its 2400-byte encoded form, which also carries the
// encapsulation key. Its bytes are wiped when it is destroyed. Deliberately without ==.
class MlKem768DecapsulationKey {
 public:
  MlKem768DecapsulationKey(const MlKem768DecapsulationKey&) = default;
  MlKem768DecapsulationKey& operator=(const MlKem768DecapsulationKey&) = default;
  ~MlKem768DecapsulationKey();

  // The encoded decapsulation key dk.
  ByteView Bytes() const { return dk_; }
  // The encoded encapsulation key ek (the public key), 1184 bytes.
  ByteView EncapsulationKey() const;

 private:
  MlKem768DecapsulationKey() = default;

  std::array<std::uint8_t, kMlKem768DecapsulationKeySize> dk_{};

  friend MlKem768DecapsulationKey MlKem768KeyFromSeed(MlKemSeed d, MlKemSeed z);
  friend Result<MlKem768DecapsulationKey> MlKem768DecapsulationKeyFromBytes(ByteView dk);
};

// The key pair that seeds d and z determine (ML-KEM.KeyGen_internal).
MlKem768DecapsulationKey MlKem768KeyFromSeed(MlKemSeed d, MlKemSeed z);

// A new key pair from the secure random source.
Result<MlKem768DecapsulationKey> MlKem768GenerateKey();

// A decapsulation key from its encoding; fails for the wrong length or when the hash of the
// encapsulation key inside does not match the one stored beside it.
Result<MlKem768DecapsulationKey> MlKem768DecapsulationKeyFromBytes(ByteView dk);

// A ciphertext and the shared secret it carries.
struct MlKem768Encapsulation {
  std::array<std::uint8_t, kMlKem768CiphertextSize> ciphertext{};
  MlKemSharedSecret shared_secret{};
};

// Encapsulation to ek with a message from the secure random source. Fails for an ek of the wrong
// length or one whose coefficients are not reduced modulo q.
Result<MlKem768Encapsulation> MlKem768Encapsulate(ByteView ek);

// Encapsulation with the given message m (ML-KEM.Encaps_internal), for tests and known answers;
// m must be secret and never reused when the secret matters.
Result<MlKem768Encapsulation> MlKem768EncapsulateWith(ByteView ek, MlKemSeed m);

// The shared secret of ciphertext under dk. Only a ciphertext of the wrong length fails.
Result<MlKemSharedSecret> MlKem768Decapsulate(const MlKem768DecapsulationKey& dk,
                                              ByteView ciphertext);

}  // namespace velmar::crypto
