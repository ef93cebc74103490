#include "base/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>

#include "base/crypto/openssl_error.h"

namespace velmar::crypto {
namespace {

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// Fetched once; nullptr when the provider lacks HKDF, which every derivation then reports.
EVP_KDF* Kdf() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* fetched = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (fetched == nullptr) detail::ClearOpensslErrors();
    return fetched;
  }();
  return kdf;
}

// OSSL_PARAM wants non-const buffers even for inputs it only reads.
void* Mutable(ByteView v) {
  static std::uint8_t nothing = 0;
  return v.empty() ? &nothing : const_cast<std::uint8_t*>(v.data());
}

Error Derive(int mode, ByteView key, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = Kdf();
  if (kdf == nullptr) return errors::New("crypto: hkdf: not available");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return detail::OpensslError("hkdf");
  std::array<char, 8> digest = {'S', 'H', 'A', '2', '5', '6', '\0'};
  std::array<OSSL_PARAM, 6> params{};
  std::size_t i = 0;
  params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, Mutable(key), key.size());
  if (!salt.empty()) {
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, Mutable(salt), salt.size());
  }
  if (!info.empty()) {
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, Mutable(info), info.size());
  }
  params[i] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    return detail::OpensslError("hkdf");
  }
  return {};
}

}  // namespace

Result<SHA256Digest> HKDFExtract(ByteView salt, ByteView secret) {
  SHA256Digest prk{};
  if (Error err = Derive(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, secret, salt, {}, prk)) return Fail(err);
  return prk;
}

Result<Bytes> HKDFExpand(ByteView prk, ByteView info, std::size_t length) {
  if (length == 0 || length > kHKDFSHA256MaxOutput) {
    return Fail(errors::Errorf("crypto: hkdf: output length {} outside 1..{}", length,
                               kHKDFSHA256MaxOutput));
  }
  Bytes out(length);
  if (Error err = Derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out)) return Fail(err);
  return out;
}

}  // namespace velmar::crypto
