/*
 * Checks the trust walk against keys and links made at run time. A fixture gives the keys short
 * names, so that paths, withdrawn keys and accepted keys can be compared as lists of names. One
 * large table runs whole walks and compares what Trust reports; smaller tests pin down time
 * limits, the order of proofs, odd root lengths and the limit on entries per chain. The last tests
 * call SmallOrderKey and the detail functions directly, where one rule can be varied while the
 * rest of the input stays valid.
 */
#include "keys/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/crypto/encoding.h"
#include "keys/chain_fixture.h"

namespace velmar::keys {
namespace {

using fixture::MakeLink;
using fixture::MakeRevocation;
using fixture::Signer;

// Takes whole Unix seconds, the unit of until and old_until, so a test can use the same number for
// a limit and for the clock.
std::chrono::system_clock::time_point At(int64_t unix_sec) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_sec));
}

// Wraps entries as a schema 1 chain. With one argument the chain has no revocations; Of({}) is a
// chain that is present but has no entries.
Chain Of(std::vector<Link> links, std::vector<Revocation> revoked = {}) {
  return Chain{.schema = 1, .links = std::move(links), .revoked = std::move(revoked)};
}

// Keys made for this run, named for the tables.
class WalkTest : public ::testing::Test {
 protected:
  // Makes new key pairs for each test, so no expectation may depend on key bytes or on how keys
  // sort. The name is recorded before the move because s.text may be gone after it.
  WalkTest() {
    for (const char* n : {"root", "A", "B", "C", "D", "X"}) {
      Signer s = fixture::NewSigner();
      names_[s.text] = n;
      signers_.emplace(n, std::move(s));
    }
  }

  // Throws for a name the constructor did not create, so a mistyped name fails the test instead of
  // adding an empty signer.
  const Signer& K(const std::string& name) { return signers_.at(name); }

  // Turns keys into names in the order given. A key without a name becomes "?", so an unexpected
  // key shows up as a mismatch in the list and not as a crash.
  std::vector<std::string> Names(const std::vector<crypto::PublicKey>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) {
      auto it = names_.find(EncodeKey(k));
      out.push_back(it == names_.end() ? "?" : it->second);
    }
    return out;
  }
  // Root first and head last, the reverse of the order in which Accepted lists keys.
  std::vector<std::string> PathNames(const Trust& t) {
    std::vector<crypto::PublicKey> keys;
    for (const TrustedKey& k : t.Path()) keys.push_back(k.pub);
    return Names(keys);
  }

  // The position in chains is the priority: chains[0] wins where two chains disagree.
  Trust WalkFromRoot(std::string_view next, const std::vector<Chain>& chains) {
    return Walk(crypto::ByteView(K("root").pub.bytes), next, chains);
  }

  std::map<std::string, Signer> signers_;
  // The reverse of signers_: from key text to name. A test that makes further keys must add them
  // here, or Names reports them as "?".
  std::map<std::string, std::string> names_;
};

