/*
 * Follows signed links from a root key to newer keys and works out which keys on that path may be
 * accepted. Walk gathers links from chains in order of priority, lets Followable pick those that
 * fit the current head, and then applies revocations to the whole path before cutting it.
 * Followable ends in SignedLink, which judges a link by itself, without a path. The resulting
 * Trust holds the path for Accepted and Head, and the proofs from which the same path can be
 * walked again.
 */
#include "keys/trust.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace velmar::keys {
namespace {

using Encoding = std::array<std::uint8_t, 32>;

// Expects 64 lowercase hex digits and does not check them. The first pair becomes byte 0, so the
// texts below are in the byte order of an encoded key.
constexpr Encoding FromHex(std::string_view hex) {
  Encoding out{};
  auto nibble = [](char c) -> std::uint8_t {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

// p - 1, p and p + 1 for p = 2^255 - 19, little-endian: low byte, 30 bytes ff, then 7f.
constexpr Encoding HighY(std::uint8_t low) {
  Encoding out{};
  out.fill(0xff);
  out[0] = low;
  out[31] = 0x7f;
  return out;
}

constexpr Encoding One() {
  Encoding out{};
  out[0] = 1;
  return out;
}

// The y-coordinates of the small-order points of edwards25519 in their canonical and
// non-canonical encodings; the sign bit (the top bit of the last byte) is compared apart.
constexpr std::array<Encoding, 7> kSmallOrder{
    Encoding{},
    One(),
    FromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
    FromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
    HighY(0xec),
    HighY(0xed),
    HighY(0xee),
};

// Exactly 64 characters of 0-9 and a-f.
bool ValidNext(std::string_view next) {
  // An empty text is valid too: the link then names no successor in advance.
  if (next.empty()) return true;
  return next.size() == 64 && std::all_of(next.begin(), next.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool Verifies(const crypto::PublicKey& key, std::string_view msg, std::string_view sig_text) {
  auto sig = DecodeSig(sig_text);
  return sig && crypto::Verify(key, msg, crypto::ByteView(*sig));
}

// A link that may be followed at one step, with its chain's priority (0 highest).
struct Candidate {
  // Points into the caller's chains, so it is good only while Walk runs.
  const Link* link;
  std::size_t prio;
  detail::SignedLinkResult signed_link;
};

struct Entry {
  const Link* link;
  std::size_t prio;
};

}  // namespace

// Matches on y alone: the mask removes the sign bit, so one table entry covers both signs. A last
// byte of ff, for example, is compared as 7f. A key of another length gives false, so the length
// has to be checked elsewhere.
bool SmallOrderKey(crypto::ByteView key) {
  if (key.size() != 32) return false;
  return std::any_of(kSmallOrder.begin(), kSmallOrder.end(), [&](const Encoding& e) {
    return std::equal(e.begin(), e.begin() + 31, key.begin()) && (key[31] & 0x7f) == e[31];
  });
}

namespace detail {

// Range and text checks come first, so a malformed link costs no signature check. The lowest
// number is 2 because Walk counts the root as 1. Both keys sign the same message: the old one
// hands over, the new one shows that its holder takes part.
std::optional<SignedLinkResult> SignedLink(const Link& link) {
  if (link.seq < 2 || link.seq > kMaxSeq) return std::nullopt;
  if (link.old_until < 0 || link.old_until > kMaxOldUntil) return std::nullopt;
  if (!ValidNext(link.next)) return std::nullopt;
  if (link.from == link.to) return std::nullopt;
  auto from = DecodeKey(link.from);
  auto to = DecodeKey(link.to);
  if (!from || !to) return std::nullopt;
  // Under a key of small order a signature can hold without any secret key, so the new key's
  // signature would prove nothing.
  if (SmallOrderKey(crypto::ByteView(to->bytes))) return std::nullopt;
  auto sig_old = DecodeSig(link.sig_old);
  auto sig_new = DecodeSig(link.sig_new);
  if (!sig_old || !sig_new) return std::nullopt;
  std::string msg = LinkMessage(link);
  if (!crypto::Verify(*from, msg, crypto::ByteView(*sig_old)) ||
      !crypto::Verify(*to, msg, crypto::ByteView(*sig_new))) {
    return std::nullopt;
  }
  return SignedLinkResult{.to = *to, .msg = std::move(msg)};
}

// Checks the signature but not whether the signer has any standing over the key; Walk decides that
// from their positions. The message is built from the text of key, which is decoded only to refuse
// a malformed one.
bool SignedRevocation(std::string_view key, std::string_view by, std::string_view sig) {
  auto withdrawn = DecodeKey(key);
  auto signer = DecodeKey(by);
  auto signature = DecodeSig(sig);
  if (!withdrawn || !signer || !signature) return false;
  if (SmallOrderKey(crypto::ByteView(signer->bytes))) return false;
  return crypto::Verify(*signer, RevokeMessage(key), crypto::ByteView(*signature));
}

// Tests whether link can extend the path at its head. Numbers must rise but may skip, so 7 can
// follow 2. A key already on the path is refused, which rules out loops. The signatures come last,
// as the costliest check.
std::optional<SignedLinkResult> Followable(const Link& link, std::string_view head_text,
                                           std::string_view commitment, int64_t last_seq,
                                           const Positions& positions) {
  if (link.from != head_text) return std::nullopt;
  if (link.seq <= last_seq) return std::nullopt;
  if (positions.find(std::string_view(link.to)) != positions.end()) return std::nullopt;
  auto to = DecodeKey(link.to);
  if (!to) return std::nullopt;
  if (!commitment.empty() && Fingerprint(*to) != commitment) return std::nullopt;
  return SignedLink(link);
}

}  // namespace detail

Trust Walk(crypto::ByteView root, std::string_view root_next, std::span<const Chain> chains) {
  Trust t;
  if (root.size() != crypto::kEd25519PublicKeySize) return t;

  // Entries keep chain order and then list order, so the first match for a priority is also the
  // earliest in its chain.
  std::vector<Entry> entries;
  for (std::size_t prio = 0; prio < chains.size(); ++prio) {
    const auto& links = chains[prio].links;
    for (std::size_t i = 0; i < std::min(links.size(), kMaxLinks); ++i) {
      entries.push_back({&links[i], prio});
    }
  }

  crypto::PublicKey root_key;
  std::copy(root.begin(), root.end(), root_key.bytes.begin());
  std::vector<crypto::PublicKey> keys{root_key};
  std::vector<std::string> texts{EncodeKey(root_key)};
  detail::Positions positions{{texts[0], 0}};
  // The first link is bound by the root's commitment, each later one by the next field of the link
  // before it. An empty value binds nothing.
  std::string commitment(root_next);
  int64_t last_seq = 1;
  std::vector<const Link*> followed;
  std::vector<bool> committed;

  std::vector<Candidate> cands;
  // Each round adds one new key or ends the walk. If chain 0 leads to one key and chain 1 to
  // another, chain 0 is followed and the conflict noted; if the two links stand in the same best
  // chain, the walk stops. Copies with the same message are no conflict.
  while (followed.size() < kMaxFollowed) {
    cands.clear();
    for (const Entry& e : entries) {
      auto ok = detail::Followable(*e.link, texts.back(), commitment, last_seq, positions);
      if (ok) cands.push_back({e.link, e.prio, std::move(*ok)});
    }
    if (cands.empty()) break;
    std::size_t m = std::numeric_limits<std::size_t>::max();
    for (const Candidate& c : cands) m = std::min(m, c.prio);
    // choice refers into cands, which must not change until the end of the round.
    const Candidate& choice =
        *std::find_if(cands.begin(), cands.end(), [m](const Candidate& c) { return c.prio == m; });
    bool fork = false;
    for (const Candidate& c : cands) {
      if (c.signed_link.msg == choice.signed_link.msg) continue;
      t.conflict_ = true;
      if (c.prio == m) fork = true;
    }
    // The chain of highest standing offers two different links here: follow neither.
    if (fork) break;
    followed.push_back(choice.link);
    // committed[k] tells whether the link out of keys[k] was named in advance, so it must be
    // stored before commitment is replaced below. keys stays one longer than followed.
    committed.push_back(!commitment.empty());
    keys.push_back(choice.signed_link.to);
    texts.push_back(choice.link->to);
    positions.emplace(choice.link->to, keys.size() - 1);
    commitment = choice.link->next;
    last_seq = choice.link->seq;
  }

  // Revocations are judged on the full path, so a key behind a later cut can still withdraw an
  // older one. The first valid revocation of a key becomes its proof and later ones are skipped.
  std::vector<bool> revoked(keys.size(), false);
  t.proofs_.schema = 1;
  for (const Chain& chain : chains) {
    for (std::size_t r = 0; r < std::min(chain.revoked.size(), kMaxRevocations); ++r) {
      const Revocation& rev = chain.revoked[r];
      auto i = positions.find(std::string_view(rev.key));
      if (i == positions.end() || revoked[i->second]) continue;
      auto j = positions.find(std::string_view(rev.by));
      // A key is withdrawn only by itself or by a newer key on the path.
      if (j == positions.end() || j->second < i->second) continue;
      if (!Verifies(keys[j->second], RevokeMessage(rev.key), rev.sig)) continue;
      revoked[i->second] = true;
      t.proofs_.revoked.push_back(rev);
    }
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (revoked[k]) t.revoked_.push_back(keys[k]);
  }
  // Links behind the cut are proofs too, since the signer of a revocation may be reached only
  // through them.
  for (const Link* l : followed) t.proofs_.links.push_back(*l);

  // The path ends at the first revoked key whose outgoing link nobody had named in advance.
  std::size_t n = followed.size();
  // With the path root, A, B and A revoked, n becomes 1 if the link to A named no successor: A is
  // then the revoked head and nothing is accepted. If it did name one, the path goes on to B.
  for (std::size_t k = 0; k < followed.size(); ++k) {
    if (revoked[k] && !committed[k]) {
      n = k;
      break;
    }
  }
  // Going backwards, each key takes the smallest limit from its own link onward, so no key
  // outlasts a newer one that has been replaced. Limits of 100, 50 and 80 give 50, 50 and 80. The
  // head keeps 0, which Accepted does not read.
  std::vector<int64_t> until(n + 1, 0);
  if (n > 0) {
    int64_t limit = followed[n - 1]->old_until;
    for (std::size_t k = n; k-- > 0;) {
      limit = std::min(limit, followed[k]->old_until);
      until[k] = limit;
    }
  }
  for (std::size_t k = 0; k <= n; ++k) {
    t.path_.push_back({.pub = keys[k], .revoked = revoked[k], .until = until[k]});
  }
  return t;
}

// Gives the head first, then older keys from newest to oldest. A revoked head leaves nothing, even
// if older keys are not revoked.
std::vector<crypto::PublicKey> Trust::Accepted(std::chrono::system_clock::time_point now,
                                               bool clock_trusted) const {
  std::vector<crypto::PublicKey> out;
  if (path_.empty() || path_.back().revoked) return out;
  out.push_back(path_.back().pub);
  const int64_t now_sec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  for (std::size_t k = path_.size() - 1; k-- > 0;) {
    const TrustedKey& key = path_[k];
    if (key.revoked) continue;
    // A key ends at the very second of until. Without a trusted clock the limits are ignored, but
    // revocations still count.
    if (clock_trusted && now_sec >= key.until) continue;
    out.push_back(key.pub);
  }
  return out;
}

// Returns the head even when it is revoked, unlike Accepted, so a result here does not mean that
// the key may be used.
std::optional<crypto::PublicKey> Trust::Head() const {
  if (path_.empty()) return std::nullopt;
  return path_.back().pub;
}

}  // namespace velmar::keys
