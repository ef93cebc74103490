// ECDSA over P-256 (FIPS 186-4): verification of signatures over a given digest.
#pragma once

#include <memory>

#include "base/crypto/bytes.h"
#include "base/errors/errors.h"

struct evp_pkey_st;

namespace velmar::crypto {

// A P-256 public key. Cheap to copy: copies share the key.
class ECDSAP256PublicKey {
 public:
  // The key of a DER SubjectPublicKeyInfo; a key of another type or curve fails.
  static Result<ECDSAP256PublicKey> FromSPKIDER(ByteView der);

  // A P-256 key held by OpenSSL (its reference count is raised); fails like FromSPKIDER.
  static Result<ECDSAP256PublicKey> FromPkey(evp_pkey_st* key);

  // True only when der_signature (an ASN.1 DER ECDSA-Sig-Value) signs digest under this key.
  // The digest is used as it is, without hashing it again.
  bool VerifyDigest(ByteView digest, ByteView der_signature) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace velmar::crypto
