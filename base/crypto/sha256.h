// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104).
//
// Hashing has no failure of its own: OpenSSL can only fail here when it cannot allocate, which is
// reported like any other failed allocation, by std::bad_alloc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/crypto/bytes.h"

struct evp_md_ctx_st;

namespace velmar::crypto {

inline constexpr std::size_t kSHA256Size = 32;

using SHA256Digest = std::array<std::uint8_t, kSHA256Size>;

// The SHA-256 of data.
SHA256Digest SHA256Sum(ByteView data);
inline SHA256Digest SHA256Sum(std::string_view data) { return SHA256Sum(AsBytes(data)); }

// HMAC-SHA256 of data under key (a key of any length).
SHA256Digest HMACSHA256(ByteView key, ByteView data);

// An incremental SHA-256, for data that arrives in pieces. Movable, not copyable.
class SHA256 {
 public:
  SHA256();
  SHA256(SHA256&&) noexcept;
  SHA256& operator=(SHA256&&) noexcept;
  ~SHA256();

  void Update(ByteView data);
  void Update(std::string_view data) { Update(AsBytes(data)); }

  // The digest of everything passed to Update since construction or the previous Finish;
  // the hasher then starts over with no data.
  SHA256Digest Finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace velmar::crypto
