/*
 * Feeds hand-built bootstraps to ValidateBootstrap and pins its refusals, its warnings and the
 * bootstrap it returns. WithGateways and GoodUpgrade supply input that passes, and a test then
 * spoils the fields it is about. Refusal reduces the result to a string for the hard checks, while
 * tests of the soft checks look at the whole result because they need the warnings. The order of
 * the checks is tested as well, so moving one inside ValidateBootstrap can change which text wins
 * and break tests here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/centerapi/centerapi.h"

namespace velmar::centerapi {
namespace {

const std::string kPin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 zero bytes

// The ID is copied, not moved, into the first field because the URL after it is built from the
// same string.
proto::GatewayInfo Gateway(std::string id) {
  return proto::GatewayInfo{.id = id,
                            .url = "wss://" + id + ".example/v1/ws",
                            .region = "eu",
                            .addrs = {},
                            .cert_pin = {}};
}

// The IDs run from gw0 to gw{n-1} and are distinct, so a large n meets the count limit and not the
// duplicate check.
proto::Bootstrap WithGateways(std::size_t n) {
  proto::Bootstrap b;
  for (std::size_t i = 0; i < n; ++i) b.gateways.push_back(Gateway(fmt::format("gw{}", i)));
  return b;
}

// An offer that passes proto::ValidateUpgrade as it stands; tests change one field of it to get a
// particular refusal.
proto::Upgrade GoodUpgrade() {
  return proto::Upgrade{.version = "2.0.0",
                        .channel = "stable",
                        .url = "https://dl.example/velmar-agent",
                        .sha256 = std::string(64, 'a'),
                        .signature = "c2ln",
                        .size = 1000,
                        .rollback = false};
}

// Returns the error text, or an empty string for an accepted bootstrap. Warnings are lost here: a
// bootstrap whose upgrade offer was dropped also gives "".
std::string Refusal(const proto::Bootstrap& b) {
  Result<Checked> r = ValidateBootstrap(b);
  return r ? "" : r.error().Message();
}

TEST(ValidateBootstrap, GatewayCount) {
  // 32 and 33 sit on either side of the limit. The last line shows that a bootstrap without
  // gateways is accepted, even though its fallback URL is empty too.
  EXPECT_EQ(Refusal(WithGateways(32)), "");
  EXPECT_EQ(Refusal(WithGateways(33)), "center: too many gateways in bootstrap");
  EXPECT_EQ(Refusal(WithGateways(0)), "");
}

TEST(ValidateBootstrap, GatewayIDAndURL) {
  struct Case {
    std::string id;
    std::string url;
    bool ok;
  };
  // A refused row spoils either the ID or the URL and keeps the other one good, since both faults
  // give the same text and could not be told apart. IDs of 32 and 33 characters bracket the length
  // limit. The %00 row is well-formed as a URL and fails on its decoded host.
  const std::vector<Case> cases = {
      {std::string(32, 'a'), "wss://gw.example/v1/ws", true},
      {"Gw_1-a", "WSS://gw.example:8443/any/path?q=1", true},
      {"gw", "wss://[2001:db8::1]:443/v1/ws", true},
      {std::string(33, 'a'), "wss://gw.example/v1/ws", false},
      {"", "wss://gw.example/v1/ws", false},
      {"gw.1", "wss://gw.example/v1/ws", false},
      {"gw 1", "wss://gw.example/v1/ws", false},
      {"gw", "https://gw.example/v1/ws", false},
      {"gw", "ws://gw.example/v1/ws", false},
      {"gw", "wss://user:pw@gw.example/v1/ws", false},
      {"gw", "wss://user@gw.example/v1/ws", false},
      {"gw", "wss:///v1/ws", false},
      {"gw", "wss://:443/v1/ws", false},
      {"gw", "wss:gw.example", false},
      {"gw", "gw.example/v1/ws", false},
      {"gw", "wss://gw%00.example/v1/ws", false},
      {"gw", "wss://gw exa/v1/ws", false},
      {"gw", "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.id + " " + tc.url);
    proto::Bootstrap b;
    b.gateways.push_back(proto::GatewayInfo{
        .id = tc.id, .url = tc.url, .region = "eu", .addrs = {}, .cert_pin = {}});
    std::string got = Refusal(b);
    if (tc.ok) {
      EXPECT_EQ(got, "");
    } else {
      // Just the start is compared, since the rest repeats the row's own ID and URL.
      EXPECT_THAT(got, ::testing::StartsWith("center: invalid gateway {ID:"));
    }
  }
}

TEST(ValidateBootstrap, InvalidGatewayShowsTheRecordWithFieldNames) {
  proto::Bootstrap b;
  b.gateways.push_back(proto::GatewayInfo{.id = "gw1",
                                          .url = "https://gw1.example",
                                          .region = "eu",
                                          .addrs = {"192.0.2.1:443", "192.0.2.2:443"},
                                          .cert_pin = kPin});
  EXPECT_EQ(Refusal(b),
            "center: invalid gateway {ID:gw1 URL:https://gw1.example Region:eu "
            "Addrs:[192.0.2.1:443 192.0.2.2:443] CertPin:" +
                kPin + "}");
  // A record with nothing in it already fails on its ID; the text still names the five fields, so
  // the reader sees that they were empty.
  b.gateways[0] = proto::GatewayInfo{};
  EXPECT_EQ(Refusal(b), "center: invalid gateway {ID: URL: Region: Addrs:[] CertPin:}");
}

TEST(ValidateBootstrap, DuplicateID) {
  proto::Bootstrap b = WithGateways(3);
  // The third gateway repeats the ID of the first with gw1 between them, so comparing neighbours
  // would not find it.
  b.gateways[2].id = "gw0";
  EXPECT_EQ(Refusal(b), R"(center: duplicate gateway ID "gw0" in bootstrap)");
}

TEST(ValidateBootstrap, DirectAddressesAndPins) {
  struct Case {
    std::vector<std::string> addrs;
    std::string pin;
    std::string want;  // empty: accepted
  };
  // The second row repeats one address eight times and passes: the number of addresses is limited,
  // but repeats are not refused. The pin rows show that 44 characters are not enough: without
  // padding they decode to 44 / 4 * 3 = 33 bytes, with one "=" to 32 and with two to 31. The "-"
  // row has the right length but a character outside the standard base64 alphabet.
  const std::vector<Case> cases = {
      {{"203.0.113.7:443", "[2001:db8::1]:8443", "10.0.0.1:1", "[::ffff:192.0.2.1]:443"}, kPin, ""},
      {std::vector<std::string>(8, "203.0.113.7:443"), "", ""},
      {std::vector<std::string>(9, "203.0.113.7:443"), "",
       R"(center: gateway "gw" lists 9 IP-direct addresses, at most 8 are allowed)"},
      {{"203.0.113.7:0"},
       "",
       R"(center: gateway "gw": gwselect: IP-direct address "203.0.113.7:0" has port 0)"},
      {{"[fe80::1%eth0]:443"},
       "",
       R"(center: gateway "gw": gwselect: IP-direct address "[fe80::1%eth0]:443" )"
       "has an IPv6 zone"},
      {{"gw.example:443"},
       "",
       R"(center: gateway "gw": gwselect: invalid IP-direct address "gw.example:443": netip: )"},
      {{"203.0.113.7"},
       "",
       R"(center: gateway "gw": gwselect: invalid IP-direct address "203.0.113.7": netip: )"},
      {{},
       kPin.substr(1),
       R"(center: gateway "gw": gwselect: cert pin must be 44 characters of standard base64, )"
       "got 43 characters"},
      {{},
       std::string(44, 'A'),
       R"(center: gateway "gw": gwselect: cert pin is 33 bytes, want 32)"},
      {{},
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",
       R"(center: gateway "gw": gwselect: cert pin is 31 bytes, want 32)"},
      {{},
       "-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       R"(center: gateway "gw": gwselect: cert pin is not standard base64: crypto: base64: )"},
      // The addresses are checked before the pin.
      {{"203.0.113.7:0"},
       "bad",
       R"(center: gateway "gw": gwselect: IP-direct address "203.0.113.7:0" has port 0)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    proto::Bootstrap b;
    proto::GatewayInfo g = Gateway("gw");
    g.addrs = tc.addrs;
    g.cert_pin = tc.pin;
    b.gateways.push_back(g);
    std::string got = Refusal(b);
    if (tc.want.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // Comparing the start leaves the wording after "netip: " and "crypto: base64: " open.
      EXPECT_THAT(got, ::testing::StartsWith(tc.want));
    }
  }
}

TEST(ValidateBootstrap, FallbackURL) {
  proto::Bootstrap b = WithGateways(1);
  b.fallback_url = "";
  EXPECT_EQ(Refusal(b), "");
  b.fallback_url = "wss://fallback.example/v1/ws";
  EXPECT_EQ(Refusal(b), "");
  b.fallback_url = "https://fallback.example/v1/ws";
  EXPECT_EQ(Refusal(b), R"(center: invalid fallback URL "https://fallback.example/v1/ws")");
}

TEST(ValidateBootstrap, FirstFailureWins) {
  // Three faults at once: too many gateways, a bad first URL and a bad fallback URL. The test
  // removes them one by one and looks at which is reported next.
  proto::Bootstrap b = WithGateways(33);
  b.gateways[0].url = "ws://x";
  b.fallback_url = "http://x";
  EXPECT_EQ(Refusal(b), "center: too many gateways in bootstrap");
  // Keeps gw0 to gw2, so the count is fine and the gateway checks are reached.
  b.gateways.resize(3);
  b.gateways[2].id = "gw1";  // a duplicate behind the invalid first gateway
  EXPECT_THAT(Refusal(b), ::testing::StartsWith("center: invalid gateway {ID:gw0 URL:ws://x"));
  b.gateways[0].url = "wss://x";
  // The fallback URL is still bad here, which shows that the gateways are checked before it.
  EXPECT_EQ(Refusal(b), R"(center: duplicate gateway ID "gw1" in bootstrap)");
}

TEST(ValidateBootstrap, SoftChecksDropFieldsWithWarningsInOrder) {
  proto::Bootstrap b = WithGateways(2);
  // Two numbers instead of three, so it does not parse as a version.
  b.min_agent_version = "1.2";
  b.upgrade = GoodUpgrade();
  // The offer is otherwise good, so the rollback flag alone gets it dropped.
  b.upgrade->rollback = true;
  Result<Checked> r = ValidateBootstrap(b);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->bootstrap.min_agent_version, "");
  EXPECT_FALSE(r->bootstrap.upgrade.has_value());
  EXPECT_EQ(r->bootstrap.gateways, b.gateways);
  EXPECT_THAT(r->warnings,
              ::testing::ElementsAre(
                  "center: ignoring the bootstrap's invalid min_agent_version: "
                  R"(version: invalid version "1.2")",
                  "center: ignoring the bootstrap's invalid upgrade offer: it is a rollback"));

  // The bad minimum version is still in b, so this round warns twice; the upgrade offer comes
  // last, hence back() below.
  b.upgrade = GoodUpgrade();
  b.upgrade->signature.clear();
  r = ValidateBootstrap(b);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->bootstrap.upgrade.has_value());
  EXPECT_EQ(
      r->warnings.back(),
      "center: ignoring the bootstrap's invalid upgrade offer: proto: invalid signature: must "
      "not be empty");
}

// Refusals and warnings quote what the center sent; however long that is, the texts stay short
// enough for a log line and the status file.
TEST(ValidateBootstrap, LongFieldsAreCutInTheTexts) {
  const std::string huge(300000, '<');
  struct Case {
    std::string name;
    std::function<void(proto::Bootstrap&)> spoil;
  };
  const Case cases[] = {
      {"gateway URL", [&](proto::Bootstrap& b) { b.gateways[0].url = huge; }},
      {"gateway region with a bad URL",
       [&](proto::Bootstrap& b) {
         // The bad URL makes the refusal print the whole record, with four long fields in it. The
         // 3000 addresses are far over the limit of 8, but the URL is checked first, so the count
         // is not what gets reported.
         b.gateways[0].url = "https://x";
         b.gateways[0].region = huge;
         b.gateways[0].cert_pin = huge;
         b.gateways[0].addrs.assign(3000, huge.substr(0, 100));
       }},
      {"IP-direct address", [&](proto::Bootstrap& b) { b.gateways[0].addrs = {huge}; }},
      {"pin", [&](proto::Bootstrap& b) { b.gateways[0].cert_pin = huge; }},
      {"fallback URL", [&](proto::Bootstrap& b) { b.fallback_url = huge; }},
      {"minimum version", [&](proto::Bootstrap& b) { b.min_agent_version = huge; }},
      {"upgrade offer",
       [&](proto::Bootstrap& b) {
         b.upgrade = GoodUpgrade();
         b.upgrade->version = huge;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Bootstrap b = WithGateways(1);
    c.spoil(b);
    Result<Checked> r = ValidateBootstrap(b);
    // Brings both outcomes into one shape: the warnings of an accepted bootstrap, or the single
    // error of a refused one.
    std::vector<std::string> texts = r ? r->warnings : std::vector{r.error().Message()};
    // Exactly one text is wanted, so a field that slipped through without a warning fails the test
    // too.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_THAT(texts[0], ::testing::StartsWith("center: "));
    // The longest text is the gateway record, which quotes five separately cut fields, so raising
    // the cut length counts five times against this bound.
    EXPECT_LE(texts[0].size(), 4096u);
  }
}

TEST(ValidateBootstrap, ValidOptionalFieldsAreKept) {
  proto::Bootstrap b = WithGateways(1);
  // A leading "v" and a pre-release suffix are both accepted, and the comparison with b below
  // shows that the text is kept as sent, not normalised.
  b.min_agent_version = "v1.4.0-rc.1";
  b.upgrade = GoodUpgrade();
  Result<Checked> r = ValidateBootstrap(b);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->bootstrap, b);
  EXPECT_TRUE(r->warnings.empty());
}

}  // namespace
}  // namespace velmar::centerapi
