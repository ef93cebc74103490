/*
 * Pins the JSON text of the protocol's records and the limits of the small checks that go with
 * them. A golden table encodes a value, compares it with its exact text, then decodes that text
 * through Payload and encodes it once more. The tests after it feed Payload what a fixed text
 * cannot show: odd key case, unknown keys, nulls, wrong types and unfamiliar words. The last group
 * walks inputs at the edges of time windows, performance samples, package versions and the
 * bootstrap reply. Sample builders and their JSON constants form pairs, so a change to one needs
 * the same change in the other.
 */
#include "proto/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "proto/center.h"
#include "proto/frame.h"

namespace velmar::proto {
namespace {

// One record's exact wire form. The golden text is also read back (as a frame payload) and
// written again, which must give the same bytes: this catches a key that reads under another
// name than it writes, and an omitempty that loses a value.
struct GoldenCase {
  std::string name;
  // Type-erased, so that cases for different record types can sit in one vector. The type is bound
  // in Golden, where T is still known.
  std::function<velmar::Result<std::string>()> encode;
  // Takes the wire text as its argument rather than the value, so a mistake that encoding and
  // decoding share still has to get past the literal text.
  std::function<velmar::Result<std::string>(const std::string&)> reencode;
  std::string want;
};

// Turns a typed value into an untyped case. The encode closure keeps its own copy of the value,
// because the argument is gone by the time the test runs it; the other closure captures nothing
// and carries only T.
template <class T>
GoldenCase Golden(std::string name, T value, std::string want) {
  return GoldenCase{
      .name = std::move(name),
      .encode = [value] { return json::Encode(value); },
      .reencode = [](const std::string& in) -> velmar::Result<std::string> {
        // Goes through Payload, not json::Decode, so the golden text takes the same route as a
        // received frame. The first argument is a plain label here, where other tests pass a
        // kFrame constant.
        velmar::Result<T> got = Payload<T>("golden", json::Raw{in});
        if (!got) return Fail(got.error());
        return json::Encode(*got);
      },
      .want = std::move(want),
  };
}

// 64 hex digits are the length of a SHA-256 digest of 32 bytes. Must stay above
// kSampleUpgradeJSON, which reads it while being initialized: namespace-scope objects of one
// source file are initialized in the order of their definitions.
const std::string kHex64(64, 'e');

// Shared by the "upgrade" and "bootstrap full" cases; kSampleUpgradeJSON is its exact text.
// rollback stays unset, and the text accordingly has no such key.
Upgrade SampleUpgrade() {
  return Upgrade{.version = "1.5.0",
                 .channel = "stable",
                 .url = "https://c.example/dl/a",
                 .sha256 = kHex64,
                 .signature = "c2ln",
                 .size = 1048576};
}
const std::string kSampleUpgradeJSON =
    R"({"version":"1.5.0","channel":"stable","url":"https://c.example/dl/a","sha256":")" + kHex64 +
    R"(","signature":"c2ln","size":1048576})";

// The text of a default NodeConfig, both alone and nested in Welcome. Its empty lists are written
// as null, unlike the capabilities of Hello and the gateways of Bootstrap, which are written as
// [].
const std::string kEmptyNodeConfigJSON =
    R"({"heartbeat_sec":0,"max_concurrency":0,"mem_limit_mb":0,"allowed_kinds":null,)"
    R"("policy_version":0,"blocked_cidrs":null,"user_agent":""})";

// A plausible version 1 sample. PerfTest also starts from it, so its values must keep passing
// WellFormed: in particular wake_p90_us (80) must not drop below wake_us (60).
Perf SamplePerf() {
  return Perf{.v = 1,
              .cpus = 4,
              .tls_us = 900,
              .parse_us = 50,
              .wake_us = 60,
              .wake_p90_us = 80,
              .sleep_p90_us = 1100,
              .load1 = 1.5};
}
// Has no wake_p99_us or wake_over_1ms_share key: both are left at zero in a version 1 sample and
// are omitted when zero.
const std::string kSamplePerfJSON =
    R"({"v":1,"cpus":4,"tls_us":900,"parse_us":50,"wake_us":60,"wake_p90_us":80,)"
    R"("sleep_p90_us":1100,"load1":1.5})";

