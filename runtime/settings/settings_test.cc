/*
 * Checks settings loading from end to end: tests write a file in a temporary directory, replace
 * the process environment with a map or a lambda, call Load and look at the resulting fields,
 * warnings or exact error text. The value rules run as a table through the environment with no
 * file, while the window and offset parsers are also called directly. A Result is tested for
 * success before its value is read, since a refusal carries just an error. The file tests share
 * one path per fixture, and a later write replaces what an earlier one left there.
 */
#include "runtime/settings/settings.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>

#include "testing/tempdir/tempdir.h"

namespace velmar::settings {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using Env = std::map<std::string, std::string>;

// The map is captured by copy, so the returned function stays valid after a temporary such as
// FromMap({}) is gone. A name missing from the map gives an empty string, which is how Getenv
// reports an unset variable; unset and set-to-empty therefore look the same to Load.
Getenv FromMap(const Env& env) {
  return [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

// GoogleTest builds a new fixture for each test, so the directory and the file in it are not
// shared between tests. SetUp sets path_ but creates nothing there: until a test writes, the path
// names a missing file.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    dir_ = tmp_.Path();
    path_ = (fs::path(dir_) / "agent.conf").string();
  }
  // Binary mode keeps "\r\n" and arbitrary bytes as given. The stream is a temporary, closed at
  // the end of the statement, so the content is on disk before Load opens the file.
  void Write(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
  Result<Settings> LoadFile(const std::string& content, const Env& env = {}) {
    Write(content);
    return Load(path_, FromMap(env));
  }
  tempdir::TempDir tmp_;
  std::string dir_, path_;
};

TEST_F(SettingsTest, DefaultsWithoutFileOrEnvironment) {
  // The empty path means no file is wanted; path_ names one that does not exist yet. Both must end
  // in the same defaults.
  for (const std::string& path : {std::string(), path_}) {
    Result<Settings> s = Load(path, FromMap({}));
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->token, "");
    EXPECT_EQ(s->center_url, DefaultCenterURL());
    EXPECT_EQ(s->fallback_url, DefaultFallbackURL());
    EXPECT_EQ(s->channel, "stable");
    EXPECT_FALSE(s->allowed_kinds.has_value());
    EXPECT_FALSE(s->utc_offset_min.has_value());
    EXPECT_TRUE(s->active_windows.empty());
    EXPECT_EQ(s->clock_wait, seconds(600));
    EXPECT_EQ(s->upgrade_health, seconds(120));
    EXPECT_EQ(s->log_level, log::Level::kInfo);
    EXPECT_TRUE(s->warnings.empty());
  }
  // Just the form of the built-in URLs is checked, because their values are set at build time.
  EXPECT_TRUE(DefaultCenterURL().starts_with("https://"));
  EXPECT_TRUE(DefaultFallbackURL().starts_with("wss://"));
  EXPECT_TRUE(DefaultFallbackURL().ends_with("/v1/ws"));
}

TEST_F(SettingsTest, FileLines) {
  // Covers spaces around the key and "=", a CR before the newline, both quote styles, a repeated
  // key, an empty value and a last line without a newline.
  Result<Settings> s = LoadFile(
      "# owner settings\n"
      "\n"
      "   \t\n"
      "  # indented comment\n"
      "VLM_CHANNEL = 'beta'\r\n"
      "VLM_TOKEN=abc # not a comment\n"
      "VLM_EXTRA_CA=\"/etc/ssl/extra.pem\"\n"
      "VLM_MAX_CONCURRENCY=2\n"
      "VLM_MAX_CONCURRENCY=3\n"
      "VLM_MEM_LIMIT_MB=\n"
      "VLM_TZ_OFFSET=+01:00");  // no final newline
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->channel, "beta");
  // A "#" starts a comment only at the beginning of a line, after optional blanks; inside a value
  // it is kept.
  EXPECT_EQ(s->token, "abc # not a comment");
  EXPECT_EQ(s->extra_ca_file, "/etc/ssl/extra.pem");
  // The last of two lines with the same key wins: 2 is replaced by 3.
  EXPECT_EQ(s->max_concurrency, 3);
  // An empty value counts as not set, so the field keeps its 0 and the number parser's refusal
  // does not come into play.
  EXPECT_EQ(s->mem_limit_mb, 0);
  EXPECT_EQ(s->utc_offset_min, 60);
}

