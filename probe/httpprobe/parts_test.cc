// The pieces of the HTTP probe with contracts of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "probe/httpprobe/httpprobe.h"
#include "version/version.h"

namespace velmar::httpprobe {
namespace {

using namespace std::chrono_literals;

// The scheme matters only for "2": over http there is no TLS handshake to agree on HTTP/2, so the
// set holds unencrypted_http2 instead of http2. "auto" gives the same pair for both schemes, and
// "3", a version without a set of its own here, gives that pair too.
TEST(Protocols, ByVersionAndScheme) {
  struct Case {
    std::string version, scheme;
    ProtocolSet want;
  };
  const std::vector<Case> cases = {
      {"1.1", "https", {.http1 = true}},
      {"1.1", "http", {.http1 = true}},
      {"2", "https", {.http2 = true}},
      {"2", "http", {.unencrypted_http2 = true}},
      {"auto", "https", {.http1 = true, .http2 = true}},
      {"auto", "http", {.http1 = true, .http2 = true}},
      {"3", "https", {.http1 = true, .http2 = true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Protocols(c.version, c.scheme), c.want) << c.version << " " << c.scheme;
  }
}

TEST(UserAgent, TakesOnlyAnAgentValueThatAHeaderCanCarry) {
  const std::string def = DefaultUserAgent();
  EXPECT_EQ(def, fmt::format("Velmar/{} (+https://velmar.net/agent)", version::String()));
  struct Case {
    std::string configured, want;
  };
  // A configured value counts only when it starts with "Velmar/" in exactly that case, and the
  // bare prefix is enough. A control byte anywhere, CR, LF, NUL or DEL, brings back the default
  // for the whole value; nothing is trimmed or escaped. The NUL case passes its length of 10
  // because a plain literal would end at the NUL and arrive as "Velmar/2", which is accepted.
  const std::vector<Case> cases = {
      {"Velmar/2.1 (+https://x.example)", "Velmar/2.1 (+https://x.example)"},
      {"Velmar/", "Velmar/"},
      {"", def},
      {"velmar/2.1", def},
      {"Other/1 Velmar/2", def},
      {"Velmar/2\r\nX-Injected: 1", def},
      {"Velmar/2\n", def},
      {std::string("Velmar/2\0x", 10), def},
      {"Velmar/2\x7f", def},
  };
  for (const Case& c : cases) EXPECT_EQ(UserAgent(c.configured), c.want) << c.configured;
}

TEST(PortOf, ExplicitDefaultAndEmpty) {
  struct Case {
    std::string url;
    int want;  // -1: an error
  };
  // A missing port and an empty one after the colon both mean the scheme's default, 443 or 80, and
  // the scheme is matched in any case. The edges of the range are tried from both sides, 0 and 1,
  // 65535 and 65536. Leading zeros do not change the number, so "0080" is 80.
  const std::vector<Case> cases = {
      {"https://a.example/", 443},  {"http://a.example/", 80},
      {"HTTPS://a.example/", 443},  {"http://a.example:/", 80},
      {"https://a.example:/", 443}, {"http://a.example:8080/", 8080},
      {"http://a.example:1/", 1},   {"http://a.example:65535/", 65535},
      {"http://a.example:0/", -1},  {"http://a.example:65536/", -1},
      {"http://[::1]:99999/", -1},  {"http://a.example:0080/", 80},
  };
  for (const Case& c : cases) {
    Result<std::uint16_t> p = PortOf(c.url);
    if (c.want < 0) {
      ASSERT_FALSE(p) << c.url;
      EXPECT_THAT(p.error().Message(), ::testing::HasSubstr("is outside 1-65535")) << c.url;
    } else {
      ASSERT_TRUE(p) << c.url << ": " << p.error().Message();
      EXPECT_EQ(*p, c.want) << c.url;
    }
  }
  // The message quotes the port as the URL wrote it, so this pins the full wording where the loop
  // looks only for the end of it.
  EXPECT_EQ(PortOf("http://a:99999/").error().Message(),
            R"(httpprobe: port "99999" is outside 1-65535)");
}

TEST(CredentialsFollow, SameHostSchemeAndPort) {
  struct Case {
    std::string from, to;
    bool want;
  };
  // Hosts compare without regard to case, and ports by their effective number, so ":80" on http
  // equals no port at all. The scheme may rise from http to https but not fall. Since the default
  // port changes with the scheme, a plain http to https redirect goes from 80 to 443 and loses the
  // credentials. A port outside the range fails even when both URLs carry the same one.
  const std::vector<Case> cases = {
      {"https://a.example/x", "https://a.example/y", true},
      {"https://a.example/", "https://A.EXAMPLE/", true},
      {"https://a.example/", "http://a.example/", false},
      {"https://a.example/", "https://b.example/", false},
      {"http://a.example:80/", "http://a.example/", true},
      {"http://a.example/", "https://a.example:80/", true},  // up to https with the same port
      {"http://a.example/", "https://a.example/", false},    // 80 and 443
      {"https://a.example:8443/", "https://a.example/", false},
      {"http://a.example:0/", "http://a.example:0/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CredentialsFollow(c.from, c.to), c.want) << c.from << " -> " << c.to;
  }
}

TEST(CanonicalURL, LowerCasesSchemeAndHostOnly) {
  struct Case {
    std::string in, want;
  };
  // What is left alone matters as much as what changes: the default port ":80", the empty port
  // after the colon and the lower-case escape "%7e" all stay as written. The hex digits of an IPv6
  // address belong to the host, so they are lower-cased.
  const std::vector<Case> cases = {
      {"HTTPS://Example.ORG/Path?Q=A#Frag", "https://example.org/Path?Q=A#Frag"},
      {"http://[::ABCD]:80/X", "http://[::abcd]:80/X"},
      {"http://a.example:/", "http://a.example:/"},
      {"http://a.example/%7e", "http://a.example/%7e"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalURL(c.in), c.want);
}

TEST(Headers, CanonicalNamesAndMergedValues) {
  // Only the first letter and each letter after a hyphen are capitals, the rest are lowered. That
  // makes "etag" into "Etag", not the usual "ETag", so lookups must use this spelling.
  EXPECT_EQ(CanonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderName("X-FORWARDED-for"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderName("etag"), "Etag");
  EXPECT_EQ(CanonicalHeaderName("a--b"), "A--B");
  // Three spellings of one name fall under a single key, and their values keep the order in which
  // they arrived, even with another header in between.
  http::Headers h{
      {"set-cookie", "a=1"}, {"Content-Length", "3"}, {"SET-COOKIE", "b=2"}, {"Set-Cookie", "c=3"}};
  std::map<std::string, std::vector<std::string>> want = {{"Content-Length", {"3"}},
                                                          {"Set-Cookie", {"a=1", "b=2", "c=3"}}};
  EXPECT_EQ(ResultHeaders(h), want);
}

TEST(SpeedBps, AtLeastAMillisecondAndRoundedHalfAway) {
  struct Case {
    std::int64_t bytes;
    double ms;
    double want;
  };
  // Times under 1 ms count as 1 ms, so 100 bytes in 0.2 ms or in 0 ms give 100 / 0.001 = 100000,
  // with no division by zero. The last case keeps the fraction of the milliseconds: 2097152 /
  // 1.0005 is about 2096103.95, which rounds to 2096104.
  const std::vector<Case> cases = {
      {0, 5, 0},
      {100, 0.2, 100000},
      {100, 0, 100000},
      {100, 1, 100000},
      {1000, 2000, 500},
      {3, 2, 1500},
      {1, 3, 333},
      {5, 2000, 3},  // 2.5 up
      {2097152, 1000.5, 2096104},
  };
  for (const Case& c : cases) EXPECT_EQ(SpeedBps(c.bytes, c.ms), c.want) << c.bytes << " " << c.ms;
}

class MarksTest : public ::testing::Test {
 protected:
  // The extra second keeps At(0us) apart from a default-constructed Time.
  Marks::Time At(std::chrono::microseconds us) { return Marks::Time{} + 1s + us; }
  Marks m_;
};

TEST_F(MarksTest, SpansOfAnHTTPSHop) {
  // The 100 us gaps between one step's end and the next one's start belong to no span, so the
  // parts add up to 10.5 ms while the total is 10.7 ms.
  m_.SetAt(Point::kStart, At(0us));
  m_.SetAt(Point::kDNSDone, At(1500us));
  m_.SetAt(Point::kConnStart, At(1600us));
  m_.SetAt(Point::kConnDone, At(2600us));
  m_.SetAt(Point::kTLSStart, At(2700us));
  m_.SetAt(Point::kTLSDone, At(5700us));
  m_.SetAt(Point::kFirstByte, At(6700us));
  m_.SetAt(Point::kBodyEnd, At(10'700us));
  proto::HTTPTiming t = m_.Timing();
  EXPECT_EQ(t.dns_ms, 1.5);
  EXPECT_EQ(t.connect_ms, 1);
  EXPECT_EQ(t.tls_ms, 3);
  EXPECT_EQ(t.ttfb_ms, 1);  // from the end of TLS
  EXPECT_EQ(t.download_ms, 4);
  EXPECT_EQ(t.total_ms, 10.7);
  EXPECT_EQ(t.tcp_rtt_us, 0);
}

TEST_F(MarksTest, FirstWriterWinsAndUnsetOrReversedSpansAreZero) {
  m_.SetAt(Point::kStart, At(0us));
  m_.NoDNS();
  m_.SetAt(Point::kConnStart, At(100us));
  m_.SetAt(Point::kConnDone, At(300us));
  m_.SetAt(Point::kFirstByte, At(800us));
  m_.SetAt(Point::kFirstByte, At(900us));  // a fallback after the hook: ignored
  m_.SetAt(Point::kTLSStart, At(500us));   // no end: no span
  proto::HTTPTiming t = m_.Timing();
  EXPECT_EQ(t.dns_ms, 0);
  EXPECT_EQ(t.tls_ms, 0);
  EXPECT_EQ(t.ttfb_ms, 0.5);  // from the connect without a TLS end
  EXPECT_EQ(t.download_ms, 0);
  EXPECT_EQ(t.total_ms, 0);
  // The body end at 700 us lies before the first byte at 800 us, so the download would be -0.1 ms
  // and is given as 0. The total still runs from kStart to this mark. The second Timing() call
  // sees the new mark, so the first one froze nothing.
  m_.SetAt(Point::kBodyEnd, At(700us));  // before the first byte
  t = m_.Timing();
  EXPECT_EQ(t.download_ms, 0);
  EXPECT_EQ(t.total_ms, 0.7);
  EXPECT_EQ(t.connect_ms, 0.2);
}

TEST_F(MarksTest, PhaseAdvancesOnlyFromTheNamedOne) {
  EXPECT_EQ(m_.Phase(), core::kPhaseNone);
  // Advance changes the phase only when the current one equals its first argument, while Enter
  // sets it outright. With no phase entered yet, this call does nothing.
  m_.Advance(core::kPhaseConnect, core::kPhaseTLS);
  EXPECT_EQ(m_.Phase(), core::kPhaseNone);
  m_.Enter(core::kPhaseConnect);
  m_.Advance(core::kPhaseConnect, core::kPhaseTLS);
  EXPECT_EQ(m_.Phase(), core::kPhaseTLS);
  m_.Enter(core::kPhaseHTTP);
  m_.Advance(core::kPhaseConnect, core::kPhaseTLS);  // a later phase is never undone
  EXPECT_EQ(m_.Phase(), core::kPhaseHTTP);
}

TEST_F(MarksTest, ConnectedAsksOnlyWithOrderedConnectMarks) {
  // A socket that is not connected gives the kernel nothing to say, and no marks nothing to ask.
  m_.Connected(-1);
  EXPECT_EQ(m_.Timing().tcp_rtt_us, 0);
  m_.SetAt(Point::kConnStart, At(100us));
  m_.Connected(-1);
  EXPECT_EQ(m_.Timing().tcp_rtt_us, 0);
}

}  // namespace
}  // namespace velmar::httpprobe