// For most records the table holds a sparse value, to show which keys are written even when empty,
// and a full one, to show the names and order of the optional keys. A new field needs an entry in
// the matching full case, or its key is never checked.
std::vector<GoldenCase> GoldenCases() {
  std::vector<GoldenCase> c;
  // Shows which keys a peer can count on: these nine appear even when unset, while cpu_model,
  // last_upgrade, emulator and the other optional ones vanish.
  c.push_back(Golden("hello empty", Hello{},
                     R"({"protocol_version":0,"node_id":"","agent_version":"","platform":"",)"
                     R"("os":"","arch":"","channel":"","mem_total_mb":0,"capabilities":[]})"));
  // emulator is set to false and still appears, because its field is optional: being set decides
  // whether the key is written, not being true. The nested upgrade report likewise keeps its empty
  // reason.
  c.push_back(Golden(
      "hello full",
      Hello{.protocol_version = kProtocolVersion,
            .node_id = "n-1",
            .agent_version = "1.4.0",
            .platform = kPlatformOpenWrt,
            .os = "linux",
            .arch = kArchMipsleSoftfloat,
            .channel = "stable",
            .cpu_model = "MT7621",
            .mem_total_mb = 256,
            .capabilities = {kCapIPv4, kCapICMP4},
            .buffered_tasks = {"t1", "t2"},
            .last_upgrade = UpgradeReport{.from_version = "1.3.0",
                                          .to_version = "1.4.0",
                                          .outcome = "ok",
                                          .at_unix_ms = 1700000000000},
            .net_type = "ethernet",
            .emulator = false,
            .release_keys = {"0123abcd"},
            .features = {std::string(kFeatureHandshakePark)},
            .package_version = "1.4.0-r1"},
      R"({"protocol_version":1,"node_id":"n-1","agent_version":"1.4.0","platform":"openwrt",)"
      R"("os":"linux","arch":"mipsle_softfloat","channel":"stable","cpu_model":"MT7621",)"
      R"("mem_total_mb":256,"capabilities":["ipv4","icmp4"],"buffered_tasks":["t1","t2"],)"
      R"("last_upgrade":{"from_version":"1.3.0","to_version":"1.4.0","outcome":"ok",)"
      R"("reason":"","at_unix_ms":1700000000000},"net_type":"ethernet","emulator":false,)"
      R"("release_keys":["0123abcd"],"features":["handshake_park"],)"
      R"("package_version":"1.4.0-r1"})"));
  // The time is far above the 32-bit range (about 4.29 billion), so a narrowed integer anywhere on
  // the way would change the text.
  c.push_back(Golden("challenge", Challenge{.nonce = "1.gw1.abc", .server_time_ms = 1717171717171},
                     R"({"nonce":"1.gw1.abc","server_time_ms":1717171717171})"));
  c.push_back(Golden("auth", Auth{.node_id = "n-1", .nonce = "1.gw1.abc", .signature = "c2ln"},
                     R"({"node_id":"n-1","nonce":"1.gw1.abc","signature":"c2ln"})"));
  c.push_back(Golden("park", Park{.max_ms = 30000}, R"({"max_ms":30000})"));
  c.push_back(Golden("node config empty", NodeConfig{}, kEmptyNodeConfigJSON));
  // The windows are built from bare pairs but travel as objects with named ends. The negative
  // offset shows that the sign survives, and the last five keys are those that the empty config
  // leaves out.
  c.push_back(Golden(
      "node config full",
      NodeConfig{.heartbeat_sec = 30,
                 .max_concurrency = 4,
                 .mem_limit_mb = 64,
                 .allowed_kinds = {kKindPing, kKindDNS},
                 .policy_version = 3,
                 .blocked_cidrs = {"203.0.113.0/24", "198.51.100.7"},
                 .user_agent = "Velmar/1.0",
                 .traffic_day_mb = 100,
                 .traffic_month_mb = 3000,
                 .active_windows = {{1320, 360}, {600, 660}},
                 .window_utc_offset_min = -300,
                 .gateways_rev = "r7"},
      R"({"heartbeat_sec":30,"max_concurrency":4,"mem_limit_mb":64,"allowed_kinds":["ping","dns"],)"
      R"("policy_version":3,"blocked_cidrs":["203.0.113.0/24","198.51.100.7"],)"
      R"("user_agent":"Velmar/1.0","traffic_day_mb":100,"traffic_month_mb":3000,)"
      R"("active_windows":[{"start_min":1320,"end_min":360},{"start_min":600,"end_min":660}],)"
      R"("window_utc_offset_min":-300,"gateways_rev":"r7"})"));
  // The config key is written although the whole object is at its defaults; a nested record is not
  // dropped for being empty.
  c.push_back(
      Golden("welcome", Welcome{.session_id = "s1", .gateway_id = "gw1"},
             R"({"session_id":"s1","gateway_id":"gw1","config":)" + kEmptyNodeConfigJSON + "}"));
  // Empty raw params are written as null, so the key stays present. ref, in contrast, disappears
  // when empty.
  c.push_back(Golden("task empty", Task{},
                     R"({"task_id":"","test_id":"","kind":"","ip_version":0,"params":null,)"
                     R"("deadline_unix_ms":0})"));
  // Raw params go into the text as they are, with their own key order and spacing, so the handler
  // of the kind can decode them later.
  c.push_back(Golden("task full",
                     Task{.task_id = "t1",
                          .test_id = "x1",
                          .kind = kKindTcping,
                          .ref = "r",
                          .ip_version = 4,
                          .params = json::Raw{R"({"host":"example.com","port":443})"},
                          .deadline_unix_ms = 1717171717171},
                     R"({"task_id":"t1","test_id":"x1","kind":"tcping","ref":"r","ip_version":4,)"
                     R"("params":{"host":"example.com","port":443},)"
                     R"("deadline_unix_ms":1717171717171})"));
  c.push_back(Golden("cancel", Cancel{.task_id = "t1"}, R"({"task_id":"t1"})"));
  c.push_back(Golden("result ack empty", ResultAck{}, R"({"task_id":""})"));
  // accepted is written even when false, so a refusal is stated outright and need not be inferred
  // from a missing key.
  c.push_back(
      Golden("ack empty", Ack{}, R"({"task_id":"","test_id":"","kind":"","accepted":false})"));
  // Leaves accepted at its default of false; the code then gives the cause of the refusal.
  c.push_back(
      Golden("ack refused",
             Ack{.task_id = "t1", .test_id = "x1", .kind = kKindPing, .code = kCodeNodeBusy},
             R"({"task_id":"t1","test_id":"x1","kind":"ping","accepted":false,)"
             R"("code":"node_busy"})"));
  c.push_back(
      Golden("ack accepted",
             Ack{.task_id = "t1", .test_id = "x1", .kind = kKindPing, .ref = "r", .accepted = true},
             R"({"task_id":"t1","test_id":"x1","kind":"ping","ref":"r","accepted":true})"));
  // Progress writes empty data as null, while Result, in the minimal case below, leaves the key
  // out.
  c.push_back(Golden("progress empty", Progress{},
                     R"({"task_id":"","test_id":"","kind":"","step":0,"data":null})"));
  // The fraction 12.345 sits inside raw JSON, so it is copied as text and never passes through a
  // double.
  c.push_back(Golden("progress",
                     Progress{.task_id = "t1",
                              .test_id = "x1",
                              .kind = kKindPingStream,
                              .step = 1,
                              .data = json::Raw{R"({"seq":1,"offset_ms":0,"rtt_ms":12.345})"}},
                     R"({"task_id":"t1","test_id":"x1","kind":"ping_stream","step":1,)"
                     R"("data":{"seq":1,"offset_ms":0,"rtt_ms":12.345}})"));
  // ref, code, reason, message and data are all unset and must leave no key behind. The load of
  // 0.25 is exact in binary, which keeps its text stable.
  c.push_back(Golden("result minimal",
                     Result{.task_id = "t1",
                            .test_id = "x1",
                            .kind = kKindPing,
                            .status = kStatusOk,
                            .started_unix_ms = 1000,
                            .finished_unix_ms = 2000,
                            .load1 = 0.25},
                     R"({"task_id":"t1","test_id":"x1","kind":"ping","status":"ok",)"
                     R"("started_unix_ms":1000,"finished_unix_ms":2000,"load1":0.25})"));
  // reason has a wrapper type with a value member, yet it must appear as a plain string, not as a
  // nested object.
  c.push_back(Golden("result full",
                     Result{.task_id = "t1",
                            .test_id = "x1",
                            .kind = kKindDNS,
                            .ref = "r",
                            .status = kStatusFailed,
                            .code = kCodeDNSFailed,
                            .reason = "dns_nxdomain",
                            .message = "no such host",
                            .started_unix_ms = 1000,
                            .finished_unix_ms = 2000,
                            .load1 = 0.25,
                            .data = json::Raw{R"({"resolver":"system"})"}},
                     R"({"task_id":"t1","test_id":"x1","kind":"dns","ref":"r","status":"failed",)"
                     R"("code":"dns_failed","reason":"dns_nxdomain","message":"no such host",)"
                     R"("started_unix_ms":1000,"finished_unix_ms":2000,"load1":0.25,)"
                     R"("data":{"resolver":"system"}})"));
  // The five base counters are written even at zero; the traffic counters, limited_by and perf are
  // dropped when unset.
  c.push_back(
      Golden("heartbeat minimal", Heartbeat{},
             R"({"load1":0,"mem_used_mb":0,"running_tasks":0,"buffered_bytes":0,"uptime_sec":0})"));
  c.push_back(Golden("heartbeat full",
                     Heartbeat{.load1 = 1.5,
                               .mem_used_mb = 40,
                               .running_tasks = 2,
                               .buffered_bytes = 1024,
                               .uptime_sec = 3600,
                               .traffic_day_bytes = 10,
                               .traffic_month_bytes = 20,
                               .limited_by = "off_hours",
                               .perf = SamplePerf()},
                     R"({"load1":1.5,"mem_used_mb":40,"running_tasks":2,"buffered_bytes":1024,)"
                     R"("uptime_sec":3600,"traffic_day_bytes":10,"traffic_month_bytes":20,)"
                     R"("limited_by":"off_hours","perf":)" +
                         kSamplePerfJSON + "}"));
  // Version 2 adds two keys, which come after load1 so that the version 1 part of the text is
  // unchanged. The share is 1/8, exact in binary.
  Perf v2 = SamplePerf();
  v2.v = 2;
  v2.wake_p99_us = 200;
  v2.wake_over_1ms_share = 0.125;
  c.push_back(Golden("perf v2", v2,
                     R"({"v":2,"cpus":4,"tls_us":900,"parse_us":50,"wake_us":60,)"
                     R"("wake_p90_us":80,"sleep_p90_us":1100,"load1":1.5,"wake_p99_us":200,)"
                     R"("wake_over_1ms_share":0.125})"));
  c.push_back(Golden("error frame bare", ErrorFrame{.code = kCodeProtocolVersion},
                     R"({"code":"protocol_version"})"));
  c.push_back(Golden("error frame with message",
                     ErrorFrame{.code = kCodeAuthFailed, .message = "bad signature"},
                     R"({"code":"auth_failed","message":"bad signature"})"));
  c.push_back(Golden("upgrade", SampleUpgrade(), kSampleUpgradeJSON));
  // A rollback names just the version. The download fields stay in the text as empty strings and a
  // zero size, and the rollback key appears because it is true.
  c.push_back(Golden("upgrade rollback", Upgrade{.version = "1.4.0", .rollback = true},
                     R"({"version":"1.4.0","channel":"","url":"","sha256":"","signature":"",)"
                     R"("size":0,"rollback":true})"));
  // An empty reason is written here, while Result omits its own; the two fields share a name but
  // not the rule.
  c.push_back(Golden("upgrade report empty", UpgradeReport{},
                     R"({"from_version":"","to_version":"","outcome":"","reason":"",)"
                     R"("at_unix_ms":0})"));
  c.push_back(Golden("register request",
                     RegisterRequest{.token = "tok",
                                     .public_key = "cGs=",
                                     .agent_version = "1.4.0",
                                     .platform = kPlatformLinux,
                                     .os = "linux",
                                     .arch = kArchAmd64},
                     R"({"token":"tok","public_key":"cGs=","agent_version":"1.4.0",)"
                     R"("platform":"linux","os":"linux","arch":"amd64"})"));
  c.push_back(
      Golden("register response", RegisterResponse{.node_id = "n-1"}, R"({"node_id":"n-1"})"));
  // An empty gateway list must be written as [], so a reader that expects an array never meets
  // null.
  c.push_back(Golden("bootstrap empty", Bootstrap{}, R"({"gateways":[],"fallback_url":""})"));
  // The first gateway has addrs and cert_pin and the second has neither, so one text shows both
  // the presence and the absence of those keys within a list.
  c.push_back(Golden(
      "bootstrap full",
      Bootstrap{
          .gateways = {GatewayInfo{.id = "gw1",
                                   .url = "wss://gw1.example/v1/ws",
                                   .region = "eu",
                                   .addrs = {"192.0.2.1:443"},
                                   .cert_pin = "cGlu"},
                       GatewayInfo{.id = "gw2", .url = "wss://gw2.example/v1/ws", .region = "us"}},
          .fallback_url = "wss://fb.example/v1/ws",
          .min_agent_version = "1.2.0",
          .upgrade = SampleUpgrade()},
      R"({"gateways":[{"id":"gw1","url":"wss://gw1.example/v1/ws","region":"eu",)"
      R"("addrs":["192.0.2.1:443"],"cert_pin":"cGlu"},)"
      R"({"id":"gw2","url":"wss://gw2.example/v1/ws","region":"us"}],)"
      R"("fallback_url":"wss://fb.example/v1/ws","min_agent_version":"1.2.0","upgrade":)" +
          kSampleUpgradeJSON + "}"));
  return c;
}

