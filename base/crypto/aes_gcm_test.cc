#include "base/crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include "base/crypto/encoding.h"

namespace velmar::crypto {
namespace {

Bytes Hex(std::string_view text) { return HexDecode(text).value(); }

struct GCMCase {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* aad;
  const char* sealed;  // ciphertext followed by the tag
};

// Test cases 1 to 4 of "The Galois/Counter Mode of Operation" (McGrew and Viega), AES-128.
const GCMCase kGCMCases[] = {
    {"empty", "00000000000000000000000000000000", "000000000000000000000000", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"one block", "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
    {"four blocks", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"partial block with aad", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e0915bc94fbc"
     "3221a5db94fae95ae7121a47"},
};

TEST(AES128GCM, SealsAndOpensKnownAnswers) {
  for (const GCMCase& c : kGCMCases) {
    SCOPED_TRACE(c.name);
    Result<AES128GCM> gcm = AES128GCM::New(Hex(c.key));
    ASSERT_TRUE(gcm);
    Result<Bytes> sealed = gcm->Seal(Hex(c.nonce), Hex(c.plaintext), Hex(c.aad));
    ASSERT_TRUE(sealed) << sealed.error().Message();
    EXPECT_EQ(HexEncode(*sealed), c.sealed);
    Result<Bytes> opened = gcm->Open(Hex(c.nonce), *sealed, Hex(c.aad));
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(HexEncode(*opened), c.plaintext);
  }
}

TEST(AES128GCM, OpenRefusesAnyAlteration) {
  const GCMCase& c = kGCMCases[3];
  AES128GCM gcm = AES128GCM::New(Hex(c.key)).value();
  const Bytes nonce = Hex(c.nonce);
  const Bytes aad = Hex(c.aad);
  const Bytes sealed = Hex(c.sealed);
  struct Alteration {
    const char* name;
    std::size_t byte;  // into sealed, or into aad / nonce below
    int where;         // 0 sealed, 1 aad, 2 nonce
  };
  for (Alteration a : {Alteration{"ciphertext", 0, 0}, Alteration{"tag", sealed.size() - 1, 0},
                       Alteration{"aad", 3, 1}, Alteration{"nonce", 11, 2}}) {
    SCOPED_TRACE(a.name);
    Bytes s = sealed, d = aad, n = nonce;
    Bytes& target = a.where == 0 ? s : a.where == 1 ? d : n;
    target[a.byte] ^= 0x01;
    Result<Bytes> opened = gcm.Open(n, s, d);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), "crypto: aes-gcm: message authentication failed");
  }
  EXPECT_FALSE(gcm.Open(nonce, Bytes(15, 0), aad));  // shorter than a tag
}

TEST(AES128GCM, RefusesBadKeyAndNonceSizes) {
  EXPECT_FALSE(AES128GCM::New(Bytes(32, 0)));
  EXPECT_FALSE(AES128GCM::New(Bytes(15, 0)));
  AES128GCM gcm = AES128GCM::New(Bytes(16, 0)).value();
  EXPECT_FALSE(gcm.Seal(Bytes(16, 0), Bytes(4, 0)));
  EXPECT_FALSE(gcm.Open(Bytes(8, 0), Bytes(32, 0)));
}

}  // namespace
}  // namespace velmar::crypto
