/*
 * Runs argument lists through FlagSet and checks the stored values, the leftover arguments and the
 * errors. The two table tests share ParseOf, which builds a new set for each row, so no value
 * carries over between rows. The last two tests define their own flags, because they need one
 * named "h" or targets that start non-empty.
 */
#include "base/flags/flags.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar::flags {
namespace {

struct Parsed {
  std::string dir, file;
  std::vector<std::string> rest;
  Error err;
};

// fs points into p while parsing and is destroyed on return; rest is a copy, so the result does
// not depend on fs.
Parsed ParseOf(std::vector<std::string> args) {
  FlagSet fs("run");
  Parsed p;
  fs.String("dir", &p.dir, "a directory");
  fs.String("file", &p.file, "a file");
  p.err = fs.Parse(args);
  p.rest = fs.Args();
  return p;
}

TEST(FlagSetTest, Accepted) {
  struct Case {
    std::vector<std::string> args;
    std::string dir, file;
    std::vector<std::string> rest;
  };
  // In the last row "-file" takes "f", the first "--" ends the flags and is consumed, and the
  // second stays in rest.
  const Case cases[] = {
      {{}, "", "", {}},
      {{"-dir", "/a"}, "/a", "", {}},
      {{"--dir", "/a"}, "/a", "", {}},
      {{"-dir=/a"}, "/a", "", {}},
      {{"--dir=/a", "--file=x=y"}, "/a", "x=y", {}},
      {{"-dir="}, "", "", {}},  // an explicit empty value
      {{"-dir", "/a", "-dir", "/b"}, "/b", "", {}},
      // The next argument is the value even when it looks like a flag.
      {{"-dir", "-file"}, "-file", "", {}},
      // Parsing ends at the first non-flag, "-" included; "--" is consumed.
      {{"-dir", "/a", "extra", "-file", "f"}, "/a", "", {"extra", "-file", "f"}},
      {{"-", "-dir", "/a"}, "", "", {"-", "-dir", "/a"}},
      {{"--", "-dir", "/a"}, "", "", {"-dir", "/a"}},
      {{"-file", "f", "--", "--"}, "", "f", {"--"}},
  };
  for (const Case& c : cases) {
    Parsed p = ParseOf(c.args);
    std::string label = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_FALSE(p.err) << label << ": " << p.err.Message();
    EXPECT_EQ(p.dir, c.dir) << label;
    EXPECT_EQ(p.file, c.file) << label;
    EXPECT_EQ(p.rest, c.rest) << label;
  }
}

TEST(FlagSetTest, Refused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: ErrHelp
  };
  // "--bogus=1" is reported as "-bogus" because that message is built from the name alone, after
  // the dashes and value are cut off; a syntax error quotes the whole argument.
  const Case cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help=1"}, ""},
      {{"-dir", "/a", "-h", "x"}, ""},
      {{"-bogus"}, "flags: flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flags: flag provided but not defined: -bogus"},
      {{"-dir"}, "flags: flag needs an argument: -dir"},
      {{"-dir", "/a", "--file"}, "flags: flag needs an argument: -file"},
      {{"---dir"}, "flags: bad flag syntax: ---dir"},
      {{"-=x"}, "flags: bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Parsed p = ParseOf(c.args);
    std::string label = fmt::format("{}", fmt::join(c.args, " "));
    if (c.message.empty()) {
      EXPECT_TRUE(errors::Is(p.err, ErrHelp)) << label << ": " << p.err.Message();
    } else {
      EXPECT_EQ(p.err.Message(), c.message) << label;
      EXPECT_FALSE(errors::Is(p.err, ErrHelp)) << label;
    }
  }
}

TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet fs("x");
  std::string h;
  // Parse looks the name up before it tests for help, so this definition wins and "v" becomes its
  // value.
  fs.String("h", &h, "not help");
  EXPECT_FALSE(fs.Parse(std::vector<std::string>{"-h", "v"}));
  EXPECT_EQ(h, "v");
}

TEST(FlagSetTest, DefaultsStayUnlessGiven) {
  FlagSet fs("x");
  // Non-empty starting values show that Parse does not clear a target whose flag is absent.
  std::string a = "keep", b = "old";
  fs.String("a", &a, "");
  fs.String("b", &b, "");
  ASSERT_FALSE(fs.Parse(std::vector<std::string>{"-b", "new"}));
  EXPECT_EQ(a, "keep");
  EXPECT_EQ(b, "new");
}

}  // namespace
}  // namespace velmar::flags
