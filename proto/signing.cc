/*
 * Builds the newline-joined texts that node and release keys sign, and checks the parts that go
 * into them. Login and probe signing share one path: check id and nonce, join them under a context
 * tag, sign, encode as base64. An upgrade order goes the other way: its fields are checked, its
 * signature is decoded, its text is rebuilt from the order plus the caller's platform and arch,
 * and only then is the key used. Character rules are ASCII-only and independent of the locale.
 */
#include "proto/signing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include "base/crypto/encoding.h"
#include "proto/param_error.h"
#include "version/version.h"

namespace velmar::proto {
namespace {

bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The cast matters where char is signed: byte 0xc3 would be negative there and so count as below
// 0x20.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool IDChar(char c) { return IsAlnum(c) || c == '_' || c == '-'; }
bool NonceChar(char c) { return IDChar(c) || c == '.'; }

// Bounds are inclusive and count bytes. The length is tested first, so an overlong input is
// refused without a scan.
template <class Pred>
bool AllOf(std::string_view s, std::size_t min, std::size_t max, Pred pred) {
  return s.size() >= min && s.size() <= max && std::ranges::all_of(s, pred);
}

// Does not escape its parts. The text splits back into the same three lines only if neither part
// holds a newline, which ValidID and ValidNonce ensure for SignLines.
std::string Lines(std::string_view tag, std::string_view a, std::string_view b) {
  return fmt::format("{}\n{}\n{}", tag, a, b);
}

std::string SignLines(const crypto::PrivateKey& key, std::string_view tag, std::string_view node_id,
                      std::string_view nonce) {
  // Checked before the key is used, so no signature ever exists over a text with an extra line or
  // an overlong part.
  if (!ValidID(node_id) || !ValidNonce(nonce)) return {};
  velmar::Result<crypto::Ed25519Signature> sig = crypto::Sign(key, Lines(tag, node_id, nonce));
  if (!sig) return {};
  return crypto::Base64Encode(*sig);
}

bool ValidPlatform(const Platform& p) {
  // The match is exact, so "Linux" is not found.
  static const std::array<Platform, 5> kAll = {"linux", "docker", "openwrt", "merlin", "android"};
  return std::ranges::find(kAll, p) != kAll.end();
}

bool LowerHex64(std::string_view s) {
  return AllOf(s, 64, 64, [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); });
}

// The parser decides the URL's parts; these rules decide what is acceptable. The decoded host is
// checked as well, since a percent-encoded control byte (say %00) would cut the name short
// wherever it is later handed on as a C string.
bool AbsoluteHTTPSWithoutCredentials(std::string_view url) {
  boost::urls::result<boost::urls::url_view> u = boost::urls::parse_uri(url);
  if (!u) return false;
  if (u->scheme_id() != boost::urls::scheme::https) return false;
  if (u->has_userinfo()) return false;
  boost::urls::pct_string_view host = u->encoded_host();
  if (host.empty()) return false;
  // Dereferencing the encoded host gives a decoded view, so "%00" is seen here as the byte 0.
  return std::ranges::none_of(*host, IsControl);
}

}  // namespace

bool ValidID(std::string_view s) { return AllOf(s, 1, 64, IDChar); }

bool ValidNonce(std::string_view s) { return AllOf(s, 1, 160, NonceChar); }

std::string AuthMessage(std::string_view node_id, std::string_view nonce) {
  return Lines(kAuthTag, node_id, nonce);
}

std::string ProbeAuthMessage(std::string_view node_id, std::string_view nonce) {
  return Lines(kProbeAuthTag, node_id, nonce);
}

std::string SignAuth(const crypto::PrivateKey& node_key, std::string_view node_id,
                     std::string_view nonce) {
  return SignLines(node_key, kAuthTag, node_id, nonce);
}

std::string SignProbeAuth(const crypto::PrivateKey& node_key, std::string_view node_id,
                          std::string_view nonce) {
  return SignLines(node_key, kProbeAuthTag, node_id, nonce);
}

std::optional<std::string> ParseNonce(std::string_view nonce) {
  if (!ValidNonce(nonce)) return std::nullopt;
  const std::size_t dot1 = nonce.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const std::size_t dot2 = nonce.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  const std::string_view number = nonce.substr(0, dot1);
  // For "1717.gw01.ab" the dots are at 4 and 9, so this takes 4 bytes from offset 5: "gw01".
  const std::string_view gateway = nonce.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view rest = nonce.substr(dot2 + 1);
  // Fifteen digits fit easily in 64 bits. Leading zeros are allowed, so "007" passes while "000"
  // does not.
  if (!AllOf(number, 1, 15, IsDigit) ||
      std::ranges::all_of(number, [](char c) { return c == '0'; })) {
    return std::nullopt;
  }
  if (!AllOf(gateway, 2, 40, IsAlnum)) return std::nullopt;
  if (rest.empty() || rest.find('.') != std::string_view::npos) return std::nullopt;
  return std::string(gateway);
}

std::string UpgradeMessage(const Upgrade& order, const Platform& platform, const Arch& arch) {
  // Values go in exactly as spelled: "v1.5.0" and "1.5.0" give different texts, so the signer must
  // use the order's own spelling.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", kUpgradeTag, order.version, order.channel,
                     platform, arch, order.sha256, order.size);
}

Error ValidateUpgrade(const Upgrade& order) {
  if (!version::Parse(order.version)) return NewParamError("version", "not a semantic version");
  // Has to come before the other checks, since a rollback order may leave the remaining fields
  // empty.
  if (order.rollback) return {};
  if (order.channel != "stable" && order.channel != "beta") {
    return NewParamError("channel", "must be stable or beta");
  }
  // Bounds the length before the URL parser runs. An empty URL passes here and fails the next
  // check.
  if (order.url.size() > kMaxUpgradeURLBytes || std::ranges::any_of(order.url, IsControl)) {
    return NewParamError("url", "too long or contains control characters");
  }
  if (!AbsoluteHTTPSWithoutCredentials(order.url)) {
    return NewParamError("url", "must be an absolute https URL without credentials");
  }
  if (!LowerHex64(order.sha256)) {
    return NewParamError("sha256", "must be 64 lowercase hex characters");
  }
  if (order.size < 1 || order.size > kMaxUpgradeSize) {
    return ParamErrorf("size", "must be 1..{}", kMaxUpgradeSize);
  }
  if (order.signature.empty()) return NewParamError("signature", "must not be empty");
  return {};
}

bool VerifyUpgrade(crypto::ByteView release_key, const Upgrade& order, const Platform& platform,
                   const Arch& arch) {
  // ValidateUpgrade accepts a rollback on its version alone, so rollbacks must be turned away
  // here.
  if (order.rollback || release_key.size() != crypto::kEd25519PublicKeySize) return false;
  // An Error tests true when it holds a failure.
  if (ValidateUpgrade(order)) return false;
  if (!ValidPlatform(platform) || !Valid(arch)) return false;
  // Strict decoding leaves one accepted spelling for a given signature.
  velmar::Result<crypto::Bytes> sig =
      crypto::Base64DecodeCanonical(order.signature, crypto::kEd25519SignatureSize);
  if (!sig) return false;
  velmar::Result<crypto::PublicKey> key = crypto::PublicKeyFromBytes(release_key);
  if (!key) return false;
  return crypto::Verify(*key, UpgradeMessage(order, platform, arch), *sig);
}

}  // namespace velmar::proto
