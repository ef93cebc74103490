/*
 * Plays short scripts to StartTLS from a local server and checks both sides of the exchange: what
 * StartTLS returns and which lines the server read. A Case holds a script and its expected
 * outcome; Scripted turns the script into the prelude that runs on the raw descriptor before TLS.
 * The prelude and the TLS handler write to one Transcript, which is compared once the connection
 * has ended. Cases that expect success go on to a real handshake and the goodbye line, while the
 * others end in plain text. Two further tests cover an unknown protocol name and a peer that stays
 * silent.
 */
#include "probe/tlsprobe/starttls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/net/dial.h"
#include "probe/core/failure.h"
#include "testing/certs/local_tls.h"
#include "testing/certs/tls_server.h"
#include "testing/peers/peers.h"

namespace velmar::tlsprobe {
namespace {

using namespace std::chrono_literals;

// One step of a scripted server: the command it awaits (none for the greeting), then what it
// sends back.
struct Step {
  // The server does not compare what it reads with this text: a non-empty value just makes it read
  // one line. The comparison comes later, when the test holds the transcript against the script.
  std::string await;
  // Sent as it stands, so a step can carry several lines, an unfinished line, or extra bytes after
  // the go-ahead.
  std::string send;
};

// What the scripted server read, in order; "tls: " marks a line read inside TLS.
class Transcript {
 public:
  void Add(std::string line) {
    // The server adds lines while the test is busy with the client side, so access to the list is
    // locked.
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can compare it without holding anything.
    return lines_;
  }

