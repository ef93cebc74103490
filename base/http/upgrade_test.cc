/*
 * Checks that UpgradeReader finds the end of an answer's head however the bytes are cut up, and
 * hands over untouched what follows. The helper Read plays the caller: it feeds pieces until the
 * head is complete, then takes the answer. The tests cover the splitting, answers other than 101,
 * and refusals, where an oversized head must be told apart from a malformed one.
 */
#include "base/http/upgrade.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.h"

namespace velmar::http {
namespace {

// Only a view: s must outlive the Feed call, which copies the bytes.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Feeds the pieces in turn; gives the answer once the head is complete, or the first error.
Result<UpgradeAnswer> Read(const std::vector<std::string>& pieces, std::size_t limit = 16384) {
  UpgradeReader reader(limit);
  for (const std::string& p : pieces) {
    Result<bool> done = reader.Feed(Bytes(p));
    if (!done) return Fail(done.error());
    // Pieces after this one are not fed, since Feed must not be called again once it gave true.
    if (*done) return reader.Take();
  }
  return Fail(errors::New("test: the head never completed"));
}

// The extra blanks around the last value are deliberate: the test expects the value without them.
constexpr std::string_view kHead =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo= \r\n\r\n";

TEST(UpgradeReaderTest, HeadInAnyPiecesAndTheBytesAfterIt) {
  // The "h" is no hex digit, so it ends the escape before it and the frame is four bytes long.
  const std::string frame = "\x81\x02hi";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  };
  // The head a byte at a time; its last byte comes with the frame, as one read can bring both.
  std::vector<std::string> bytewise;
  // One byte short of the head, so none of these pieces can complete it.
  for (char ch : kHead.substr(0, kHead.size() - 1)) bytewise.emplace_back(1, ch);
  // Five bytes: the head's last one and the four of the frame.
  bytewise.push_back(kHead.back() + frame);
  const std::vector<Case> cases = {
      {"one piece", {std::string(kHead) + frame}},
      {"split inside the final CRLF",
       {std::string(kHead.substr(0, kHead.size() - 1)),
        std::string(kHead.substr(kHead.size() - 1)) + frame}},
      {"byte by byte", bytewise},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<UpgradeAnswer> a = Read(tc.pieces);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->status, 101);
    EXPECT_EQ(a->reason, "Switching Protocols");
    EXPECT_EQ(a->headers.Get("upgrade"), "websocket");
    EXPECT_EQ(a->headers.Get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(std::string(a->rest.begin(), a->rest.end()), frame);
  }
}

TEST(UpgradeReaderTest, FirstHeadIsTheAnswerWhateverItsStatus) {
  struct Case {
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 100 Continue\r\n\r\n", 100},
      // A body that follows is left unread, like the new protocol's bytes.
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\n", 403},
      {"HTTP/1.0 302 Found\r\nLocation: wss://elsewhere/\r\n\r\n", 302},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.head);
    Result<UpgradeAnswer> a = Read({tc.head + "body"});
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->status, tc.status);
    // Content-Length promises four bytes in the 403 case, yet they come out in rest and are not
    // read as a body.
    EXPECT_EQ(std::string(a->rest.begin(), a->rest.end()), "body");
  }
}

TEST(UpgradeReaderTest, Refusals) {
  struct Case {
    std::string name;
    std::string input;
    std::size_t limit;
    bool too_large;
  };
  // The last two heads hold over 200 bytes against a limit of 64. The endless one has no final
  // blank line, so it must be refused on size alone, before the head is complete.
  const std::vector<Case> cases = {
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 16384, false},
      {"no status code", "HTTP/1.1 abc Oops\r\n\r\n", 16384, false},
      {"status below 100", "HTTP/1.1 050 Early\r\nUpgrade: websocket\r\n\r\n", 16384, false},
      {"header line without a colon", "HTTP/1.1 101 OK\r\nUpgrade websocket\r\n\r\n", 16384, false},
      {"complete head over the limit",
       "HTTP/1.1 101 OK\r\nX: " + std::string(200, 'a') + "\r\n\r\n", 64, true},
      {"endless head", "HTTP/1.1 101 OK\r\nX: " + std::string(200, 'a'), 64, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<UpgradeAnswer> a = Read({tc.input}, tc.limit);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().Message().starts_with("http: ")) << a.error().Message();
    // Checked both ways: a malformed head must not be reported as too large either.
    EXPECT_EQ(errors::As<HeaderTooLargeError>(a.error()) != nullptr, tc.too_large)
        << a.error().Message();
  }
}

}  // namespace
}  // namespace velmar::http
