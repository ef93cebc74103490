/*
 * Combines two lists of signed entries into one bounded list without duplicates, once for links
 * and once for revocations. KeepChain takes the proofs from trust and gives Merge an identity and
 * a signature check for each list. Merge fills out and protect in step, since DropOldest reads the
 * flag at an element's index to decide whether that element may go.
 */
#include "keys/merge.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velmar::keys {
namespace {

std::string RevocationId(const Revocation& r) { return r.key + "\n" + r.by; }

// The merge of one list: Id names an entry, Valid tells an entry valid in itself.
template <class T, class IdFn, class ValidFn>
std::vector<T> Merge(const std::vector<T>& kept, std::size_t kept_max, const std::vector<T>& proofs,
                     std::size_t max, IdFn id, ValidFn valid) {
  // The map points into proofs, which must stay unchanged until the copies are made; of proofs
  // with equal ids the first wins.
  std::unordered_map<std::string, const T*> proof_by_id;
  for (const T& p : proofs) proof_by_id.emplace(id(p), &p);
  std::unordered_set<std::string> taken;
  std::vector<T> out;
  std::vector<bool> protect;
  for (std::size_t i = 0; i < std::min(kept.size(), kept_max); ++i) {
    std::string key = id(kept[i]);
    if (taken.contains(key)) continue;
    if (auto p = proof_by_id.find(key); p != proof_by_id.end()) {
      out.push_back(*p->second);
      protect.push_back(true);
    } else if (valid(kept[i])) {
      out.push_back(kept[i]);
      protect.push_back(false);
    } else {
      continue;
    }
    // Only a stored entry claims its id, so an invalid one leaves room for a later valid one.
    taken.insert(std::move(key));
  }
  for (const T& p : proofs) {
    if (!taken.insert(id(p)).second) continue;
    out.push_back(p);
    protect.push_back(true);
  }
  detail::DropOldest(out, protect, max);
  return out;
}

}  // namespace

Chain KeepChain(const Chain& kept, const Trust& trust) {
  const Chain proofs = trust.Proofs();
  Chain out;
  out.schema = 1;
  out.links = Merge(kept.links, kMaxLinks, proofs.links, kMaxLinks, LinkMessage,
                    [](const Link& l) { return detail::SignedLink(l).has_value(); });
  out.revoked =
      Merge(kept.revoked, kMaxRevocations, proofs.revoked, kMaxRevocations, RevocationId,
            [](const Revocation& r) { return detail::SignedRevocation(r.key, r.by, r.sig); });
  return out;
}

}  // namespace velmar::keys
