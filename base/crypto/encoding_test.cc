#include "base/crypto/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace velmar::crypto {
namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, RFC4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(std::string_view(plain)), encoded);
    Result<Bytes> back = Base64Decode(encoded);
    ASSERT_TRUE(back) << encoded << ": " << back.error().Message();
    EXPECT_EQ(Text(*back), plain);
  }
}

TEST(Base64, StrictDecodeRefusesEveryOtherSpelling) {
  const std::pair<const char*, std::string> cases[] = {
      {"missing padding", "Zg"},
      {"partial padding", "Zg="},
      {"unpadded tail", "Zm9vYg"},
      {"non-zero trailing bits, two pads", "QR=="},
      {"non-zero trailing bits, one pad", "Zm9="},
      {"blank inside", "Zm 9v"},
      {"line feed at end", "Zm9v\n"},
      {"carriage return inside", "Zm9v\r\nYmFy"},
      {"URL alphabet", "Zm-_"},
      {"too much padding", "Zg==="},
      {"only padding", "===="},
      {"three pads", "Z==="},
      {"padding before data", "=Zm9"},
      {"padding in the middle of a quantum", "Zm=v"},
      {"padding in an inner quantum", "Zg==Zm9v"},
      {"non-ASCII byte", "Zm9\xc3"},
      {"NUL byte", std::string("Zm9\0", 4)},
  };
  for (const auto& [name, text] : cases) {
    Result<Bytes> out = Base64Decode(text);
    ASSERT_FALSE(out) << name;
    EXPECT_TRUE(out.error().Message().starts_with("crypto: base64: ")) << out.error().Message();
  }
}

TEST(Base64, LenientDecodeSkipsLineBreaksAndToleratesTrailingBits) {
  const std::pair<std::string, std::string> accepted[] = {
      {"Zm9v", "foo"},   {"Zm9v\n", "foo"}, {"\r\nZm9v\r\nYmFy\r\n", "foobar"},
      {"Zm\n9v", "foo"}, {"Zg==", "f"},     {"QR==", "A"},  // leftover bits 0001 dropped
      {"Zm9=", "fo"},    {"", ""},
  };
  for (const auto& [text, plain] : accepted) {
    Result<Bytes> out = Base64DecodeLenient(text);
    ASSERT_TRUE(out) << text << ": " << out.error().Message();
    EXPECT_EQ(Text(*out), plain) << text;
  }
  const std::pair<const char*, std::string> refused[] = {
      {"missing padding", "Zg"},
      {"partial padding", "Zg="},
      {"blank inside", "Zm 9v"},
      {"tab at end", "Zm9v\t"},
      {"URL alphabet", "Zm-_"},
      {"too much padding", "Zg==="},
      {"padding in an inner quantum", "Zg==Zm9v"},
      {"data after the padding", "Zg==\nZm9v"},
      {"non-ASCII byte", "Zm9\xc3"},
  };
  for (const auto& [name, text] : refused) {
    Result<Bytes> out = Base64DecodeLenient(text);
    ASSERT_FALSE(out) << name;
    EXPECT_TRUE(out.error().Message().starts_with("crypto: base64: ")) << out.error().Message();
  }
}

TEST(Base64, EveryByteAndLengthRoundTrips) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t n = 0; n <= all.size(); n += 1 + n / 8) {
    ByteView part = ByteView(all).subspan(all.size() - n);
    std::string text = Base64Encode(part);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    Result<Bytes> back = Base64Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, Bytes(part.begin(), part.end()));
  }
  EXPECT_EQ(Base64Encode(Bytes{0xfb, 0xff, 0xbf}), "+/+/");
}

TEST(Base64, CanonicalNeedsTheExactLength) {
  Bytes key(32, 0x5a);
  std::string text = Base64Encode(key);
  ASSERT_EQ(text.size(), 44u);
  Result<Bytes> ok = Base64DecodeCanonical(text, 32);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, key);

  Result<Bytes> wrong_len = Base64DecodeCanonical(text, 33);
  ASSERT_FALSE(wrong_len);
  EXPECT_EQ(wrong_len.error().Message(), "crypto: base64: decoded 32 bytes, want 33");
  // 44 characters without padding hold 33 bytes.
  EXPECT_FALSE(Base64DecodeCanonical(Base64Encode(Bytes(33, 1)), 32));
  EXPECT_FALSE(Base64DecodeCanonical(text.substr(0, 43) + "B", 32)) << "trailing bits";
}

TEST(Base64, RawURLForm) {
  EXPECT_EQ(Base64RawURLEncode(Bytes{0xfb, 0xff}), "-_8");
  EXPECT_EQ(Base64RawURLEncode(Bytes(32, 0)).size(), 43u);
  EXPECT_EQ(Base64RawURLEncode(Bytes{}), "");
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  Bytes b{0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(HexEncode(b), "00017f80abff");
  EXPECT_EQ(HexDecode("00017f80abff").value(), b);
  EXPECT_EQ(HexDecode("00017F80ABff").value(), b);
  EXPECT_EQ(HexDecode("").value(), Bytes{});

  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "+1", "0x00"}) {
    Result<Bytes> out = HexDecode(bad);
    ASSERT_FALSE(out) << bad;
    EXPECT_TRUE(out.error().Message().starts_with("crypto: hex: ")) << out.error().Message();
  }
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
  EXPECT_TRUE(ConstantTimeEqual(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(ConstantTimeEqual(Bytes{1, 2}, Bytes{1, 3}));
  EXPECT_FALSE(ConstantTimeEqual(Bytes{1, 2}, Bytes{1, 2, 0}));
  EXPECT_TRUE(ConstantTimeEqual(Bytes{}, Bytes{}));
}

}  // namespace
}  // namespace velmar::crypto
