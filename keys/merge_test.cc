/*
 * Checks the merging of a node's own chain with the entries a walk proved, and the dropping of
 * entries over the cap. The KeepChain tests build a real Trust by walking signed fixture chains
 * from root_, so they depend on the rules of Walk as well as on those of the merge. The DropOldest
 * test uses plain integers and needs no keys.
 */
#include "keys/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys/chain_fixture.h"

namespace velmar::keys {
namespace {

using fixture::MakeLink;
using fixture::MakeRevocation;
using fixture::NewSigner;
using fixture::Signer;

Chain Of(std::vector<Link> links, std::vector<Revocation> revoked = {}) {
  return Chain{.schema = 1, .links = std::move(links), .revoked = std::move(revoked)};
}

class KeepChainTest : public ::testing::Test {
 protected:
  // The empty commitment leaves the first link free to name its key; the order of chains sets
  // their priority, the first being highest.
  Trust WalkFrom(const std::vector<Chain>& chains) { return Walk(root_.pub.bytes, "", chains); }

  Signer root_ = NewSigner(), a_ = NewSigner(), b_ = NewSigner(), x_ = NewSigner(),
         y_ = NewSigner();
};

TEST_F(KeepChainTest, Cases) {
  // p1 and p2 form the path root_ to a_ to b_. x_ and y_ never join it, so entries between them
  // can be valid but not proved.
  const Link p1 = MakeLink(root_, a_, 2);
  const Link p2 = MakeLink(a_, b_, 3);
  const Link l1 = MakeLink(x_, y_, 7);  // valid in itself, off the path
  Link l2 = MakeLink(y_, x_, 8);
  // The second signature is now a copy of the first, made by y_, but SignedLink checks it under
  // the key of x_.
  l2.sig_new = l2.sig_old;  // broken
  const Revocation off_path = MakeRevocation(x_, y_);
  Revocation broken = MakeRevocation(y_, x_);
  // This signature covers the withdrawal of x_ by y_, so it does not hold for the withdrawal of y_
  // by x_.
  broken.sig = off_path.sig;
  Revocation same_id_broken = off_path;
  same_id_broken.sig = broken.sig;
  // A key on the path may withdraw itself, so this becomes a proof once p1 and p2 lead to b_.
  const Revocation proof_rev = MakeRevocation(b_, b_);

  std::vector<Link> many;
  for (int i = 0; i < 64; ++i) many.push_back(MakeLink(x_, y_, 10 + i));
  // 64 kept links and 2 proofs make 66, so the two oldest unproved links go and 62 + 2 remain.
  std::vector<Link> many_kept(many.begin() + 2, many.end());
  many_kept.push_back(p1);
  many_kept.push_back(p2);
  // The kept copy of a proof is protected where it stands.
  std::vector<Link> proof_first{p1};
  // p1 and 63 unproved links fill the cap, and p2 makes 65. The one link to drop is many[0],
  // because p1 in front of it is protected.
  proof_first.insert(proof_first.end(), many.begin(), many.begin() + 63);
  std::vector<Link> proof_first_kept{p1};
  proof_first_kept.insert(proof_first_kept.end(), many.begin() + 1, many.begin() + 63);
  proof_first_kept.push_back(p2);

  struct Case {
    std::string name;
    Chain kept;
    std::vector<Chain> walked;  // the chains the trust comes from
    Chain want;
  };
  // In the case of the center's unproved link, p1 and the other link from root_ stand in the same
  // chain with different messages. Walk sees a fork and follows neither, so there is no proof to
  // add.
  const Case cases[] = {
      {"empty", Chain{}, {}, Of({})},
      {"valid own entries and the proof", Of({l1, l2}), {Of({p1})}, Of({l1, p1})},
      {"a kept link equal to a proof stays in place", Of({l1, p1, l1}), {Of({p1})}, Of({l1, p1})},
      {"proofs in proof order after the kept ones", Of({p2}), {Of({p1, p2})}, Of({p2, p1})},
      {"64 unproved links and 2 proofs", Of(many), {Of({p1, p2})}, Of(many_kept)},
      {"a kept proof is not dropped for the cap",
       Of(proof_first),
       {Of({p1, p2})},
       Of(proof_first_kept)},
      {"an unproved link of the center is not taken",
       Of({}),
       {Of({}), Of({p1, l1, MakeLink(root_, b_, 2)})},
       Of({})},
      {"only the first 64 kept links count",
       [&] {
         // Duplicates use up places among the first 64 although they are stored once, so the link
         // at index 64 is not read.
         std::vector<Link> links(64, l1);
         links.push_back(MakeLink(y_, x_, 9));
         return Of(links);
       }(),
       {},
       Of({l1})},
      {"revocations: a valid one off the path stays, a broken one goes",
       Of({}, {off_path, broken}),
       {},
       Of({}, {off_path})},
      {"one revocation per key and signer",
       Of({}, {off_path, same_id_broken}),
       {},
       Of({}, {off_path})},
      {"the first valid one of a key and signer",
       Of({}, {same_id_broken, off_path}),
       {},
       Of({}, {off_path})},
      {"proved revocations are added",
       Of({}, {off_path}),
       {Of({p1, p2}, {proof_rev})},
       Of({p1, p2}, {off_path, proof_rev})},
      {"a revocation by a small-order key goes",
       [&] {
         // This encodes the neutral point of the curve. With the same point as the first half of
         // the signature and zero as the second, the Ed25519 equation holds for every message, so
         // the entry must be refused for its key.
         crypto::PublicKey identity{};
         identity.bytes[0] = 1;
         crypto::Ed25519Signature forged{};
         forged[0] = 1;
         return Of({}, {Revocation{.key = x_.text,
                                   .by = EncodeKey(identity),
                                   .sig = crypto::Base64Encode(crypto::ByteView(forged))}});
       }(),
       {},
       Of({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain got = KeepChain(c.kept, WalkFrom(c.walked));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(KeepChainTest, ProofsAreNeverDroppedForTheCap) {
  // 64 unproved revocations and the walk's proofs: the oldest unproved ones make room.
  std::vector<Revocation> revs;
  std::vector<Signer> many;
  // Each revocation needs its own key and signer here; equal pairs would merge into one entry and
  // never reach the cap.
  for (int i = 0; i < 64; ++i) many.push_back(NewSigner());
  for (const Signer& s : many) revs.push_back(MakeRevocation(s, s));
  const Revocation ra = MakeRevocation(a_, b_);
  const Revocation rb = MakeRevocation(b_, b_);
  Trust t = WalkFrom({Of({MakeLink(root_, a_, 2, b_.fp), MakeLink(a_, b_, 3)}, {ra, rb})});
  // If the walk proved fewer than two, the expected list below would be wrong for a reason outside
  // the merge.
  ASSERT_EQ(t.Proofs().revoked.size(), 2u);
  Chain got = KeepChain(Of({}, revs), t);
  std::vector<Revocation> want(revs.begin() + 2, revs.end());
  want.push_back(ra);
  want.push_back(rb);
  EXPECT_EQ(got.revoked, want);
  // Both followed links count as proofs although a_ and b_ are revoked.
  EXPECT_EQ(got.links.size(), 2u);
}

TEST(DropOldestTest, RemovesUnprotectedFromTheFront) {
  struct Case {
    std::vector<int> list;
    std::vector<bool> protect;
    std::size_t max;
    std::vector<int> want;
  };
  // With flags true, false, true, false and max 2, the excess is 2, so 2 and 4 go. With true,
  // true, false and max 1, only 3 can go and two elements stay.
  const Case cases[] = {
      {{1, 2, 3}, {false, false, false}, 3, {1, 2, 3}},
      {{1, 2, 3}, {false, false, false}, 5, {1, 2, 3}},
      {{1, 2, 3}, {false, false, false}, 1, {3}},
      {{1, 2, 3}, {true, false, false}, 2, {1, 3}},
      {{1, 2, 3, 4}, {true, false, true, false}, 2, {1, 3}},
      {{1, 2, 3}, {true, true, false}, 1, {1, 2}},
      {{1, 2, 3}, {true, true, true}, 1, {1, 2, 3}},
      {{1, 2, 3}, {false, false, false}, 0, {}},
      {{}, {}, 0, {}},
  };
  for (const Case& c : cases) {
    // DropOldest changes both lists in place, so it works on copies and c keeps the original flags
    // for the comparison.
    std::vector<int> list = c.list;
    std::vector<bool> protect = c.protect;
    detail::DropOldest(list, protect, c.max);
    EXPECT_EQ(list, c.want) << "max " << c.max;
    ASSERT_EQ(protect.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Each flag still belongs to its element.
      auto at = std::find(c.list.begin(), c.list.end(), list[i]) - c.list.begin();
      // The values within a list are distinct, so the position found by value is the element's
      // original index.
      EXPECT_EQ(protect[i], c.protect[static_cast<std::size_t>(at)]);
    }
  }
}

}  // namespace
}  // namespace velmar::keys
