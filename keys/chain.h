// The release key chain: signed links that hand release signing from one Ed25519 key to the
// next, signed revocations that withdraw a key, their text forms and the JSON document that is
// both the center's "/dl/keys/release-chain.json" and the stored "release-chain.json".
//
// Everything here is a pure function of its input. Parsing keeps entries that are well formed
// but may not verify (bad key texts, bad signatures, seq 0 or 1): the trust walk and the merge
// ignore those. Entries that are not well formed are dropped silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/errors/errors.h"
#include "base/json/json.h"

namespace velmar::keys {

// One hand-over from an old key to a new one. Key and signature texts are kept as written:
// the signed text uses them byte for byte.
struct Link {
  int64_t seq = 0;        // strictly increasing along a trust path; 2..999999 to be followed
  std::string from;       // the old key's text
  std::string to;         // the new key's text
  std::string next;       // empty, or the fingerprint the next link out of `to` must lead to
  int64_t old_until = 0;  // Unix seconds from which `from` is no longer accepted
  std::string sig_old;    // by `from` over LinkMessage
  std::string sig_new;    // by `to` over the same text

  bool operator==(const Link&) const = default;
};

// The withdrawal of one key.
struct Revocation {
  std::string key;  // the withdrawn key's text
  std::string by;   // the signer's key text
  std::string sig;  // by `by` over RevokeMessage(key)

  bool operator==(const Revocation&) const = default;
};

struct Chain {
  int schema = 1;
  std::vector<Link> links;
  std::vector<Revocation> revoked;

  bool operator==(const Chain&) const = default;
};

inline auto JSONFields(const Link*) {
  return std::tuple{json::Field("seq", &Link::seq),
                    json::Field("from", &Link::from),
                    json::Field("to", &Link::to),
                    json::Field("next", &Link::next),
                    json::Field("old_until", &Link::old_until),
                    json::Field("sig_old", &Link::sig_old),
                    json::Field("sig_new", &Link::sig_new)};
}

inline auto JSONFields(const Revocation*) {
  return std::tuple{json::Field("key", &Revocation::key), json::Field("by", &Revocation::by),
                    json::Field("sig", &Revocation::sig)};
}

inline auto JSONFields(const Chain*) {
  return std::tuple{json::Field("schema", &Chain::schema),
                    json::Field("links", &Chain::links, json::kEmptyAsArray),
                    json::Field("revoked", &Chain::revoked, json::kEmptyAsArray)};
}

// Limits of one document.
inline constexpr std::size_t kMaxChainBytes = 65536;
inline constexpr std::size_t kMaxLinks = 64;
inline constexpr std::size_t kMaxRevocations = 64;

// Bounds of the two numbers of a link as the document may write them.
inline constexpr int64_t kMaxSeq = 999999;
inline constexpr int64_t kMaxOldUntil = 9999999999;

// The text both keys of a link sign: "vlm-key-link-v1", seq, from, to, next (an empty line when
// empty) and old_until, joined by "\n" with no final newline.
std::string LinkMessage(const Link& link);

// The text a revocation signs: "vlm-key-revoke-v1" and the withdrawn key's text as written.
std::string RevokeMessage(std::string_view key_text);

// The 64 lower-case hex characters of the SHA-256 of the key's 32 bytes.
std::string Fingerprint(const crypto::PublicKey& key);

// The standard base64 text of a key (44 characters).
std::string EncodeKey(const crypto::PublicKey& key);

// A key or signature from its one canonical text: strict standard base64 of exactly 32 (64)
// bytes that encodes back to the same text. Anything else, such as a text with a line break or
// without its padding, gives none.
std::optional<crypto::PublicKey> DecodeKey(std::string_view text);
std::optional<crypto::Ed25519Signature> DecodeSig(std::string_view text);

// Parses a document: at most kMaxChainBytes, one JSON value, no member twice in one object and
// no letter-case variant of a known member, schema exactly 1, at most kMaxLinks links and
// kMaxRevocations revocations. Links whose seq or old_until is not a canonical decimal within
// its bound, and entries of the wrong shape, are dropped. Errors begin with "keys: chain: ".
Result<Chain> ParseChain(std::string_view data);

// Writes a document indented by two spaces with a final newline; schema written as 1, empty
// lists as [], every member of a link written. Fails only when the JSON writer does.
Result<std::string> MarshalChain(const Chain& chain);

namespace detail {

// The value of a raw JSON number text that is written in canonical decimal (digits only, no
// leading zero but for "0" itself) and is at most max; none for anything else.
std::optional<int64_t> CanonicalInt(std::string_view raw, int64_t max);

// ParseChain as two walks over the document, the records read leniently and then the member
// check. ParseChain takes one walk doing both and falls back on these for any document that
// walk does not pass, for the error they give; tests and the fuzzer hold the two to one answer.
Result<Chain> ParseChainTwoWalks(std::string_view data);

}  // namespace detail

}  // namespace velmar::keys
