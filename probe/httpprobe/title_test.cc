/*
 * Checks the text steps behind a page title, first through Title on whole heads and then one at a
 * time. Title finds the element, then repairs the UTF-8, decodes character references, collapses
 * white space and cuts to 256 code points, and several cases hold only in that order. The
 * table-driven suites share one case type and differ in the function they call. The plain tests at
 * the end cover the order of repair and decoding, the set of white space code points and the cut
 * itself.
 */
#include "probe/httpprobe/title.h"

#include <gtest/gtest.h>

#include <string>

#include "probe/httpprobe/body.h"

namespace velmar::httpprobe {
namespace {

struct TextCase {
  const char* name;
  std::string in;
  std::string out;
};

// GoogleTest builds the test's name from this, so within one instantiation names must be unique
// and made of ASCII letters, digits and underscores.
std::string CaseName(const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; }

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Whole heads through Title: finding the element, then the text steps together.
class TitleTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TitleTest, Title) { EXPECT_EQ(Title(GetParam().in), GetParam().out); }

// The closing tag is searched only after the opening tag's ">", so in "CloseBeforeOpen" the
// earlier one does not count. At the limit, 85 times "ab " plus "c" is 85 * 3 + 1 = 256 code
// points and stays whole. With 86 times "ab " the last blank is trimmed, leaving 257, and the cut
// drops the final "b". The literal "\xff" is closed before "b" because a hex escape would take
// that letter as another digit.
INSTANTIATE_TEST_SUITE_P(
    Heads, TitleTest,
    ::testing::Values(
        TextCase{"Plain", "<html><head><title>Hello</title></head>", "Hello"},
        TextCase{"CapitalsLineBreakAndBlanks",
                 "<HTML><HEAD><TITLE>Caf&eacute;\n     cr&egrave;me</TITLE></HEAD>",
                 "Caf\u00e9 cr\u00e8me"},
        TextCase{"MixedCaseTags", "<TiTlE>x</tItLe>", "x"},
        TextCase{"Attributes", "<title lang=\"fr\" data-x='1'>Bonjour</title>", "Bonjour"},
        // Letters of the title keep their case although the tags were searched lower-cased.
        TextCase{"TextKeepsItsCase", "<TITLE>ÄBC Def</TITLE>", "ÄBC Def"},
        TextCase{"FirstOfTwo", "<title>one</title><title>two</title>", "one"},
        TextCase{"NoTitle", "<html><head></head><body>text</body></html>", ""},
        TextCase{"NoGreaterThan", "<title lang=en", ""},
        TextCase{"NeverClosed", "<title>open for ever", ""},
        TextCase{"CloseBeforeOpen", "</title><title>x", ""},
        TextCase{"EmptyElement", "<title></title>", ""},
        TextCase{"OnlyWhiteSpace", "<title> \t\r\n&nbsp;&#x3000;</title>", ""},
        TextCase{"TrimsAndCollapses", "<title>\n\t  a \t\n  b  \r\n</title>", "a b"},
        TextCase{"EscapedMarkup", "<title>&lt;b&gt; &amp; &quot;q&quot; &#39;s</title>",
                 "<b> & \"q\" 's"},
        TextCase{"LegacyNamesWithoutSemicolon", "<title>&copy 2026 &eacutee &AMP</title>",
                 "\u00a9 2026 \u00e9e &"},
        TextCase{"InvalidUTF8",
                 "<title>a\xff"
                 "b \xe2\x82</title>",
                 "a\ufffdb \ufffd"},
        TextCase{"ThreeHundredCharacters", "<title>" + Repeat("\u00e9", 300) + "</title>",
                 Repeat("\u00e9", 256)},
        TextCase{"CutCountsDecodedCharacters", "<title>" + Repeat("&eacute;", 300) + "</title>",
                 Repeat("\u00e9", 256)},
        TextCase{"CutNeverSplitsACharacter", "<title>" + Repeat("\U0001F600", 300) + "</title>",
                 Repeat("\U0001F600", 256)},
        // White space is collapsed before the cut, so a long run of it costs one character.
        TextCase{"CutAfterCollapsing",
                 "<title>" + std::string(1000, ' ') + "a" + std::string(1000, ' ') + "b</title>",
                 "a b"},
        TextCase{"ExactlyTheLimit", "<title>" + Repeat("ab ", 85) + "c</title>",
                 Repeat("ab ", 85) + "c"},
        TextCase{"CutJustAfterABlank", "<title>" + Repeat("ab ", 86) + "</title>",
                 Repeat("ab ", 85) + "a"}),
    CaseName);

// The decoder alone, on text that is valid UTF-8 already.
class CharacterReferenceTest : public ::testing::TestWithParam<TextCase> {};

// No white space step runs here, so a decoded "&nbsp;" is still U+00A0 in the output.
TEST_P(CharacterReferenceTest, Decode) {
  EXPECT_EQ(DecodeCharacterReferences(GetParam().in), GetParam().out);
}

// In "&notit;" the run with its semicolon is no name, so shorter prefixes are tried down to "not",
// and "it;" stays as text. In "&&amp;" the first "&" has no letter, digit or "#" after it and is
// copied alone, then the scan goes on at the second, giving "&&". Decoded text goes straight to
// the output and is not scanned again.
INSTANTIATE_TEST_SUITE_P(
    Named, CharacterReferenceTest,
    ::testing::Values(TextCase{"Basic", "&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
                      TextCase{"Accent", "caf&eacute;", "caf\u00e9"},
                      TextCase{"LegacyWithoutSemicolon", "&eacute &AElig&frac12x",
                               "\u00e9 \u00c6\u00bdx"},
                      // Longest match: "not" is a legacy name, "notin;" a longer one.
                      TextCase{"LongestName", "&notin; &notit; &not;", "\u2209 \u00acit; \u00ac"},
                      TextCase{"LegacyPrefixOfLongerRun", "&ampere; &copycat", "&ere; \u00a9cat"},
                      // Names that need their ";" are not taken without it.
                      TextCase{"NeedsSemicolon", "&hellip &hellip;", "&hellip \u2026"},
                      TextCase{"TwoCodePoints", "&NotEqualTilde;", "\u2242\u0338"},
                      TextCase{"LongestInTable", "&CounterClockwiseContourIntegral;", "\u2233"},
                      TextCase{"CaseMatters", "&Eacute;&EACUTE;", "\u00c9&EACUTE;"},
                      TextCase{"NoBreakSpace", "a&nbsp;b", "a\u00a0b"},
                      TextCase{"Unknown", "&foo; &zz &;", "&foo; &zz &;"},
                      TextCase{"LoneAmpersands", "& &&amp; a&", "& && a&"},
                      TextCase{"AmpersandThenNonASCII", "&\u00e9;", "&\u00e9;"}),
    CaseName);

// Digits end at the first character outside the base, so "&#x41g" is "A" followed by "g". The
// value saturates at 0x110000 after each digit, and 0x110000 * 16 + 15 still fits in 32 bits, so
// long digit strings cannot wrap round to a valid code point. Decimal 57343 is 0xDFFF, the last
// surrogate, and 1114111 is 0x10FFFF. Without any digit the "&" is kept and the rest copied as
// text.
INSTANTIATE_TEST_SUITE_P(
    Numeric, CharacterReferenceTest,
    ::testing::Values(
        TextCase{"Decimal", "&#233;&#0065;", "\u00e9A"},
        TextCase{"Hex", "&#xe9;&#XE9;&#x00041;", "\u00e9\u00e9A"},
        TextCase{"WithoutSemicolon", "&#65x &#x41g", "Ax Ag"},
        TextCase{"Zero", "&#0;&#x0;&#00000;", "\ufffd\ufffd\ufffd"},
        TextCase{"Surrogates", "&#xD800;&#xdbff;&#xDC00;&#57343;", "\ufffd\ufffd\ufffd\ufffd"},
        TextCase{"LastCodePoint", "&#x10FFFF;&#1114111;", "\U0010FFFF\U0010FFFF"},
        TextCase{"AboveLastCodePoint", "&#x110000;&#1114112;", "\ufffd\ufffd"},
        TextCase{"Overflow", "&#99999999999999999999999;&#xFFFFFFFFFFFFFFFFFFFF;", "\ufffd\ufffd"},
        // 0x80-0x9F by Windows-1252; the five it leaves undefined stay what they are.
        TextCase{"Windows1252", "&#x80;&#x82;&#150;&#x9F;", "\u20ac\u201a\u2013\u0178"},
        TextCase{"C1WithoutWindows1252", "&#x81;&#x8D;&#x8F;&#x90;&#x9D;",
                 "\xc2\x81\xc2\x8d\xc2\x8f\xc2\x90\xc2\x9d"},
        // Other controls and noncharacters are kept, unlike some decoders do.
        TextCase{"ControlsKept", "&#1;&#x7F;&#13;&#x0B;", "\x01\x7f\r\x0b"},
        TextCase{"NoncharactersKept", "&#xFFFE;&#xFDD0;&#x10FFFE;",
                 "\xef\xbf\xbe\xef\xb7\x90\xf4\x8f\xbf\xbe"},
        TextCase{"NoDigits", "&#; &#x; &#xg; &#-1;", "&#; &#x; &#xg; &#-1;"}),
    CaseName);

class UTF8RepairTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(UTF8RepairTest, Repair) { EXPECT_EQ(ToValidUTF8(GetParam().in), GetParam().out); }

// The number of U+FFFD shows where each bad sequence was split. F0 9F 98 is a proper start of a
// four-byte character, so it costs one, and the "x" after it survives. After E0 the next byte must
// be at least A0, so E0 80 AF breaks at once and costs three; with C0 and AF before it, "Overlong"
// makes five. ED allows at most 9F next and F4 at most 8F, so the surrogate costs three and the
// value past the last code point four.
INSTANTIATE_TEST_SUITE_P(
    Sequences, UTF8RepairTest,
    ::testing::Values(
        TextCase{"Valid", "a\u00e9\u20ac\U0001F600", "a\u00e9\u20ac\U0001F600"},
        TextCase{"StrayContinuation",
                 "a\x80"
                 "b\xbf",
                 "a\ufffdb\ufffd"},
        TextCase{"TruncatedAtEnd", "a\xe2\x82", "a\ufffd"},
        TextCase{"TruncatedBeforeASCII", "\xf0\x9f\x98x", "\ufffdx"},
        TextCase{"Overlong", "\xc0\xaf\xe0\x80\xaf", "\ufffd\ufffd\ufffd\ufffd\ufffd"},
        TextCase{"EncodedSurrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
        TextCase{"AboveLastCodePoint", "\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
        TextCase{"NeverValidBytes", "\xf5\xfe\xff", "\ufffd\ufffd\ufffd"},
        TextCase{"LeadAfterLead", "\xe2\xe2\x82\xac", "\ufffd\u20ac"}),
    CaseName);

// Repair comes first, so bytes of an invalid sequence never become part of a reference: an
// overlong "&" stays two replacement characters.
TEST(TitleStepsTest, RepairBeforeDecoding) {
  // C0 A6 would be "&" if overlong forms were decoded. The FF between "&" and "amp;" is replaced,
  // not dropped; dropping it would join the two into a reference.
  EXPECT_EQ(Title("<title>\xc0\xa6"
                  "amp; &\xff"
                  "amp;</title>"),
            "\ufffd\ufffdamp; &\ufffdamp;");
}

// Every White_Space code point parts words, written as it is or as a reference (decoding comes
// first); look-alikes do not.
TEST(TitleStepsTest, WhiteSpaceSplit) {
  struct Space {
    char32_t c;
    const char* utf8;
  };
  const Space kWhiteSpace[] = {
      {0x09, "\t"},       {0x0A, "\n"},       {0x0B, "\v"},       {0x0C, "\f"},
      {0x0D, "\r"},       {0x20, " "},        {0x85, "\u0085"},   {0xA0, "\u00a0"},
      {0x1680, "\u1680"}, {0x2000, "\u2000"}, {0x2001, "\u2001"}, {0x2002, "\u2002"},
      {0x2003, "\u2003"}, {0x2004, "\u2004"}, {0x2005, "\u2005"}, {0x2006, "\u2006"},
      {0x2007, "\u2007"}, {0x2008, "\u2008"}, {0x2009, "\u2009"}, {0x200A, "\u200a"},
      {0x2028, "\u2028"}, {0x2029, "\u2029"}, {0x202F, "\u202f"}, {0x205F, "\u205f"},
      {0x3000, "\u3000"}};
  for (const Space& s : kWhiteSpace) {
    SCOPED_TRACE(static_cast<unsigned>(s.c));
    EXPECT_TRUE(IsWhiteSpace(s.c));
    std::string raw = s.utf8;
    // The doubled space in the middle must shrink to one blank and the single one at the end must
    // vanish, so each code point is tried for both collapsing and trimming.
    EXPECT_EQ(Title("<title>a" + raw + raw + "b" + raw + "</title>"), "a b");
    // A reference to 0x85 is Windows-1252's ellipsis instead.
    if (s.c == 0x85) continue;
    std::string ref = "&#" + std::to_string(static_cast<unsigned>(s.c)) + ";";
    EXPECT_EQ(Title("<title>a" + ref + ref + "b" + ref + "</title>"), "a b");
  }
  // 133 is 0x85, so the reference turns into U+2026, which is not white space, and the words stay
  // joined. The raw U+0085 in the loop does split them.
  EXPECT_EQ(Title("<title>a&#133;b</title>"), "a\u2026b");
  // Separators without the property: ZERO WIDTH SPACE, MONGOLIAN VOWEL SEPARATOR, the
  // information separators 0x1C-0x1F, NUL and ZERO WIDTH NO-BREAK SPACE.
  for (char32_t c : {0x200B, 0x180E, 0x1C, 0x1D, 0x1E, 0x1F, 0x00, 0xFEFF}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(IsWhiteSpace(c));
  }
  EXPECT_EQ(CollapseWhiteSpace("a\u200Bb\x1f"
                               "c"),
            "a\u200Bb\x1f"
            "c");
  // A gap is written only when a word follows and something is already out. The leading U+3000 is
  // therefore lost, U+00A0 and U+2028 together make one blank, and the gap after "y" is never
  // written.
  EXPECT_EQ(CollapseWhiteSpace("\u3000x\u00a0\u2028y\u0085"), "x y");
}

TEST(TitleStepsTest, CutCodePoints) {
  // The limit counts code points, not bytes: these four take 1 + 2 + 3 + 4 = 10 bytes. A limit
  // beyond the end returns the whole text.
  EXPECT_EQ(CutCodePoints("a\u00e9\u20ac\U0001F600z", 4), "a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(CutCodePoints("ab", 5), "ab");
  EXPECT_EQ(CutCodePoints("ab", 0), "");
}

}  // namespace
}  // namespace velmar::httpprobe
