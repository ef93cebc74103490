#include "base/crypto/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <new>

#include "base/crypto/openssl_error.h"

namespace velmar::crypto {
namespace {

// A non-null pointer for empty inputs: some OpenSSL paths reject a null buffer even at length 0.
const std::uint8_t kNothing = 0;

const std::uint8_t* Ptr(ByteView v) { return v.empty() ? &kNothing : v.data(); }

// Fetched once: the implicit fetch behind EVP_sha256() repeats the provider lookup on every use.
const EVP_MD* Md() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) {
      detail::ClearOpensslErrors();
      return EVP_sha256();
    }
    return static_cast<const EVP_MD*>(fetched);
  }();
  return md;
}

[[noreturn]] void OutOfMemory() {
  detail::ClearOpensslErrors();
  throw std::bad_alloc();
}

}  // namespace

SHA256Digest SHA256Sum(ByteView data) {
  SHA256Digest out{};
  unsigned int n = 0;
  if (EVP_Digest(Ptr(data), data.size(), out.data(), &n, Md(), nullptr) != 1) OutOfMemory();
  return out;
}

SHA256Digest HMACSHA256(ByteView key, ByteView data) {
  // HMAC hashes a key longer than the block anyway; doing it here keeps the length within int.
  SHA256Digest long_key{};
  if (key.size() > static_cast<std::size_t>(INT_MAX)) {
    long_key = SHA256Sum(key);
    key = long_key;
  }
  SHA256Digest out{};
  unsigned int n = 0;
  if (HMAC(Md(), Ptr(key), static_cast<int>(key.size()), Ptr(data), data.size(), out.data(), &n) ==
      nullptr) {
    OutOfMemory();
  }
  return out;
}

void SHA256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

SHA256::SHA256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), Md(), nullptr) != 1) OutOfMemory();
}

SHA256::SHA256(SHA256&&) noexcept = default;
SHA256& SHA256::operator=(SHA256&&) noexcept = default;
SHA256::~SHA256() = default;

void SHA256::Update(ByteView data) {
  if (data.empty()) return;
  // A moved-from hasher starts afresh rather than crashing.
  if (!ctx_) *this = SHA256();
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) OutOfMemory();
}

SHA256Digest SHA256::Finish() {
  if (!ctx_) *this = SHA256();
  SHA256Digest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) != 1 ||
      EVP_DigestInit_ex(ctx_.get(), Md(), nullptr) != 1) {
    OutOfMemory();
  }
  return out;
}

}  // namespace velmar::crypto
