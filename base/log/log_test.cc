/*
 * Pins the exact text of log lines and the behaviour of the outputs behind them. Many tests log
 * through a Fixture, whose logger writes to a memory sink under a fake clock, so a captured line
 * can be compared character by character, time included. Quoting and value forms are checked
 * without a logger, through an Attrs list, which uses the same formatting code. Tests about real
 * streams, threads or folding build their own Options, and read a stream back only after the last
 * line is logged. The process-wide logger outlives a test, so the test that replaces it puts the
 * old one back.
 */
#include "base/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

namespace velmar::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-12-19T04:22:27.123Z
constexpr system_clock::time_point kAt{1797654147123ms};

// A logger writing to a memory sink at a fixed time, standard error off.
struct Fixture {
  // The clock and sink must stay declared before the logger: members are initialised in
  // declaration order, and Make copies both pointers into the logger's options.
  std::shared_ptr<clock::FakeClock> clock = std::make_shared<clock::FakeClock>(kAt);
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger logger = Make(Level::kInfo);

  Logger Make(Level level) const {
    Options o;
    o.level = level;
    o.err_out = nullptr;
    o.sink = sink;
    o.clock = clock;
    return Logger(std::move(o));
  }
  // Gives an empty string when nothing was logged, so a missing line shows up as a failed
  // comparison instead of a call to back() on an empty vector.
  std::string Last() const {
    auto lines = sink->Lines();
    return lines.empty() ? "" : lines.back();
  }
};

// Formats one value under the key k without a logger. The result keeps the leading space that
// AppendPair writes before each pair, which is why expected texts start with " k=".
std::string Value(const auto& v) { return Attrs().Add("k", v).Text(); }

TEST(Line, HasTimeLevelMessageAndAttributesInOrder) {
  Fixture f;
  f.logger.Info("agent started", "version", "1.2.3");
  EXPECT_EQ(f.Last(),
            "time=2026-12-19T04:22:27.123Z level=INFO msg=\"agent started\" version=1.2.3");

  // 123 ms + 877 ms carries into the next second, and the fraction still prints three digits:
  // 28.000.
  f.clock->Advance(877ms);
  f.logger.Log(Level::kWarn, "x", "a", 1, "b", false);
  EXPECT_EQ(f.Last(), "time=2026-12-19T04:22:28.000Z level=WARN msg=x a=1 b=false");

  // One millisecond before the epoch must round down to the previous second with a positive
  // fraction, 59.999, and not give a negative one. The empty message prints as a pair of quotes.
  f.clock->SetWall(system_clock::time_point(-1ms));
  f.logger.Error("");
  EXPECT_EQ(f.Last(), "time=1969-12-31T23:59:59.999Z level=ERROR msg=\"\"");
}

TEST(Line, QuotesAndEscapesWhatCouldBreakTheLine) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Two literals need care when edited. The NUL case passes its length, 5, because a view built
  // from a plain pointer would stop at the NUL. The right-to-left case is split in two because c,
  // b and a are hex digits and would otherwise be read as part of the \xae escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"(C:\dir)"},  // a backslash alone is unambiguous
      {R"(q" \)", R"("q\" \\")"},  // but is escaped inside quotes
      {"line\nlevel=ERROR msg=forged", R"("line\nlevel=ERROR msg=forged")"},
      {"\r\t\a\b\f\v", R"("\r\t\a\b\f\v")"},
      {std::string_view("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},    // invalid and truncated UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form of '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},       // printable UTF-8 stays as it is
      {"\xe2\x80\xa8", R"("\u2028")"},        // line separator
      {"abc\xe2\x80\xae"
       "cba",
       R"("abc\u202ecba")"},                    // right-to-left override
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\x85", R"("\u0085")"},              // C1 next line
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(c.in), " k=" + std::string(c.want)) << c.want;
  }
  // Keys go through the same quoting as values, so a key with a space or an empty key can't be
  // mistaken for something else.
  EXPECT_EQ(Attrs().Add("two words", 1).Add("", 2).Text(), R"( "two words"=1 ""=2)");

  Fixture f;
  f.logger.Info("multi\nline");
  EXPECT_EQ(f.sink->Lines().size(), 1u);
  // Comparing from " msg=" on leaves out the time and level, which other tests cover.
  EXPECT_EQ(f.Last().substr(f.Last().find(" msg=")), R"( msg="multi\nline")");
}

