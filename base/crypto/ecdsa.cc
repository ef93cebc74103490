#include "base/crypto/ecdsa.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <cstring>

#include "base/crypto/openssl_error.h"

namespace velmar::crypto {
namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

bool IsP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  std::array<char, 64> curve{};
  std::size_t n = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve.data(), curve.size(),
                                     &n) != 1) {
    detail::ClearOpensslErrors();
    return false;
  }
  return std::strcmp(curve.data(), "prime256v1") == 0;
}

}  // namespace

Result<ECDSAP256PublicKey> ECDSAP256PublicKey::FromSPKIDER(ByteView der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return Fail(errors::New("crypto: ecdsa: empty or oversized public key"));
  }
  const unsigned char* p = der.data();
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return Fail(detail::OpensslError("ecdsa: parse public key"));
  std::shared_ptr<evp_pkey_st> owned(raw, EVP_PKEY_free);
  if (p != der.data() + der.size()) {
    return Fail(errors::New("crypto: ecdsa: data after the public key"));
  }
  return FromPkey(owned.get());
}

Result<ECDSAP256PublicKey> ECDSAP256PublicKey::FromPkey(evp_pkey_st* key) {
  if (key == nullptr || !IsP256(key)) {
    return Fail(errors::New("crypto: ecdsa: not a P-256 public key"));
  }
  if (EVP_PKEY_up_ref(key) != 1) return Fail(detail::OpensslError("ecdsa: key reference"));
  ECDSAP256PublicKey out;
  out.key_ = std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
  return out;
}

bool ECDSAP256PublicKey::VerifyDigest(ByteView digest, ByteView der_signature) const {
  if (!key_ || digest.empty() || der_signature.empty()) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der_signature.data(), der_signature.size(), digest.data(),
                            digest.size()) == 1;
  // A failed verification leaves reasons in the queue that nobody reads.
  if (!ok) detail::ClearOpensslErrors();
  return ok;
}

}  // namespace velmar::crypto
