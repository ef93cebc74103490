/*
 * Checks how the texts of built-in release keys are read. The same kinds of text go through the
 * parser, which reports an exact error, and through the two functions above it, which turn that
 * error into no key or into the word "invalid". A last test reads the texts built into the test
 * program itself.
 */
#include "keys/release_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/crypto/encoding.h"
#include "keys/chain.h"
#include "keys/chain_fixture.h"

namespace velmar::keys {
namespace {

using ::testing::StartsWith;

TEST(ReleaseKeyTest, ParseReleaseKey) {
  const fixture::Signer s = fixture::NewSigner();
  const std::string& k = s.text;
  // The same key with a leftover bit set: the ordinary decoder tolerates it.
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string leftover = k;
  // 32 bytes are 256 bits: 42 characters carry 252 of them, and the character at index 42 carries
  // the last 4 above two unused bits. Setting one of those two changes the text but not the key.
  leftover[42] = alphabet[alphabet.find(k[42]) | 2];
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // exact, or a prefix ending in ": "; empty: gives s.pub
  };
  // An empty text decodes to 0 bytes and fails on length, not in the decoder. In the URL case the
  // added "=" makes the padding right, so only the characters "-" and "_" are left to refuse.
  const Case cases[] = {
      {"as built: the text and a line feed", k + "\n", ""},
      {"bare", k, ""},
      {"a leading space and a trailing line feed", " " + k + "\n", ""},
      {"white space of every kind around", "\t\r\n\v\f \xc2\xa0" + k + "\xe2\x80\x83\xe3\x80\x80",
       ""},
      {"line breaks inside", k.substr(0, 10) + "\r\n" + k.substr(10, 20) + "\n" + k.substr(30), ""},
      {"leftover bits", leftover, ""},
      {"31 bytes", crypto::Base64Encode(crypto::Bytes(31, 1)),
       "keys: release key: 31 bytes, want 32"},
      {"33 bytes", crypto::Base64Encode(crypto::Bytes(33, 1)),
       "keys: release key: 33 bytes, want 32"},
      {"empty", "", "keys: release key: 0 bytes, want 32"},
      {"no padding", k.substr(0, 43), "keys: release key: crypto: base64: "},
      {"not base64",
       "not a key at all, not even close to one!!!!=", "keys: release key: crypto: base64: "},
      {"a blank inside", k.substr(0, 20) + " " + k.substr(20),
       "keys: release key: crypto: base64: "},
      {"URL alphabet", crypto::Base64RawURLEncode(crypto::Bytes(32, 0xfb)) + "=",
       "keys: release key: crypto: base64: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<crypto::PublicKey> got = ParseReleaseKey(c.text);
    if (c.error.empty()) {
      // The check must be fatal, since the next line reads the value.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, s.pub);
    } else if (c.error.ends_with(": ")) {
      // Only the prefix is fixed here; the rest of the message is the decoder's wording.
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), StartsWith(c.error));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(ReleaseKeyTest, BuiltInTexts) {
  const fixture::Signer s = fixture::NewSigner();
  struct Case {
    std::string name;
    std::string text;
    bool key;          // ReleasePublicKeyFrom gives s.pub
    std::string next;  // NextReleaseKeyFingerprintFrom
  };
  // A missing text and a broken one both give no key; only the fingerprint tells them apart, as ""
  // and "invalid".
  const Case cases[] = {
      {"none", "", false, ""},
      {"only white space", " \n\t", false, ""},
      {"as built", s.text + "\n", true, s.fp},
      {"a leading space", " " + s.text + "\n", true, s.fp},
      {"31 bytes", crypto::Base64Encode(crypto::Bytes(31, 1)) + "\n", false, "invalid"},
      {"not base64", "-----BEGIN PUBLIC KEY-----\n", false, "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ReleasePublicKeyFrom(c.text);
    EXPECT_EQ(key.has_value(), c.key);
    // EXPECT_EQ does not stop the test, so this guard keeps an unexpected empty result from being
    // read.
    if (key && c.key) {
      EXPECT_EQ(*key, s.pub);
    }
    EXPECT_EQ(NextReleaseKeyFingerprintFrom(c.text), c.next);
  }
}

TEST(ReleaseKeyTest, TestProgramsHaveNoBuiltInKeys) {
  EXPECT_FALSE(ReleasePublicKey());
  // "" shows that the text is blank; a text that failed to parse would give "invalid".
  EXPECT_EQ(NextReleaseKeyFingerprint(), "");
}

}  // namespace
}  // namespace velmar::keys
