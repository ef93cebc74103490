#include "probe/httpprobe/body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"

namespace velmar::httpprobe {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::size_t kBudget = static_cast<std::size_t>(kBodyBudget);
constexpr char kEmptySHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A body whose bytes differ from place to place, so that a hash tells which bytes were counted.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string HexSHA256(std::string_view s) { return crypto::HexEncode(crypto::SHA256Sum(s)); }

// One step of a scripted body: bytes (given out over as many reads as the buffers need) or a
// failing read.
struct Step {
  std::string bytes;
  Error err;
};

// A body read that follows its script and then reports the end of the body. It gives at most
// piece bytes per read, records every buffer size it was asked to fill and the bytes given.
class ScriptedBody {
 public:
  explicit ScriptedBody(std::vector<Step> steps, std::size_t piece = SIZE_MAX)
      : steps_(std::move(steps)), piece_(piece) {}

  BodyRead Reader() {
    return [this](std::span<std::uint8_t> buf) -> Result<std::size_t> {
      asks.push_back(buf.size());
      while (next_ < steps_.size() && !steps_[next_].err && steps_[next_].bytes.empty()) ++next_;
      if (next_ == steps_.size()) return 0;
      Step& s = steps_[next_];
      if (s.err) {
        ++next_;
        return Fail(s.err);
      }
      std::size_t n = std::min({buf.size(), s.bytes.size(), piece_});
      std::memcpy(buf.data(), s.bytes.data(), n);
      s.bytes.erase(0, n);
      given += n;
      return n;
    };
  }

  std::vector<std::size_t> asks;
  std::size_t given = 0;

 private:
  std::vector<Step> steps_;
  std::size_t piece_;
  std::size_t next_ = 0;
};

// Counts the calls of done and the bytes the body had given out at the first of them.
struct DoneProbe {
  int calls = 0;
  std::size_t given_at_first = 0;
  std::size_t asks_at_first = 0;
};

struct BudgetCase {
  const char* name;
  std::size_t size;    // body bytes served
  bool fail_after;     // the read after the body fails instead of ending it
  std::int64_t bytes;  // counted
  bool truncated;
  int done_calls;
};

class BodyBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(BodyBudgetTest, CountsHashesAndProbesOneByteBeyond) {
  const BudgetCase& c = GetParam();
  std::string body = Pattern(c.size);
  std::vector<Step> steps{{body, {}}};
  Error broken = errors::New("test: connection reset");
  if (c.fail_after) steps.push_back({"", broken});
  ScriptedBody script(steps);
  DoneProbe probe;
  BodyRead read = script.Reader();
  auto [stats, err] = ReadBody(read, {}, [&] {
    if (probe.calls++ == 0) {
      probe.given_at_first = script.given;
      probe.asks_at_first = script.asks.size();
    }
  });