TEST(Line, ValueForms) {
  std::vector<std::string> caps = {"icmp", "raw_socket"};
  // The smallest nanosecond count has no positive counterpart in 64 bits, so a formatter that
  // simply negated it would overflow. A list is quoted as a whole once a space separates its
  // elements, while the empty list needs no quotes.
  const std::pair<std::string, std::string> cases[] = {
      {Value(42), "42"},
      {Value(int64_t{-7}), "-7"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(0.5), "0.5"},
      {Value(3.0), "3"},
      {Value(1e21), "1e+21"},
      {Value(true), "true"},
      {Value('x'), "x"},
      {Value(std::string("s p")), R"("s p")"},
      {Value(errors::New("center: register: refused")), R"("center: register: refused")"},
      {Value(Error()), "<nil>"},
      {Value(0s), "0s"},
      {Value(999ns), "999ns"},
      {Value(1500ns), "1.5µs"},
      {Value(250ms), "250ms"},
      {Value(1234567ns), "1.234567ms"},
      {Value(1500ms), "1.5s"},
      {Value(90s), "1m30s"},
      {Value(3601s), "1h0m1s"},
      {Value(-2s), "-2s"},
      {Value(std::chrono::duration<double>(0.25)), "250ms"},
      {Value(std::chrono::nanoseconds::min()), "-2562047h47m16.854775808s"},
      {Value(kAt), "2026-12-19T04:22:27.123Z"},
      {Value(clock::Time{kAt, std::nullopt}), "2026-12-19T04:22:27.123Z"},
      {Value(caps), R"("[icmp raw_socket]")"},
      {Value(std::vector<int>{}), "[]"},
      {Value(std::filesystem::path("/var/lib/velmar")), "/var/lib/velmar"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, " k=" + want);
}

TEST(Levels, TextsAndParsing) {
  // The offset counts from the nearest named level at or below the number, so 7 is WARN+3 and not
  // ERROR-1. Only numbers under DEBUG get a minus sign: -5 is DEBUG-1.
  const std::pair<int, std::string_view> texts[] = {
      {-4, "DEBUG"}, {-5, "DEBUG-1"}, {-2, "DEBUG+2"}, {0, "INFO"},     {3, "INFO+3"},
      {4, "WARN"},   {7, "WARN+3"},   {8, "ERROR"},    {12, "ERROR+4"},
  };
  for (const auto& [v, want] : texts) EXPECT_EQ(LevelText(static_cast<Level>(v)), want);

  // The offset is added to the named level's number and may pass other levels: warn-12 is 4 - 12 =
  // -8.
  const std::pair<std::string_view, int> good[] = {
      {"debug", -4}, {"INFO", 0},     {"Warn", 4},    {"error", 8},
      {"info+2", 2}, {"DEBUG-1", -5}, {"error+0", 8}, {"warn-12", -8},
  };
  for (const auto& [text, want] : good) {
    auto l = ParseLevel(text);
    // Stops here on failure because the next check dereferences the result. The streamed error
    // text is evaluated only when the assertion fails, so error() isn't called on a good result.
    ASSERT_TRUE(l.has_value()) << text << ": " << l.error().Message();
    EXPECT_EQ(static_cast<int>(*l), want) << text;
  }
  // Nothing is trimmed or abbreviated, and an offset needs a name before it and exactly one sign.
  // The ten-digit offset is refused even though it would fit in a 32-bit int.
  const std::string_view bad[] = {"",        "verbose", "warning", "info+", "info+x",
                                  "+2",      "info 2",  "info++1", " info", "info+1234567890",
                                  "info-+1", "inf"};
  for (std::string_view text : bad) {
    auto l = ParseLevel(text);
    ASSERT_FALSE(l.has_value()) << text;
    EXPECT_EQ(l.error().Message(),
              fmt::format("log: level \"{}\": must be debug, info, warn or error", text));
  }
}

TEST(Levels, FilterAndChangeAtRunTimeForAllCopies) {
  Fixture f;
  Logger child = f.logger.With("component", "session");
  Logger copy = f.logger;
  f.logger.Debug("hidden");
  child.Debug("hidden");
  EXPECT_TRUE(f.sink->Lines().empty());
  EXPECT_FALSE(copy.Enabled(Level::kDebug));

  // Both loggers were made before this call, so the child's next line appears only if the level
  // lives in the shared core and not in each logger.
  copy.SetLevel(Level::kDebug);
  child.Debug("shown");
  EXPECT_EQ(f.sink->Lines().size(), 1u);
  EXPECT_EQ(f.logger.GetLevel(), Level::kDebug);

  f.logger.SetLevel(Level::kError);
  child.Warn("hidden");
  // 9 is above kError's 8, so it passes the filter and prints as ERROR+1.
  f.logger.Log(static_cast<Level>(9), "custom level");
  EXPECT_TRUE(f.sink->Has({"level=ERROR+1", "custom level"}));
  EXPECT_EQ(f.sink->Lines().size(), 2u);
}

TEST(With, FixedAttributesComeFirstAndStayWithTheChild) {
  Fixture f;
  Logger session = f.logger.With("gateway", "gw-1");
  Logger task = session.With("task_id", "t 7");
  Attrs counters;
  // An Attrs list holds finished text, so it can be passed between ordinary pairs and lands in the
  // line at that position.
  counters.Add("vlm_icmp_sync_capped_total", int64_t{3});
  task.Info("done", "status", "ok", counters, "ms", 1.25);
  f.logger.Info("plain");
  session.Info("again");
  const auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0].substr(lines[0].find(" msg=")),
      R"( msg=done gateway=gw-1 task_id="t 7" status=ok vlm_icmp_sync_capped_total=3 ms=1.25)");
  // With extends a copy, so neither the root nor the session logger picks up attributes given to
  // its children.
  EXPECT_EQ(lines[1].substr(lines[1].find(" msg=")), " msg=plain");
  EXPECT_EQ(lines[2].substr(lines[2].find(" msg=")), " msg=again gateway=gw-1");
}

