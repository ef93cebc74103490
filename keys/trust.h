// The trust walk: from the built-in root key, the fingerprint the build commits to for the
// root's successor, and release key chains in priority order, the path of keys that release
// signing has passed along, which of them are withdrawn, whether the chains disagree, and the
// links and revocations the walk verified. Accepted then says which keys may sign a release now.
//
// The first chain in the list wins every disagreement: the upgrader passes its stored chain
// first, so the center can extend the node's chain but never replace a link it already follows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/crypto/bytes.h"
#include "base/crypto/ed25519.h"
#include "keys/chain.h"

namespace velmar::keys {

// At most this many links are followed from the root.
inline constexpr std::size_t kMaxFollowed = 16;

struct TrustedKey {
  crypto::PublicKey pub;
  bool revoked = false;
  int64_t until = 0;  // Unix seconds from which the key is no longer accepted; 0 for the head

  bool operator==(const TrustedKey&) const = default;
};

// The outcome of a walk: a value, built whole by Walk.
class Trust {
 public:
  // The keys that may sign a release at now, head first: nothing when the path is empty or its
  // head is revoked; then the older keys, newest first, less the revoked ones and, only when the
  // clock is trusted, those whose until is at or before now (in whole Unix seconds).
  std::vector<crypto::PublicKey> Accepted(std::chrono::system_clock::time_point now,
                                          bool clock_trusted) const;

  // The newest key of the path; none when the path is empty.
  std::optional<crypto::PublicKey> Head() const;
  bool HeadRevoked() const { return !path_.empty() && path_.back().revoked; }
  bool Conflict() const { return conflict_; }
  std::vector<TrustedKey> Path() const { return path_; }
  // Every key the walk reached that a verified revocation withdraws, in path order, including
  // keys past the point where the path was cut.
  std::vector<crypto::PublicKey> Revoked() const { return revoked_; }
  // Schema 1, every followed link (also past the cut) and every revocation that took effect.
  Chain Proofs() const { return proofs_; }

 private:
  friend Trust Walk(crypto::ByteView root, std::string_view root_next,
                    std::span<const Chain> chains);

  std::vector<TrustedKey> path_;
  std::vector<crypto::PublicKey> revoked_;
  bool conflict_ = false;
  Chain proofs_;
};

// Walks chains (in priority order, the first highest) from root, whose successor must have the
// fingerprint root_next unless that is empty. A root that is not 32 bytes gives an empty Trust.
// Never fails: entries that are malformed, badly signed, out of order, aimed at a key already on
// the path, off a commitment or signed by a key off the path are ignored one by one.
Trust Walk(crypto::ByteView root, std::string_view root_next, std::span<const Chain> chains);

// True for a 32-byte key whose first 31 bytes and last byte without its top bit equal one of
// the encodings of a small-order point: y = 0, 1, the two of order 8, and p - 1, p, p + 1. Under
// such a key a forged signature can verify for any text, so none may sign a link or revocation.
bool SmallOrderKey(crypto::ByteView key);

namespace detail {

// Positions of the path's keys by key text, looked up without copying the text.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Positions = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;

// A link that is valid in itself: its new key and the text both keys signed.
struct SignedLinkResult {
  crypto::PublicKey to;
  std::string msg;
};

// The link's own checks, cheap ones first: seq and old_until in range, next empty or 64
// lower-case hex characters, from and to different canonical key texts, to not small-order,
// both signatures canonical and verifying over LinkMessage.
std::optional<SignedLinkResult> SignedLink(const Link& link);

// A revocation valid in itself: canonical texts, a signer that is not small-order and a
// signature by it over RevokeMessage(key).
bool SignedRevocation(std::string_view key, std::string_view by, std::string_view sig);

// Whether the walk may take link from the head whose key text is head_text: the text, order and
// commitment tests before any signature work, then SignedLink.
std::optional<SignedLinkResult> Followable(const Link& link, std::string_view head_text,
                                           std::string_view commitment, int64_t last_seq,
                                           const Positions& positions);

}  // namespace detail

}  // namespace velmar::keys
