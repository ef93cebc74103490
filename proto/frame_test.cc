/*
 * Pins the exact bytes and error texts of the frame envelope, with records from proto/messages.h
 * serving as sample payloads. The encoding tests compare Encode's output with literal JSON and
 * with what Frame's own field table gives, then probe the size limit from both sides. The decoding
 * tests follow the two stages a reader goes through: Decode takes the envelope and leaves "d" as
 * raw bytes, and Payload then turns those bytes into a record. The last test runs a task through
 * the whole path.
 */
#include "proto/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "proto/messages.h"

namespace velmar::proto {
namespace {

using ::testing::StartsWith;

// An empty optional must pick the overload that drops "d" altogether, so both calls give the same
// text rather than a "d" of null.
TEST(EncodeTest, NoPayloadAndSeqZeroGiveTypeAlone) {
  velmar::Result<std::string> a = Encode(kFrameHeartbeat, 0);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, R"({"t":"hb"})");

  velmar::Result<std::string> b = Encode(kFrameHeartbeat, 0, std::optional<Heartbeat>());
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*b, R"({"t":"hb"})");
}

// Heartbeat's zero buffered_bytes still appears because its field has no kOmitEmpty, while the
// zero traffic counters, the empty limited_by and the absent perf vanish.
TEST(EncodeTest, KeysInOrderTypeSeqPayload) {
  Heartbeat hb{.load1 = 0.5, .mem_used_mb = 12, .running_tasks = 1, .uptime_sec = 9};
  velmar::Result<std::string> out = Encode(kFrameHeartbeat, 7, hb);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, R"({"t":"hb","seq":7,"d":{"load1":0.5,"mem_used_mb":12,"running_tasks":1,)"
                  R"("buffered_bytes":0,"uptime_sec":9}})");
}

// EncodeFrame writes the envelope by hand, so nothing but this comparison ties it to
// JSONFields(const Frame*). A key added, renamed or reordered there has to be repeated in
// EncodeFrame.
TEST(EncodeTest, SameBytesAsTheFrameRecord) {
  struct Case {
    std::string t;
    uint64_t seq;
    std::string payload;  // as the encoder writes it; empty: none
  };
  // The rows cover seq left out and at the top of uint64_t, types that need escaping or are not
  // valid UTF-8, and a payload of literal null, which is not empty and so is still written as "d".
  const Case cases[] = {
      {"hb", 0, ""},
      {"hb", 1, ""},
      {"result", 18446744073709551615u, R"({"task_id":"a"})"},
      {"x<&>\u2028\"\\\n\x01", 3, "null"},
      {"\xff\xfe", 0, "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    velmar::Result<std::string> want =
        json::Encode(Frame{.t = c.t, .seq = c.seq, .d = json::Raw{c.payload}});
    ASSERT_TRUE(want) << want.error().Message();
    velmar::Result<std::string> got =
        c.payload.empty() ? Encode(c.t, c.seq) : Encode(c.t, c.seq, json::Raw{c.payload});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *want);
  }
}

// JSON has no form for NaN, so the payload's encoding fails before any frame is built. The message
// must be the prefix followed by the cause's own text, with the cause still reachable.
TEST(EncodeTest, PayloadFailureIsWrapped) {
  Heartbeat hb{.load1 = std::numeric_limits<double>::quiet_NaN()};
  velmar::Result<std::string> out = Encode(kFrameHeartbeat, 1, hb);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), StartsWith("proto: encode hb payload: "));
  ASSERT_TRUE(out.error().Cause());
  EXPECT_EQ(out.error().Message(), "proto: encode hb payload: " + out.error().Cause().Message());
}

// The frame's length is only known once encoded: the limit is on the whole frame, not on the
// payload, and escaping can make a frame longer than its payload's text.
class FrameSizeTest : public ::testing::Test {
 protected:
  // An "error" frame whose encoding is exactly `size` bytes, filled with `fill`.
  static ErrorFrame OfSize(std::size_t size, char fill = 'a') {
    // The probe's message must not be empty: the field is kOmitEmpty, so its key would vanish and
    // the overhead would come out too small. The probe encodes to
    // {"t":"error","seq":1,"d":{"code":"x","message":"a"}}, 52 bytes, so the overhead is 51.
    ErrorFrame e{.code = "x", .message = "a"};
    const std::size_t overhead = Encode(kFrameError, 1, e)->size() - 1;
    // For MaxFrameBytes this gives 1048576 - 51 = 1048525 characters. It holds while fill encodes
    // as one byte, the caller encodes with a one-digit seq as the probe did, and size is at least
    // 52; below 51 the unsigned subtraction would wrap.
    e.message.assign(size - overhead, fill);
    return e;
  }
};

