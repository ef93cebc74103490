/*
 * Checks the resolver file reader from the line parser up to the choice of one address. One table
 * of contents drives both parser tests, first whole and then cut into pieces, so a piece boundary
 * must not change the result. The tests of trust and file kind put the file in doubt ahead of a
 * good one and tell from the returned address which of the two was used. Tests that depend on
 * ownership skip without root.
 */
#include "probe/dnsprobe/resolvconf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/tempdir/tempdir.h"

namespace velmar::dnsprobe {
namespace {

// The text keeps an IPv6 zone, so comparing strings covers it too, as in fe80::1%eth0.
std::vector<std::string> Texts(const std::vector<netip::Addr>& addrs) {
  std::vector<std::string> out;
  for (const netip::Addr& a : addrs) out.push_back(a.ToString());
  return out;
}

struct ParseCase {
  std::string name;
  std::string content;
  std::vector<std::string> want;
};

// Both parser tests use this table, so a new row is checked whole and in pieces.
std::vector<ParseCase> ParseCases() {
  // 65536 characters, the shortest length that ends the parse: an address before such a line is
  // kept and one after it is lost.
  std::string long_line(kMaxResolvLine, 'x');
  // 65535 characters, still an ordinary line. With a CR after it there are 65536 bytes before the
  // LF, which shows that the CR is not counted.
  std::string longest(kMaxResolvLine - 1, 'x');
  return {
      {"plain", "nameserver 192.0.2.1\n", {"192.0.2.1"}},
      {"comment after the address", "nameserver 192.0.2.1 # office\n", {"192.0.2.1"}},
      {"capitalised keyword", "Nameserver 192.0.2.1\n", {}},
      {"commented out", "#nameserver 192.0.2.1\n", {}},
      {"keyword alone", "nameserver\nnameserver   \n", {}},
      {"tabs and blanks around", " \tnameserver\t192.0.2.1 \t\n", {"192.0.2.1"}},
      {"CRLF line ends",
       "nameserver 192.0.2.1\r\nnameserver 192.0.2.2\r\n",
       {"192.0.2.1", "192.0.2.2"}},
      {"last line without LF", "search zz\nnameserver 2001:db8::1", {"2001:db8::1"}},
      {"IPv6 with zone", "nameserver fe80::1%eth0\n", {"fe80::1%eth0"}},
      {"server= form", "server=192.0.2.1\n", {"192.0.2.1"}},
      {"server= with a domain", "server=/zz/192.0.2.1\n", {}},
      {"server= with a port", "server=192.0.2.1#5353\n", {}},
      {"not an address first", "nameserver dns.zz\nnameserver 192.0.2.9\n", {"192.0.2.9"}},
      {"options and search", "options ndots:2\nsearch a.zz b.zz\ndomain zz\n", {}},
      {"file order",
       "server=192.0.2.3\nnameserver ::1\nnameserver 192.0.2.1\n",
       {"192.0.2.3", "::1", "192.0.2.1"}},
      {"leading zeros refused", "nameserver 192.0.2.01\n", {}},
      {"a long line ends the parse",
       "nameserver 192.0.2.1\n" + long_line + "\nnameserver 192.0.2.2\n",
       {"192.0.2.1"}},
      {"a long last line without LF", "nameserver 192.0.2.1\n" + long_line, {"192.0.2.1"}},
      {"the longest line allowed", longest + "\r\nnameserver 192.0.2.2\n" + longest, {"192.0.2.2"}},
      {"empty", "", {}},
  };
}

TEST(ParseResolvConf, Lines) {
  for (const ParseCase& c : ParseCases()) {
    EXPECT_EQ(Texts(ParseResolvConf(c.content)), c.want) << c.name;
  }
}

// Files are read in pieces of whatever size read() gives, so a piece boundary anywhere, even
// between CR and LF, must not change what is found.
TEST(ParseResolvConf, AnyPieceBoundaries) {
  for (const ParseCase& c : ParseCases()) {
    // Step 1 splits every pair of neighbouring bytes; the last two steps lie one below the line
    // limit and exactly at it.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, kMaxResolvLine - 1, kMaxResolvLine}) {
      ResolvParser p;
      std::string_view rest = c.content;
      while (!rest.empty()) {
        // substr stops at the end of rest, so the last piece may be shorter than step; removing
        // piece.size() instead of step keeps remove_prefix within bounds.
        std::string_view piece = rest.substr(0, step);
        rest.remove_prefix(piece.size());
        // After an over-long line Feed takes no more, and Finish must still give the addresses
        // found before it.
        if (!p.Feed(piece)) break;
      }
      EXPECT_EQ(Texts(p.Finish()), c.want) << c.name << " in pieces of " << step;
    }
  }
}

bool IsRoot() { return ::geteuid() == 0; }

// A file in a fresh directory with the given mode and owner.
std::string Make(const tempdir::TempDir& dir, const std::string& name, const std::string& content,
                 mode_t mode, uid_t owner = 0) {
  Result<std::string> path = dir.Write(name, content);
  EXPECT_TRUE(path.has_value());
  // chmod sets the exact mode, whatever the umask left when the file was created.
  EXPECT_EQ(::chmod(path->c_str(), mode), 0);
  EXPECT_EQ(::chown(path->c_str(), owner, 0), 0);
  return *path;
}

TEST(SystemResolver, TrustedFiles) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    bool used;
  };
  // A file counts when its owner is 0 and mode & 022 is 0. 0664 leaves 020 and 0646 leaves 002, so
  // both fall through to the next file; the sticky bit in 01644 makes no difference.
  const std::vector<Case> cases = {
      {"0644 root", 0644, 0, true},          {"0600 root", 0600, 0, true},
      {"0664 root", 0664, 0, false},         {"0666 root", 0666, 0, false},
      {"0646 root", 0646, 0, false},         {"0644 nobody", 0644, 65534, false},
      {"sticky 01644 root", 01644, 0, true},
  };
  for (const Case& c : cases) {
    tempdir::TempDir dir;
    std::string first = Make(dir, "first", "nameserver 192.0.2.1\n", c.mode, c.owner);
    std::string next = Make(dir, "next", "nameserver 192.0.2.2\n", 0644);
    // The missing file makes each case pass over an absent entry before it reaches the one under
    // test.
    std::vector<ResolverFile> files = {{dir.Path("missing"), true}, {first, true}, {next, true}};
    Result<netip::AddrPort> got = SystemResolver(files);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->ToString(), c.used ? "192.0.2.1:53" : "192.0.2.2:53") << c.name;
  }
}