TEST_F(SettingsTest, UnmatchedQuoteStaysInValue) {
  // Quotes are removed as a pair of the same kind around the value. A lone opening quote, or a
  // single quote closed by a double one, is ordinary text.
  Result<Settings> s = LoadFile("VLM_TOKEN=\"abc\nVLM_EXTRA_CA='x\"\nVLM_CHANNEL=\"\"\n");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->token, "\"abc");
  EXPECT_EQ(s->extra_ca_file, "'x\"");
  EXPECT_EQ(s->channel, "stable");  // "" is an empty value: not set
}

TEST_F(SettingsTest, LineWithoutEqualsNamesTheLine) {
  Result<Settings> s = LoadFile("# c\nVLM_CHANNEL=beta\nVLM_TOKEN\n");
  ASSERT_FALSE(s);
  // Comment lines count, so the bad line is number 3. The message gives the line number and not
  // the text, which might be a token.
  EXPECT_EQ(s.error().Message(), "settings: " + path_ + ":3: want KEY=VALUE");
}

TEST_F(SettingsTest, UnknownKeysWarn) {
  // Keys are case-sensitive, and TOKEN is an alias in the environment alone; in the file it is an
  // unknown key and sets nothing.
  Result<Settings> s = LoadFile("TOKEN=abc\nvlm_channel=beta\nVLM_PLATFORM=docker\n");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->token, "");
  EXPECT_EQ(s->channel, "stable");
  // Warnings follow file order and name the key without its value.
  EXPECT_THAT(s->warnings, ElementsAre(path_ + ":1: unknown key TOKEN ignored",
                                       path_ + ":2: unknown key vlm_channel ignored",
                                       path_ + ":3: unknown key VLM_PLATFORM ignored"));
}

TEST_F(SettingsTest, EnvironmentPrecedence) {
  struct Case {
    std::string file;
    Env env;
    std::string want;
  };
  // The order is VLM_TOKEN from the environment, then TOKEN from the environment, then the file.
  // An empty variable falls through to the next source instead of clearing the token.
  const Case cases[] = {
      {"VLM_TOKEN=file", {}, "file"},
      {"VLM_TOKEN=file", {{"TOKEN", "alias"}}, "alias"},
      {"VLM_TOKEN=file", {{"TOKEN", "alias"}, {"VLM_TOKEN", "env"}}, "env"},
      {"VLM_TOKEN=file", {{"VLM_TOKEN", ""}}, "file"},
      {"VLM_TOKEN=file", {{"VLM_TOKEN", ""}, {"TOKEN", ""}}, "file"},
      {"", {{"TOKEN", "alias"}}, "alias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + ::testing::PrintToString(c.env));
    Result<Settings> s = LoadFile(c.file, c.env);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->token, c.want);
  }
  // The same precedence holds for a key that has no alias.
  Result<Settings> s = LoadFile("VLM_CHANNEL=beta\n", {{"VLM_CHANNEL", "stable"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->channel, "stable");
}

TEST_F(SettingsTest, AsksTheEnvironmentForExactlyItsKeys) {
  // A set ignores repeated lookups and their order. A new key, or a misspelled one, changes the
  // set and fails the comparison.
  std::set<std::string> asked;
  Result<Settings> s = Load("", [&](std::string_view name) {
    asked.insert(std::string(name));
    return std::string();
  });
  ASSERT_TRUE(s);
  EXPECT_EQ(asked,
            (std::set<std::string>{
                "VLM_TOKEN", "TOKEN", "VLM_CENTER", "VLM_FALLBACK_URL", "VLM_EXTRA_CA",
                "VLM_CHANNEL", "VLM_MAX_CONCURRENCY", "VLM_TRAFFIC_DAY_MB", "VLM_TRAFFIC_MONTH_MB",
                "VLM_ALLOWED_KINDS", "VLM_ACTIVE_HOURS", "VLM_TZ_OFFSET", "VLM_MEM_LIMIT_MB",
                "VLM_CLOCK_WAIT_SEC", "VLM_UPGRADE_HEALTH_SEC", "VLM_LOG_LEVEL"}));
}

TEST_F(SettingsTest, UnreadableFileIsAnError) {
  // A directory exists at the path, so it cannot pass for a missing file, and it stays unreadable
  // as a file even for root, whom permission bits would not stop.
  fs::create_directory(path_);
  Result<Settings> s = Load(path_, FromMap({}));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), ::testing::StartsWith("settings: "));
  EXPECT_THAT(s.error().Message(), HasSubstr(path_));
}