// Feeds reencode the golden text, not the text just produced, so the reading half is judged on its
// own even when the first comparison fails.
TEST(RecordsTest, GoldenJSON) {
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    velmar::Result<std::string> got = c.encode();
    // A failed ASSERT returns from the test and skips the cases left, which is needed because the
    // next line dereferences the result. The EXPECT checks let the loop go on.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    velmar::Result<std::string> again = c.reencode(c.want);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, c.want);
  }
}

// Covers three depths: the top-level keys, those of the nested config, and those of objects inside
// a list. Values keep their case; just the keys are matched loosely.
TEST(RecordsTest, KeysMatchRegardlessOfCase) {
  velmar::Result<Welcome> w = Payload<Welcome>(
      kFrameWelcome,
      json::Raw{R"({"SESSION_ID":"s1","Gateway_Id":"gw1","CONFIG":{"Heartbeat_Sec":30,)"
                R"("ALLOWED_KINDS":["dns"],"Active_Windows":[{"START_MIN":5,"End_Min":9}]}})"});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->session_id, "s1");
  EXPECT_EQ(w->gateway_id, "gw1");
  EXPECT_EQ(w->config.heartbeat_sec, 30);
  EXPECT_EQ(w->config.allowed_kinds, std::vector<Kind>{kKindDNS});
  EXPECT_EQ(w->config.active_windows, (std::vector<TimeWindow>{{5, 9}}));
}

