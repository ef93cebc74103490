/*
 * Checks framing in both directions without a socket. Hand-built server bytes go through the Feed
 * helper, which cuts them into pieces for a fresh FrameReader and gathers messages, stop flag and
 * fault in one Got to compare. For the writing side, Parse decodes AppendFrame's output without
 * sharing code with the reader, so an error in one is not hidden by the same error in the other.
 * Close frames are built with ClosePayload, which has its own test against fixed bytes.
 */
#include "base/ws/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar::ws::internal {
namespace {

// A server frame (unmasked) built byte by byte, so that a test can also write what a correct
// writer never would.
std::string Frame(std::uint8_t b0, std::string_view payload) {
  // b0 goes out as given, with FIN, RSV and opcode bits together: 0x81 is a whole text message,
  // 0x01 a first fragment and 0xc1 a text frame with RSV1 set.
  std::string f(1, static_cast<char>(b0));
  std::uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>(n >> s);
  }
  return f + std::string(payload);
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// ClosePayload does not check the code, so refused ones such as 1005 can be built too; code 0
// would give an empty payload.
std::string Close(std::uint16_t code, std::string_view reason) {
  return Frame(0x88, ClosePayload(code, reason));
}

// Mirrors Message, which has no comparison of its own; the defaulted one lets EXPECT_EQ compare
// whole vectors.
struct Want {
  Opcode opcode;
  std::string payload;
  std::uint16_t close_code = 0;
  bool operator==(const Want&) const = default;
};

// GoogleTest prints mismatches through this. The payload is cut to 20 bytes because some cases
// carry 70000.
std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << "{" << static_cast<int>(w.opcode) << ", " << w.payload.size() << " bytes \""
            << w.payload.substr(0, 20) << "\", " << w.close_code << "}";
}

struct Got {
  std::vector<Want> messages;
  bool stopped;
  std::uint16_t fault;
};

// piece must not be 0, or the loop would never advance; substr shortens the last piece. Pieces
// keep coming after the reader stops, which is how the cases show that later bytes are ignored.
Got Feed(std::string_view input, std::size_t piece, std::size_t limit) {
  FrameReader r(limit);
  std::vector<Message> out;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    std::string_view part = input.substr(at, piece);
    r.Feed(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()), out);
  }
  Got g{{}, r.Stopped(), r.Fault()};
  for (Message& m : out) g.messages.push_back({m.opcode, m.payload, m.close_code});
  return g;
}

