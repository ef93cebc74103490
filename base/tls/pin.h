// Public-key pins: the SHA-256 of a certificate's SubjectPublicKeyInfo.
#pragma once

#include <span>

#include "base/crypto/bytes.h"
#include "base/crypto/sha256.h"
#include "base/errors/errors.h"

namespace velmar::tls {

// The SHA-256 of the DER SubjectPublicKeyInfo of a DER certificate; an error when der is not a
// certificate.
Result<crypto::SHA256Digest> SPKISHA256(crypto::ByteView cert_der);

// Why CheckPin refused, reachable with errors::As<PinMismatch>.
struct PinMismatch {
  bool no_certificate = false;  // the peer presented none (or an empty or unparsable leaf)
  crypto::SHA256Digest got{};   // the leaf's key digest otherwise: the pin that would match
};

// Accepts when the SHA-256 of the leaf's (chain[0]) SubjectPublicKeyInfo equals pin, compared in
// constant time. Nothing else of the chain is examined: no issuer, validity or name.
Error CheckPin(std::span<const crypto::Bytes> chain, crypto::ByteView pin);

}  // namespace velmar::tls