// The unknown key comes first and holds nested arrays and a null, so the decoder has to skip a
// whole value to reach task_id. The "task-id" entry follows the real one: were it taken for the
// same key, it would overwrite "t1" with "other". A null leaves the field at its default.
TEST(RecordsTest, UnknownKeysAndNullsAreIgnored) {
  velmar::Result<Task> t = Payload<Task>(
      kFrameTask,
      json::Raw{R"({"future":{"x":[1,{"y":null}]},"task_id":"t1","task-id":"other",)"
                R"("test_id":null,"kind":"trace","ip_version":null,"deadline_unix_ms":7})"});
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->task_id, "t1");  // "_" and "-" are not interchangeable
  EXPECT_EQ(t->test_id, "");
  EXPECT_EQ(t->kind, kKindTrace);
  EXPECT_EQ(t->ip_version, 0);
  // The key is missing altogether, which leaves the raw value empty rather than holding the text
  // null.
  EXPECT_TRUE(t->params.empty());
  EXPECT_EQ(t->deadline_unix_ms, 7);
}

// Uses the form of Payload that fills a caller's record, since a velmar::Result would hold either
// the error or the record, not both. mem_total_mb comes after the bad key, so its value proves
// that decoding went on past the failure.
TEST(RecordsTest, MistypedFieldFailsButFillsTheRest) {
  Hello h;
  Error err =
      Payload(kFrameHello, json::Raw{R"({"node_id":"n-1","emulator":"yes","mem_total_mb":64})"}, h);
  ASSERT_TRUE(err);
  // Looks the typed error up in the chain, so the test does not depend on the wording or on how
  // Payload wraps it.
  const json::FieldError* fe = errors::As<json::FieldError>(err);
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->key, "emulator");
  EXPECT_EQ(h.node_id, "n-1");
  EXPECT_EQ(h.mem_total_mb, 64);
}

