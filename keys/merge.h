// What the node stores as its own release key chain after a walk over its stored chain and the
// center's: its own entries that are still valid in themselves plus everything the walk proved,
// at most kMaxLinks links and kMaxRevocations revocations, the oldest unproved entries dropped
// first. An unproved entry of the center's chain is never taken.
#pragma once

#include <cstddef>
#include <vector>

#include "keys/chain.h"
#include "keys/trust.h"

namespace velmar::keys {

// The chain to keep: for each of the first 64 entries of kept, in order, the proof with the
// same identity (protected), else the entry itself when it is valid in itself (unprotected),
// else nothing; then the proofs not yet taken (protected); then DropOldest to the caps. A link's
// identity is its LinkMessage, a revocation's its key text, "\n" and its signer's text.
Chain KeepChain(const Chain& kept, const Trust& trust);

namespace detail {

// Shortens list to max by removing unprotected elements from the front, keeping the order of the
// rest; stops when only protected ones remain (the list may then stay longer).
template <class T>
void DropOldest(std::vector<T>& list, std::vector<bool>& protect, std::size_t max) {
  std::size_t excess = list.size() > max ? list.size() - max : 0;
  if (excess == 0) return;
  std::vector<T> out;
  std::vector<bool> out_protect;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (excess > 0 && !protect[i]) {
      --excess;
      continue;
    }
    out.push_back(std::move(list[i]));
    out_protect.push_back(protect[i]);
  }
  list = std::move(out);
  protect = std::move(out_protect);
}

}  // namespace detail

}  // namespace velmar::keys