 private:
  // Mutable so that the const Lines can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A line from a blocking descriptor, without CRLF; nothing at the end of the stream.
std::optional<std::string> ReadLine(int fd) {
  // Reads one byte at a time so that nothing beyond the line feed is taken from the descriptor.
  // After STARTTLS the next bytes belong to the client's handshake and must still be there for the
  // TLS server.
  std::string line;
  char ch = 0;
  while (::read(fd, &ch, 1) == 1) {
    if (ch == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line += ch;
  }
  // End of stream and a read error both land here, and an unfinished line is dropped.
  return std::nullopt;
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a write to a client that has hung up into an error return; otherwise
    // SIGPIPE could end the whole test program. The call may send less than asked, hence the loop.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Plays script; goes on to TLS only when tls is set, else hangs up at once (hangup) or waits for
// the client to.
testcerts::TLSServer::Prelude Scripted(std::vector<Step> script, bool tls, bool hangup,
                                       Transcript* seen) {
  // The closure owns the script but only borrows seen, so the transcript must outlive the server
  // that runs it.
  return [script = std::move(script), tls, hangup, seen](int fd) {
    for (const Step& step : script) {
      if (!step.await.empty()) {
        std::optional<std::string> line = ReadLine(fd);
        // The client left before sending the awaited command; the missing line will show in the
        // transcript.
        if (!line) return false;
        seen->Add(*line);
      }
      if (!SendAll(fd, step.send)) return false;
    }
    // A true result lets the server go on to the handshake on the same descriptor; false ends the
    // connection without it.
    if (tls) return true;
    // Without hangup the connection stays open and further lines are recorded. The client's
    // verdict then has to come from the text it read and not from a closed stream, and a command
    // it should not have sent shows up in the transcript.
    if (hangup) return false;
    while (std::optional<std::string> line = ReadLine(fd)) seen->Add(*line);
    return false;
  };
}

// Builds long replies: Lines("250-X", 62, ...) followed by two closing lines makes 64, the last
// count that is accepted. The text in last brings its own line endings.
std::string Lines(const std::string& prefix, int n, const std::string& last) {
  std::string out;
  for (int i = 0; i < n; ++i) out += prefix + "\r\n";
  return out + last;
}

struct Case {
  std::string what;
  std::string protocol;
  // For a failing case the script stops at the step that provokes the failure, so the commands
  // listed are also the full set the client may send.
  std::vector<Step> script;
  std::string want;  // the failure's message; empty: the go-ahead, then TLS
  // Checked when want is set; cases that reach TLS leave it at its default.
  proto::FailReason want_reason{};
  bool hangup = false;  // the server closes right after its script
};

const Step kGreet220{"", "220 mx.example ESMTP\r\n"};
// STARTTLS stands on the last line, after a blank instead of a dash, so the final line of the
// reply has to be searched too.
const Step kEHLO3{"EHLO velmar-agent.invalid", "250-mx\r\n250-SIZE 1000\r\n250 STARTTLS\r\n"};
const Step kGo{"STARTTLS", "220 go ahead\r\n"};
const Step kIMAPGreet{"", "* OK IMAP4rev1 ready\r\n"};
// Offer and completion are sent together, so the second line has to survive in the Reader's
// buffer.
const Step kIMAPCaps{"a1 CAPABILITY",
                     "* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\na1 OK done\r\n"};
const Step kIMAPGo{"a2 STARTTLS", "a2 OK begin TLS\r\n"};
const Step kPOPGreet{"", "+OK POP3 ready\r\n"};
const Step kPOPGo{"STLS", "+OK begin TLS\r\n"};

// Built on the first call, which happens inside a test and therefore after the shared steps above,
// themselves globals with dynamic initialisation, are ready.
const std::vector<Case>& Cases() {
  const proto::FailReason refused = kReasonStartTLSRefused, failed = kReasonStartTLSFailed;
  static const std::vector<Case> cases = {
      // SMTP
      {"smtp: three-line EHLO, then the go-ahead", "smtp", {kGreet220, kEHLO3, kGo}, ""},
      {"smtp: a reply line of exactly three characters ends it",
       "smtp",
       {{"", "220\r\n"}, {"EHLO velmar-agent.invalid", "250-mx\r\n250-STARTTLS\r\n250\r\n"}, kGo},
       ""},
      {"smtp: 64 reply lines are read",
       "smtp",
       {kGreet220,
        {"EHLO velmar-agent.invalid", Lines("250-X", 62, "250-STARTTLS\r\n250 end\r\n")},
        kGo},
       ""},
      {"smtp: 65 reply lines are too long",
       "smtp",
       {kGreet220, {"EHLO velmar-agent.invalid", Lines("250-X", 64, "250 STARTTLS\r\n")}},
       "starttls: reply too long",
       failed},
      {"smtp: the first line is never an extension",
       "smtp",
       {kGreet220, {"EHLO velmar-agent.invalid", "250 STARTTLS\r\n"}},
       "starttls: STARTTLS not offered",
       refused},
      {"smtp: the extension keyword ignores case and takes only the first word",
       "smtp",
       {kGreet220,
        {"EHLO velmar-agent.invalid", "250-mx\r\n250-X STARTTLS\r\n250 starttls x\r\n"},
        kGo},
       ""},
      {"smtp: two codes in one reply",
       "smtp",
       {{"", "220-a\r\n221 b\r\n"}},
       "starttls: not the expected protocol",
       failed},
      {"smtp: a fourth character neither blank nor dash",
       "smtp",
       {{"", "220_a\r\n"}},
       "starttls: not the expected protocol",
       failed},
      {"smtp: a first digit outside 2 to 5",
       "smtp",
       {{"", "199 a\r\n"}},
       "starttls: not the expected protocol",
       failed},
      {"smtp: a line too short",
       "smtp",
       {{"", "22\r\n"}},
       "starttls: not the expected protocol",
       failed},
      {"smtp: greeting 554", "smtp", {{"", "554 go away\r\n"}}, "starttls: greeting 554", refused},
      {"smtp: EHLO refused",
       "smtp",
       {kGreet220, {"EHLO velmar-agent.invalid", "502 no\r\n"}},
       "starttls: EHLO answered 502",
       refused},
      {"smtp: STARTTLS refused",
       "smtp",
       {kGreet220, kEHLO3, {"STARTTLS", "454 not now\r\n"}},
       "starttls: STARTTLS answered 454",
       refused},
      {"smtp: data after the go-ahead",
       "smtp",
       {kGreet220, kEHLO3, {"STARTTLS", "220 go\r\nextra"}},
       "starttls: data after the go-ahead",
       failed},
      {"smtp: a line of 1024 bytes with its line feed is read",
       "smtp",
       {{"", "220 " + std::string(1018, 'x') + "\r\n"}, kEHLO3, kGo},
       ""},
      {"smtp: a line of 1025 bytes is too long",
       "smtp",
       {{"", "220 " + std::string(1019, 'x') + "\r\n"}},
       "starttls: line too long",
       failed},
      {"smtp: the stream ends inside a line",
       "smtp",
       {{"", "220 partial"}},
       "starttls: connection closed before a full line",
       failed,
       true},
      // IMAP
      {"imap: capability, then the go-ahead", "imap", {kIMAPGreet, kIMAPCaps, kIMAPGo}, ""},
      {"imap: greeting in small letters, bracketed capability word, continuation",
       "imap",
       {{"", "* ok hi\r\n"},
        {"a1 CAPABILITY", "+ more\r\n* [capability IMAP4rev1 starttls]\r\na1 ok\r\n"},
        kIMAPGo},
       ""},
      {"imap: another tag's completion is passed over",
       "imap",
       {kIMAPGreet, {"a1 CAPABILITY", "* CAPABILITY STARTTLS\r\nA1 OK\r\na1 OK\r\n"}, kIMAPGo},
       ""},
      {"imap: another tag's completions count toward the limit",
       "imap",
       {kIMAPGreet, {"a1 CAPABILITY", Lines("A1 OK", 64, "a1 OK\r\n")}},
       "starttls: reply too long",
       failed},
      {"imap: greeting PREAUTH",
       "imap",
       {{"", "* preauth welcome\r\n"}},
       "starttls: greeting PREAUTH",
       refused},
      {"imap: greeting BYE", "imap", {{"", "* BYE busy\r\n"}}, "starttls: greeting BYE", refused},
      {"imap: greeting without the star",
       "imap",
       {{"", "OK hi\r\n"}},
       "starttls: not the expected protocol",
       failed},
      {"imap: greeting of another status",
       "imap",
       {{"", "* NO hi\r\n"}},
       "starttls: not the expected protocol",
       failed},
      {"imap: capabilities only in the OK line's response code",
       "imap",
       {kIMAPGreet, {"a1 CAPABILITY", "* OK [CAPABILITY IMAP4rev1 STARTTLS]\r\na1 OK\r\n"}},
       "starttls: STARTTLS not offered",
       refused},
      {"imap: CAPABILITY not completed with OK",
       "imap",
       {kIMAPGreet, {"a1 CAPABILITY", "* CAPABILITY STARTTLS\r\na1 BAD\r\n"}},
       "starttls: STARTTLS not offered",
       refused},
      {"imap: STARTTLS answered NO",
       "imap",
       {kIMAPGreet, kIMAPCaps, {"a2 STARTTLS", "a2 no later\r\n"}},
       "starttls: STARTTLS answered NO",
       refused},
      {"imap: an empty line in an answer",
       "imap",
       {kIMAPGreet, {"a1 CAPABILITY", "\r\na1 OK\r\n"}},
       "starttls: not the expected protocol",
       failed},
      {"imap: a one-word line in an answer",
       "imap",
       {kIMAPGreet, {"a1 CAPABILITY", "*\r\na1 OK\r\n"}},
       "starttls: not the expected protocol",
       failed},
      {"imap: no completion within 64 lines",
       "imap",
       {kIMAPGreet, {"a1 CAPABILITY", Lines("* X", 64, "a1 OK\r\n")}},
       "starttls: reply too long",
       failed},
      {"imap: data after the go-ahead",
       "imap",
       {kIMAPGreet, kIMAPCaps, {"a2 STARTTLS", "a2 OK\r\n* x\r\n"}},
       "starttls: data after the go-ahead",
       failed},
      // POP3
      {"pop3: capabilities with STLS, then the go-ahead",
       "pop3",
       {kPOPGreet, {"CAPA", "+OK\r\nUSER\r\nstls\r\n.\r\n"}, kPOPGo},
       ""},
      {"pop3: no CAPA, STLS all the same",
       "pop3",
       {kPOPGreet, {"CAPA", "-ERR unknown\r\n"}, kPOPGo},
       ""},
      {"pop3: a list of 64 lines with its dot",
       "pop3",
       {kPOPGreet, {"CAPA", "+OK\r\nSTLS\r\n" + Lines("X", 62, ".\r\n")}, kPOPGo},
       ""},
      {"pop3: a list of 65 lines with its dot",
       "pop3",
       {kPOPGreet, {"CAPA", "+OK\r\nSTLS\r\n" + Lines("X", 63, ".\r\n")}},
       "starttls: reply too long",
       failed},
      {"pop3: greeting -ERR", "pop3", {{"", "-ERR busy\r\n"}}, "starttls: greeting -ERR", refused},
      {"pop3: STLS not listed",
       "pop3",
       {kPOPGreet, {"CAPA", "+OK\r\nUSER\r\nX STLS\r\n.\r\n"}},
       "starttls: STLS not offered",
       refused},
      {"pop3: STLS refused",
       "pop3",
       {kPOPGreet, {"CAPA", "-ERR\r\n"}, {"STLS", "-ERR no\r\n"}},
       "starttls: STLS answered -ERR",
       refused},
      {"pop3: not a status line",
       "pop3",
       {{"", "hello\r\n"}},
       "starttls: not the expected protocol",
       failed},
  };
  return cases;
}

// Every test gets newly made certificates: the server side uses pki_.server, and clients trust
// pki_.roots.
class StartTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = std::move(*pki);
  }

  Result<net::Socket> Dial(std::uint16_t port) {
    return net::Dialer{}.Dial(ctx::Background(), "tcp",
                              netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port));
  }