// A number, a list and a boolean are each refused for kind or code. This is the strict counterpart
// of FailReasonReadsLeniently, where the same mistakes are tolerated. Here a true value means that
// an Error was returned.
TEST(RecordsTest, WordsMustBeStrings) {
  for (const char* in : {R"({"kind":5})", R"({"kind":["ping"]})", R"({"code":true})"}) {
    SCOPED_TRACE(in);
    Ack a;
    EXPECT_TRUE(Payload(kFrameAck, json::Raw{in}, a));
  }
}

// A missing key and a null both mean "not reported", which must stay distinct from a reported
// false.
TEST(RecordsTest, OptionalBooleanKeepsThreeStates) {
  struct Case {
    const char* in;
    std::optional<bool> want;
  };
  for (const Case& c : {Case{"{}", std::nullopt}, Case{R"({"emulator":null})", std::nullopt},
                        Case{R"({"emulator":false})", false}, Case{R"({"emulator":true})", true}}) {
    SCOPED_TRACE(c.in);
    velmar::Result<Hello> h = Payload<Hello>(kFrameHello, json::Raw{c.in});
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->emulator, c.want);
  }
}

// A code is kept as its text and not mapped to a fixed list, so a word added by a newer peer
// passes through and is written back byte for byte.
TEST(RecordsTest, UnknownWordsAreCarriedUnchanged) {
  const std::string in = R"({"code":"rate_limited","message":"slow down"})";
  velmar::Result<ErrorFrame> e = Payload<ErrorFrame>(kFrameError, json::Raw{in});
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->code, ErrorCode("rate_limited"));
  EXPECT_EQ(*json::Encode(*e), in);
}