TEST(SystemResolver, LinksAndSpecialFiles) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to own the files";
  tempdir::TempDir dir;
  // The target would itself pass the trust test, so the trusted case through the link is refused
  // only because of the link.
  std::string target = Make(dir, "target", "nameserver 192.0.2.1\n", 0644);
  std::string link = dir.Path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string fallback = Make(dir, "fallback", "nameserver 192.0.2.9\n", 0644);

  struct Case {
    std::string name;
    ResolverFile file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"trusted path through a link", {link, true}, "192.0.2.9:53"},
      {"plain path through a link", {link, false}, "192.0.2.1:53"},
      // Neither open may wait for a writer.
      {"trusted FIFO", {fifo, true}, "192.0.2.9:53"},
      {"plain FIFO", {fifo, false}, "192.0.2.9:53"},
      {"directory", {dir.Path(), false}, "192.0.2.9:53"},
  };
  for (const Case& c : cases) {
    std::vector<ResolverFile> files = {c.file, {fallback, false}};
    Result<netip::AddrPort> got = SystemResolver(files);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->ToString(), c.want) << c.name;
  }
}

TEST(SystemResolver, SizeLimits) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to own the files";
  tempdir::TempDir dir;
  // Each line is 63 bytes, so 33289 of them make 2097207 bytes and the address after them lies far
  // beyond the first MiB.
  std::string filler;
  while (filler.size() < 2 * kMaxTrustedBytes) filler += "# " + std::string(60, 'f') + "\n";
  std::string big = Make(dir, "big", filler + "nameserver 192.0.2.1\n", 0644);
  // Just inside the first MiB.
  std::string inside = filler.substr(0, kMaxTrustedBytes - 64);
  // Cuts back to whole lines: 1048512 bytes hold 16643 of them, ending at 1048509, and the 21-byte
  // nameserver line then ends at 1048530, below 1048576. Without this cut the nameserver line
  // would join an unfinished comment.
  inside.resize(inside.rfind('\n') + 1);
  std::string near = Make(dir, "near", inside + "nameserver 192.0.2.2\n", 0644);

  // The trusted read sees nothing but comment lines, which ends as no address found, not as an
  // error about size.
  EXPECT_EQ(SystemResolver(std::vector<ResolverFile>{{big, true}}).error().Message(),
            ErrNoSystemResolver.Message());
  // The plain file has no size limit: it is read line by line to its end.
  EXPECT_EQ(SystemResolver(std::vector<ResolverFile>{{big, false}})->ToString(), "192.0.2.1:53");
  EXPECT_EQ(SystemResolver(std::vector<ResolverFile>{{near, true}})->ToString(), "192.0.2.2:53");
}

TEST(SystemResolver, NothingFound) {
  tempdir::TempDir dir;
  Result<std::string> empty = dir.Write("empty", "");
  Result<std::string> none = dir.Write("none", "search zz\nnameserver dns.zz\n");
  ASSERT_TRUE(empty && none);
  // Two missing files, an empty one and one that names a host instead of an address. Root is not
  // needed, as the files that exist are read without the trust test.
  std::vector<ResolverFile> files = {
      {dir.Path("a"), true}, {dir.Path("b"), true}, {*empty, false}, {*none, false}};
  Result<netip::AddrPort> got = SystemResolver(files);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrNoSystemResolver));
  // The exact text shows that no file's own error is added to it.
  EXPECT_EQ(got.error().Message(), "dnsprobe: no system resolver configured");
}

TEST(SystemResolver, UntrustedError) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to own the files";
  tempdir::TempDir dir;
  std::string open = Make(dir, "open", "nameserver 192.0.2.1\n", 0666);
  // Called directly because SystemResolver drops the error of a file it skips.
  Result<std::string> got = ReadTrusted(open);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "dnsprobe: resolver file is not a regular file owned by root and closed to others");
}

TEST(SystemResolverFiles, Production) {
  std::vector<std::pair<std::string, bool>> got;
  for (const ResolverFile& f : SystemResolverFiles()) {
    got.emplace_back(f.path, f.needs_trust);
    // Ties each flag to the path rule, so a path under /tmp/ cannot be listed as plain without
    // failing here.
    EXPECT_EQ(f.needs_trust, NeedsTrust(f.path)) << f.path;
  }
  // ElementsAre compares the order as well, which matters because the first file with an address
  // wins.
  EXPECT_THAT(got, ::testing::ElementsAre(
                       std::pair<std::string, bool>{"/tmp/resolv.conf.d/resolv.conf.auto", true},
                       std::pair<std::string, bool>{"/tmp/resolv.conf.auto", true},
                       std::pair<std::string, bool>{"/tmp/resolv.dnsmasq", true},
                       std::pair<std::string, bool>{"/etc/resolv.conf", false}));
}

}  // namespace
}  // namespace velmar::dnsprobe
