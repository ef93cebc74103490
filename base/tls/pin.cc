/*
 * Hashes the encoded public key of a certificate and checks a server's leaf against an expected
 * digest. CheckPin passes the first chain entry to SPKISHA256 and turns both a failure there and a
 * differing digest into a typed PinMismatch. The digest covers only the key structure, so a
 * renewed certificate with the same key still matches.
 */
#include "base/tls/pin.h"

#include <openssl/x509.h>

#include "base/crypto/encoding.h"
#include "base/tls/internal.h"

namespace velmar::tls {

Result<crypto::SHA256Digest> SPKISHA256(crypto::ByteView cert_der) {
  detail::X509Ptr cert = detail::PeerCertificate(cert_der);
  if (!cert) return Fail(errors::New("tls: pin: not a DER certificate"));
  unsigned char* spki = nullptr;
  // The X509_PUBKEY stays owned by cert; only the buffer allocated into spki is freed here.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (n <= 0) {
    detail::TakeOpensslReason();
    return Fail(errors::New("tls: pin: certificate has no encodable public key"));
  }
  crypto::SHA256Digest sum = crypto::SHA256Sum(crypto::ByteView(spki, static_cast<std::size_t>(n)));
  OPENSSL_free(spki);
  return sum;
}

Error CheckPin(std::span<const crypto::Bytes> chain, crypto::ByteView pin) {
  Result<crypto::SHA256Digest> sum =
      chain.empty() ? Fail(errors::New("no certificate")) : SPKISHA256(chain.front());
  if (!sum) {
    return errors::Typed(PinMismatch{.no_certificate = true},
                         "tls: pin: the server presented no usable certificate");
  }
  if (crypto::ConstantTimeEqual(*sum, pin)) return {};
  return errors::Typed(PinMismatch{.no_certificate = false, .got = *sum},
                       fmt::format("tls: pin: certificate public key does not match the pin: "
                                   "server key is {}",
                                   crypto::Base64Encode(*sum)));
}

}  // namespace velmar::tls