TEST(FrameReaderTest, Cases) {
  // Above 65535, so that a message of exactly the limit needs the 64-bit length form.
  constexpr std::size_t kLimit = 70000;
  const std::string big(kLimit, 'b');
  struct Case {
    std::string name;
    std::string input;
    std::vector<Want> want;
    std::uint16_t fault = 0;
    bool stopped = false;  // implied by a fault
  };
  // Each expected list holds what is delivered before any stop. Where fragments exceed the limit
  // in sum, neither half of 40000 bytes is too long alone; the second is refused at its header, as
  // only 30000 bytes remain.
  const Case cases[] = {
      // The examples of the protocol's definition.
      {"text", Bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}), {{Opcode::kText, "Hello"}}},
      {"fragments",
       Bytes({0x01, 0x03, 'H', 'e', 'l', 0x80, 0x02, 'l', 'o'}),
       {{Opcode::kText, "Hello"}}},
      {"ping", Bytes({0x89, 0x05, 'H', 'e', 'l', 'l', 'o'}), {{Opcode::kPing, "Hello"}}},
      {"binary, 16-bit length",
       Frame(0x82, std::string(256, 'x')),
       {{Opcode::kBinary, std::string(256, 'x')}}},
      {"16-bit length at its top",
       Frame(0x82, std::string(65535, 'y')),
       {{Opcode::kBinary, std::string(65535, 'y')}}},
      {"64-bit length, exactly the limit", Frame(0x81, big), {{Opcode::kText, big}}},
      {"a length longer than needed is still read",
       Bytes({0x81, 126, 0, 2, 'o', 'k', 0x81, 127, 0, 0, 0, 0, 0, 0, 0, 1, '!'}),
       {{Opcode::kText, "ok"}, {Opcode::kText, "!"}}},
      {"empty message and empty fragments",
       Frame(0x81, "") + Frame(0x02, "") + Frame(0x00, "") + Frame(0x80, "z"),
       {{Opcode::kText, ""}, {Opcode::kBinary, "z"}}},
      {"control frames between fragments keep their order",
       Frame(0x01, "a") + Frame(0x89, "p") + Frame(0x00, "b") + Frame(0x8a, "q") + Frame(0x80, "c"),
       {{Opcode::kPing, "p"}, {Opcode::kPong, "q"}, {Opcode::kText, "abc"}}},
      {"control payload of 125 bytes",
       Frame(0x8a, std::string(125, 'c')),
       {{Opcode::kPong, std::string(125, 'c')}}},
      {"close with code and reason; what follows is ignored",
       Close(4001, "bye") + Frame(0x81, "after"),
       {{Opcode::kClose, "bye", 4001}},
       0,
       true},
      {"close without a code", Frame(0x88, ""), {{Opcode::kClose, "", kCloseNoStatus}}, 0, true},
      {"close codes at the edges of the ranges",
       Close(1000, "") + Frame(0x81, "x"),
       {{Opcode::kClose, "", 1000}},
       0,
       true},
      {"close 1014", Close(1014, ""), {{Opcode::kClose, "", 1014}}, 0, true},
      {"close 3000", Close(3000, ""), {{Opcode::kClose, "", 3000}}, 0, true},
      {"close 4999", Close(4999, "r"), {{Opcode::kClose, "r", 4999}}, 0, true},
      // Faults: the messages before one are kept.
      {"close of one byte",
       Frame(0x81, "kept") + Bytes({0x88, 0x01, 0x03}),
       {{Opcode::kText, "kept"}},
       kCloseProtocolError},
      {"close 999", Close(999, ""), {}, kCloseProtocolError},
      {"close 1004", Close(1004, ""), {}, kCloseProtocolError},
      {"close 1005 on the wire", Close(1005, ""), {}, kCloseProtocolError},
      {"close 1006 on the wire", Close(1006, ""), {}, kCloseProtocolError},
      {"close 1015", Close(1015, ""), {}, kCloseProtocolError},
      {"close 2999", Close(2999, ""), {}, kCloseProtocolError},
      {"close 5000", Close(5000, ""), {}, kCloseProtocolError},
      {"RSV1", Frame(0xc1, "x"), {}, kCloseProtocolError},
      {"RSV2", Frame(0xa1, "x"), {}, kCloseProtocolError},
      {"RSV3", Frame(0x91, "x"), {}, kCloseProtocolError},
      {"reserved data opcode", Frame(0x83, "x"), {}, kCloseProtocolError},
      {"reserved control opcode", Frame(0x8b, "x"), {}, kCloseProtocolError},
      {"masked server frame", Bytes({0x81, 0x81, 1, 2, 3, 4, 'x' ^ 1}), {}, kCloseProtocolError},
      {"fragmented ping", Frame(0x09, "x"), {}, kCloseProtocolError},
      {"ping of 126 bytes", Frame(0x89, std::string(126, 'p')), {}, kCloseProtocolError},
      {"continuation with nothing to continue", Frame(0x80, "x"), {}, kCloseProtocolError},
      {"new message inside a fragmented one",
       Frame(0x01, "a") + Frame(0x81, "b"),
       {},
       kCloseProtocolError},
      {"64-bit length with its top bit set",
       Bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}),
       {},
       kCloseProtocolError},
      {"one byte over the limit", Frame(0x81, big + "b"), {}, kCloseMessageTooBig},
      {"fragments over the limit in sum",
       Frame(0x01, std::string(40000, 'f')) + Frame(0x80, std::string(40000, 'f')),
       {},
       kCloseMessageTooBig},
      // Refused from the length alone: nothing of the 2^62 bytes is waited for or allocated.
      {"a huge length", Bytes({0x82, 127, 0x40, 0, 0, 0, 0, 0, 0, 0}), {}, kCloseMessageTooBig},
  };
  for (const Case& tc : cases) {
    // Single bytes split every header, pieces of 3 cut at shifting places, and the whole input
    // makes one Feed call handle several frames. The outcome must be the same for all three.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, tc.input.size()}) {
      SCOPED_TRACE(tc.name + ", pieces of " + std::to_string(piece));
      Got g = Feed(tc.input, piece, kLimit);
      EXPECT_EQ(g.messages, tc.want);
      EXPECT_EQ(g.fault, tc.fault);
      EXPECT_EQ(g.stopped, tc.stopped || tc.fault != 0);
    }
  }
}