// EncodeFrame refuses with > and not >=, so a frame of 1048576 bytes passes and one of 1048577
// fails with the sentinel itself, unwrapped.
TEST_F(FrameSizeTest, ExactlyMaxPassesOneMoreFails) {
  velmar::Result<std::string> at = Encode(kFrameError, 1, OfSize(MaxFrameBytes));
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(at->size(), MaxFrameBytes);

  velmar::Result<std::string> over = Encode(kFrameError, 1, OfSize(MaxFrameBytes + 1));
  ASSERT_FALSE(over);
  EXPECT_TRUE(errors::Is(over.error(), ErrFrameTooLarge));
  EXPECT_EQ(over.error().Message(), "proto: frame exceeds MaxFrameBytes");
}

TEST_F(FrameSizeTest, EscapesCountTowardsTheLimit) {
  // Each '<' is written as the six bytes \u003c.
  ErrorFrame e{.code = "x", .message = std::string(MaxFrameBytes / 6, '<')};
  // The message holds 1048576 / 6 = 174762 characters, far below the limit as text. Escaped it
  // takes 1048572 bytes, and the 51 bytes around it bring the frame to 1048623.
  velmar::Result<std::string> out = Encode(kFrameError, 1, e);
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ErrFrameTooLarge));
}

// The receiving side must accept the longest frame the sending side can produce, so both share the
// same inclusive bound.
TEST_F(FrameSizeTest, DecodeAcceptsMaxAndRefusesLongerUnread) {
  std::string at = *Encode(kFrameError, 1, OfSize(MaxFrameBytes));
  velmar::Result<Frame> ok = Decode(at);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->t, kFrameError);

  // Not JSON at all: only the length can have refused it.
  velmar::Result<Frame> over = Decode(std::string(MaxFrameBytes + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_TRUE(errors::Is(over.error(), ErrFrameTooLarge));
}

// Keys match without regard to case, so "seq" and "Seq" count as duplicates and the later value,
// 2, stays. Whitespace around the payload is dropped, but inside it the spacing and the spelling
// 2.50 survive, since d holds the sent bytes.
TEST(DecodeTest, LenientEnvelope) {
  struct Case {
    const char* name;
    std::string in;
    std::string t;
    uint64_t seq;
    std::string d;
  };
  const Case cases[] = {
      {"plain", R"({"t":"task","seq":3,"d":{"task_id":"a"}})", "task", 3, R"({"task_id":"a"})"},
      {"capitals", R"({"T":"task","SEQ":3,"D":{"task_id":"a"}})", "task", 3, R"({"task_id":"a"})"},
      {"unknown keys", R"({"x":1,"t":"hb","y":{"z":[]}})", "hb", 0, ""},
      {"unknown type kept", R"({"t":"future_thing"})", "future_thing", 0, ""},
      {"later duplicate wins", R"({"t":"a","t":"b","seq":1,"Seq":2})", "b", 2, ""},
      {"null payload is none", R"({"t":"welcome","d":null})", "welcome", 0, ""},
      {"payload bytes kept", "{ \"t\" : \"x\" , \"d\" : {\"a\" : [1, 2.50]} }\n", "x", 0,
       R"({"a" : [1, 2.50]})"},
      {"max seq", R"({"t":"hb","seq":18446744073709551615})", "hb", 18446744073709551615u, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmar::Result<Frame> f = Decode(c.in);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->t.value, c.t);
    EXPECT_EQ(f->seq, c.seq);
    EXPECT_EQ(f->d.bytes, c.d);
  }
}

// A missing, empty or null type is valid JSON that leaves t empty, so Decode's own check refuses
// it with a fixed text. The other rows fail inside the JSON decoder and carry its error as the
// cause; 18446744073709551616 is one more than uint64_t can hold.
TEST(DecodeTest, Refusals) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the exact text, or the prefix of a wrapped JSON failure
    bool wrapped;
  };
  const Case cases[] = {
      {"seq without type", R"({"seq":1})", "proto: frame without type", false},
      {"empty type", R"({"t":"","d":{}})", "proto: frame without type", false},
      {"null type", R"({"t":null})", "proto: frame without type", false},
      {"malformed", R"({"t":"hb")", "proto: decode frame: ", true},
      {"empty input", "", "proto: decode frame: ", true},
      {"not an object", R"(["hb"])", "proto: decode frame: ", true},
      {"trailing data", R"({"t":"hb"} {})", "proto: decode frame: ", true},
      {"type not a string", R"({"t":1})", "proto: decode frame: ", true},
      {"seq negative", R"({"t":"hb","seq":-1})", "proto: decode frame: ", true},
      {"seq fraction", R"({"t":"hb","seq":1.5})", "proto: decode frame: ", true},
      {"seq too large", R"({"t":"hb","seq":18446744073709551616})", "proto: decode frame: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmar::Result<Frame> f = Decode(c.in);
    ASSERT_FALSE(f);
    if (c.wrapped) {
      EXPECT_THAT(f.error().Message(), StartsWith(c.want));
      ASSERT_TRUE(f.error().Cause());
      EXPECT_EQ(f.error().Message(), c.want + f.error().Cause().Message());
    } else {
      EXPECT_EQ(f.error().Message(), c.want);
    }
  }
}