TEST(Outputs, SinkFirstThenStandardErrorSameLine) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  // Proves the order: when the sink gets a line, the standard-error part does not hold it yet.
  struct OrderSink : Sink {
    std::FILE* err;
    std::string got;
    bool err_was_empty = false;
    void Write(std::string_view line) override {
      got = line;
      // The stream position counts bytes still in the stdio buffer too, so zero means nothing has
      // been written to the stream yet.
      err_was_empty = std::ftell(err) == 0;
    }
  };
  auto sink = std::make_shared<OrderSink>();
  sink->err = err;
  Options o;
  o.err_out = err;
  o.sink = sink;
  o.clock = std::make_shared<clock::FakeClock>(kAt);
  Logger(o).Warn("cannot open log file", "err", errors::New("logfile: open: denied"));

  const std::string want =
      "time=2026-12-19T04:22:27.123Z level=WARN msg=\"cannot open log file\" "
      "err=\"logfile: open: denied\"\n";
  EXPECT_EQ(sink->got, want);
  EXPECT_TRUE(sink->err_was_empty);
  // C requires a repositioning or flush between writing and reading the same stream; this also
  // goes back to the first byte.
  std::rewind(err);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf, err);
  EXPECT_EQ(std::string(buf, n), want);
  std::fclose(err);
}

TEST(Outputs, ConcurrentLinesStayWholeAndNeverOverlap) {
  struct CheckingSink : MemorySink {
    std::atomic<bool> busy{false};
    std::atomic<bool> overlapped{false};
    void Write(std::string_view line) override {
      // exchange returns the earlier value, so true means another thread is still inside Write.
      // The flag takes no lock itself, so it detects a missing lock in the logger instead of
      // hiding it.
      if (busy.exchange(true)) overlapped = true;
      MemorySink::Write(line);
      busy = false;
    }
  };
  auto sink = std::make_shared<CheckingSink>();
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  Options o;
  o.err_out = err;
  o.sink = sink;
  Logger root(o);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads log through a child and even ones through a copy, so the test covers both ways
      // of sharing one core and its lock.
      Logger l = t % 2 ? root.With("worker", t) : root;
      // Each thread repeats its own letter 200 times, so a line mixed from two threads shows a
      // wrong length or a second letter.
      for (int i = 0; i < kLines; ++i) l.Info("tick", "payload", std::string(200, 'a' + t));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(sink->overlapped);
  EXPECT_EQ(sink->Lines().size(), size_t{kThreads * kLines});

  std::rewind(err);
  std::string all;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, err)) > 0;) all.append(buf, n);
  std::fclose(err);
  size_t count = 0;
  // Counts only text ended by a newline, so a cut-off last line would make the total fall short.
  for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(all.data() + start, end - start);
    ASSERT_EQ(line.rfind("time=", 0), 0u) << line;
    // 8 is the length of "payload=". The value runs to the end of the line because attributes from
    // With, such as worker, come before those of the call.
    std::string_view payload = line.substr(line.find("payload=") + 8);
    ASSERT_EQ(payload.size(), 200u) << line;
    EXPECT_EQ(payload.find_first_not_of(payload[0]), std::string_view::npos) << line;
    ++count;
  }
  EXPECT_EQ(count, size_t{kThreads * kLines});
}

