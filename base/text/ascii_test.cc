/*
 * Checks the ASCII helpers at the edges where a looser version would differ: characters next to
 * the letter and digit ranges, bytes above 0x7f, embedded NULs and empty input. Most tests run a
 * table of inputs through one or two helpers, with the input in the trace or the message so that a
 * failing row can be found. No test depends on another.
 */
#include "base/text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar::text {
namespace {

TEST(ASCII, CaseChangesOnlyTheASCIILetters) {
  // The bytes around the letter ranges, and Latin-1 letters that differ from their other case by
  // the same 32 that ASCII letters do.
  EXPECT_EQ(Lower("@AZ[`az{ \xc0\xde"), "@az[`az{ \xc0\xde");
  EXPECT_EQ(Upper("@AZ[`az{ \xe0\xfe"), "@AZ[`AZ{ \xe0\xfe");
  // The explicit length keeps the NUL and the B behind it; without it the string would end after
  // the A.
  EXPECT_EQ(Lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(ASCII, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"HTTPS", "https", true},
      {"ab", "abc", false},
      {"@", "`", false},  // 0x40 and 0x60 are no letters
      {"[", "{", false},
      {"\xc0", "\xe0", false},
      {"K", "\xe2\x84\xaa", false},  // KELVIN SIGN folds to k only beyond ASCII
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.a + " / " + tc.b);
    EXPECT_EQ(EqualFold(tc.a, tc.b), tc.want);
    // Swapped as well, since the answer must not depend on which side holds the capital or the
    // longer string.
    EXPECT_EQ(EqualFold(tc.b, tc.a), tc.want);
  }
}

TEST(ASCII, Trims) {
  struct Case {
    std::string in, space, blanks;
  };
  // The second row tells the two trims apart: TrimBlanks takes the space and the tab and stops at
  // the newline, so four bytes stay, while TrimSpace takes all six.
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t\n\r\v\f", "", "\n\r\v\f"},
      {" \tkey = value\r\n", "key = value", "key = value\r\n"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space stays
      {std::string("\0x\0", 3), std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(TrimSpace(tc.in), tc.space);
    EXPECT_EQ(TrimBlanks(tc.in), tc.blanks);
  }
}

TEST(ASCII, Tokens) {
  for (std::string ok : std::vector<std::string>{"GET", "X-Custom_1", "!#$%&'*+-.^_`|~", "0"}) {
    EXPECT_TRUE(IsToken(ok)) << ok;
  }
  // The last word ends in a NUL, which IsTokenChar must not find: its string_view of allowed marks
  // stops before the literal's own terminator.
  for (std::string bad :
       std::vector<std::string>{"", "a b", "a:b", "a\"b", "(x)", "a,b", "a/b", "a=b", "{x}",
                                "a\x7f", "caf\xc3\xa9", std::string("a\0", 2)}) {
    EXPECT_FALSE(IsToken(bad)) << bad;
  }
}

TEST(ASCII, HexDigit) {
  const std::string digits = "0123456789abcdef";
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(HexDigit(digits[v]), v);
    EXPECT_EQ(HexDigit(ToUpper(digits[v])), v);
  }
  // Slash and colon flank the digits, @ and G flank A to F, and the backquote and g flank a to f.
  for (char c : std::string("/:@G`g \xff", 8)) EXPECT_EQ(HexDigit(c), -1) << int(c);
}

}  // namespace
}  // namespace velmar::text
