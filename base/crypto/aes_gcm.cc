#include "base/crypto/aes_gcm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "base/crypto/openssl_error.h"

namespace velmar::crypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched once: the implicit fetch behind EVP_aes_128_gcm() repeats the provider lookup.
const EVP_CIPHER* Cipher() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    if (fetched == nullptr) {
      detail::ClearOpensslErrors();
      return EVP_aes_128_gcm();
    }
    return static_cast<const EVP_CIPHER*>(fetched);
  }();
  return cipher;
}

Error CheckNonce(ByteView nonce) {
  if (nonce.size() == kAESGCMNonceSize) return {};
  return errors::Errorf("crypto: aes-gcm nonce must be {} bytes, got {}", kAESGCMNonceSize,
                        nonce.size());
}

// EVP_*Update take int lengths.
bool FitsInt(ByteView v) { return v.size() <= static_cast<std::size_t>(INT_MAX - 32); }

// A context keyed for one message in the given direction, with aad already passed in.
Result<CipherCtx> Begin(ByteView key, ByteView nonce, ByteView aad, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), Cipher(), nullptr, key.data(), nonce.data(), encrypt) != 1 ||
      (!aad.empty() &&
       EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return Fail(detail::OpensslError("aes-gcm"));
  }
  return ctx;
}

}  // namespace

Result<AES128GCM> AES128GCM::New(ByteView key) {
  if (key.size() != kAES128KeySize) {
    return Fail(errors::Errorf("crypto: aes-128-gcm key must be {} bytes, got {}", kAES128KeySize,
                               key.size()));
  }
  AES128GCM gcm;
  std::copy(key.begin(), key.end(), gcm.key_.begin());
  return gcm;
}

Result<Bytes> AES128GCM::Seal(ByteView nonce, ByteView plaintext, ByteView aad) const {
  if (Error err = CheckNonce(nonce)) return Fail(err);
  if (!FitsInt(plaintext) || !FitsInt(aad)) return Fail(errors::New("crypto: aes-gcm: too long"));
  Result<CipherCtx> ctx = Begin(key_, nonce, aad, true);
  if (!ctx) return Fail(ctx.error());
  Bytes out(plaintext.size() + kAESGCMTagSize);
  int n = 0;
  int tail = 0;
  if ((!plaintext.empty() && EVP_EncryptUpdate(ctx->get(), out.data(), &n, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx->get(), out.data() + n, &tail) != 1 ||
      static_cast<std::size_t>(n + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kAESGCMTagSize,
                          out.data() + plaintext.size()) != 1) {
    return Fail(detail::OpensslError("aes-gcm seal"));
  }
  return out;
}

Result<Bytes> AES128GCM::Open(ByteView nonce, ByteView sealed, ByteView aad) const {
  if (Error err = CheckNonce(nonce)) return Fail(err);
  if (sealed.size() < kAESGCMTagSize) {
    return Fail(errors::New("crypto: aes-gcm: message authentication failed"));
  }
  if (!FitsInt(sealed) || !FitsInt(aad)) return Fail(errors::New("crypto: aes-gcm: too long"));
  Result<CipherCtx> ctx = Begin(key_, nonce, aad, false);
  if (!ctx) return Fail(ctx.error());
  const std::size_t size = sealed.size() - kAESGCMTagSize;
  Bytes out(size);
  // The tag is only read, but OpenSSL's ctrl takes a non-const pointer.
  std::array<std::uint8_t, kAESGCMTagSize> tag{};
  std::copy(sealed.begin() + size, sealed.end(), tag.begin());
  int n = 0;
  if ((size > 0 &&
       EVP_DecryptUpdate(ctx->get(), out.data(), &n, sealed.data(), static_cast<int>(size)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kAESGCMTagSize, tag.data()) != 1) {
    return Fail(detail::OpensslError("aes-gcm open"));
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx->get(), out.data() + n, &tail) != 1) {
    detail::ClearOpensslErrors();
    // Nothing of an unauthenticated message may reach the caller.
    std::fill(out.begin(), out.end(), 0);
    return Fail(errors::New("crypto: aes-gcm: message authentication failed"));
  }
  return out;
}

}  // namespace velmar::crypto