// A flood of one message costs two lines a second: the first as it is, then one with the count of
// those folded after it and the last one's attributes.
TEST(Fold, RepeatsWithinASecondBecomeOneCountedLine) {
  Fixture f;
  Options o;
  o.err_out = nullptr;
  o.sink = f.sink;
  o.clock = f.clock;
  o.fold_repeats = true;
  Logger l(std::move(o));
  const std::string_view full = "result buffer full";
  l.Warn(full, "dropped", 1);
  // Repeats 2 to 5 fall 100 to 400 ms after the first line and are held back.
  for (int i = 2; i <= 5; ++i) {
    f.clock->Advance(100ms);
    l.Warn(full, "dropped", i);
  }
  // A different message inside the second is written at once and doesn't release the held repeats.
  l.Info("gateway list changed", "rev", 1);
  l.With("gateway", "gw1").Warn(full, "dropped", 1);  // another logger's line is not a repeat
  f.clock->Advance(599ms);
  l.Warn(full, "dropped", 6);  // 999 ms after the first: still folded
  // At exactly 1000 ms the window is over. The next call first writes the held line, with
  // dropped=6 and folded=5 for repeats 2 to 6, then its own line as the start of a new window.
  f.clock->Advance(1ms);
  l.Warn(full, "dropped", 7);  // a new second
  l.Warn(full, "dropped", 8);
  l.Warn(full, "dropped", 9);
  f.clock->Advance(1s);
  // Releases repeats 8 and 9 as folded=2. The folded line carries the time it is written, 29.123,
  // and not the 28.123 of the repeats.
  l.Info("something else");  // the fold of the second ends with the next line of any message
  f.clock->Advance(1s);
  // Nothing is held by now, so this line comes out alone, without a folded count.
  l.Warn(full, "dropped", 10);
  EXPECT_THAT(f.sink->Lines(),
              ::testing::ElementsAre(
                  "time=2026-12-19T04:22:27.123Z level=WARN msg=\"result buffer full\" dropped=1",
                  "time=2026-12-19T04:22:27.523Z level=INFO msg=\"gateway list changed\" rev=1",
                  "time=2026-12-19T04:22:27.523Z level=WARN msg=\"result buffer full\" "
                  "gateway=gw1 dropped=1",
                  "time=2026-12-19T04:22:28.123Z level=WARN msg=\"result buffer full\" dropped=6 "
                  "folded=5",
                  "time=2026-12-19T04:22:28.123Z level=WARN msg=\"result buffer full\" dropped=7",
                  "time=2026-12-19T04:22:29.123Z level=WARN msg=\"result buffer full\" dropped=9 "
                  "folded=2",
                  "time=2026-12-19T04:22:29.123Z level=INFO msg=\"something else\"",
                  "time=2026-12-19T04:22:30.123Z level=WARN msg=\"result buffer full\" "
                  "dropped=10"));
}

// A standard error whose reader went away is given up at the first EPIPE; the sink goes on.
TEST(Output, StandardErrorIsGivenUpAfterABrokenPipe) {
  // Static so that the lambda can reach it without a capture; only a captureless lambda converts
  // to the C callback pointer. It is reset below because the value would survive into a repeated
  // run of the test.
  static int writes = 0;
  writes = 0;
  cookie_io_functions_t io{};
  io.write = [](void*, const char*, size_t) -> ssize_t {
    ++writes;
    errno = EPIPE;
    return -1;
  };
  std::FILE* broken = ::fopencookie(nullptr, "w", io);
  ASSERT_NE(broken, nullptr);
  auto sink = std::make_shared<MemorySink>();
  Options o;
  o.err_out = broken;
  o.sink = sink;
  Logger l(std::move(o));
  for (int i = 0; i < 5; ++i) l.Warn("line", "n", i);
  EXPECT_EQ(sink->Lines().size(), 5u);
  // One attempt for five lines shows the stream was dropped after the first failure. It relies on
  // the flush after each write, without which these short lines could wait in the stdio buffer.
  // The check comes before fclose, which may try to write again.
  EXPECT_EQ(writes, 1);
  std::fclose(broken);
}

TEST(Default, CanBeReplaced) {
  // Kept so that tests running later in the same process get the usual default logger back.
  Logger saved = Default();
  Fixture f;
  SetDefault(f.logger);
  Default().Info("through the default", "n", 1);
  EXPECT_TRUE(f.sink->Has({"msg=\"through the default\" n=1"}));
  SetDefault(saved);
  Default().Debug("not to the fixture");
  EXPECT_EQ(f.sink->Lines().size(), 1u);
  // Since even error level is off, Log returns before it formats any attributes.
  EXPECT_FALSE(Discard().Enabled(Level::kError));
}

}  // namespace
}  // namespace velmar::log
