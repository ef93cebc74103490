#include "base/crypto/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/crypto/openssl_error.h"
#include "base/crypto/random.h"

namespace velmar::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const std::uint8_t kNothing = 0;

const std::uint8_t* Ptr(ByteView v) { return v.empty() ? &kNothing : v.data(); }

Pkey PrivatePkey(std::span<const std::uint8_t, kEd25519SeedSize> seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

PublicKey PrivateKey::Public() const {
  PublicKey pub;
  std::copy(bytes.begin() + kEd25519SeedSize, bytes.end(), pub.bytes.begin());
  return pub;
}

Result<PrivateKey> PrivateKeyFromSeed(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) {
    return Fail(errors::Errorf("crypto: ed25519 seed must be {} bytes, got {}", kEd25519SeedSize,
                               seed.size()));
  }
  std::span<const std::uint8_t, kEd25519SeedSize> fixed(seed.data(), kEd25519SeedSize);
  Pkey pkey = PrivatePkey(fixed);
  if (!pkey) return Fail(detail::OpensslError("ed25519 key from seed"));
  PrivateKey key;
  std::copy(seed.begin(), seed.end(), key.bytes.begin());
  std::size_t n = kEd25519PublicKeySize;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.bytes.data() + kEd25519SeedSize, &n) != 1 ||
      n != kEd25519PublicKeySize) {
    return Fail(detail::OpensslError("ed25519 public key"));
  }
  return key;
}

Result<PrivateKey> PrivateKeyFromBytes(ByteView key) {
  if (key.size() != kEd25519PrivateKeySize) {
    return Fail(errors::Errorf("crypto: ed25519 private key must be {} bytes, got {}",
                               kEd25519PrivateKeySize, key.size()));
  }
  Result<PrivateKey> derived = PrivateKeyFromSeed(key.first(kEd25519SeedSize));
  if (!derived) return derived;
  if (!ConstantTimeEqual(derived->bytes, key)) {
    return Fail(errors::New("crypto: ed25519 private key's public half does not match its seed"));
  }
  return derived;
}

Result<PublicKey> PublicKeyFromBytes(ByteView key) {
  if (key.size() != kEd25519PublicKeySize) {
    return Fail(errors::Errorf("crypto: ed25519 public key must be {} bytes, got {}",
                               kEd25519PublicKeySize, key.size()));
  }
  PublicKey pub;
  std::copy(key.begin(), key.end(), pub.bytes.begin());
  return pub;
}

Result<PrivateKey> GenerateKey() {
  std::array<std::uint8_t, kEd25519SeedSize> seed{};
  if (Error err = RandomBytes(seed)) return Fail(err);
  Result<PrivateKey> key = PrivateKeyFromSeed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Result<Ed25519Signature> Sign(const PrivateKey& key, ByteView message) {
  Pkey pkey = PrivatePkey(key.Seed());
  if (!pkey) return Fail(detail::OpensslError("ed25519 sign"));
  MdCtx ctx(EVP_MD_CTX_new());
  Ed25519Signature sig{};
  std::size_t n = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, Ptr(message), message.size()) != 1 ||
      n != sig.size()) {
    return Fail(detail::OpensslError("ed25519 sign"));
  }
  return sig;
}

bool Verify(const PublicKey& key, ByteView message, ByteView signature) {
  if (signature.size() != kEd25519SignatureSize) return false;
  Pkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = pkey && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), Ptr(message),
                             message.size()) == 1;
  // A failed verification leaves reasons in the queue that nobody reads.
  if (!ok) detail::ClearOpensslErrors();
  return ok;
}

}  // namespace velmar::crypto