TEST(FrameReaderTest, LimitChangesForMessagesNotBegun) {
  // The first fragment uses 3 of the 4 bytes, leaving room for 1, so the 2 bytes of the next are
  // refused though the new limit of 100 would hold them.
  FrameReader r(4);
  std::vector<Message> out;
  std::string in = Frame(0x01, "abc");
  r.Feed(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), out);
  r.SetMaxMessage(100);
  // The message begun under the limit of 4 stays bound by it.
  in = Frame(0x80, "de");
  r.Feed(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), out);
  EXPECT_EQ(r.Fault(), kCloseMessageTooBig);
  EXPECT_TRUE(out.empty());

  // Here the limit changes before a message begins and takes effect. out is still empty from the
  // first half, so it can be reused.
  FrameReader r2(4);
  r2.SetMaxMessage(100);
  in = Frame(0x81, std::string(100, 'a'));
  r2.Feed(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload.size(), 100u);
}

// Unmasks a client frame the way a server reads it.
struct Parsed {
  bool fin;
  int opcode;
  bool masked;
  std::uint64_t len;
  std::size_t header;
  std::string payload;
};

// f must hold exactly one frame: whatever follows the header counts as payload, so missing or
// surplus bytes show up as a difference from what was written. at() throws when the header is cut
// short.
Parsed Parse(const std::string& f) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(f.at(i)); };
  Parsed p{(b(0) & 0x80) != 0, b(0) & 0x0f, (b(1) & 0x80) != 0, b(1) & 0x7fu, 2, ""};
  std::size_t ext = p.len == 126 ? 2 : p.len == 127 ? 8 : 0;
  if (ext) {
    p.len = 0;
    for (std::size_t i = 0; i < ext; ++i) p.len = (p.len << 8) | b(2 + i);
  }
  // For 65536 bytes this is 2 + 8 + 4 = 14. The key lies just before the payload, at 2 + ext.
  p.header = 2 + ext + (p.masked ? 4 : 0);
  for (std::size_t i = 0; i < f.size() - p.header; ++i) {
    p.payload += static_cast<char>(b(p.header + i) ^ (p.masked ? b(2 + ext + i % 4) : 0));
  }
  return p;
}

TEST(AppendFrameTest, MaskedFrames) {
  // The masked "Hello" of the protocol's definition.
  std::string out;
  AppendFrame(out, Opcode::kText, true, "Hello", {0x37, 0xfa, 0x21, 0x3d});
  EXPECT_EQ(out, Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));

  struct Case {
    std::size_t len;
    std::size_t header;  // with the mask key
  };
  // Lengths on both sides of each change of length form. 125, 65535 and 100003 are no multiples of
  // 8 and leave 5, 7 and 3 bytes to the bytewise tail of the masking.
  const Case cases[] = {{0, 6}, {1, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}, {100003, 14}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.len);
    std::string payload(tc.len, '\0');
    // The pattern repeats only every 256 bytes, so masking that slipped by a few bytes would show.
    for (std::size_t i = 0; i < tc.len; ++i) payload[i] = static_cast<char>(i * 7 + 1);
    std::string f = "prefix";  // appended, never replaced
    AppendFrame(f, Opcode::kBinary, false, payload, {0xa5, 0x01, 0xff, 0x5a});
    ASSERT_TRUE(f.starts_with("prefix"));
    Parsed p = Parse(f.substr(6));
    EXPECT_FALSE(p.fin);
    EXPECT_EQ(p.opcode, 2);
    EXPECT_TRUE(p.masked);
    EXPECT_EQ(p.len, tc.len);
    EXPECT_EQ(p.header, tc.header);
    EXPECT_EQ(p.payload, payload);
  }
}

TEST(ClosePayloadTest, CodeAndReason) {
  // 1000 is 0x03e8 and 4001 is 0x0fa1, high byte first. Code 0 drops the reason too, as a reason
  // cannot stand without a code before it.
  EXPECT_EQ(ClosePayload(1000, "done"), Bytes({0x03, 0xe8, 'd', 'o', 'n', 'e'}));
  EXPECT_EQ(ClosePayload(4001, ""), Bytes({0x0f, 0xa1}));
  EXPECT_EQ(ClosePayload(0, "ignored"), "");
}

}  // namespace
}  // namespace velmar::ws::internal
