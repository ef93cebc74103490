#include "keys/release_key.h"

#include <algorithm>

#include "base/crypto/encoding.h"
#include "keys/chain.h"
#include "version/build_texts.h"

namespace velmar::keys {
namespace {

// The length of the white-space character at the start of s, or 0: ASCII space, tab, LF, VT, FF
// and CR, and the Unicode white space U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
std::size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.starts_with("\xc2\x85") || s.starts_with("\xc2\xa0")) return 2;
  if (s.starts_with("\xe1\x9a\x80") || s.starts_with("\xe2\x80\xaf") ||
      s.starts_with("\xe2\x81\x9f") || s.starts_with("\xe3\x80\x80")) {
    return 3;
  }
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80) {
    unsigned char t = static_cast<unsigned char>(s[2]);
    if ((t >= 0x80 && t <= 0x8a) || t == 0xa8 || t == 0xa9) return 3;
  }
  return 0;
}

// The length of the white-space character at the end of s, or 0.
std::size_t SpaceAtBack(std::string_view s) {
  for (std::size_t n = 1; n <= std::min<std::size_t>(3, s.size()); ++n) {
    if (SpaceAtFront(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (std::size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

Result<crypto::PublicKey> ParseReleaseKey(std::string_view text) {
  auto raw = crypto::Base64DecodeLenient(TrimSpace(text));
  if (!raw) return Fail(errors::Errorf("keys: release key: {}", raw.error()));
  if (raw->size() != crypto::kEd25519PublicKeySize) {
    return Fail(errors::Errorf("keys: release key: {} bytes, want {}", raw->size(),
                               crypto::kEd25519PublicKeySize));
  }
  crypto::PublicKey key;
  std::copy(raw->begin(), raw->end(), key.bytes.begin());
  return key;
}

std::optional<crypto::PublicKey> ReleasePublicKeyFrom(std::string_view text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  auto key = ParseReleaseKey(text);
  if (!key) return std::nullopt;
  return *key;
}

std::string NextReleaseKeyFingerprintFrom(std::string_view text) {
  if (TrimSpace(text).empty()) return "";
  auto key = ParseReleaseKey(text);
  if (!key) return "invalid";
  return Fingerprint(*key);
}

std::optional<crypto::PublicKey> ReleasePublicKey() {
  return ReleasePublicKeyFrom(build_texts::ReleaseKey());
}

std::string NextReleaseKeyFingerprint() {
  return NextReleaseKeyFingerprintFrom(build_texts::NextReleaseKey());
}

}  // namespace velmar::keys