// Anything but a string reads as an empty reason, and the record as a whole still decodes, so a
// malformed detail does not cost the result itself.
TEST(RecordsTest, FailReasonReadsLeniently) {
  struct Case {
    const char* reason;
    const char* want;
  };
  const Case cases[] = {{"5", ""},    {"{\"a\":1}", ""}, {"[\"x\"]", ""},
                        {"true", ""}, {"null", ""},      {"\"dns_nxdomain\"", "dns_nxdomain"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Puts the reason between two other keys: status can match only if the decoder consumed the
    // odd value exactly and carried on.
    const std::string in =
        std::string(R"({"task_id":"t1","reason":)") + c.reason + R"(,"status":"failed"})";
    // The outer name is the value-or-error template, the inner one the wire record. Inside this
    // namespace a bare Result means the record, hence the qualification.
    velmar::Result<Result> r = Payload<Result>(kFrameResult, json::Raw{in});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->reason.value, c.want);
    EXPECT_EQ(r->task_id, "t1");
    EXPECT_EQ(r->status, kStatusFailed);
  }
}

// Each end must lie in 0..1439, the minutes of a day. The start may be greater than the end, as in
// 1320..360, which wraps midnight. 1440 is refused even as an end.
TEST(TimeWindowTest, Valid) {
  struct Case {
    TimeWindow w;
    bool want;
  };
  const Case cases[] = {{{0, 0}, true},      {{0, 1439}, true},  {{1439, 1439}, true},
                        {{1320, 360}, true}, {{0, 1440}, false}, {{1440, 0}, false},
                        {{-1, 10}, false},   {{10, -1}, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(Valid(c.w), c.want) << c.w.start_min << ".." << c.w.end_min;
  }
}

TEST(TimeWindowTest, Contains) {
  struct Case {
    TimeWindow w;
    long m;
    bool want;
  };
  const Case cases[] = {
      // wrapping midnight
      {{1320, 360}, 1439, true},
      {{1320, 360}, 0, true},
      {{1320, 360}, 359, true},
      {{1320, 360}, 360, false},
      {{1320, 360}, 1319, false},
      {{1320, 360}, 1320, true},
      {{1320, 360}, 720, false},
      // equal ends: the whole day
      {{600, 600}, 0, true},
      {{600, 600}, 599, true},
      {{600, 600}, 600, true},
      {{600, 600}, 1439, true},
      // within one day: start included, end excluded
      {{60, 120}, 59, false},
      {{60, 120}, 60, true},
      {{60, 120}, 119, true},
      {{60, 120}, 120, false},
      {{0, 1439}, 1439, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Contains(c.w, c.m), c.want)
        << c.w.start_min << ".." << c.w.end_min << " minute " << c.m;
  }
}

TEST(PerfTest, WellFormed) {
  // Applies one change to a sample that passes, so a refusal can be put down to that change alone.
  auto v1 = [](auto change) {
    Perf p = SamplePerf();
    change(p);
    return p;
  };
  // Sets both version 2 fields to values that pass: 300 is above the p90 of 80, and the share of
  // 0.2 lies within 0..1.
  auto v2 = [](auto change) {
    Perf p = SamplePerf();
    p.v = 2;
    p.wake_p99_us = 300;
    p.wake_over_1ms_share = 0.2;
    change(p);
    return p;
  };
  // NaN compares false with everything, so a check that looks for "below 0 or above 1" would let
  // it through. The NaN cases hold WellFormed to tests that demand a value in range.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Perf p;
    bool want;
  };
  // The time limits are tried at 10'000'000 and one above it. "p90 above bound" raises p99 along
  // with p90; otherwise p99 would fall below p90 and the case would fail for that reason instead.
  // Percentiles may be equal but not reversed: with a wake time of 60, a p90 of 60 passes and 59
  // fails. 1e39 is finite as a double but above FLT_MAX (about 3.4e38), so a load must also fit in
  // a float.
  const Case cases[] = {
      {"v1 plausible", v1([](Perf&) {}), true},
      {"v2 plausible", v2([](Perf&) {}), true},
      {"v1 with p99", v1([](Perf& p) { p.wake_p99_us = 5; }), false},
      {"v1 with share", v1([](Perf& p) { p.wake_over_1ms_share = 0.5; }), false},
      {"v1 with NaN share", v1([](Perf& p) { p.wake_over_1ms_share = nan; }), false},
      {"v2 share 1", v2([](Perf& p) { p.wake_over_1ms_share = 1.0; }), true},
      {"v2 share 0", v2([](Perf& p) { p.wake_over_1ms_share = 0; }), true},
      {"v2 share above 1", v2([](Perf& p) { p.wake_over_1ms_share = 1.0001; }), false},
      {"v2 share negative", v2([](Perf& p) { p.wake_over_1ms_share = -0.1; }), false},
      {"v2 share NaN", v2([](Perf& p) { p.wake_over_1ms_share = nan; }), false},
      {"v2 p99 equal p90", v2([](Perf& p) { p.wake_p99_us = p.wake_p90_us; }), true},
      {"v2 p99 below p90", v2([](Perf& p) { p.wake_p99_us = p.wake_p90_us - 1; }), false},
      {"version 0", v1([](Perf& p) { p.v = 0; }), false},
      {"version 3", v2([](Perf& p) { p.v = 3; }), false},
      {"cpus 0", v1([](Perf& p) { p.cpus = 0; }), false},
      {"cpus 1", v1([](Perf& p) { p.cpus = 1; }), true},
      {"cpus 4096", v1([](Perf& p) { p.cpus = 4096; }), true},
      {"cpus 4097", v2([](Perf& p) { p.cpus = 4097; }), false},
      {"p90 below wake", v1([](Perf& p) { p.wake_p90_us = p.wake_us - 1; }), false},
      {"p90 equal wake", v1([](Perf& p) { p.wake_p90_us = p.wake_us; }), true},
      {"tls negative", v1([](Perf& p) { p.tls_us = -1; }), false},
      {"tls at bound", v1([](Perf& p) { p.tls_us = 10'000'000; }), true},
      {"tls above bound", v1([](Perf& p) { p.tls_us = 10'000'001; }), false},
      {"parse above bound", v1([](Perf& p) { p.parse_us = 10'000'001; }), false},
      {"sleep above bound", v1([](Perf& p) { p.sleep_p90_us = 10'000'001; }), false},
      {"wake negative", v1([](Perf& p) { p.wake_us = -5; }), false},
      {"p90 above bound", v2([](Perf& p) { p.wake_p90_us = p.wake_p99_us = 10'000'001; }), false},
      {"p99 above bound", v2([](Perf& p) { p.wake_p99_us = 10'000'001; }), false},
      {"load zero", v1([](Perf& p) { p.load1 = 0; }), true},
      {"load negative", v1([](Perf& p) { p.load1 = -0.01; }), false},
      {"load float max", v1([](Perf& p) { p.load1 = FLT_MAX; }), true},
      {"load above float max", v1([](Perf& p) { p.load1 = 1e39; }), false},
      {"load infinite", v1([](Perf& p) { p.load1 = inf; }), false},
      {"load NaN", v1([](Perf& p) { p.load1 = nan; }), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WellFormed(c.p), c.want) << c.name;
  }
}