  testcerts::LocalTLS pki_;
};

TEST_F(StartTLSTest, ScriptedServers) {
  for (const Case& tc : Cases()) {
    // Declared before server, so it is destroyed after it; the prelude and the handler both keep a
    // pointer or reference to it.
    Transcript seen;
    // An empty want decides two things at once: the server continues into TLS, and the test
    // expects a result instead of an error.
    bool go = tc.want.empty();
    auto server = testcerts::TLSServer::Start(
        pki_.server.get(),
        [&](SSL* ssl) {
          // Runs inside TLS and reads a single line, the one Goodbye writes.
          std::string line;
          char ch = 0;
          while (SSL_read(ssl, &ch, 1) == 1 && ch != '\n') line += ch;
          if (line.ends_with('\r')) line.pop_back();
          // The prefix distinguishes the farewell from the same text sent in the clear.
          seen.Add("tls: " + line);
        },
        "127.0.0.1", Scripted(tc.script, go, tc.hangup, &seen));
    ASSERT_TRUE(server) << server.error().Message();
    Result<net::Socket> sock = Dial((*server)->Port());
    ASSERT_TRUE(sock) << sock.error().Message();
    // On the heap because its fate differs: a failing case resets it to hang up, a passing one
    // moves it into tls::Client.
    auto stream = std::make_unique<tls::SocketStream>(std::move(*sock));
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
    Result<std::string> got = StartTLS(c, *stream, tc.protocol);
    // The commands expected on the wire, taken from the script in order; the greeting step awaits
    // nothing and is left out.
    std::vector<std::string> awaited;
    for (const Step& s : tc.script) {
      if (!s.await.empty()) awaited.push_back(s.await);
    }
    if (!go) {
      ASSERT_FALSE(got) << tc.what;
      // The full text is compared, so a change of wording in starttls.cc has to be made here as
      // well.
      EXPECT_EQ(got.error().Message(), tc.want) << tc.what;
      const core::FailureRecord* rec = errors::As<core::FailureRecord>(got.error());
      ASSERT_NE(rec, nullptr) << tc.what;
      EXPECT_EQ(rec->status, proto::kStatusFailed) << tc.what;
      EXPECT_EQ(rec->code, proto::kCodeTLSFailed) << tc.what;
      EXPECT_EQ(rec->reason, tc.want_reason) << tc.what;
      stream.reset();  // hang up, so the server's prelude ends
      // The transcript is complete only when the connection has ended; comparing it earlier would
      // race with lines still being read.
      ASSERT_TRUE((*server)->WaitEnded(1, 60s)) << tc.what;
      // Equality works both ways: the client sent each expected command, and nothing more after
      // the failure.
      EXPECT_EQ(seen.Lines(), awaited) << tc.what;
      continue;
    }
    ASSERT_TRUE(got) << tc.what << ": " << got.error().Message();
    EXPECT_EQ(*got, tc.protocol);
    tls::Config cfg;
    cfg.server_name = "localhost";
    cfg.roots = pki_.roots;
    Result<tls::Conn> conn = tls::Client(c, std::move(stream), cfg);
    ASSERT_TRUE(conn) << tc.what << ": " << conn.error().Message();
    // Goodbye returns nothing, so its effect is checked through what the server read.
    Goodbye(c, *conn, *got);
    ASSERT_TRUE((*server)->WaitEnded(1, 60s)) << tc.what;
    // Pushed last because the farewell follows all the plain-text commands; it is spelled out here
    // instead of being taken from GoodbyeLine, so a change there is noticed.
    awaited.push_back(tc.protocol == "imap" ? "tls: a3 LOGOUT" : "tls: QUIT");
    EXPECT_EQ(seen.Lines(), awaited) << tc.what;
    // Asserted apart from the transcript, which does not say whether the server side met an error.
    EXPECT_TRUE((*server)->Failures().empty()) << tc.what;
  }
}

TEST_F(StartTLSTest, AnUnknownProtocolIsInvalidParameters) {
  // An unconnected socket is enough, since the name is rejected before the stream is used.
  tls::SocketStream none{net::Socket()};
  Result<std::string> got = StartTLS(ctx::Background(), none, "ftp\n");
  ASSERT_FALSE(got);
  // The line feed in the name appears as a backslash and an n, inside quotes.
  EXPECT_EQ(got.error().Message(), "starttls \"ftp\\n\"");
  const core::FailureRecord* rec = errors::As<core::FailureRecord>(got.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->code, proto::kCodeInvalidParams);
}

TEST_F(StartTLSTest, AReadThatTimesOutIsAFailedDialogue) {
  testpeers::SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  Result<net::Socket> sock = Dial(silent.Port());
  ASSERT_TRUE(sock);
  tls::SocketStream stream(std::move(*sock));
  // In SMTP the server speaks first, so against a silent peer the first read waits until these 200
  // ms are over.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 200ms);
  Result<std::string> got = StartTLS(c, stream, "smtp");
  ASSERT_FALSE(got);
  // The deadline must remain recognisable beneath the failure record, so that callers can tell a
  // timeout from other breakdowns.
  EXPECT_TRUE(errors::Is(got.error(), ctx::DeadlineExceeded)) << got.error().Message();
  const core::FailureRecord* rec = errors::As<core::FailureRecord>(got.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->reason, kReasonStartTLSFailed);
  // Only the prefix is compared, because the rest of the message comes from the underlying error.
  EXPECT_TRUE(got.error().Message().starts_with("starttls: ")) << got.error().Message();
}

}  // namespace
}  // namespace velmar::tlsprobe
