/*
 * Drives the plain-text exchange that precedes TLS on a mail connection: StartTLS picks a dialogue
 * by protocol name, and the dialogue alternates Reader::Send with a reply parser until the server
 * agrees. One Reader serves the whole call, so bytes that arrive early are kept for the next reply
 * and StartTLS can ask at the end whether some are left. Errors are built in two ways: Broke for
 * I/O, limits and text that does not parse, Refused for an intelligible answer that withholds TLS.
 * The parsers return errors already wrapped, so the dialogues pass them up unchanged.
 */
#include "probe/tlsprobe/starttls.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/crypto/bytes.h"
#include "probe/core/failure.h"

namespace velmar::tlsprobe {
namespace {

// The cause is kept inside the record, so a caller can still match it, for example a read timeout
// as ctx::DeadlineExceeded.
Error Broke(Error cause) {
  return core::Failf(proto::kStatusFailed, proto::kCodeTLSFailed, "starttls: {}", cause)
      .Because(kReasonStartTLSFailed);
}

Error Broke(std::string_view text) { return Broke(errors::New(std::string(text))); }

Error NotTheProtocol() { return Broke("not the expected protocol"); }

// Status and code are the same as in Broke; the reason alone tells a refusal from a breakdown.
template <class... Args>
Error Refused(fmt::format_string<Args...> f, Args&&... args) {
  return core::Fail(proto::kStatusFailed, proto::kCodeTLSFailed,
                    errors::New("starttls: " + fmt::format(f, std::forward<Args>(args)...)))
      .Because(kReasonStartTLSRefused);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal is given no end for b and would read past it if b
  // were shorter.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast is needed because tolower is undefined for a negative char other than EOF,
           // and bytes above 127 can arrive from the server.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

bool IsSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

// The views point into line, so the caller must keep that text alive while it uses them. Runs of
// blanks yield no empty words, and a blank line gives an empty vector.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !IsSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Lines out of a fixed buffer over the stream; what follows a line stays buffered, so that
// bytes after the go-ahead can be noticed.
class Reader {
 public:
  Reader(const ctx::Context& c, tls::Stream& s) : c_(c), s_(s) {}

  // The next line without its trailing CRs and LFs.
  Result<std::string> Line() {
    if (start_ > 0) {
      // Moves the unread rest to the front so that the next line has the whole buffer: with start_
      // 22 and end_ 30, eight bytes move to 0 and end_ becomes 8. Copying forwards is correct for
      // the overlap because the destination lies before the source.
      std::copy(buf_.begin() + start_, buf_.begin() + end_, buf_.begin());
      end_ -= start_;
      start_ = 0;
    }
    // Bytes already searched hold no line feed, so after a read the search resumes at the new
    // ones.
    std::size_t scanned = 0;
    for (;;) {
      auto nl = std::find(buf_.begin() + scanned, buf_.begin() + end_, '\n');
      if (nl != buf_.begin() + end_) {
        std::size_t len = static_cast<std::size_t>(nl - buf_.begin());
        // Steps over the line feed as well; start_ then marks the first byte not yet handed out,
        // and the next call compacts from there.
        start_ = len + 1;
        std::string_view line(reinterpret_cast<const char*>(buf_.data()), len);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        // A copy, because the next call overwrites the buffer.
        return std::string(line);
      }
      scanned = end_;
      // Tested after the search, so a line whose line feed is byte 1024 still passes, and before
      // the read, so Read is not given an empty span whose zero count would look like a closed
      // connection.
      if (end_ == buf_.size()) return Fail(Broke("line too long"));
      Result<std::size_t> n = s_.Read(c_, std::span(buf_).subspan(end_));
      if (!n) return Fail(Broke(n.error()));
      if (*n == 0) {
        return Fail(
            Broke(errors::Wrap(errors::ErrUnexpectedEOF, "connection closed before a full line")));
      }
      end_ += *n;
    }
  }

  // Bytes received beyond the last line read.
  bool HasMore() const { return end_ > start_; }

  // The caller passes the command without its line ending.
  Error Send(std::string_view command) {
    std::string line = std::string(command) + "\r\n";
    if (Error err = s_.WriteAll(c_, crypto::AsBytes(line))) return Broke(err);
    return {};
  }

 private:
  // Both references are borrowed and must outlive the Reader.
  const ctx::Context& c_;
  tls::Stream& s_;
  std::array<std::uint8_t, kMaxLine> buf_{};
  // The bytes from start_ up to end_ are received but not yet returned; start_ never exceeds end_.
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

bool Digit(char ch) { return ch >= '0' && ch <= '9'; }

struct SMTPReply {
  int code = 0;
  std::vector<std::string> texts;
};

// Gathers one reply, with one text for each line: "250-mx" then "250 STARTTLS" gives code 250 and
// the texts "mx" and "STARTTLS".
Result<SMTPReply> ReadSMTPReply(Reader& r) {
  SMTPReply reply;
  for (int n = 0; n < kMaxReplyLines; ++n) {
    Result<std::string> line = r.Line();
    if (!line) return Fail(line.error());
    const std::string& l = *line;
    // The size test guards the three index reads after it.
    if (l.size() < 3 || !Digit(l[0]) || !Digit(l[1]) || !Digit(l[2]) || l[0] < '2' || l[0] > '5') {
      return Fail(NotTheProtocol());
    }
    int code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
    if (n == 0) {
      reply.code = code;
    } else if (code != reply.code) {
      return Fail(NotTheProtocol());
    }
    // A bare code ends the reply. Returning here also keeps substr(4) and l[3] within the line,
    // since a line that passes has at least four characters.
    if (l.size() == 3) {
      reply.texts.emplace_back();
      return reply;
    }
    reply.texts.push_back(l.substr(4));
    if (l[3] == ' ') return reply;
    if (l[3] != '-') return Fail(NotTheProtocol());
  }
  return Fail(Broke("reply too long"));
}

Error SMTP(Reader& r) {
  Result<SMTPReply> greeting = ReadSMTPReply(r);
  if (!greeting) return greeting.error();
  if (greeting->code != 220) return Refused("greeting {}", greeting->code);
  if (Error err = r.Send(fmt::format("EHLO {}", kEHLOName))) return err;
  Result<SMTPReply> ehlo = ReadSMTPReply(r);
  if (!ehlo) return ehlo.error();
  if (ehlo->code != 250) return Refused("EHLO answered {}", ehlo->code);
  // The first line is the server's name and greeting, never an extension.
  bool offered = false;
  // Comparing the first word alone means "250-X STARTTLS" is not taken as an offer.
  for (std::size_t i = 1; i < ehlo->texts.size() && !offered; ++i) {
    std::vector<std::string_view> w = Words(ehlo->texts[i]);
    offered = !w.empty() && EqualFold(w[0], "STARTTLS");
  }
  if (!offered) return Refused("STARTTLS not offered");
  if (Error err = r.Send("STARTTLS")) return err;
  Result<SMTPReply> go = ReadSMTPReply(r);
  if (!go) return go.error();
  if (go->code != 220) return Refused("STARTTLS answered {}", go->code);
  return {};
}

// Takes the words after the star. "[capability IMAP4rev1 starttls]" matches once its brackets are
// stripped; "OK [CAPABILITY STARTTLS]" does not, because its first word is OK.
bool IMAPCapStartTLS(std::span<const std::string_view> words) {
  if (words.empty()) return false;
  std::string_view first = words[0];
  if (first.starts_with('[')) first.remove_prefix(1);
  if (!EqualFold(first, "CAPABILITY")) return false;
  for (std::string_view w : words.subspan(1)) {
    if (w.ends_with(']')) w.remove_suffix(1);
    if (EqualFold(w, "STARTTLS")) return true;
  }
  return false;
}

struct IMAPAnswer {
  std::string status;  // of the tagged completion, in capitals
  bool starttls = false;
};

Result<IMAPAnswer> ReadIMAPTagged(Reader& r, std::string_view tag) {
  IMAPAnswer answer;
  for (int n = 0; n < kMaxReplyLines; ++n) {
    Result<std::string> line = r.Line();
    if (!line) return Fail(line.error());
    std::vector<std::string_view> w = Words(*line);
    // The tag is compared exactly, so "A1 OK" does not complete a1.
    if (w.size() >= 2 && w[0] == tag) {
      answer.status = Upper(w[1]);
      return answer;
    }
    if (w.size() >= 2 && w[0] == "*") {
      // Set but never cleared: a later untagged line without the capability does not undo the
      // offer.
      if (IMAPCapStartTLS(std::span(w).subspan(1))) answer.starttls = true;
      continue;
    }
    if (!w.empty() && w[0] == "+") continue;
    // A completion of another tag (a server answering an older command, or one that changed the
    // tag's case) is passed over; it still counts toward the limit.
    if (w.size() >= 2) continue;
    // Reached by an empty line or by a single word other than "+".
    return Fail(NotTheProtocol());
  }
  return Fail(Broke("reply too long"));
}

Error IMAP(Reader& r) {
  Result<std::string> greeting = r.Line();
  if (!greeting) return greeting.error();
  std::vector<std::string_view> w = Words(*greeting);
  if (w.size() < 2 || w[0] != "*") return NotTheProtocol();
  if (!EqualFold(w[1], "OK")) {
    // PREAUTH means the session is already authenticated, a state in which IMAP does not permit
    // STARTTLS.
    if (EqualFold(w[1], "BYE") || EqualFold(w[1], "PREAUTH")) {
      return Refused("greeting {}", Upper(w[1]));
    }
    return NotTheProtocol();
  }
  // The tags differ from command to command so that a late completion of a1 cannot pass for the
  // answer to a2.
  if (Error err = r.Send("a1 CAPABILITY")) return err;
  Result<IMAPAnswer> caps = ReadIMAPTagged(r, "a1");
  if (!caps) return caps.error();
  if (caps->status != "OK" || !caps->starttls) return Refused("STARTTLS not offered");
  if (Error err = r.Send("a2 STARTTLS")) return err;
  Result<IMAPAnswer> go = ReadIMAPTagged(r, "a2");
  if (!go) return go.error();
  if (go->status != "OK") return Refused("STARTTLS answered {}", go->status);
  return {};
}

// True for "+OK...", false for "-ERR...".
Result<bool> ReadPOP3Status(Reader& r) {
  Result<std::string> line = r.Line();
  if (!line) return Fail(line.error());
  if (line->starts_with("+OK")) return true;
  if (line->starts_with("-ERR")) return false;
  return Fail(NotTheProtocol());
}

Error POP3(Reader& r) {
  Result<bool> greeting = ReadPOP3Status(r);
  if (!greeting) return greeting.error();
  if (!*greeting) return Refused("greeting -ERR");
  if (Error err = r.Send("CAPA")) return err;
  Result<bool> capa = ReadPOP3Status(r);
  // Two questions are kept apart: a failed result means no usable answer, while a false value is a
  // valid -ERR.
  if (!capa) return capa.error();
  if (*capa) {
    bool offered = false;
    for (int n = 0;; ++n) {
      // Counts the lines already read, so 63 entries and the dot pass, while 64 entries fail
      // before the dot is read.
      if (n == kMaxReplyLines) return Broke("reply too long");
      Result<std::string> line = r.Line();
      if (!line) return line.error();
      if (*line == ".") break;
      std::vector<std::string_view> w = Words(*line);
      // No early exit on a match: the list must be read up to its dot, or its remaining lines
      // would be taken for the answer to STLS.
      if (!w.empty() && EqualFold(w[0], "STLS")) offered = true;
    }
    if (!offered) return Refused("STLS not offered");
  }
  // A server without CAPA may still know STLS: ask.
  if (Error err = r.Send("STLS")) return err;
  Result<bool> go = ReadPOP3Status(r);
  if (!go) return go.error();
  if (!*go) return Refused("STLS answered -ERR");
  return {};
}

}  // namespace

Result<std::string> StartTLS(const ctx::Context& c, tls::Stream& stream,
                             std::string_view protocol) {
  Error (*dialogue)(Reader&) = nullptr;
  if (protocol == "smtp") {
    dialogue = SMTP;
  } else if (protocol == "imap") {
    dialogue = IMAP;
  } else if (protocol == "pop3") {
    dialogue = POP3;
  } else {
    // The {:?} format quotes and escapes the name, so control characters in it do not reach the
    // message raw. Nothing has been read or sent at this point.
    return Fail(
        core::Failf(proto::kStatusFailed, proto::kCodeInvalidParams, "starttls {:?}", protocol));
  }
  Reader r(c, stream);
  if (Error err = dialogue(r)) return Fail(err);
  // Leftover bytes sit in r's buffer, which ends with this call; the TLS layer reads from stream
  // and would miss them.
  if (r.HasMore()) return Fail(Broke("data after the go-ahead"));
  return std::string(protocol);
}

std::string GoodbyeLine(std::string_view protocol) {
  // The a3 tag continues a1 and a2 from the IMAP dialogue.
  return protocol == "imap" ? "a3 LOGOUT\r\n" : "QUIT\r\n";
}

void Goodbye(const ctx::Context& c, tls::Conn& conn, std::string_view protocol) {
  // The server's answer does not matter any more: the measurement is complete.
  errors::Ignore(conn.WriteAll(c, crypto::AsBytes(GoodbyeLine(protocol))));
}

}  // namespace velmar::tlsprobe