// A named pipe would stall the start until something writes to it, and a link could point the
// agent at a file the owner never meant: only a regular file at the path itself is read.
TEST_F(SettingsTest, OnlyARegularFileIsRead) {
  const std::string target = (fs::path(dir_) / "elsewhere.conf").string();
  std::ofstream(target) << "VLM_CHANNEL=beta\n";
  const std::string pipe = (fs::path(dir_) / "pipe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    std::string name;
    // Returns void because the ASSERT macros return from the function they are in; a failure there
    // leaves the lambda, not the test.
    std::function<void()> make;
    bool refused;
  };
  // A link is followed (managed configurations are often links), but only to a regular file.
  const Case cases[] = {
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, true},
      {"link to a named pipe", [&] { fs::create_symlink(pipe, path_); }, true},
      {"directory", [&] { fs::create_directory(path_); }, true},
      {"link to a settings file", [&] { fs::create_symlink(target, path_); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous round left. It deletes a link itself and not what it points to, so
    // target and pipe survive for later cases; on the first round there is nothing to remove,
    // which is no error.
    fs::remove(path_);
    c.make();
    // Opening a named pipe for reading can block until a writer appears. Running Load on its own
    // thread turns that into a failure after 20 seconds instead of a hung test.
    auto loading = std::async(std::launch::async, [&] { return Load(path_, FromMap({})); });
    if (loading.wait_for(seconds(20)) != std::future_status::ready) {
      // The future from std::async waits for its thread, so the reader must be released before
      // get(). Opening the write end completes the reader's open, and closing it gives end of
      // file. O_NONBLOCK keeps this open from blocking if no reader is there.
      ADD_FAILURE() << "Load blocked";
      // Lets the blocked open go on so that the test can end.
      ::close(::open(path_.c_str(), O_WRONLY | O_NONBLOCK));
    }
    Result<Settings> s = loading.get();
    if (c.refused) {
      ASSERT_FALSE(s);
      // The message names the path that was passed in, also when a link led to the pipe.
      EXPECT_EQ(s.error().Message(), "settings: " + path_ + ": not a regular file");
    } else {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(s->channel, "beta");
    }
  }
  // A dangling link reads as no file at all, like a missing one.
  fs::remove(path_);
  // The link's target does not exist, so Load succeeds with defaults.
  fs::create_symlink(dir_ + "/none", path_);
  EXPECT_TRUE(Load(path_, FromMap({})));
}

TEST_F(SettingsTest, LineLengthLimit) {
  // "VLM_TOKEN=" takes 10 bytes, so 65525 more make a line of exactly 65535, the longest accepted;
  // the newline is not counted.
  Result<Settings> ok = LoadFile("VLM_TOKEN=" + std::string(65535 - 10, 'x') + "\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->token.size(), 65525u);

  // One byte less of token leaves room for the CR: 10 + 65524 + 1 = 65535.
  Result<Settings> crlf = LoadFile("VLM_TOKEN=" + std::string(65535 - 11, 'x') + "\r\n");
  ASSERT_TRUE(crlf) << crlf.error().Message();

  Result<Settings> bad = LoadFile("# ok\n" + std::string(65536, '#') + "\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr(path_ + ":2: line longer than 65535 bytes"));

  // A huge file of short lines is fine: only a line is held at a time.
  std::string many;
  // Makes about 2 MB in total, far above the limit for one line, so the limit must not apply to
  // the whole file.
  for (int i = 0; i < 100000; ++i) many += "# comment line " + std::to_string(i) + "\n";
  EXPECT_TRUE(LoadFile(many + "VLM_CHANNEL=beta\n"));
}

TEST_F(SettingsTest, GarbageNeverCrashes) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 gen(42);
  for (int round = 0; round < 50; ++round) {
    std::string junk(4096, '\0');
    for (char& c : junk) c = static_cast<char>(gen());
    Result<Settings> s = LoadFile(junk);
    // Either outcome is allowed, as random bytes may happen to form acceptable lines; a refusal
    // must still carry the usual prefix.
    if (!s) {
      EXPECT_THAT(s.error().Message(), ::testing::StartsWith("settings: "));
    }
  }
}

// Every value rule, through the environment; a failing case gives exactly this text.
TEST_F(SettingsTest, ValueRules) {
  // err holds just the reason, and the loop adds the key and quoted value around it. An accepted
  // case needs a check, since calling an empty std::function throws; a refused one passes nullptr.
  struct Case {
    std::string key, value;
    std::string err;  // empty: accepted
    std::function<void(const Settings&)> check;
  };
  // The edges are tested from both sides: 1099511627776 is 2^40 and passes, one more fails;
  // 1048576 is 2^20, with the same pattern. Signs and leading zeros are accepted, so "+007" is 7
  // and "-0" is 0, but a trailing blank or unit is not. The center URL loses all its trailing
  // slashes, while the fallback URL keeps its own.
  const Case cases[] = {
      {"VLM_CENTER", "https://c.example.net//", "",
       [](const Settings& s) { EXPECT_EQ(s.center_url, "https://c.example.net"); }},
      {"VLM_CENTER", "HTTPS://c.example.net:8443/api/", "",
       [](const Settings& s) { EXPECT_EQ(s.center_url, "HTTPS://c.example.net:8443/api"); }},
      {"VLM_CENTER", "http://c.example.net", "must be an https URL", nullptr},
      {"VLM_CENTER", "wss://c.example.net", "must be an https URL", nullptr},
      {"VLM_CENTER", "https:///path", "must be an https URL", nullptr},
      {"VLM_CENTER", "https://c.example.net:http", "must be an https URL", nullptr},
      {"VLM_CENTER", "c.example.net", "must be an https URL", nullptr},
      {"VLM_CENTER", "https://c.example.net:8x/a", "must be an https URL", nullptr},
      {"VLM_CENTER", "https://[::1]x/", "must be an https URL", nullptr},
      {"VLM_CENTER", "https://c.example.net?q#f", "",
       [](const Settings& s) { EXPECT_EQ(s.center_url, "https://c.example.net?q#f"); }},
      {"VLM_CENTER", "https://c.example.net/%zz", "must be an https URL", nullptr},
      {"VLM_CENTER", "https://[::1/", "must be an https URL", nullptr},
      {"VLM_CENTER", "https://c.example.net/\n", "must be an https URL", nullptr},
      {"VLM_CENTER", "https://user@[2001:db8::1]:8443", "",
       [](const Settings& s) { EXPECT_EQ(s.center_url, "https://user@[2001:db8::1]:8443"); }},
      {"VLM_FALLBACK_URL", "wss://gw.example/v1/ws", "",
       [](const Settings& s) { EXPECT_EQ(s.fallback_url, "wss://gw.example/v1/ws"); }},
      {"VLM_FALLBACK_URL", "wss://[2001:db8::1]:443/v1/ws/", "",
       [](const Settings& s) { EXPECT_EQ(s.fallback_url, "wss://[2001:db8::1]:443/v1/ws/"); }},
      {"VLM_FALLBACK_URL", "https://gw.example/v1/ws", "must be a wss URL", nullptr},
      {"VLM_FALLBACK_URL", "wss://gw example/", "must be a wss URL", nullptr},
      {"VLM_CHANNEL", "beta", "", [](const Settings& s) { EXPECT_EQ(s.channel, "beta"); }},
      {"VLM_CHANNEL", "Beta", "must be stable or beta", nullptr},
      {"VLM_TRAFFIC_DAY_MB", "1099511627776", "",
       [](const Settings& s) { EXPECT_EQ(s.traffic_day_mb, int64_t{1} << 40); }},
      {"VLM_TRAFFIC_MONTH_MB", "+007", "",
       [](const Settings& s) { EXPECT_EQ(s.traffic_month_mb, 7); }},
      {"VLM_TRAFFIC_DAY_MB", "1099511627777", "must be a non-negative integer ≤ 1099511627776",
       nullptr},
      {"VLM_TRAFFIC_MONTH_MB", "-1", "must be a non-negative integer ≤ 1099511627776", nullptr},
      {"VLM_TRAFFIC_DAY_MB", "99999999999999999999",
       "must be a non-negative integer ≤ 1099511627776", nullptr},
      {"VLM_TRAFFIC_DAY_MB", "1 ", "must be a non-negative integer ≤ 1099511627776", nullptr},
      {"VLM_MAX_CONCURRENCY", "1048576", "",
       [](const Settings& s) { EXPECT_EQ(s.max_concurrency, 1048576); }},
      {"VLM_MAX_CONCURRENCY", "1048577", "must be a non-negative integer", nullptr},
      {"VLM_MEM_LIMIT_MB", "-0", "", [](const Settings& s) { EXPECT_EQ(s.mem_limit_mb, 0); }},
      {"VLM_MEM_LIMIT_MB", "64MB", "must be a non-negative integer", nullptr},
      {"VLM_CLOCK_WAIT_SEC", "0", "",
       [](const Settings& s) { EXPECT_EQ(s.clock_wait, seconds(0)); }},
      {"VLM_UPGRADE_HEALTH_SEC", "86400", "",
       [](const Settings& s) { EXPECT_EQ(s.upgrade_health, seconds(86400)); }},
      {"VLM_CLOCK_WAIT_SEC", "86401", "must be 0..86400 seconds", nullptr},
      {"VLM_ALLOWED_KINDS", "ping, dns ,bogus", "",
       [](const Settings& s) {
         // Blanks around names are trimmed and the owner's order is kept. An unknown name becomes
         // a warning, so a misspelling does not stop the load.
         ASSERT_TRUE(s.allowed_kinds.has_value());
         EXPECT_THAT(*s.allowed_kinds, ElementsAre(proto::Kind("ping"), proto::Kind("dns")));
         EXPECT_THAT(s.warnings, ElementsAre("VLM_ALLOWED_KINDS: unknown kind \"bogus\" ignored"));
       }},
      {"VLM_ALLOWED_KINDS", "Ping,nope", "",
       [](const Settings& s) {
         // With both names unknown the list is present but empty, which allows no kind. Leaving it
         // absent would allow every kind, the opposite of a restriction.
         ASSERT_TRUE(s.allowed_kinds.has_value());
         EXPECT_TRUE(s.allowed_kinds->empty());
         EXPECT_EQ(s.warnings.size(), 2u);
       }},
      {"VLM_ALLOWED_KINDS", "tls,tls,", "",
       [](const Settings& s) {
         // Duplicates are kept, and the trailing comma yields an empty name that warns.
         // ParseWindows, by contrast, refuses an empty item.
         EXPECT_THAT(*s.allowed_kinds, ElementsAre(proto::Kind("tls"), proto::Kind("tls")));
         EXPECT_THAT(s.warnings, ElementsAre("VLM_ALLOWED_KINDS: unknown kind \"\" ignored"));
       }},
      {"VLM_ACTIVE_HOURS", "22:00-06:00, 12:00-13:00", "",
       [](const Settings& s) {
         // Times are minutes after midnight: 22:00 is 22 * 60 = 1320 and 06:00 is 360. The end
         // below the start marks a window that wraps past midnight, and the windows are not
         // sorted.
         EXPECT_THAT(s.active_windows,
                     ElementsAre(proto::TimeWindow{1320, 360}, proto::TimeWindow{720, 780}));
       }},
      {"VLM_ACTIVE_HOURS", "08:00-08:00",
       "window \"08:00-08:00\": start and end are the same; write 00:00-24:00 for the whole day",
       nullptr},
      {"VLM_TZ_OFFSET", "+0000", "", [](const Settings& s) { EXPECT_EQ(s.utc_offset_min, 0); }},
      {"VLM_TZ_OFFSET", "0530", "offset \"0530\": want +HHMM", nullptr},
      {"VLM_LOG_LEVEL", "WARN", "",
       [](const Settings& s) { EXPECT_EQ(s.log_level, log::Level::kWarn); }},
      {"VLM_LOG_LEVEL", "Debug", "",
       [](const Settings& s) { EXPECT_EQ(s.log_level, log::Level::kDebug); }},
      {"VLM_LOG_LEVEL", "info+2", "",
       [](const Settings& s) { EXPECT_EQ(s.log_level, log::Level{2}); }},
      {"VLM_LOG_LEVEL", "error-12", "",
       [](const Settings& s) { EXPECT_EQ(s.log_level, log::Level::kDebug); }},
      {"VLM_LOG_LEVEL", "verbose", "must be debug, info, warn or error", nullptr},
      {"VLM_LOG_LEVEL", "warn+", "must be debug, info, warn or error", nullptr},
      {"VLM_LOG_LEVEL", "warn+-1", "must be debug, info, warn or error", nullptr},
      {"VLM_LOG_LEVEL", "warn+99999999999", "must be debug, info, warn or error", nullptr},
      {"VLM_LOG_LEVEL", "-4", "must be debug, info, warn or error", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    // One variable and no file, so the other fields hold defaults and an error can come only from
    // this value.
    Result<Settings> s = Load("", FromMap({{c.key, c.value}}));
    if (c.err.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      c.check(*s);
    } else {
      ASSERT_FALSE(s);
      // The {:?} format quotes and escapes the value, so the case with a newline in its URL still
      // gives a one-line message.
      EXPECT_EQ(s.error().Message(), fmt::format("settings: {}={:?}: {}", c.key, c.value, c.err));
    }
  }
}

TEST_F(SettingsTest, FirstRefusedKeyInFixedOrder) {
  // The center comes before the channel and the log level, whatever the file's order.
  Result<Settings> s = LoadFile("VLM_LOG_LEVEL=loud\nVLM_CHANNEL=x\nVLM_CENTER=http://c\n");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), ::testing::StartsWith("settings: VLM_CENTER="));
}

TEST_F(SettingsTest, TokenNeverInErrorsOrWarnings) {
  const std::string token = "tok-3f9a77c1d2";
  // Puts the token where a message might repeat it: as a line without "=", under unknown keys,
  // quoted, and beside other values that are refused or warned about.
  const std::string files[] = {
      "VLM_TOKEN=" + token + "\n" + token + "\n",
      "TOKEN=" + token + "\n",
      "VLM_TOKEN =" + token + "\nVLM_CENTER=http://x\n",
      "VLM_TOKEN='" + token + "'\nVLM_ALLOWED_KINDS=nope\nVLM_LOG_LEVEL=x\n",
      "VLM_TOKEN=" + token + "\nVLM_TOKENS=" + token + "\n",
  };
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    // The token also comes from the environment alias, so it is present even where the file gives
    // it under a key that is ignored.
    Result<Settings> s = LoadFile(f, {{"TOKEN", token}});
    // After a refusal there are no settings and so no warnings to search, just the error.
    if (!s) {
      EXPECT_THAT(s.error().Message(), Not(HasSubstr(token)));
      continue;
    }
    for (const std::string& w : s->warnings) EXPECT_THAT(w, Not(HasSubstr(token)));
  }
}

