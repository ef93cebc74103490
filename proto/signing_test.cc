/*
 * Tests the syntax rules, exact signed texts, signing, nonce parsing, and the checking and
 * verification of upgrade orders. Keys come from fixed seeds, so the signatures are the same on
 * every run. Most tests walk a table of cases; those for orders start from ValidOrder and change
 * one thing, so that a refusal points to one rule. VerifyUpgradeTest signs its orders with a test
 * release key, which separates refusals caused by the signature from those caused by a field rule.
 */
#include "proto/signing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto/encoding.h"
#include "proto/param_error.h"

namespace velmar::proto {
namespace {

// Fills the whole seed with one byte, so different arguments give different, repeatable keys.
crypto::PrivateKey KeyFromSeedByte(std::uint8_t b) {
  std::array<std::uint8_t, crypto::kEd25519SeedSize> seed{};
  seed.fill(b);
  velmar::Result<crypto::PrivateKey> key = crypto::PrivateKeyFromSeed(seed);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
  // function that returns one. The fallback key below lets the function finish after a failure.
  EXPECT_TRUE(key.has_value());
  return key.value_or(crypto::PrivateKey{});
}

bool VerifiesOver(const crypto::PrivateKey& key, const std::string& text,
                  const std::string& sig_b64) {
  velmar::Result<crypto::Bytes> sig = crypto::Base64Decode(sig_b64);
  // Text that does not decode counts as not verifying, and the result is not dereferenced in that
  // case.
  return sig && crypto::Verify(key.Public(), text, *sig);
}

// Runs both validators over one table, since they differ only in the length limit and the dot.
TEST(ValidIDTest, Syntax) {
  struct Case {
    std::string s;
    bool id;
    bool nonce;
  };
  // The 64/65 and 160/161 pairs pin both upper limits; "a.b" is what separates a nonce from an id.
  // The last entry passes its length because a plain C string would end at the NUL and leave just
  // "a".
  const std::vector<Case> cases = {
      {"n-1", true, true},
      {"A_z-09", true, true},
      {std::string(64, 'a'), true, true},
      {std::string(65, 'a'), false, true},
      {std::string(160, 'a'), false, true},
      {std::string(161, 'a'), false, false},
      {"", false, false},
      {"a.b", false, true},
      {"1.gw1.abc", false, true},
      {"a b", false, false},
      {"a/b", false, false},
      {"a\nb", false, false},
      {"caf\xc3\xa9", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidID(c.s), c.id) << c.s;
    EXPECT_EQ(ValidNonce(c.s), c.nonce) << c.s;
  }
}

// Spells out the bytes literally rather than through the tag constants, so a changed tag, order or
// line break fails here. Signatures made elsewhere depend on these exact bytes.
TEST(SignedTextTest, ExactBytes) {
  EXPECT_EQ(AuthMessage("n-1", "1.gw1.abc"), "vlm-auth-v1\nn-1\n1.gw1.abc");
  EXPECT_EQ(ProbeAuthMessage("n-1", "1.gw1.abc"), "vlm-rtt-probe-v1\nn-1\n1.gw1.abc");
  // The url, signature and rollback flag are set but must leave no trace in the text.
  // UpgradeMessage checks nothing, so it formats a rollback order like any other.
  const Upgrade order{.version = "v1.5.0",
                      .channel = "beta",
                      .url = "https://dl.example/velmar-agent",
                      .sha256 = std::string(64, 'e'),
                      .signature = "c2ln",
                      .size = 1048576,
                      .rollback = true};
  // Size is written in plain decimal, and no newline follows it.
  EXPECT_EQ(UpgradeMessage(order, "openwrt", "mipsle_softfloat"),
            "vlm-upgrade-v1\nv1.5.0\nbeta\nopenwrt\nmipsle_softfloat\n" + std::string(64, 'e') +
                "\n1048576");
}

// Both signing functions share their rules; each must sign only its own text.
struct Signer {
  // Becomes the suffix of the test's name.
  const char* name;
  std::function<std::string(const crypto::PrivateKey&, std::string_view, std::string_view)> sign;
  std::function<std::string(std::string_view, std::string_view)> text;
  // The text of the other purpose, used to show that a signature does not carry over.
  std::function<std::string(std::string_view, std::string_view)> other_text;
};

// Runs each TEST_P below once for login and once for the probe.
class SignTest : public ::testing::TestWithParam<Signer> {
 protected:
  // GoogleTest builds a new fixture for every test, and the fixed seed gives the same key each
  // time.
  crypto::PrivateKey key_ = KeyFromSeedByte(7);
};

TEST_P(SignTest, SignatureVerifiesOnlyOverItsOwnText) {
  const Signer& s = GetParam();
  const std::string sig = s.sign(key_, "n-1", "1.gw1.abc");
  // 64 signature bytes make 21 full groups of three and one byte over: 22 groups of 4 characters,
  // 88 in all.
  ASSERT_EQ(sig.size(), 88u);
  EXPECT_TRUE(VerifiesOver(key_, s.text("n-1", "1.gw1.abc"), sig));
  // Same key, id and nonce, so the context tag alone makes the difference.
  EXPECT_FALSE(VerifiesOver(key_, s.other_text("n-1", "1.gw1.abc"), sig));
  EXPECT_FALSE(VerifiesOver(key_, s.text("n-2", "1.gw1.abc"), sig));
  EXPECT_FALSE(VerifiesOver(key_, s.text("n-1", "1.gw1.abd"), sig));
  // The text is right but the key is another one.
  EXPECT_FALSE(VerifiesOver(KeyFromSeedByte(8), s.text("n-1", "1.gw1.abc"), sig));
  // Moving the line break must change the text: "n-1\n1.gw1.abc" is not "n-1.\n1gw1.abc".
  EXPECT_FALSE(VerifiesOver(key_, s.text("n-1.", "gw1.abc"), sig));

  velmar::Result<crypto::Bytes> raw = crypto::Base64Decode(sig);
  ASSERT_TRUE(raw.has_value());
  // Flips the lowest bit of one byte at a time, across all 64, so no byte of the signature may be
  // ignored. The index is printed to show which one was.
  for (std::size_t i = 0; i < raw->size(); ++i) {
    crypto::Bytes bad = *raw;
    bad[i] ^= 0x01;
    EXPECT_FALSE(crypto::Verify(key_.Public(), s.text("n-1", "1.gw1.abc"), bad)) << i;
  }
}

// A refusal shows as an empty string, not as an error.
TEST_P(SignTest, RefusesInvalidIDOrNonce) {
  const Signer& s = GetParam();
  // In each pair one part is valid, so the other must cause the refusal. The final newline matters
  // most: it would add a line to the signed text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(65, 'n'), "1.gw1.abc"},
      {"n.1", "1.gw1.abc"},
      {"", "1.gw1.abc"},
      {"n-1", "1.gw1 abc"},
      {"n-1", ""},
      {"n-1", std::string(161, 'x')},
      {"n-1", "1.gw1.abc\n"},
  };
  for (const auto& [id, nonce] : cases) {
    EXPECT_EQ(s.sign(key_, id, nonce), "") << id << " / " << nonce;
  }
  // Both parts at their longest are still signed. The nonce is nothing but dots, which ParseNonce
  // would refuse: signing checks the characters and length, not the form.
  EXPECT_NE(s.sign(key_, std::string(64, 'n'), std::string(160, '.')), "");
}

// The two entries swap the message functions, so each purpose is tested against the other's text.
INSTANTIATE_TEST_SUITE_P(
    Texts, SignTest,
    ::testing::Values(Signer{"auth", SignAuth, AuthMessage, ProbeAuthMessage},
                      Signer{"probe", SignProbeAuth, ProbeAuthMessage, AuthMessage}),
    [](const ::testing::TestParamInfo<Signer>& info) { return info.param.name; });

TEST(ParseNonceTest, Forms) {
  struct Case {
    std::string nonce;
    std::optional<std::string> gateway;
  };
  // Accepted forms come first, then faults in the number, the gateway id and the rest. "1.gw01."
  // is 7 bytes, so 153 more reach the limit of 160 and 154 exceed it, though the form is otherwise
  // correct.
  const std::vector<Case> cases = {
      {"1717171717171.gw01.Xy_z-9", "gw01"},
      {"1.GW.r", "GW"},
      {"007.gw01.x", "gw01"},
      {"999999999999999.gw01.x", "gw01"},
      {"1." + std::string(40, 'g') + ".x", std::string(40, 'g')},
      {"0.gw01.x", std::nullopt},
      {"000.gw01.x", std::nullopt},
      {"1234567890123456.gw01.x", std::nullopt},
      {".gw01.x", std::nullopt},
      {"1a.gw01.x", std::nullopt},
      {"-1.gw01.x", std::nullopt},
      {"1.g.x", std::nullopt},
      {"1." + std::string(41, 'g') + ".x", std::nullopt},
      {"1.gw_1.x", std::nullopt},
      {"1.gw-1.x", std::nullopt},
      {"1..x", std::nullopt},
      {"1.gw01.", std::nullopt},
      {"1.gw01.a.b", std::nullopt},
      {"1.gw01", std::nullopt},
      {"1", std::nullopt},
      {"", std::nullopt},
      {"1.gw01.a b", std::nullopt},
      {"1.gw01." + std::string(153, 'x'), "gw01"},  // 160 bytes
      {"1.gw01." + std::string(154, 'x'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNonce(c.nonce), c.gateway) << c.nonce;
}

// An order that passes ValidateUpgrade, which asks of the signature only that it is not empty. To
// pass VerifyUpgrade it must first be signed, as SignedOrder does.
Upgrade ValidOrder() {
  return Upgrade{.version = "1.2.3",
                 .channel = "stable",
                 .url = "https://center.example/dl/velmar-agent-1.2.3",
                 .sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                 .signature = "c2lnbmF0dXJl",
                 .size = 4096};
}

TEST(ParamErrorTest, TextAndTypeSurviveWrapping) {
  Error err = NewParamError("timeout_ms", "must be positive");
  EXPECT_EQ(err.Message(), "proto: invalid timeout_ms: must be positive");
  // Adds context around the error; the ParamError must still be found inside it, with its fields
  // intact.
  Error wrapped = errors::Errorf("probe: check: {}", err);
  const ParamError* p = errors::As<ParamError>(wrapped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, (ParamError{"timeout_ms", "must be positive"}));
  EXPECT_EQ(p->Message(), err.Message());
  EXPECT_EQ(ParamErrorf("size", "must be 1..{}", 5).Message(), "proto: invalid size: must be 1..5");
  // The lookup goes by type: an error with the same wording but another type is not a ParamError.
  EXPECT_EQ(errors::As<ParamError>(errors::New("proto: invalid x: y")), nullptr);
}

// Checks which rule is reported as well as whether the order passes, since ValidateUpgrade stops
// at the first failure.
TEST(ValidateUpgradeTest, FirstViolatedRule) {
  struct Case {
    std::string name;
    std::function<void(Upgrade&)> change;
    std::string field;  // empty: the order passes
    std::string reason;
  };
  // The two url reasons tell the raw length and byte check apart from the check on the parsed URL.
  const std::string kURL = "must be an absolute https URL without credentials";
  const std::string kControl = "too long or contains control characters";
  const std::vector<Case> cases = {
      {"valid", [](Upgrade&) {}, "", ""},
      {"v prefix", [](Upgrade& u) { u.version = "v1.2.3-rc.1"; }, "", ""},
      {"beta", [](Upgrade& u) { u.channel = "beta"; }, "", ""},
      {"upper-case scheme", [](Upgrade& u) { u.url = "HTTPS://center.example/x"; }, "", ""},
      {"port, query, fragment", [](Upgrade& u) { u.url = "https://center.example:8443/x?a=1#f"; },
       "", ""},
      {"ipv6 host", [](Upgrade& u) { u.url = "https://[2001:db8::1]:443/x"; }, "", ""},
      {"url of 2048 bytes", [](Upgrade& u) { u.url = "https://h/" + std::string(2048 - 10, 'a'); },
       "", ""},
      {"largest size", [](Upgrade& u) { u.size = 67108864; }, "", ""},
      {"smallest size", [](Upgrade& u) { u.size = 1; }, "", ""},

      {"short version, rest bad too",
       [](Upgrade& u) {
         // Two fields are wrong here, and the version must be the one reported.
         u.version = "1.2";
         u.channel = "";
       },
       "version", "not a semantic version"},
      {"empty version", [](Upgrade& u) { u.version = ""; }, "version", "not a semantic version"},
      {"channel before url",
       [](Upgrade& u) {
         // The channel is compared with case, and its failure must hide the http URL.
         u.channel = "Stable";
         u.url = "http://x";
       },
       "channel", "must be stable or beta"},
      {"url of 2049 bytes", [](Upgrade& u) { u.url = "https://h/" + std::string(2049 - 10, 'a'); },
       "url", kControl},
      {"url with newline", [](Upgrade& u) { u.url = "https://h/a\nb"; }, "url", kControl},
      {"url with tab", [](Upgrade& u) { u.url = "https://h/\tb"; }, "url", kControl},
      {"url with DEL", [](Upgrade& u) { u.url = "https://h/\x7f"; }, "url", kControl},
      {"url with NUL", [](Upgrade& u) { u.url = std::string("https://h/\0", 11); }, "url",
       kControl},
      {"http", [](Upgrade& u) { u.url = "http://center.example/x"; }, "url", kURL},
      {"ftp", [](Upgrade& u) { u.url = "ftp://center.example/x"; }, "url", kURL},
      {"empty url", [](Upgrade& u) { u.url = ""; }, "url", kURL},
      {"relative", [](Upgrade& u) { u.url = "/dl/velmar-agent"; }, "url", kURL},
      {"no authority", [](Upgrade& u) { u.url = "https:center.example/x"; }, "url", kURL},
      {"empty host", [](Upgrade& u) { u.url = "https:///x"; }, "url", kURL},
      {"port only", [](Upgrade& u) { u.url = "https://:443/x"; }, "url", kURL},
      {"user and password", [](Upgrade& u) { u.url = "https://u:p@center.example/x"; }, "url",
       kURL},
      {"empty user information", [](Upgrade& u) { u.url = "https://@center.example/x"; }, "url",
       kURL},
      {"encoded NUL in host", [](Upgrade& u) { u.url = "https://center.example%00.evil/x"; }, "url",
       kURL},
      {"blank", [](Upgrade& u) { u.url = "https://center.example/a b"; }, "url", kURL},
      {"upper-case sha256", [](Upgrade& u) { u.sha256 = std::string(64, 'A'); }, "sha256",
       "must be 64 lowercase hex characters"},
      {"short sha256", [](Upgrade& u) { u.sha256 = std::string(63, 'a'); }, "sha256",
       "must be 64 lowercase hex characters"},
      {"non-hex sha256", [](Upgrade& u) { u.sha256 = std::string(63, 'a') + "g"; }, "sha256",
       "must be 64 lowercase hex characters"},
      {"size 0", [](Upgrade& u) { u.size = 0; }, "size", "must be 1..67108864"},
      {"negative size", [](Upgrade& u) { u.size = -1; }, "size", "must be 1..67108864"},
      {"size above 64 MiB", [](Upgrade& u) { u.size = 67108865; }, "size", "must be 1..67108864"},
      {"empty signature", [](Upgrade& u) { u.signature = ""; }, "signature", "must not be empty"},

      {"rollback needs only a version",
       [](Upgrade& u) { u = {.version = "1.2.3", .rollback = true}; }, "", ""},
      {"rollback with bad version", [](Upgrade& u) { u = {.version = "1.2", .rollback = true}; },
       "version", "not a semantic version"},
  };
  for (const Case& c : cases) {
    // A new order for each case, so that no change leaks into the next.
    Upgrade order = ValidOrder();
    c.change(order);
    Error err = ValidateUpgrade(order);
    // A passing case has no ParamError to inspect, so the rest of the loop body is skipped.
    if (c.field.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    const ParamError* p = errors::As<ParamError>(err);
    // ASSERT because the pointer is read below; a failure ends the whole test, not just this case.
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->field, c.field) << c.name;
    EXPECT_EQ(p->reason, c.reason) << c.name;
    EXPECT_EQ(err.Message(), "proto: invalid " + c.field + ": " + c.reason) << c.name;
  }
}

class VerifyUpgradeTest : public ::testing::Test {
 protected:
  // A signature by the release key over the order's text for the given platform and arch.
  std::string Signed(const Upgrade& order, const Platform& platform, const Arch& arch) {
    // Signs the order as it stands, without validating it, so a test can get a matching signature
    // on an order that breaks a rule.
    velmar::Result<crypto::Ed25519Signature> sig =
        crypto::Sign(release_, UpgradeMessage(order, platform, arch));
    EXPECT_TRUE(sig.has_value());
    return sig ? crypto::Base64Encode(*sig) : "";
  }
  Upgrade SignedOrder(const Platform& platform = "linux", const Arch& arch = "amd64") {
    Upgrade order = ValidOrder();
    // The signature is not part of the signed text, so setting it afterwards does not spoil it.
    // Changing a signed field later does.
    order.signature = Signed(order, platform, arch);
    return order;
  }
  bool Verify(const Upgrade& order, const Platform& platform = "linux",
              const Arch& arch = "amd64") {
    // Passes the key as raw bytes, the form VerifyUpgrade takes, so its length check is exercised
    // too.
    return VerifyUpgrade(public_.bytes, order, platform, arch);
  }

  crypto::PrivateKey release_ = KeyFromSeedByte(42);
  // Must stay below release_: members are initialized in order of declaration, and this one is
  // computed from it.
  crypto::PublicKey public_ = release_.Public();
};

TEST_F(VerifyUpgradeTest, SignedFieldsAndContext) {
  const Upgrade order = SignedOrder();
  // Without a valid starting order the refusals below would prove nothing, so a failure stops the
  // test.
  ASSERT_TRUE(Verify(order));

  Upgrade moved = order;
  // Still a valid https URL, so ValidateUpgrade passes and the result depends on the signature
  // alone.
  moved.url = "https://mirror.example/other";
  EXPECT_TRUE(Verify(moved)) << "the url is not signed";

  // The first four changes keep the order valid, for example size 4096 to 4097, so the stale
  // signature is what refuses them. The rollback flag is not signed and is refused on its own.
  const std::vector<std::pair<std::string, std::function<void(Upgrade&)>>> changes = {
      {"version", [](Upgrade& u) { u.version = "1.2.4"; }},
      {"channel", [](Upgrade& u) { u.channel = "beta"; }},
      {"sha256", [](Upgrade& u) { u.sha256[0] = 'f'; }},
      {"size", [](Upgrade& u) { u.size += 1; }},
      {"rollback", [](Upgrade& u) { u.rollback = true; }},
  };
  for (const auto& [name, change] : changes) {
    // Works on a copy, so the changes do not add up.
    Upgrade u = order;
    change(u);
    EXPECT_FALSE(Verify(u)) << name;
  }
  EXPECT_FALSE(Verify(order, "docker", "amd64")) << "signed for another platform";
  EXPECT_FALSE(Verify(order, "linux", "arm64")) << "signed for another arch";

  // A well-formed key of the right length that did not sign this order.
  const crypto::PublicKey other = KeyFromSeedByte(43).Public();
  EXPECT_FALSE(VerifyUpgrade(other.bytes, order, "linux", "amd64"));
  // One byte short of the 32 a key needs; the case below is one byte too long, with the real key
  // as its start.
  EXPECT_FALSE(VerifyUpgrade(crypto::ByteView(public_.bytes).first(31), order, "linux", "amd64"));
  std::vector<std::uint8_t> longer(public_.bytes.begin(), public_.bytes.end());
  longer.push_back(0);
  EXPECT_FALSE(VerifyUpgrade(longer, order, "linux", "amd64"));
}

// Orders signed over exactly the text being checked, so that only the rule itself can refuse.
TEST_F(VerifyUpgradeTest, RulesApplyEvenWhenTheSignatureMatches) {
  // The signature matches in these three, so the lists of known platforms and arches must refuse
  // them, including the wrong case of "Linux".
  EXPECT_FALSE(Verify(SignedOrder("freebsd", "amd64"), "freebsd", "amd64"));
  EXPECT_FALSE(Verify(SignedOrder("linux", "mips"), "linux", "mips"));
  EXPECT_FALSE(Verify(SignedOrder("Linux", "amd64"), "Linux", "amd64"));

  Upgrade upper = ValidOrder();
  upper.sha256 = std::string(64, 'A');
  // Signed after the change, so the upper-case digest is covered by a matching signature and only
  // the field rule is left to refuse it.
  upper.signature = Signed(upper, "linux", "amd64");
  EXPECT_FALSE(Verify(upper));

  Upgrade rollback = ValidOrder();
  rollback.rollback = true;
  // Every other field is valid and the signature matches, leaving the flag as the sole reason for
  // refusal.
  rollback.signature = Signed(rollback, "linux", "amd64");
  EXPECT_FALSE(Verify(rollback));

  // Every pairing of a known platform and arch must verify, so a name dropped from either check
  // would show up here.
  for (const Arch& arch : AllArches()) {
    for (const Platform p : {"linux", "docker", "openwrt", "merlin", "android"}) {
      EXPECT_TRUE(Verify(SignedOrder(p, arch), p, arch)) << p.value << "/" << arch.value;
    }
  }
}

// Starts from a good signature and respells or resizes it. Most variants keep the signature's
// bytes recoverable by a lenient decoder, so refusing them shows that the encoding itself is
// checked.
TEST_F(VerifyUpgradeTest, SignatureEncodingIsStrict) {
  const Upgrade order = SignedOrder();
  const std::string good = order.signature;
  ASSERT_EQ(good.size(), 88u);
  // Fixes the layout used below: characters 0 to 85 carry data, and 86 and 87 are padding.
  ASSERT_EQ(good.substr(86), "==");
  velmar::Result<crypto::Bytes> raw = crypto::Base64Decode(good);
  ASSERT_TRUE(raw.has_value());

  // The last data character carries 2 bits of the final byte and 4 unused bits; setting one of
  // those gives a text that a lax decoder maps to the very same signature.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string unused_bits = good;
  // A correct encoder leaves the four low bits zero, so the character's index is 0, 16, 32 or 48.
  // Setting the lowest bit turns "Q" (16) into "R" (17), for instance, and the decoded byte stays
  // the same.
  unused_bits[85] = kAlphabet[kAlphabet.find(good[85]) | 1];
  // The raw encoder adds no padding, so it is put back here; the alphabet is then the only
  // difference.
  std::string url_alphabet = crypto::Base64RawURLEncode(*raw) + "==";
  crypto::Bytes short_raw(raw->begin(), raw->end() - 1);
  // 65 bytes also encode to 88 characters, with one "=" instead of two, so the length of the text
  // alone can't reveal the extra byte.
  crypto::Bytes long_raw = *raw;
  long_raw.push_back(0);

  // The NUL entry builds its byte with an explicit count, because a C string literal would add
  // nothing at that point.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"no padding", good.substr(0, 86)},
      {"one pad", good.substr(0, 87)},
      {"extra pad", good + "="},
      {"extra quantum", good + "AAAA"},
      {"trailing newline", good + "\n"},
      {"inner newline", good.substr(0, 76) + "\n" + good.substr(76)},
      {"inner CRLF", good.substr(0, 76) + "\r\n" + good.substr(76)},
      {"leading blank", " " + good},
      {"trailing blank", good + " "},
      {"stray byte", good.substr(0, 40) + "*" + good.substr(41)},
      {"NUL", good.substr(0, 40) + std::string(1, '\0') + good.substr(41)},
      {"unused bits set", unused_bits},
      {"63 bytes", crypto::Base64Encode(short_raw)},
      {"65 bytes", crypto::Base64Encode(long_raw)},
      {"hex", crypto::HexEncode(*raw)},
      {"empty", ""},
  };
  for (const auto& [name, sig] : refused) {
    Upgrade u = order;
    u.signature = sig;
    // The order's other fields stay as signed, so the spelling or length of the signature is what
    // must cause the refusal.
    EXPECT_FALSE(Verify(u)) << name;
  }
  // The key and text are fixed, so this signature does hold a "+" or "/" to swap.
  ASSERT_NE(url_alphabet, good);
  Upgrade u = order;
  u.signature = url_alphabet;
  EXPECT_FALSE(Verify(u)) << "URL-safe alphabet";
}

}  // namespace
}  // namespace velmar::proto
