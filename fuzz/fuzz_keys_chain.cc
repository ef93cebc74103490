// The release key chain as fetched from the center or read from disk: parse, walk from a fixed
// root, merge, write and parse again. Besides memory errors it traps when ParseChain and the two
// walks it stands in for answer differently, when a refused document's error lacks its prefix,
// when the walk proves more than it may, when the kept chain passes its caps, or when the kept
// chain does not come back unchanged through MarshalChain and ParseChain.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "keys/chain.h"
#include "keys/chain_fixture.h"
#include "keys/merge.h"
#include "keys/trust.h"

namespace velmar::keys {
namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// The corpus chains are signed from this root (seed bytes 1) and its successors (2, 3, ...).
const fixture::Signer& Root() {
  static const fixture::Signer root = fixture::SeededSigner(1);
  return root;
}

void RoundTrip(const Chain& c) {
  Result<std::string> out = MarshalChain(c);
  Require(out.has_value());
  if (out->size() > kMaxChainBytes) return;  // indenting and escapes can grow texts
  Result<Chain> back = ParseChain(*out);
  Require(back.has_value());
  Require(*back == c);
}

void Check(std::string_view in) {
  Result<Chain> chain = ParseChain(in);
  // The one walk answers as the two walks it stands in for, error texts included.
  Result<Chain> two = detail::ParseChainTwoWalks(in);
  Require(chain.has_value() == two.has_value());
  Require(chain ? *chain == *two : chain.error().Message() == two.error().Message());
  if (!chain) {
    Require(chain.error().Message().starts_with("keys: chain: "));
    return;
  }
  Require(chain->schema == 1);
  Require(chain->links.size() <= kMaxLinks && chain->revoked.size() <= kMaxRevocations);

  const std::vector<Chain> chains{*chain};
  Trust t = Walk(Root().pub.bytes, "", chains);
  Require(!t.Path().empty() && t.Path().front().pub == Root().pub);
  Require(t.Path().back().until == 0);
  const Chain proofs = t.Proofs();
  Require(proofs.links.size() <= kMaxFollowed);
  Require(proofs.revoked.size() <= proofs.links.size() + 1);
  Require(t.Path().size() <= proofs.links.size() + 1);

  Chain kept = KeepChain(*chain, t);
  Require(kept.schema == 1);
  Require(kept.links.size() <= kMaxLinks && kept.revoked.size() <= kMaxRevocations);
  // Merging again with the same walk changes nothing.
  Require(KeepChain(kept, t) == kept);
  RoundTrip(kept);
}

}  // namespace
}  // namespace velmar::keys

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmar::keys::Check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