TEST(ParseWindows, Cases) {
  struct Case {
    std::string text;
    std::vector<proto::TimeWindow> want;
    std::string err;
  };
  // An end of 24:00 is stored as 0, so 18:00-24:00 becomes {1080, 0}. Equal typed times are
  // refused instead of being read as a whole day. The text is split at the first "-", which is why
  // the third time in "08:00-09:00-10:00" shows up in the error for the end. Window errors quote
  // the item with its blanks, and bytes outside ASCII do not count as digits.
  const Case cases[] = {
      {"22:00-06:00", {{1320, 360}}, ""},
      {"00:00-24:00", {{0, 0}}, ""},
      {" 08:30 - 17:45 ,18:00-24:00", {{510, 1065}, {1080, 0}}, ""},
      {"24:00-01:00", {}, "window \"24:00-01:00\": 24:00 can only end a window"},
      {"08:00-08:00",
       {},
       "window \"08:00-08:00\": start and end are the same; write 00:00-24:00 for the whole day"},
      {"8:00-09:00", {}, "time \"8:00\": want HH:MM"},
      {"08:00-09:00,", {}, "window \"\": want HH:MM-HH:MM"},
      {"08:00-09:00, 10:00 ", {}, "window \" 10:00 \": want HH:MM-HH:MM"},
      {"08:00-24:01", {}, "time \"24:01\": want HH:MM"},
      {"08:60-09:00", {}, "time \"08:60\": want HH:MM"},
      {"0800-0900", {}, "time \"0800\": want HH:MM"},
      {"08:00-09:00-10:00", {}, "time \"09:00-10:00\": want HH:MM"},
      {"\xef\xbc\x90\xef\xbc\x98:00-09:00", {}, "time \"\xef\xbc\x90\xef\xbc\x98:00\": want HH:MM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseWindows(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// The sign covers hours and minutes together: "+05:30" is 5 * 60 + 30 = 330, and "-0800" is -480.
TEST(ParseOffset, Cases) {
  struct Case {
    std::string text;
    int want;
    std::string err;
  };
  // Both ends of the range are accepted, 840 and -720, and one minute beyond gives "out of range".
  // Minutes of 60 are an error of form, not of range. Outer blanks are ignored when parsing but
  // kept in the quoted error text.
  const Case cases[] = {
      {"+05:30", 330, ""},
      {"-0800", -480, ""},
      {"+1400", 840, ""},
      {"-1200", -720, ""},
      {" +0100 ", 60, ""},
      {"-00:00", 0, ""},
      {"+1401", 0, "offset \"+1401\" out of range"},
      {"-1201", 0, "offset \"-1201\" out of range"},
      {"0530", 0, "offset \"0530\": want +HHMM"},
      {"+5:30", 0, "offset \"+5:30\": want +HHMM"},
      {"+0560", 0, "offset \"+0560\": want +HHMM"},
      {"+05-30", 0, "offset \"+05-30\": want +HHMM"},
      {" x ", 0, "offset \" x \": want +HHMM"},
      {"", 0, "offset \"\": want +HHMM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseOffset(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace velmar::settings