  std::string counted = body.substr(0, static_cast<std::size_t>(c.bytes));
  EXPECT_EQ(stats.bytes, c.bytes);
  EXPECT_EQ(stats.truncated, c.truncated);
  EXPECT_EQ(stats.sha256_hex, HexSHA256(counted));
  EXPECT_EQ(stats.head, counted.substr(0, kHeadBytes));
  EXPECT_EQ(probe.calls, c.done_calls);
  if (c.done_calls > 0) {
    // done marks the end of the download: after the counted bytes, before the byte beyond.
    EXPECT_EQ(probe.given_at_first, kBudget);
    ASSERT_EQ(script.asks.size(), probe.asks_at_first + 1);
    EXPECT_GE(script.asks.back(), 1u);
  }
  // At most the budget and one probe byte are taken from any body.
  EXPECT_LE(script.given, kBudget + 1);
  // Only a failure within the budget counts: the probe read's is no failure of the body.
  if (c.fail_after && c.size < kBudget) {
    EXPECT_TRUE(errors::Is(err, broken)) << err.Message();
  } else {
    EXPECT_FALSE(err) << err.Message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BodyBudgetTest,
    ::testing::Values(BudgetCase{"Empty", 0, false, 0, false, 0},
                      BudgetCase{"Small", 100, false, 100, false, 0},
                      BudgetCase{"OneReadAndOneByte", kBodyReadBytes + 1, false, kBodyReadBytes + 1,
                                 false, 0},
                      BudgetCase{"OneByteShort", kBudget - 1, false, kBodyBudget - 1, false, 0},
                      BudgetCase{"ExactlyTheBudget", kBudget, false, kBodyBudget, false, 1},
                      BudgetCase{"OneByteMore", kBudget + 1, false, kBodyBudget, true, 1},
                      BudgetCase{"FarMore", 3 * kBudget, false, kBodyBudget, true, 1},
                      BudgetCase{"FailsWithinTheBudget", 1000, true, 1000, false, 0},
                      BudgetCase{"FailsAtTheProbeByte", kBudget, true, kBodyBudget, false, 1}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

TEST(ReadBodyTest, ExactBudgetAndOneMoreHashAlike) {
  std::string body = Pattern(kBudget + 1);
  ScriptedBody exact({{body.substr(0, kBudget), {}}});
  ScriptedBody longer({{body, {}}});
  auto [a, a_err] = ReadBody(exact.Reader(), {}, {});
  auto [b, b_err] = ReadBody(longer.Reader(), {}, {});
  EXPECT_FALSE(a_err);
  EXPECT_FALSE(b_err);
  EXPECT_FALSE(a.truncated);
  EXPECT_TRUE(b.truncated);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.sha256_hex, b.sha256_hex);
  EXPECT_EQ(a.sha256_hex.size(), 64u);
}

TEST(ReadBodyTest, EmptyBodyHashesNoBytes) {
  ScriptedBody script({});
  auto [stats, err] = ReadBody(script.Reader(), {"x"}, {});
  EXPECT_FALSE(err);
  EXPECT_EQ(stats.sha256_hex, kEmptySHA256);
  EXPECT_THAT(stats.matched, IsEmpty());
  EXPECT_EQ(stats.Title(), "");
}

// Reads never ask for more than one buffer nor beyond the budget, whatever pieces the body
// comes in; pieces of 1000 bytes leave 152 bytes of budget for the last read.
TEST(ReadBodyTest, ReadsStayWithinBufferAndBudget) {
  for (std::size_t piece : {std::size_t{1000}, std::size_t{32767}, SIZE_MAX}) {
    SCOPED_TRACE(piece);
    ScriptedBody script({{Pattern(kBudget + 5000), {}}}, piece);
    auto [stats, err] = ReadBody(script.Reader(), {}, {});
    EXPECT_FALSE(err);
    EXPECT_TRUE(stats.truncated);
    ASSERT_FALSE(script.asks.empty());
    std::size_t counted = 0;
    for (std::size_t i = 0; i + 1 < script.asks.size(); ++i) {
      EXPECT_GE(script.asks[i], 1u);
      EXPECT_LE(script.asks[i], std::min(kBodyReadBytes, kBudget - counted)) << "read " << i;
      counted += std::min(script.asks[i], piece);
    }
    EXPECT_EQ(counted, kBudget);
  }
}

TEST(ReadBodyTest, ErrorKeepsWhatCameBefore) {
  Error reset = errors::New("test: connection reset by peer");
  ScriptedBody script({{"<title>Half</title> a needle", {}}, {"", reset}, {"more", {}}});
  auto [stats, err] = ReadBody(script.Reader(), {"needle", "more"}, {});
  EXPECT_TRUE(errors::Is(err, reset)) << err.Message();
  EXPECT_EQ(stats.bytes, 28);
  EXPECT_FALSE(stats.truncated);
  EXPECT_EQ(stats.sha256_hex, HexSHA256("<title>Half</title> a needle"));
  EXPECT_THAT(stats.matched, ElementsAre("needle"));
  EXPECT_EQ(stats.Title(), "Half");
}

TEST(ReadBodyTest, ErrorOnTheFirstReadStillHashes) {
  Error refused = errors::New("test: stream refused");
  ScriptedBody script({{"", refused}});
  auto [stats, err] = ReadBody(script.Reader(), {}, {});
  EXPECT_TRUE(errors::Is(err, refused));
  EXPECT_EQ(stats.bytes, 0);
  EXPECT_EQ(stats.sha256_hex, kEmptySHA256);
}

TEST(ReadBodyTest, KeywordsAcrossReadsCaseAndBudget) {
  // "Needle" spans bytes 32765..32770, so whole-buffer reads split it; "Beyond" lies past 64 KiB
  // (matching is not limited to the head); "Late" is the byte past the budget, never counted.
  std::string body = std::string(kBodyReadBytes - 3, '.') + "Needle" + std::string(70000, '.') +
                     "Beyond" + std::string(kBudget, '.');
  body.resize(kBudget);
  body += "Late";
  ScriptedBody script({{body, {}}});
  auto [stats, err] =
      ReadBody(script.Reader(), {"Beyond", "needle", "Needle", "Late", "Needle"}, {});
  EXPECT_FALSE(err);
  EXPECT_TRUE(stats.truncated);
  EXPECT_THAT(stats.matched, ElementsAre("Beyond", "Needle", "Needle"));
}

// The head holds the first 64 KiB, so a title must close within them.
TEST(ReadBodyTest, TitleMustCloseWithinTheHead) {
  for (std::size_t shift : {0, 1}) {
    SCOPED_TRACE(shift);
    // With shift 0 "</title" ends at byte 65536 exactly; with 1 its last letter lies beyond.
    std::string body = "<title>Edge";
    body += std::string(kHeadBytes - body.size() - 7 + shift, ' ');
    body += "</title> and on";
    ScriptedBody script({{body, {}}});
    auto [stats, err] = ReadBody(script.Reader(), {}, {});
    EXPECT_FALSE(err);
    EXPECT_EQ(stats.head.size(), kHeadBytes);
    EXPECT_EQ(stats.Title(), shift == 0 ? "Edge" : "");
  }
}

struct MatchCase {
  const char* name;
  std::vector<std::string> keywords;
  std::vector<std::string> chunks;
  std::vector<std::string> found;
};

class KeywordMatcherTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(KeywordMatcherTest, FindsAcrossChunks) {
  const MatchCase& c = GetParam();
  KeywordMatcher m = NewKeywordMatcher(c.keywords);
  for (const std::string& chunk : c.chunks) m.Feed(chunk);
  EXPECT_EQ(m.Found(), c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeywordMatcherTest,
    ::testing::Values(
        MatchCase{"NoKeywords", {}, {"anything"}, {}},
        MatchCase{"WithinOneChunk", {"cd"}, {"abcdef"}, {"cd"}},
        MatchCase{"OverByteSizedChunks", {"cde"}, {"a", "b", "c", "d", "e", "f"}, {"cde"}},
        MatchCase{"LongerThanEachChunk", {"abcdef"}, {"ab", "cd", "ef"}, {"abcdef"}},
        // keep comes from the longest keyword; a short one straddles just the same.
        MatchCase{"ShortStraddlesBesideLong", {"xy", "longkeyword"}, {"..x", "y.."}, {"xy"}},
        MatchCase{"OneByteKeywordsNeedNoTail", {"q", "z"}, {"aaa", "aqa", ""}, {"q"}},
        MatchCase{"BrokenByAByte", {"abc"}, {"ab", "Xc"}, {}},
        MatchCase{"RepeatedPrefix", {"aab"}, {"aa", "ab"}, {"aab"}},
        MatchCase{"LetterCaseCounts", {"Needle", "NEEDLE"}, {"a needle", " NEEDLe"}, {}},
        MatchCase{"TaskOrderAndDuplicates", {"b", "a", "b"}, {"a", "b"}, {"b", "a", "b"}},
        MatchCase{"BinaryBytes",
                  {std::string("\0\xff", 2)},
                  {std::string("x\0", 2), "\xff"},
                  {std::string("\0\xff", 2)}}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::httpprobe
