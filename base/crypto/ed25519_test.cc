#include "base/crypto/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

#include "base/crypto/encoding.h"

namespace velmar::crypto {
namespace {

Bytes Hex(std::string_view s) { return HexDecode(s).value(); }

struct Vector {
  const char* name;
  const char* seed;
  const char* pub;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Vector kVectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

class RFC8032 : public testing::TestWithParam<Vector> {};

TEST_P(RFC8032, DerivesSignsAndVerifies) {
  const Vector& v = GetParam();
  Result<PrivateKey> key = PrivateKeyFromSeed(Hex(v.seed));
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(HexEncode(key->Public().bytes), v.pub);
  EXPECT_EQ(HexEncode(key->Seed()), v.seed);
  EXPECT_EQ(HexEncode(key->bytes), std::string(v.seed) + v.pub) << "seed followed by public key";

  Bytes message = Hex(v.message);
  Result<Ed25519Signature> sig = Sign(*key, message);
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(HexEncode(*sig), v.signature);
  EXPECT_TRUE(Verify(key->Public(), message, *sig));

  Result<PrivateKey> again = PrivateKeyFromBytes(key->bytes);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->bytes, key->bytes);
}

INSTANTIATE_TEST_SUITE_P(Vectors, RFC8032, testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

// Adds the group order L to the scalar half of a signature: the same S modulo L, which
// RFC 8032 requires verifiers to refuse so that signatures cannot be altered.
Ed25519Signature AddOrderToS(Ed25519Signature sig) {
  Bytes order = Hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

TEST(Ed25519, VerifyRefusesAnythingAltered) {
  PrivateKey key = PrivateKeyFromSeed(Hex(kVectors[2].seed)).value();
  PublicKey other = PrivateKeyFromSeed(Hex(kVectors[1].seed)).value().Public();
  const std::string message = "vlm-auth-v1\nn-1\n1.gw1.abc";
  Ed25519Signature sig = Sign(key, message).value();
  ASSERT_TRUE(Verify(key.Public(), message, sig));

  Ed25519Signature flipped = sig;
  flipped[10] ^= 0x01;
  Ed25519Signature short_sig = sig;
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"other message", Verify(key.Public(), message + "\n", sig)},
      {"other key", Verify(other, message, sig)},
      {"flipped signature bit", Verify(key.Public(), message, flipped)},
      {"S plus group order", Verify(key.Public(), message, AddOrderToS(sig))},
      {"63 bytes", Verify(key.Public(), message, ByteView(short_sig).first(63))},
      {"empty signature", Verify(key.Public(), message, ByteView())},
      {"zero key", Verify(PublicKey{}, message, sig)},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.ok) << c.name;
  // Reasons left queued by a failed verification would be taken for a later TLS failure.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Ed25519, KeyConstructorsCheckTheirInput) {
  Bytes seed = Hex(kVectors[0].seed);
  EXPECT_FALSE(PrivateKeyFromSeed(ByteView(seed).first(31)));
  seed.push_back(0);
  EXPECT_FALSE(PrivateKeyFromSeed(seed));

  PrivateKey key = PrivateKeyFromSeed(Hex(kVectors[0].seed)).value();
  EXPECT_FALSE(PrivateKeyFromBytes(ByteView(key.bytes).first(32)));
  PrivateKey mismatched = key;
  mismatched.bytes[40] ^= 0x80;
  Result<PrivateKey> bad = PrivateKeyFromBytes(mismatched.bytes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "crypto: ed25519 private key's public half does not match its seed");

  EXPECT_FALSE(PublicKeyFromBytes(Bytes(33)));
  Result<PublicKey> pub = PublicKeyFromBytes(Hex(kVectors[0].pub));
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, key.Public());
  EXPECT_TRUE(bad.error().Message().starts_with("crypto: "));
}

TEST(Ed25519, GeneratedKeysAreFreshAndWork) {
  Result<PrivateKey> a = GenerateKey();
  Result<PrivateKey> b = GenerateKey();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(ConstantTimeEqual(a->Seed(), b->Seed()));
  EXPECT_EQ(PrivateKeyFromSeed(a->Seed()).value().bytes, a->bytes);
  Ed25519Signature sig = Sign(*a, "x").value();
  EXPECT_TRUE(Verify(a->Public(), "x", sig));
  EXPECT_FALSE(Verify(b->Public(), "x", sig));
}

}  // namespace
}  // namespace velmar::crypto