// Each row is a full walk with its expected outcome, and every row goes through the same checks in
// the loop at the end. The rows that need prepared data, such as spoiled signatures or key texts,
// are appended to the table before that loop.
TEST_F(WalkTest, EdgeCases) {
  const Signer &root = K("root"), &a = K("A"), &b = K("B"), &c = K("C"), &x = K("X");
  using Ns = std::vector<std::string>;
  // Rows fill these fields by position. path and revoked share a type, as do the two proof counts,
  // so swapping such a pair still compiles and changes what the row expects.
  struct Case {
    std::string name;
    std::vector<Chain> chains;
    std::string root_next;
    Ns path;
    Ns revoked;
    bool conflict;
    std::size_t proof_links;
    std::size_t proof_revocations;
    Ns accepted;  // with an untrusted clock
  };
  // The rows share root_a with seq 2, the lowest a first link may have, and a_b with seq 3. A row
  // that needs a commitment or another seq makes its own link.
  Link root_a = MakeLink(root, a, 2);
  Link a_b = MakeLink(a, b, 3);
  // Proof counts can exceed the path. With A revoked and no commitment to B, the path is cut to
  // root, A, yet both links stay as proofs and nothing is accepted, since the head is revoked. If
  // root's link to A commits to B, the same revocation leaves the path root, A, B and accepts B
  // and root. Disagreement also has two outcomes: between chains the first wins and the walk goes
  // on, while a fork inside one chain stops it at that key. Both report a conflict.
  std::vector<Case> cases = {
      {"no chains", {}, "", {"root"}, {}, false, 0, 0, {"root"}},
      {"chains without links", {Of({}), Of({})}, "", {"root"}, {}, false, 0, 0, {"root"}},
      {"a plain path",
       {Of({root_a, a_b})},
       "",
       {"root", "A", "B"},
       {},
       false,
       2,
       0,
       {"B", "A", "root"}},
      {"links in any order",
       {Of({a_b, root_a})},
       "",
       {"root", "A", "B"},
       {},
       false,
       2,
       0,
       {"B", "A", "root"}},
      {"seq must grow",
       {Of({root_a, MakeLink(a, b, 2)})},
       "",
       {"root", "A"},
       {},
       false,
       1,
       0,
       {"A", "root"}},
      {"the first link needs seq 2",
       {Of({MakeLink(root, a, 1)})},
       "",
       {"root"},
       {},
       false,
       0,
       0,
       {"root"}},
      {"seq 0", {Of({MakeLink(root, a, 0)})}, "", {"root"}, {}, false, 0, 0, {"root"}},
      {"a gap in seq is fine",
       {Of({MakeLink(root, a, 5), MakeLink(a, b, 999999)})},
       "",
       {"root", "A", "B"},
       {},
       false,
       2,
       0,
       {"B", "A", "root"}},
      {"a link's commitment is kept",
       {Of({MakeLink(root, a, 2, b.fp), MakeLink(a, c, 3)})},
       "",
       {"root", "A"},
       {},
       false,
       1,
       0,
       {"A", "root"}},
      {"a link's commitment is met",
       {Of({MakeLink(root, a, 2, b.fp), a_b})},
       "",
       {"root", "A", "B"},
       {},
       false,
       2,
       0,
       {"B", "A", "root"}},
      {"a next that is not lower-case hex spoils the link",
       {Of({MakeLink(root, a, 2, crypto::HexEncode(crypto::Bytes(32, 0xab)).replace(0, 2, "AB")),
            a_b})},
       "",
       {"root"},
       {},
       false,
       0,
       0,
       {"root"}},
      {"the build's commitment is met",
       {Of({root_a})},
       a.fp,
       {"root", "A"},
       {},
       false,
       1,
       0,
       {"A", "root"}},
      {"the build's commitment is kept",
       {Of({root_a, MakeLink(root, b, 2)})},
       b.fp,
       {"root", "B"},
       {},
       false,
       1,
       0,
       {"B", "root"}},
      {"an invalid next key stops every change",
       {Of({root_a})},
       "invalid",
       {"root"},
       {},
       false,
       0,
       0,
       {"root"}},
      {"back to the root",
       {Of({root_a, MakeLink(a, root, 3)})},
       "",
       {"root", "A"},
       {},
       false,
       1,
       0,
       {"A", "root"}},
      {"back to a key on the path",
       {Of({root_a, a_b, MakeLink(b, a, 4)})},
       "",
       {"root", "A", "B"},
       {},
       false,
       2,
       0,
       {"B", "A", "root"}},
      {"two chains disagree: the first wins",
       {Of({root_a}), Of({MakeLink(root, b, 2)})},
       "",
       {"root", "A"},
       {},
       true,
       1,
       0,
       {"A", "root"}},
      {"a lower chain that disagrees later",
       {Of({root_a, a_b}), Of({root_a, MakeLink(a, c, 3)})},
       "",
       {"root", "A", "B"},
       {},
       true,
       2,
       0,
       {"B", "A", "root"}},
      {"one chain forks",
       {Of({root_a, MakeLink(root, b, 2)})},
       "",
       {"root"},
       {},
       true,
       0,
       0,
       {"root"}},
      {"a fork in the first chain stops the lower one too",
       {Of({root_a, MakeLink(root, b, 2)}), Of({root_a})},
       "",
       {"root"},
       {},
       true,
       0,
       0,
       {"root"}},
      {"a fork differing only in seq",
       {Of({root_a, MakeLink(root, a, 3)})},
       "",
       {"root"},
       {},
       true,
       0,
       0,
       {"root"}},
      {"an invalid rival is no fork",
       {Of({root_a, MakeLink(root, b, 1)})},
       "",
       {"root", "A"},
       {},
       false,
       1,
       0,
       {"A", "root"}},
      {"the same link in both chains",
       {Of({root_a}), Of({root_a})},
       "",
       {"root", "A"},
       {},
       false,
       1,
       0,
       {"A", "root"}},
      {"the same link twice in one chain",
       {Of({root_a, root_a})},
       "",
       {"root", "A"},
       {},
       false,
       1,
       0,
       {"A", "root"}},
      {"the center extends the own chain",
       {Of({root_a}), Of({root_a, a_b})},
       "",
       {"root", "A", "B"},
       {},
       false,
       2,
       0,
       {"B", "A", "root"}},
      {"a commitment made by the lower chain's link binds",
       {Of({root_a}), Of({root_a, MakeLink(a, b, 3, c.fp), MakeLink(b, x, 4), MakeLink(b, c, 5)})},
       "",
       {"root", "A", "B", "C"},
       {},
       false,
       3,
       0,
       {"C", "B", "A", "root"}},
      {"revoked with the successor committed",
       {Of({MakeLink(root, a, 2, b.fp), a_b}, {MakeRevocation(a, b)})},
       "",
       {"root", "A", "B"},
       {"A"},
       false,
       2,
       1,
       {"B", "root"}},
      {"revoked without a commitment ends the path",
       {Of({root_a, a_b}, {MakeRevocation(a, b)})},
       "",
       {"root", "A"},
       {"A"},
       false,
       2,
       1,
       {}},
      {"revoked by itself",
       {Of({root_a, a_b}, {MakeRevocation(a, a)})},
       "",
       {"root", "A"},
       {"A"},
       false,
       2,
       1,
       {}},
      {"an older key cannot revoke a newer one",
       {Of({root_a, a_b}, {MakeRevocation(b, a)})},
       "",
       {"root", "A", "B"},
       {},
       false,
       2,
       0,
       {"B", "A", "root"}},
      {"a head that revokes itself",
       {Of({root_a, a_b}, {MakeRevocation(b, b)})},
       "",
       {"root", "A", "B"},
       {"B"},
       false,
       2,
       1,
       {}},
      {"the root revoked with the build's commitment",
       {Of({root_a}, {MakeRevocation(root, a)})},
       a.fp,
       {"root", "A"},
       {"root"},
       false,
       1,
       1,
       {"A"}},
      {"the root revoked without a commitment",
       {Of({root_a}, {MakeRevocation(root, root)})},
       "",
       {"root"},
       {"root"},
       false,
       1,
       1,
       {}},
      {"a revoked key past the cut",
       {Of({root_a, a_b}, {MakeRevocation(b, b), MakeRevocation(a, a)})},
       "",
       {"root", "A"},
       {"A", "B"},
       false,
       2,
       2,
       {}},
      {"a second revocation of one key is not a proof",
       {Of({root_a, a_b}, {MakeRevocation(a, a)}), Of({}, {MakeRevocation(a, b)})},
       "",
       {"root", "A"},
       {"A"},
       false,
       2,
       1,
       {}},
      {"revocations from the lower chain count",
       {Of({root_a, a_b}), Of({}, {MakeRevocation(b, b)})},
       "",
       {"root", "A", "B"},
       {"B"},
       false,
       2,
       1,
       {}},
      {"a revocation by a key off the path",
       {Of({root_a}, {MakeRevocation(a, x)})},
       "",
       {"root", "A"},
       {},
       false,
       1,
       0,
       {"A", "root"}},
      {"a revocation of a key off the path",
       {Of({root_a}, {MakeRevocation(x, a)})},
       "",
       {"root", "A"},
       {},
       false,
       1,
       0,
       {"A", "root"}},
  };

  // Seventeen valid links in a row: sixteen are followed.
  {
    // Eighteen signers give seventeen links, while the expected path holds seventeen keys: root
    // and k1 to k16.
    std::vector<Signer> row{root};
    Ns path{"root"};
    for (int i = 0; i < 17; ++i) {
      Signer s = fixture::NewSigner();
      // k17 gets a name too, though the path must not reach it, so a walk that goes one link too
      // far shows k17 in the failure.
      names_[s.text] = "k" + std::to_string(i + 1);
      if (i < 16) path.push_back("k" + std::to_string(i + 1));
      row.push_back(std::move(s));
    }
    std::vector<Link> links;
    // Link i gets seq i + 2, so the numbers run from 2 to 18 without a break and the limit on
    // followed links is what ends the path.
    for (int i = 0; i < 17; ++i) links.push_back(MakeLink(row[i], row[i + 1], i + 2));
    // No key in the row is revoked and the clock counts as untrusted, so the accepted keys are the
    // whole path reversed, head first.
    Ns accepted(path.rbegin(), path.rend());
    cases.push_back({"seventeen links", {Of(links)}, "", path, {}, false, 16, 0, accepted});
  }

  // A bad signature of each kind, and texts that are not canonical.
  {
    // Each copy keeps a genuine signature over the right text, but made by the other key of the
    // link. Both sit in one chain and differ, yet the row expects no conflict: links that fail
    // their own checks do not count as rivals.
    Link bad_old = root_a;
    bad_old.sig_old = bad_old.sig_new;
    Link bad_new = root_a;
    bad_new.sig_new = bad_new.sig_old;
    // A is the right signer here, but its signature is taken from a revocation of B, so it covers
    // another key's text.
    Revocation bad_rev = MakeRevocation(a, a);
    bad_rev.sig = MakeRevocation(b, a).sig;
    cases.push_back(
        {"bad link signatures", {Of({bad_old, bad_new})}, "", {"root"}, {}, false, 0, 0, {"root"}});
    cases.push_back({"a bad revocation signature",
                     {Of({root_a}, {bad_rev})},
                     "",
                     {"root", "A"},
                     {},
                     false,
                     1,
                     0,
                     {"A", "root"}});
  }
  // The last character before "=" carries two unused bits, zero in the canonical text.
  auto with_leftover_bit = [](const std::string& text) {
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = text;
    // 43 characters hold 258 bits for a 256-bit key, so the alphabet index of the canonical
    // character at position 42 is a multiple of 4. Setting its lowest bit turns index 16, "Q",
    // into 17, "R": a decoder that ignores leftover bits would still read the same key.
    out[42] = alphabet[alphabet.find(text[42]) | 1];
    return out;
  };
  // The first, second and last are other spellings of A's key, which would let one key pass under
  // two texts if they were accepted. The 33-byte text is 44 characters long, the same as a proper
  // key text, so its length alone does not give it away.
  const std::pair<std::string, std::string> texts[] = {
      {"a line break", a.text.substr(0, 10) + "\n" + a.text.substr(10)},
      {"no padding", a.text.substr(0, 43)},
      {"33 bytes", crypto::Base64Encode(crypto::Bytes(33, 1))},
      {"leftover bits", with_leftover_bit(a.text)},
  };
  // Puts each spelling in the four places where an entry names a key: a link's new and old key,
  // and a revocation's revoked and revoking key. In each place the entry is ignored without a
  // conflict, and the rest of the chain still counts.
  for (const auto& [what, text] : texts) {
    cases.push_back({"new key with " + what,
                     {Of({fixture::MakeLinkTexts(root, root.text, a, text, 2)})},
                     "",
                     {"root"},
                     {},
                     false,
                     0,
                     0,
                     {"root"}});
    // root_a is valid, so the walk does reach A, and the odd spelling of A in the second link is
    // what keeps B off the path.
    Link from_a = fixture::MakeLinkTexts(a, text, b, b.text, 3);
    cases.push_back({"old key with " + what,
                     {Of({root_a, from_a})},
                     "",
                     {"root", "A"},
                     {},
                     false,
                     1,
                     0,
                     {"A", "root"}});
    // The signature covers the odd text itself, so it matches the entry and the spelling is what
    // must refuse it.
    Revocation rev{.key = text, .by = a.text, .sig = fixture::Sign(a, RevokeMessage(text))};
    cases.push_back({"revoked key with " + what,
                     {Of({root_a}, {rev})},
                     "",
                     {"root", "A"},
                     {},
                     false,
                     1,
                     0,
                     {"A", "root"}});
    // Here the signed text is the canonical one and A really signed it; the fault lies in how the
    // signer is written.
    Revocation by{.key = a.text, .by = text, .sig = fixture::Sign(a, RevokeMessage(a.text))};
    cases.push_back({"revoking key with " + what,
                     {Of({root_a}, {by})},
                     "",
                     {"root", "A"},
                     {},
                     false,
                     1,
                     0,
                     {"A", "root"}});
  }

  for (const Case& c : cases) {
    // Adds the row's name to each failure below, as the rows share the same assertions.
    SCOPED_TRACE(c.name);
    Trust t = WalkFromRoot(c.root_next, c.chains);
    EXPECT_EQ(PathNames(t), c.path);
    EXPECT_EQ(Names(t.Revoked()), c.revoked);
    EXPECT_EQ(t.Conflict(), c.conflict);
    Chain proofs = t.Proofs();
    EXPECT_EQ(proofs.schema, 1);
    EXPECT_EQ(proofs.links.size(), c.proof_links);
    EXPECT_EQ(proofs.revoked.size(), c.proof_revocations);
    // With an untrusted clock the until limits are not applied, so the instant passed here has no
    // effect on the result.
    EXPECT_EQ(Names(t.Accepted(At(2000000000), false)), c.accepted);
    // Head is dereferenced next, so a missing head has to end the test here; the rows after it
    // then do not run.
    ASSERT_TRUE(t.Head());
    EXPECT_EQ(Names({*t.Head()}), Ns{c.path.back()});
    // The path is never empty here, so nothing is accepted exactly when its head is revoked.
    EXPECT_EQ(t.HeadRevoked(), c.accepted.empty());
  }
}

