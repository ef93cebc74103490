/*
 * Wraps OpenSSL's X25519 keys and key agreement. Generate draws a random scalar and hands it to
 * FromBytes, which builds the OpenSSL key and caches its public point; SharedSecret then combines
 * that key with a peer's point. Lengths are checked before OpenSSL sees the bytes, and OpenSSL
 * failures go through OpensslError, which also empties the error queue.
 */
#include "base/crypto/x25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/crypto/openssl_error.h"
#include "base/crypto/random.h"

namespace velmar::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Error CheckSize(ByteView key, const char* what) {
  if (key.size() == kX25519KeySize) return {};
  return errors::Errorf("crypto: x25519 {} must be {} bytes, got {}", what, kX25519KeySize,
                        key.size());
}

}  // namespace

Result<X25519PrivateKey> X25519PrivateKey::Generate() {
  std::array<std::uint8_t, kX25519KeySize> scalar{};
  if (Error err = RandomBytes(scalar)) return Fail(err);
  // The result is held in a local so that the scalar on the stack is wiped before returning,
  // whether or not FromBytes succeeded.
  Result<X25519PrivateKey> key = FromBytes(scalar);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return key;
}

Result<X25519PrivateKey> X25519PrivateKey::FromBytes(ByteView scalar) {
  if (Error err = CheckSize(scalar, "private key")) return Fail(err);
  EVP_PKEY* raw =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size());
  if (raw == nullptr) return Fail(detail::OpensslError("x25519 private key"));
  X25519PrivateKey key;
  // Ownership passes to the shared pointer at once, so the failure return below frees the key too.
  key.key_ = std::shared_ptr<evp_pkey_st>(raw, EVP_PKEY_free);
  std::size_t n = key.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(raw, key.public_key_.data(), &n) != 1 ||
      n != key.public_key_.size()) {
    return Fail(detail::OpensslError("x25519 public key"));
  }
  return key;
}

Result<X25519Key> X25519PrivateKey::SharedSecret(ByteView peer_public_key) const {
  if (Error err = CheckSize(peer_public_key, "public key")) return Fail(err);
  // A default-constructed or moved-from key object holds no OpenSSL key.
  if (!key_) return Fail(errors::New("crypto: x25519: no private key"));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(),
                                        peer_public_key.size()));
  if (!peer) return Fail(detail::OpensslError("x25519 public key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  X25519Key secret{};
  // In and out: the buffer's capacity going in, the number of bytes written coming out.
  std::size_t n = secret.size();
  // OpenSSL refuses to derive the all-zero secret that a small-order peer point gives.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1 || n != secret.size()) {
    // A failed derivation may have left partial output, so the buffer is wiped before the error is
    // returned.
    OPENSSL_cleanse(secret.data(), secret.size());
    return Fail(detail::OpensslError("x25519 key agreement"));
  }
  return secret;
}

}  // namespace velmar::crypto
