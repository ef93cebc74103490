#include "base/crypto/hkdf.h"

#include <gtest/gtest.h>

#include "base/crypto/encoding.h"

namespace velmar::crypto {
namespace {

Bytes Hex(std::string_view text) { return HexDecode(text).value(); }

struct HKDFCase {
  const char* name;
  const char* ikm;
  const char* salt;
  const char* info;
  std::size_t length;
  const char* prk;
  const char* okm;
};

// RFC 5869 appendix A, test cases 1 and 3 (SHA-256; case 3 without salt and info).
const HKDFCase kHKDFCases[] = {
    {"case 1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
     "f0f1f2f3f4f5f6f7f8f9", 42, "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"case 3", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
     "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

TEST(HKDF, ExtractAndExpandMatchRFC5869) {
  for (const HKDFCase& c : kHKDFCases) {
    SCOPED_TRACE(c.name);
    Result<SHA256Digest> prk = HKDFExtract(Hex(c.salt), Hex(c.ikm));
    ASSERT_TRUE(prk) << prk.error().Message();
    EXPECT_EQ(HexEncode(*prk), c.prk);
    Result<Bytes> okm = HKDFExpand(*prk, Hex(c.info), c.length);
    ASSERT_TRUE(okm) << okm.error().Message();
    EXPECT_EQ(HexEncode(*okm), c.okm);
  }
}

TEST(HKDF, ExtractOfAnEmptySecretIsTheHMACOfNothing) {
  const Bytes salt(32, 0x5a);
  Result<SHA256Digest> prk = HKDFExtract(salt, {});
  ASSERT_TRUE(prk) << prk.error().Message();
  EXPECT_EQ(*prk, HMACSHA256(salt, {}));
}

TEST(HKDF, ExpandLengthLimits) {
  const Bytes prk(32, 1);
  EXPECT_FALSE(HKDFExpand(prk, {}, 0));
  EXPECT_FALSE(HKDFExpand(prk, {}, kHKDFSHA256MaxOutput + 1));
  Result<Bytes> longest = HKDFExpand(prk, {}, kHKDFSHA256MaxOutput);
  ASSERT_TRUE(longest) << longest.error().Message();
  EXPECT_EQ(longest->size(), kHKDFSHA256MaxOutput);
}

}  // namespace
}  // namespace velmar::crypto