TEST(PackageVersionTest, Valid) {
  struct Case {
    std::string s;
    bool want;
  };
  // The length limit is 32 bytes: "1" plus 31 letters passes and one more letter fails. The
  // refusals show that the first character must not be a letter or a dot, and that spaces,
  // slashes, colons, line ends and bytes outside ASCII are not accepted.
  const Case cases[] = {
      {"1.2.3-r1", true},
      {"24.10.0+git~1_a", true},
      {"0", true},
      {"9ABCxyz", true},
      {"1" + std::string(31, 'a'), true},
      {"1" + std::string(32, 'a'), false},
      {"", false},
      {"v1.2.3", false},
      {".1", false},
      {"1.2 3", false},
      {"1.2/3", false},
      {"1.2:3", false},
      {"1.2\n", false},
      {"1.2\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidPackageVersion(c.s), c.want) << '"' << c.s << '"';
  }
}

TEST(BootstrapTest, NormalizedStoresAnEmptyGatewayList) {
  Bootstrap b;
  // Decode returns an Error, which is true on failure, so ASSERT_FALSE here means that the text
  // was read.
  ASSERT_FALSE(json::Decode(R"({"gateways":null,"fallback_url":"wss://fb.example/v1/ws"})", b));
  // A null list received from a peer must go out as [], so that stored text has one form for "no
  // gateways"; the fallback address passes through untouched.
  velmar::Result<std::string> out = json::Encode(Normalized(b));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, R"({"gateways":[],"fallback_url":"wss://fb.example/v1/ws"})");
}

}  // namespace
}  // namespace velmar::proto
