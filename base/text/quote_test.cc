/*
 * Compares the exact output of Quote and QuoteShort with expected strings. The first table covers
 * plain text, each kind of escape and malformed UTF-8; the second sits around the 100-byte limit,
 * where the cut and the trailing dots begin.
 */
#include "base/text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace velmar::text {
namespace {

TEST(Quote, EscapesWhatWouldMisleadInAMessage) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Raw strings show the expected text as a reader of the message would see it. A malformed
  // sequence gives one escape for each byte, because Quote moves on by a single byte after each
  // failure.
  const Case cases[] = {
      {"", R"("")"},
      {"plain.example", R"("plain.example")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"bücher 😀", "\"bücher 😀\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},        // zero-width space
      {"\xe2\x80\xae", R"("\u202e")"},        // right-to-left override
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const Case& c : cases) {
    // The trace names the expected output, since the input may hold control characters.
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

TEST(QuoteShort, CutsLongInputAtACharacter) {
  const std::string a99(99, 'a');
  std::string newlines;  // 100 newlines as Quote writes them
  for (int i = 0; i < 100; ++i) newlines += "\\n";
  struct Case {
    std::string name, in, out;
  };
  // In the fourth row the two-byte character takes bytes 99 and 100, so the whole of it goes and
  // 99 letters stay. In the last, 100 of the 101 newlines stay and become 200 characters between
  // the quotes.
  const Case cases[] = {
      {"short", "1.2\n", R"("1.2\n")"},
      {"exactly the limit", a99 + "b", "\"" + a99 + "b\""},
      {"one byte over", a99 + "bc", "\"" + a99 + "b\"..."},
      {"a character across the limit", a99 + "\xc3\xa9", "\"" + a99 + "\"..."},
      {"escapes count as their input bytes", std::string(101, '\n'), "\"" + newlines + "\"..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteShort(c.in), c.out);
  }
}

}  // namespace
}  // namespace velmar::text
