/*
 * Checks ML-KEM-768 from two sides: fixed seeds must reproduce recorded answers, and random keys
 * must agree with themselves. The known-answer test runs one chain: seeds give a key, its public
 * half and a fixed message give a ciphertext, and that ciphertext is opened both intact and
 * altered. The random tests compare the two ends of an exchange, since their values differ from
 * run to run. The last test passes damaged or wrongly sized inputs and expects a refusal.
 */
#include "base/crypto/mlkem768.h"

#include <gtest/gtest.h>

#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"

namespace velmar::crypto {
namespace {

Bytes Hex(std::string_view text) { return HexDecode(text).value(); }

// The span has a fixed extent and points into b, so b must hold at least 32 bytes and outlive it.
// The tests therefore decode into named locals first; a span over a temporary kept past its
// statement would dangle.
MLKEMSeed Seed(const Bytes& b) { return MLKEMSeed(b.data(), kMLKEMSeedSize); }

// Inputs and shared secrets are stored as full hex, while the keys and the ciphertext, 1088 to
// 2400 bytes long, are stored as the hex of their SHA-256.
struct KnownAnswer {
  const char* name;
  const char* d;
  const char* z;
  const char* m;
  const char* ek_sha256;
  const char* dk_sha256;
  const char* ct_sha256;
  const char* ss;
  // The secret that decapsulation gives once bit 0 of the first and bit 7 of the last byte of the
  // ciphertext are flipped: the implicit rejection, SHAKE256(z || altered ciphertext).
  const char* rejected_ss;
};

// Computed with an independent implementation of FIPS 203 (ML-KEM-768 keygen from d || z,
// encapsulation with the message m, decapsulation of the ciphertext and of an altered one).
const KnownAnswer kKnownAnswers[] = {
    {"counting", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
     "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f",
     "0b7934c83125c788995e2ba6bd761e33046b3e40571be53e023309a29f398cc9",
     "dac268bde6a8dd238e9887117d6b664e7a7a9350ad6b7c08a948e504809572a5",
     "dbf4e9aa48b078ad46ec1c9c47bda8c2d2fec9d0e7a21bd48d2238a2abedb856",
     "9cddd089ffe70e3996e76f7c8d06746df34d07e8657bc0fcf2bb0e1c3084aea1",
     "f84fde8c61b72e234ac5027e494655e4ee1accd18daabadd4b2a5a6076e5c0f5"},
    {"hashed", "9dd27ed161db65b2eb81e1855fbc57ec67f35620efb8903a4132d12c461d5fc2",
     "64f6fde9868c57b3342b796450bc79b815eb1ea55d2d50884a6f25c8546a6231",
     "a9b561acb714a130b33ea899c3aeb82815cb1bf3b21b9f7aaf085942701b10c9",
     "f8f9654babc5faa6b2adbd1f51aab8eef5302ec24915c7ab7ebce2d5305c01ea",
     "151830aebcf1d36cc64a5c9989365dff9ee6114b1311137790da499d8754e5f4",
     "a5a3a274ee0bf1bbd80dada5dae01cd63bcc88f71c00358bcbbbeb381b765bd0",
     "866b8626fa6e3394269828d180004125ff1cb8408e6b38b7d939f17dff3321a1",
     "b7e0bf263e1fcd9735cfe87643c83b8283d19b725c99d487ab84f57dc6dc7556"},
    {"extremes", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "b212c1e61145cc7f4fb3ff1e6adf823f66a69e0fca3cd7d571ab259a96348509",
     "42eb9594acf2fbc1b6f2fd6242633105923124df0c588fc557a0344d5031885f",
     "ed7253b627614a3b6365dfc4561ccca91b15c085c57a914e6d4255c0bb525740",
     "e8ee7d2cca02b283880f34d21c11224fc0460a04bfef571fa99df87ff4b104c8",
     "638cc406fa176db453bd6ea2c9479cf36764edec8654b658a001cd759ff64beb"},
};

TEST(MLKEM768, MatchesAnIndependentImplementation) {
  for (const KnownAnswer& c : kKnownAnswers) {
    SCOPED_TRACE(c.name);
    const Bytes d = Hex(c.d), z = Hex(c.z), m = Hex(c.m);
    MLKEM768DecapsulationKey dk = MLKEM768KeyFromSeed(Seed(d), Seed(z));
    EXPECT_EQ(HexEncode(SHA256Sum(dk.EncapsulationKey())), c.ek_sha256);
    EXPECT_EQ(HexEncode(SHA256Sum(dk.Bytes())), c.dk_sha256);

    Result<MLKEM768Encapsulation> enc = MLKEM768EncapsulateWith(dk.EncapsulationKey(), Seed(m));
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_EQ(HexEncode(SHA256Sum(enc->ciphertext)), c.ct_sha256);
    EXPECT_EQ(HexEncode(enc->shared_secret), c.ss);
    EXPECT_EQ(HexEncode(MLKEM768Decapsulate(dk, enc->ciphertext).value()), c.ss);

    auto altered = enc->ciphertext;
    // Both ends are changed so that a comparison covering just part of the ciphertext would show.
    // The length stays 1088, so decapsulation still returns a value and not an error.
    altered.front() ^= 0x01;
    altered.back() ^= 0x80;
    EXPECT_EQ(HexEncode(MLKEM768Decapsulate(dk, altered).value()), c.rejected_ss);
  }
}

TEST(MLKEM768, RandomKeysRoundTripAndRejectForeignCiphertexts) {
  Result<MLKEM768DecapsulationKey> alice = MLKEM768GenerateKey();
  Result<MLKEM768DecapsulationKey> bob = MLKEM768GenerateKey();
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(alice->EncapsulationKey().size(), kMLKEM768EncapsulationKeySize);
  // Each round draws a new message, so the same key is tried with different ciphertexts and
  // secrets.
  for (int i = 0; i < 3; ++i) {
    Result<MLKEM768Encapsulation> enc = MLKEM768Encapsulate(alice->EncapsulationKey());
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_EQ(MLKEM768Decapsulate(*alice, enc->ciphertext).value(), enc->shared_secret);
    // Made for alice: bob gets a secret all the same, but not the one alice shares, and the same
    // one every time.
    const MLKEMSharedSecret rejected = MLKEM768Decapsulate(*bob, enc->ciphertext).value();
    EXPECT_NE(rejected, enc->shared_secret);
    EXPECT_EQ(MLKEM768Decapsulate(*bob, enc->ciphertext).value(), rejected);
  }
}

TEST(MLKEM768, DecapsulationKeyRoundTripsThroughItsBytes) {
  MLKEM768DecapsulationKey dk = MLKEM768GenerateKey().value();
  Result<MLKEM768DecapsulationKey> again =
      MLKEM768DecapsulationKeyFromBytes(Bytes(dk.Bytes().begin(), dk.Bytes().end()));
  ASSERT_TRUE(again) << again.error().Message();
  MLKEM768Encapsulation enc = MLKEM768Encapsulate(dk.EncapsulationKey()).value();
  // The secret was made for the original key, so equality shows that the rebuilt key kept its
  // private part as well.
  EXPECT_EQ(MLKEM768Decapsulate(*again, enc.ciphertext).value(), enc.shared_secret);
}

TEST(MLKEM768, RefusesMalformedInputs) {
  MLKEM768DecapsulationKey dk = MLKEM768GenerateKey().value();
  const Bytes ek(dk.EncapsulationKey().begin(), dk.EncapsulationKey().end());

  Bytes unreduced = ek;
  // Coefficients are packed as 12-bit little-endian values, so the first is byte 0 plus the low
  // four bits of byte 1 shifted left by 8. Here that gives 0xff + 0xf00 = 4095, above q = 3329.
  // The |= leaves the high four bits, which belong to the second coefficient.
  unreduced[0] = 0xff;  // the first coefficient becomes 0x?ff | 0xf00 >= q
  unreduced[1] |= 0x0f;
  Result<MLKEM768Encapsulation> enc = MLKEM768Encapsulate(unreduced);
  ASSERT_FALSE(enc);
  // The exact text shows that the range check refused the key, not the length check.
  EXPECT_EQ(enc.error().Message(), "crypto: ml-kem-768: encapsulation key is not reduced modulo q");
  EXPECT_FALSE(MLKEM768Encapsulate(Bytes(ek.begin(), ek.end() - 1)));

  EXPECT_FALSE(MLKEM768Decapsulate(dk, Bytes(kMLKEM768CiphertextSize - 1, 0)));
  EXPECT_FALSE(MLKEM768Decapsulate(dk, Bytes(kMLKEM768CiphertextSize + 1, 0)));

  Bytes bad_hash(dk.Bytes().begin(), dk.Bytes().end());
  // The encoding ends with the 32-byte hash and then the 32-byte z. Offset 2400 - 40 = 2360 thus
  // falls in the hash, which spans 2336 to 2367; a flip in the last 32 bytes would hit z, which
  // the hash does not cover.
  bad_hash[kMLKEM768DecapsulationKeySize - 40] ^= 1;  // inside H(ek)
  EXPECT_FALSE(MLKEM768DecapsulationKeyFromBytes(bad_hash));
  EXPECT_FALSE(MLKEM768DecapsulationKeyFromBytes(Bytes(kMLKEM768DecapsulationKeySize - 1, 0)));
}

}  // namespace
}  // namespace velmar::crypto
