/*
 * Checks X25519 key agreement against the RFC 7748 vectors, with freshly generated keys, and on
 * inputs that must be refused. Vectors are decoded from hex for the calls and results are encoded
 * back to hex, so a mismatch prints as readable text.
 */
#include "base/crypto/x25519.h"

#include <gtest/gtest.h>

#include "base/crypto/encoding.h"

namespace velmar::crypto {
namespace {

// Unwraps the result without checking it, so text must be well-formed hex.
Bytes Hex(std::string_view text) { return HexDecode(text).value(); }

// RFC 7748 section 5.2, first vector: a scalar times a u-coordinate.
TEST(X25519, ScalarMultiplicationMatchesRFC7748) {
  // This scalar is not clamped yet: X25519 turns its first byte a5 into a0 and its last byte c4
  // into 44, so the match also covers clamping.
  Result<X25519PrivateKey> key = X25519PrivateKey::FromBytes(
      Hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"));
  ASSERT_TRUE(key) << key.error().Message();
  Result<X25519Key> out =
      key->SharedSecret(Hex("e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc"));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(HexEncode(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

// RFC 7748 section 6.1: both public keys and the one secret both sides reach.
TEST(X25519, DiffieHellmanMatchesRFC7748) {
  Result<X25519PrivateKey> alice = X25519PrivateKey::FromBytes(
      Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  Result<X25519PrivateKey> bob = X25519PrivateKey::FromBytes(
      Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(HexEncode(alice->PublicKey()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexEncode(bob->PublicKey()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(HexEncode(alice->SharedSecret(bob->PublicKey()).value()), shared);
  EXPECT_EQ(HexEncode(bob->SharedSecret(alice->PublicKey()).value()), shared);
}

TEST(X25519, GeneratedKeysAgreeAndDiffer) {
  Result<X25519PrivateKey> a = X25519PrivateKey::Generate();
  Result<X25519PrivateKey> b = X25519PrivateKey::Generate();
  ASSERT_TRUE(a && b);
  // Agreement alone would also hold if Generate gave the same key twice; this rules that out.
  EXPECT_NE(a->PublicKey(), b->PublicKey());
  EXPECT_EQ(a->SharedSecret(b->PublicKey()).value(), b->SharedSecret(a->PublicKey()).value());
}

TEST(X25519, RefusesBadSizesAndSmallOrderPoints) {
  EXPECT_FALSE(X25519PrivateKey::FromBytes(Bytes(31, 7)));
  EXPECT_FALSE(X25519PrivateKey::FromBytes(Bytes(33, 7)));
  // Clamping makes a usable scalar of any 32 bytes, so only the length matters here.
  X25519PrivateKey key = X25519PrivateKey::FromBytes(Bytes(32, 7)).value();
  EXPECT_FALSE(key.SharedSecret(Bytes(31, 7)));
  // u = 0 and u = 1 have small order: the result would be all zeros.
  Bytes one(32, 0);
  // Coordinates are little-endian, so the first byte carries the 1.
  one[0] = 1;
  EXPECT_FALSE(key.SharedSecret(Bytes(32, 0)));
  EXPECT_FALSE(key.SharedSecret(one));
}

}  // namespace
}  // namespace velmar::crypto
