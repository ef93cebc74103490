/*
 * Checks the generated category table and the UTF-8 decoder at their boundaries. The table test
 * asks InLMNPS about code points from many general categories, and its answers hold for the
 * Unicode version that the first test pins. The decoder test gives DecodeUTF8 the ends of each
 * sequence length and the malformed forms it must refuse, then checks a start in the middle of a
 * string.
 */
#include "base/text/unicode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar::text {
namespace {

TEST(Unicode, TablesNameTheirVersion) {
  // The cases below were picked against this version (U+1FAE0 is new in it); a newer python3
  // must have them looked at again.
  EXPECT_EQ(UnicodeVersion(), "14.0.0");
}

TEST(Unicode, LMNPSHoldsLettersMarksNumbersPunctuationAndSymbols) {
  struct Case {
    char32_t r;
    // Serves only the failure message: InLMNPS answers yes or no and cannot tell one category from
    // another.
    const char* category;
    bool want;
  };
  // The false rows reach both ways InLMNPS can say no. For a space, the search stops at a range
  // that starts above it; for 0xffffffff, no range reaches that far and the search runs off the
  // end. U+3134A and U+3134B stand on either side of the end of one range.
  const std::vector<Case> cases = {
      {U'A', "Lu", true},          {0xe9, "Ll", true},
      {0x1c5, "Lt", true},         {0x2b0, "Lm", true},
      {0x4e2d, "Lo", true},        {0x30000, "Lo", true},  // first and last of a range far out
      {0x3134a, "Lo", true},       {0x301, "Mn", true},
      {0xe0100, "Mn", true},       {0x903, "Mc", true},
      {0x20dd, "Me", true},        {U'7', "Nd", true},
      {0x663, "Nd", true},         {0x2160, "Nl", true},
      {0xb2, "No", true},          {U'_', "Pc", true},
      {U'-', "Pd", true},          {U'(', "Ps", true},
      {U')', "Pe", true},          {0xab, "Pi", true},
      {0xbb, "Pf", true},          {U'!', "Po", true},
      {U'\\', "Po", true},         {U'+', "Sm", true},
      {U'$', "Sc", true},          {U'^', "Sk", true},
      {0x1f3fb, "Sk", true},       {0xa9, "So", true},
      {0x1f600, "So", true},       {0x1fae0, "So", true},
      {0xfffd, "So", true},        {U'~', "Sm", true},
      {U' ', "Zs", false},         {0xa0, "Zs", false},
      {0x3000, "Zs", false},       {0x2028, "Zl", false},
      {0x2029, "Zp", false},       {0x00, "Cc", false},
      {U'\t', "Cc", false},        {0x1f, "Cc", false},
      {0x7f, "Cc", false},         {0x85, "Cc", false},
      {0x9f, "Cc", false},         {0xad, "Cf", false},
      {0x61c, "Cf", false},        {0x200b, "Cf", false},
      {0xfeff, "Cf", false},       {0xe0001, "Cf", false},
      {0xd800, "Cs", false},       {0xdfff, "Cs", false},
      {0xe000, "Co", false},       {0xf0000, "Co", false},
      {0x10fffd, "Co", false},     {0x378, "Cn", false},
      {0x3134b, "Cn", false},      {0xfffe, "Cn", false},
      {0xffff, "Cn", false},       {0x2fffe, "Cn", false},
      {0xe0080, "Cn", false},      {0x10ffff, "Cn", false},
      {0x110000, "beyond", false}, {0xffffffff, "beyond", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("U+{:04X} {}", static_cast<unsigned>(c.r), c.category));
    EXPECT_EQ(InLMNPS(c.r), c.want);
  }
}

TEST(Unicode, DecodeUTF8TakesOnlyWellFormedSequences) {
  struct Case {
    std::string in;
    std::size_t want_len;
    char32_t want;
  };
  // The good rows include the lowest and highest values around each change of length, and the
  // neighbours of the surrogates, U+D7FF and U+E000. As an example, e2 82 ac gives 2, then 2 << 6
  // | 2 = 0x82, then 0x82 << 6 | 0x2c = 0x20ac. Of the truncated rows, e2 82 fails the length
  // check, while e2 82 z is long enough and fails because z is no continuation byte.
  const std::vector<Case> cases = {
      {"a", 1, U'a'},
      {std::string(1, '\0'), 1, 0},
      {"\x7f", 1, 0x7f},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xd7ff},
      {"\xee\x80\x80", 3, 0xe000},
      {"\xef\xbf\xbd", 3, 0xfffd},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xe2\x82\xacz", 3, 0x20ac},  // stops after the character
      {"\x80", 0, 0},                // continuation byte alone
      {"\xbf", 0, 0},
      {"\xc0\xaf", 0, 0},          // overlong '/'
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xed\xbf\xbf", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      {"\xe2\x82", 0, 0},  // truncated
      {"\xe2\x82z", 0, 0},
      {"\xc3", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:02x}", fmt::join(c.in, " ")));
    // The refused rows want 0 here as well, which shows that r is not written on failure: the
    // overlong c0 af would otherwise leave 0x2f in it.
    char32_t r = 0;
    EXPECT_EQ(DecodeUTF8(c.in, 0, r), c.want_len);
    EXPECT_EQ(r, c.want);
  }
  // Decoding starts at the given index.
  char32_t r = 0;
  // The result is the length of the character, 2, and not the index after it, 4; c3 a9 decodes as
  // 3 << 6 | 0x29 = 0xe9.
  EXPECT_EQ(DecodeUTF8("ab\xc3\xa9", 2, r), 2u);
  EXPECT_EQ(r, 0xe9u);
}

}  // namespace
}  // namespace velmar::text