// Decode accepts a frame without "d" and leaves f->d empty; the refusal comes when a record is
// asked for. The type passed to Payload serves to name the frame in the error.
TEST(PayloadTest, MissingPayloadNamesTheType) {
  velmar::Result<Frame> f = Decode(R"({"t":"welcome","seq":4})");
  ASSERT_TRUE(f) << f.error().Message();
  velmar::Result<Welcome> w = Payload<Welcome>(f->t, f->d);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "proto: welcome frame has no payload");
}

TEST(PayloadTest, FailureKeepsWhatWasDecoded) {
  // The session reads a gateway's error frame even when one of its fields is mistyped.
  ErrorFrame e{.message = "stale"};
  Error err = Payload(kFrameError, json::Raw{R"({"code":"auth_failed","message":7})"}, e);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("proto: decode error payload: "));
  EXPECT_EQ(err.Message(), "proto: decode error payload: " + err.Cause().Message());
  // The mistyped message does not cost the caller the code, which is a valid string and is stored
  // despite the error.
  EXPECT_EQ(e.code, kCodeAuthFailed);
  // "stale" is gone because Payload resets the record before decoding, and the number 7 stores
  // nothing in its place.
  EXPECT_EQ(e.message, "");
}

// Unlike a mistyped field, broken syntax must store nothing: task_id is complete before the text
// breaks off, yet "t1" must not show up in the record, and neither may the old value.
TEST(PayloadTest, MalformedPayloadFillsNothing) {
  Task t{.task_id = "stale"};
  Error err = Payload(kFrameTask, json::Raw{R"({"task_id":"t1","kind":)"}, t);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("proto: decode task payload: "));
  EXPECT_EQ(t.task_id, "");
}

// The payload is well-formed JSON of the wrong shape, which must fail rather than give a Park with
// default values.
TEST(PayloadTest, PayloadNotAnObjectFails) {
  velmar::Result<Park> p = Payload<Park>(kFramePark, json::Raw{"[1000]"});
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), StartsWith("proto: decode park payload: "));
}

// The kind's parameters are raw JSON nested in the raw payload, so they must come through two
// decodings unchanged. The deadline does not fit in 32 bits, which would expose a narrowed field.
TEST(FrameTest, RoundTripThroughTheWire) {
  Task task{.task_id = "t-1",
            .test_id = "s-9",
            .kind = kKindDNS,
            .ip_version = 6,
            .params = json::Raw{R"({"name":"example.org","type":"AAAA"})"},
            .deadline_unix_ms = 1717171717171};
  velmar::Result<std::string> wire = Encode(kFrameTask, 42, task);
  ASSERT_TRUE(wire) << wire.error().Message();
  velmar::Result<Frame> f = Decode(*wire);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->t, kFrameTask);
  EXPECT_EQ(f->seq, 42u);
  velmar::Result<Task> got = Payload<Task>(f->t, f->d);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->task_id, task.task_id);
  EXPECT_EQ(got->test_id, task.test_id);
  EXPECT_EQ(got->kind, task.kind);
  EXPECT_EQ(got->ip_version, 6);
  EXPECT_EQ(got->params, task.params);
  EXPECT_EQ(got->deadline_unix_ms, task.deadline_unix_ms);
}

}  // namespace
}  // namespace velmar::proto