// The table compares counts; this compares the entries themselves. The links arrive in the wrong
// order and in different chains, and the proofs must list them along the path, root to A and then
// A to B. The link to X has seq 1, below the lowest valid value, and must not appear.
TEST_F(WalkTest, ProofsAreTheFollowedEntries) {
  const Signer &root = K("root"), &a = K("A"), &b = K("B");
  Link root_a = MakeLink(root, a, 2, b.fp);
  Link a_b = MakeLink(a, b, 3);
  Revocation rev = MakeRevocation(a, b);
  Trust t = WalkFromRoot("", {Of({a_b, MakeLink(root, K("X"), 1)}, {rev}), Of({root_a})});
  EXPECT_EQ(t.Proofs(), Of({root_a, a_b}, {rev}));
}

TEST_F(WalkTest, UntilAndAcceptedAtATime) {
  const Signer &root = K("root"), &a = K("A"), &b = K("B");
  // The root's own link allows it until 100, but the link after it sets 50, and a key's limit is
  // the smallest old_until from its own link onwards: min(100, 50) = 50 for the root, 50 for A and
  // 0, meaning no limit, for the head B.
  Trust t = WalkFromRoot("", {Of({MakeLink(root, a, 2, "", 100), MakeLink(a, b, 3, "", 50)})});
  std::vector<int64_t> until;
  for (const TrustedKey& k : t.Path()) until.push_back(k.until);
  EXPECT_EQ(until, (std::vector<int64_t>{50, 50, 0}));

  struct Case {
    int64_t now;
    bool trusted;
    std::vector<std::string> want;
  };
  // The limit itself is already too late: at 50 the older keys are gone, at 49 they still count. B
  // stays at every time because the head has no limit. With an untrusted clock even a time far
  // past the limit removes nothing.
  const Case cases[] = {
      {50, true, {"B"}},
      {49, true, {"B", "A", "root"}},
      {0, true, {"B", "A", "root"}},
      {4000000000, true, {"B"}},
      {50, false, {"B", "A", "root"}},
      {4000000000, false, {"B", "A", "root"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(t.Accepted(At(c.now), c.trusted)), c.want) << c.now << " " << c.trusted;
  }
  // Whole seconds: 49.9 s is still before 50.
  EXPECT_EQ(Names(t.Accepted(At(49) + std::chrono::milliseconds(999), true)),
            (std::vector<std::string>{"B", "A", "root"}));

  // Old limits of later links bind earlier keys; the head has none.
  Trust later = WalkFromRoot("", {Of({MakeLink(root, a, 2, "", 10), MakeLink(a, b, 3, "", 70)})});
  // The larger limit now comes second: the root keeps min(10, 70) = 10 and A gets 70, so a later
  // link can shorten an earlier key's time but not extend it.
  until.clear();
  for (const TrustedKey& k : later.Path()) until.push_back(k.until);
  EXPECT_EQ(until, (std::vector<int64_t>{10, 70, 0}));
  // At 10 the root has just run out while A is good until 70, so each key is judged by its own
  // limit.
  EXPECT_EQ(Names(later.Accepted(At(10), true)), (std::vector<std::string>{"B", "A"}));
}

// Covers an empty root, one byte too few, one too many and double the length. A 32-byte root would
// put at least itself on the path, so an empty path shows that the root was refused. The accessors
// must cope with that: no head, a head that does not count as revoked, and nothing accepted.
TEST_F(WalkTest, ARootThatIsNot32Bytes) {
  const std::vector<Chain> chains{Of({MakeLink(K("root"), K("A"), 2)})};
  for (std::size_t n : {0, 31, 33, 64}) {
    crypto::Bytes root(n, 1);
    Trust t = Walk(root, "", chains);
    EXPECT_TRUE(t.Path().empty()) << n;
    EXPECT_FALSE(t.Head()) << n;
    EXPECT_FALSE(t.HeadRevoked()) << n;
    EXPECT_TRUE(t.Accepted(At(0), false).empty()) << n;
    EXPECT_EQ(t.Proofs(), Chain{}) << n;
  }
}

// The first 64 entries of both lists concern X, which is not on the path, so they have no effect
// but still use up the limit. The 65th link would lead to A and the 65th revocation would withdraw
// the root; the walk must read neither.
TEST_F(WalkTest, OnlyTheFirst64EntriesOfAChainCount) {
  const Signer &root = K("root"), &a = K("A");
  std::vector<Link> links(64, MakeLink(K("X"), K("B"), 2));
  links.push_back(MakeLink(root, a, 2));
  std::vector<Revocation> revs(64, MakeRevocation(K("X"), K("X")));
  revs.push_back(MakeRevocation(root, root));
  Trust t = WalkFromRoot("", {Of(links, revs)});
  EXPECT_EQ(PathNames(t), std::vector<std::string>{"root"});
  EXPECT_TRUE(t.Revoked().empty());
}

TEST(SmallOrderKeyTest, TheSevenEncodingsAndTheirNeighbours) {
  auto from_hex = [](std::string_view h) { return crypto::HexDecode(h).value(); };
  // Key bytes are little-endian, so this builds 2^255 - 256 + low. With p = 2^255 - 19, the low
  // byte 0xed (237) gives p itself, 0xec gives p - 1 and 0xee gives p + 1.
  auto high = [](std::uint8_t low) {
    crypto::Bytes b(32, 0xff);
    b[0] = low;
    b[31] = 0x7f;
    return b;
  };
  crypto::Bytes one(32, 0);
  one[0] = 1;
  const crypto::Bytes encodings[] = {
      crypto::Bytes(32, 0),
      one,
      from_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
      from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
      high(0xec),
      high(0xed),
      high(0xee),
  };
  // Tries each encoding as it is, with its top bit flipped, with one other bit changed and at two
  // wrong lengths.
  for (const crypto::Bytes& e : encodings) {
    const std::string h = crypto::HexEncode(e);
    EXPECT_TRUE(SmallOrderKey(e)) << h;
    crypto::Bytes sign = e;
    // The top bit of an Ed25519 key holds the sign of x and not a part of y, so the key must be
    // recognised with either value.
    sign[31] ^= 0x80;
    EXPECT_TRUE(SmallOrderKey(sign)) << h << " with the top bit flipped";
    // Bytes 0 and 30 are the ends of the part compared whole, and 15 lies in its middle. In byte
    // 31 the bit 0x10 is below the sign bit, so it must count as well.
    for (std::size_t i : {0, 15, 30, 31}) {
      crypto::Bytes near = e;
      near[i] ^= 0x10;
      EXPECT_FALSE(SmallOrderKey(near)) << h << " changed at byte " << i;
    }
    EXPECT_FALSE(SmallOrderKey(crypto::ByteView(e).first(31))) << h << " cut to 31 bytes";
    crypto::Bytes longer = e;
    longer.push_back(0);
    EXPECT_FALSE(SmallOrderKey(longer)) << h << " grown to 33 bytes";
  }
  // The nearest values outside the listed range, p - 2 here and p + 2 below, must pass as ordinary
  // keys, and so must a newly made one.
  EXPECT_FALSE(SmallOrderKey(high(0xeb))) << "p - 2";
  EXPECT_FALSE(SmallOrderKey(high(0xef)));
  EXPECT_FALSE(SmallOrderKey(fixture::NewSigner().pub.bytes));
}

// Under the identity key 01 00..00, the signature R = 01 00..00, S = 0 verifies for every text.
TEST(SmallOrderKeyTest, AForgedIdentitySignatureIsRefused) {
  // Ed25519 checks S*B = R + h*A, where h depends on the text. With A the identity and S = 0, both
  // sides are the identity whatever h is, so no private key is needed to sign.
  crypto::PublicKey identity{};
  identity.bytes[0] = 1;
  crypto::Ed25519Signature forged{};
  forged[0] = 1;
  const std::string identity_text = EncodeKey(identity);
  const std::string forged_text = crypto::Base64Encode(crypto::ByteView(forged));

  // The library accepts it, which is why the table exists.
  EXPECT_TRUE(crypto::Verify(identity, "any text at all", crypto::ByteView(forged)));

  Signer root = fixture::NewSigner();
  // Valid in every other respect: seq is in range, the texts are canonical and the old key's
  // signature is genuine. That leaves the small-order rule as the reason to refuse it.
  Link l{.seq = 2,
         .from = root.text,
         .to = identity_text,
         .next = "",
         .old_until = 0,
         .sig_old = {},
         .sig_new = forged_text};
  // Signed once the fields that make up the message are filled in; a later change to one of them
  // would spoil the root's signature.
  l.sig_old = fixture::Sign(root, LinkMessage(l));
  EXPECT_FALSE(detail::SignedLink(l));
  Trust t = Walk(root.pub.bytes, "", std::vector<Chain>{Of({l})});
  // Stops the test unless the path has exactly one key, since the next line reads element 0.
  ASSERT_EQ(t.Path().size(), 1u);
  EXPECT_EQ(t.Path()[0].pub, root.pub);

  // The same signature offered as a revocation of the root. The call after it revokes the root
  // with the root's own signature and must succeed, which shows that the signer is what makes the
  // difference.
  EXPECT_FALSE(detail::SignedRevocation(root.text, identity_text, forged_text));
  EXPECT_TRUE(detail::SignedRevocation(root.text, root.text,
                                       fixture::Sign(root, RevokeMessage(root.text))));
}

// Starts from one valid link and changes a single thing per row. The first check proves the
// starting link is accepted, without which the refusals below would show nothing.
TEST(SignedLinkTest, EachCheck) {
  Signer from = fixture::NewSigner(), to = fixture::NewSigner();
  // old_until is at its highest accepted value here, 9999999999; one row below adds 1 and must be
  // refused.
  const Link good = MakeLink(from, to, 2, to.fp, 9999999999);
  auto ok = detail::SignedLink(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->to, to.pub);
  EXPECT_EQ(ok->msg, LinkMessage(good));

  // Each variation is signed again by both keys, so only the named rule can refuse it.
  auto resigned = [&](Link l) {
    std::string msg = LinkMessage(l);
    l.sig_old = fixture::Sign(from, msg);
    l.sig_new = fixture::Sign(to, msg);
    return l;
  };
  struct Case {
    std::string name;
    Link link;
    bool valid;
  };
  // Applies the change to a copy, so the rows stay independent, and signs afterwards, so that the
  // signatures cover the changed fields.
  auto with = [&](auto change) {
    Link l = good;
    change(l);
    return resigned(l);
  };
  // The ranges are tested on both sides of their limits: seq 999999 passes and 1000000 fails,
  // old_until 0 passes and -1 fails, and next must be empty or exactly 64 lower-case hex
  // characters.
  const Case cases[] = {
      {"seq 1", with([](Link& l) { l.seq = 1; }), false},
      {"seq 999999", with([](Link& l) { l.seq = 999999; }), true},
      {"seq 1000000", with([](Link& l) { l.seq = 1000000; }), false},
      {"old_until 0", with([](Link& l) { l.old_until = 0; }), true},
      {"old_until -1", with([](Link& l) { l.old_until = -1; }), false},
      {"old_until 10000000000", with([](Link& l) { l.old_until = 10000000000; }), false},
      {"next empty", with([](Link& l) { l.next = ""; }), true},
      {"next upper case", with([](Link& l) { l.next[0] = 'A'; }), false},
      {"next 63 characters", with([](Link& l) { l.next.pop_back(); }), false},
      {"next 65 characters", with([](Link& l) { l.next += "a"; }), false},
      {"next with g", with([](Link& l) { l.next[0] = 'g'; }), false},
      {"from and to the same text",
       [&] {
         // Signed here by one key for both roles and not through resigned, which would sign the
         // new side with a key the link no longer names; the link would then fail for its
         // signature and not for the equal texts.
         Link l = good;
         l.to = l.from;
         std::string msg = LinkMessage(l);
         l.sig_old = l.sig_new = fixture::Sign(from, msg);
         return l;
       }(),
       false},
      {"sig_old by the wrong key",
       [&] {
         // sig_new is a good signature over the same text, so this shows that each signature is
         // checked against its own key.
         Link l = good;
         l.sig_old = l.sig_new;
         return l;
       }(),
       false},
      {"sig_new by the wrong key",
       [&] {
         Link l = good;
         l.sig_new = l.sig_old;
         return l;
       }(),
       false},
      {"sig_old not canonical",
       [&] {
         // The signature's value is unchanged. A decoder that skips line breaks would accept it,
         // so the refusal rests on requiring the exact canonical text.
         Link l = good;
         l.sig_old += "\n";
         return l;
       }(),
       false},
      {"signed text changed",
       [&] {
         // 1 is a valid old_until, so the range check passes; the signatures still cover the
         // earlier value and no longer verify.
         Link l = good;
         l.old_until = 1;
         return l;
       }(),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::SignedLink(c.link).has_value(), c.valid) << c.name;
  }
}

// One correctly signed link, with seq 5, is offered under different walk states. The link never
// changes, so each refusal comes from the head, the last seq, the commitment or the path.
TEST(FollowableTest, TextTestsBeforeSignatures) {
  Signer head = fixture::NewSigner(), to = fixture::NewSigner(), other = fixture::NewSigner();
  const Link l = MakeLink(head, to, 5);
  detail::Positions positions{{head.text, 0}, {other.text, 1}};
  // An empty commitment lets any successor through, and 4 is the highest last seq that seq 5 can
  // still follow. The next call repeats this with the commitment that names the new key.
  EXPECT_TRUE(detail::Followable(l, head.text, "", 4, positions));
  EXPECT_TRUE(detail::Followable(l, head.text, to.fp, 4, positions));
  EXPECT_FALSE(detail::Followable(l, other.text, "", 4, positions)) << "from is not the head";
  EXPECT_FALSE(detail::Followable(l, head.text, "", 5, positions)) << "seq not greater";
  EXPECT_FALSE(detail::Followable(l, head.text, other.fp, 4, positions)) << "commitment";
  // A commitment that is no fingerprint matches no key. It must not be treated like an empty one,
  // which would lift the restriction.
  EXPECT_FALSE(detail::Followable(l, head.text, "invalid", 4, positions));
  // Added last, because the accepted calls above need the new key to be off the path. With it on
  // the path the link would close a loop.
  positions.emplace(to.text, 2);
  EXPECT_FALSE(detail::Followable(l, head.text, "", 4, positions)) << "to on the path";
}

}  // namespace
}  // namespace velmar::keys
