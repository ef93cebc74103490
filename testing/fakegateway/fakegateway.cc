/*
 * Plays the server end of a WebSocket connection by hand over OpenSSL, so that a test controls
 * each frame. FakeGateway::Start gives the TLS server a callback that builds a Peer on that
 * connection's SSL, parses the HTTP upgrade request and only then runs the handler. The handler
 * should answer the upgrade before it exchanges messages, since nothing here enforces that order.
 * Incoming bytes pass through ReadExact and ReadText, and ReadFrame adds envelope decoding.
 * Outgoing messages go from the Send helpers through WriteText and WriteFrame to WriteAll.
 */
#include "testing/fakegateway/fakegateway.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "base/json/json.h"
#include "proto/frame.h"

namespace velmar::fakegateway {
namespace {

// Tested before each one-byte read, so a head may grow to 16385 bytes before ReadRequest gives up.
constexpr std::size_t kMaxHead = 16384;

// The sizes are compared first because std::equal takes only the start of b and would otherwise
// read past its end. The casts matter because tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Computes the proof that a WebSocket client checks: the base64 of the SHA-1 of its key followed
// by the protocol's fixed GUID. The 20-byte digest encodes to 28 characters and a terminating NUL,
// which fits in out; n does not count the NUL.
std::string AcceptFor(std::string_view key) {
  const std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Repeats SSL_write until everything is out, since one call may take only part of the data. Empty
// data succeeds without a call.
bool WriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool Peer::ReadRequest() {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead) return false;
    char c;
    // Reading one byte at a time stops exactly after the blank line, so WebSocket bytes sent right
    // behind the request stay in the SSL for ReadText.
    if (SSL_read(ssl_, &c, 1) != 1) return false;
    head.push_back(c);
  }
  std::string_view rest(head);
  std::size_t eol = rest.find("\r\n");
  std::string_view line = rest.substr(0, eol);
  rest.remove_prefix(eol + 2);
  const std::size_t sp1 = line.find(' ');
  // The target lies between the first and the last space. For "GET /v1/rtt-probe HTTP/1.1" these
  // are at 3 and 17, which gives 13 characters. A line with a single space has sp1 == sp2 and is
  // rejected.
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
  path_ = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // An offset of 0 means the blank line that ends the headers. Lines without a colon are skipped
  // and do not fail the request.
  while ((eol = rest.find("\r\n")) != 0 && eol != std::string_view::npos) {
    line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers_.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return true;
}

std::string Peer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    // When a header is repeated, the first one received wins.
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Peer::Accept() {
  return WriteAll(ssl_, fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
                                    AcceptFor(Header("Sec-WebSocket-Key"))));
}

void Peer::Refuse(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = fmt::format("HTTP/1.1 {} Refused\r\n", status);
  for (const auto& [k, v] : headers) head += fmt::format("{}: {}\r\n", k, v);
  // The zero length tells the client not to wait for a body. Closing is left to the end of the
  // handler, as nothing here shuts the connection down.
  head += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  WriteAll(ssl_, head);
}

void Peer::AnswerHTTP2() {
  // An empty SETTINGS frame (the server's connection preface), then a GOAWAY with
  // PROTOCOL_ERROR: how an HTTP/2-only server answers bytes that are not the client preface.
  static constexpr unsigned char kFrames[] = {
      0, 0, 0, 0x04, 0, 0, 0, 0, 0,                              // SETTINGS, empty
      0, 0, 8, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};  // GOAWAY, PROTOCOL_ERROR
  // The size is passed explicitly because the frames contain zero bytes, at which a C string would
  // end.
  WriteAll(ssl_, std::string_view(reinterpret_cast<const char*>(kFrames), sizeof kFrames));
}

bool Peer::ReadExact(void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const int got = SSL_read(ssl_, p, static_cast<int>(n));
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Joins the fragments of a message until a frame has the FIN bit. Control frames may arrive
// between fragments; they are handled in place and leave the text gathered so far untouched. Pings
// are counted and answered only while this function runs, so a handler that is not reading leaves
// them waiting.
std::optional<std::string> Peer::ReadText() {
  std::string message;
  for (;;) {
    std::uint8_t h[2];
    if (!ReadExact(h, 2)) return std::nullopt;
    const bool fin = h[0] & 0x80;
    const std::uint8_t opcode = h[0] & 0x0f;
    std::uint64_t len = h[1] & 0x7f;
    if (len == 126 || len == 127) {
      std::uint8_t ext[8];
      // The values 126 and 127 announce a 2-byte or 8-byte big-endian length. For example, 126
      // followed by 0x01 0x00 means 256 bytes.
      const std::size_t n = len == 126 ? 2 : 8;
      if (!ReadExact(ext, n)) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    // Checked before the payload is allocated, so a frame cannot ask for more than 16 MiB. The
    // limit is per frame, not per joined message.
    if (len > (std::uint64_t{1} << 24)) return std::nullopt;
    // For an unmasked frame the mask stays zero and the XOR below changes nothing, so both kinds
    // share one path.
    std::uint8_t mask[4] = {0, 0, 0, 0};
    if ((h[1] & 0x80) && !ReadExact(mask, 4)) return std::nullopt;
    std::string payload(len, '\0');
    if (len > 0 && !ReadExact(payload.data(), len)) return std::nullopt;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(mask[i % 4]);
    if (opcode == 0x8) return std::nullopt;
    if (opcode == 0x9) {
      ++pings_;
      // The pong carries the ping's payload back, as the protocol requires.
      if (answer_pings_ && !WriteFrame(0xA, payload)) return std::nullopt;
      continue;
    }
    if (opcode == 0xA) continue;
    // The opcode of a data frame is not examined: text, binary and continuation frames are all
    // appended alike.
    message += payload;
    if (fin) return message;
  }
}

namespace {

// Builds an unmasked header with FIN set, using the shortest length form. A size of 300 gives 126,
// 0x01, 0x2c after the opcode byte.
std::string FrameHead(std::uint8_t opcode, std::size_t size) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (size < 126) {
    frame.push_back(static_cast<char>(size));
  } else if (size <= 0xffff) {
    frame.push_back(126);
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xff));
  } else {
    frame.push_back(127);
    // In 64 bits: a 32-bit size_t shifted by 32 or more is undefined (x86 masks the count).
    const std::uint64_t n = size;
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>(n >> (8 * i)));
  }
  return frame;
}

}  // namespace

bool Peer::WriteFrame(std::uint8_t opcode, std::string_view payload) {
  std::string frame = FrameHead(opcode, payload.size());
  frame.append(payload);
  return WriteAll(ssl_, frame);
}

bool Peer::WriteText(std::string_view msg) { return WriteFrame(0x1, msg); }

bool Peer::Close(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  // A control frame may carry at most 125 bytes and the code takes two, so the reason is cut to
  // 123. Code 1000 goes out as 0x03 0xe8.
  payload.append(reason.substr(0, 123));
  return WriteFrame(0x8, payload);
}

// The header announces the full msg.size(), so the client keeps waiting for the missing bytes. If
// n exceeds the message, substr clamps it and the frame is whole.
bool Peer::WritePartial(std::string_view msg, std::size_t n) {
  std::string frame = FrameHead(0x1, msg.size());
  frame.append(msg.substr(0, n));
  return WriteAll(ssl_, frame);
}

// Acts on the socket beneath TLS and leaves the descriptor open, so the SSL object stays valid for
// its owner. Later reads and writes on this Peer then fail.
void Peer::Vanish() { ::shutdown(SSL_get_fd(ssl_), SHUT_RDWR); }

std::optional<Frame> Peer::ReadFrame() {
  std::optional<std::string> msg = ReadText();
  if (!msg) return std::nullopt;
  Result<proto::Frame> f = proto::Decode(*msg);
  if (!f) return std::nullopt;
  // Initialisers run in the order written, so msg is moved from only after the fields of f have
  // been read.
  return Frame{.t = f->t.value, .seq = f->seq, .d = f->d.bytes, .raw = std::move(*msg)};
}

void Peer::WaitGone() {
  while (ReadText()) {
  }
}

namespace {

std::string Quoted(std::string_view s) {
  json::Writer w;
  w.String(s);
  return std::string(w.Out());
}

}  // namespace

// The type is quoted here but the payload is inserted as it stands, so it must already be valid
// JSON. Type "park" with {"max_ms":500} and seq 0 becomes {"t":"park","d":{"max_ms":500}}.
bool Peer::Send(std::string_view type, std::string_view payload, uint64_t seq) {
  std::string msg = "{\"t\":" + Quoted(type);
  if (seq != 0) msg += fmt::format(",\"seq\":{}", seq);
  if (!payload.empty()) msg += fmt::format(",\"d\":{}", payload);
  msg += '}';
  return WriteText(msg);
}

bool Peer::SendChallenge(std::string_view nonce, int64_t server_time_ms) {
  // Doubled braces in these templates are fmt's escape for literal ones. No quotes surround the
  // string placeholders because Quoted supplies them.
  return Send("challenge",
              fmt::format(R"({{"nonce":{},"server_time_ms":{}}})", Quoted(nonce), server_time_ms));
}

bool Peer::SendPark(int64_t max_ms) {
  return Send("park", fmt::format(R"({{"max_ms":{}}})", max_ms));
}

bool Peer::SendWelcome(std::string_view session_id, std::string_view gateway_id,
                       long heartbeat_sec) {
  return Send("welcome",
              fmt::format(R"({{"session_id":{},"gateway_id":{},"config":{{"heartbeat_sec":{}}}}})",
                          Quoted(session_id), Quoted(gateway_id), heartbeat_sec));
}

bool Peer::SendError(std::string_view code, std::string_view message) {
  return Send("error", fmt::format(R"({{"code":{},"message":{}}})", Quoted(code), Quoted(message)));
}

bool Peer::SendCancel(std::string_view task_id) {
  return Send("cancel", fmt::format(R"({{"task_id":{}}})", Quoted(task_id)));
}

bool Peer::SendResultAck(std::string_view task_id) {
  return Send("result_ack", fmt::format(R"({{"task_id":{}}})", Quoted(task_id)));
}

Result<std::unique_ptr<FakeGateway>> FakeGateway::Start(SSL_CTX* ctx, Handler handler,
                                                        std::string_view address) {
  auto gw = std::unique_ptr<FakeGateway>(new FakeGateway());
  gw->address_ = std::string(address);
  Result<std::unique_ptr<testcerts::TLSServer>> server = testcerts::TLSServer::Start(
      ctx,
      [handler = std::move(handler)](SSL* ssl) {
        Peer peer(ssl);
        if (!peer.ReadRequest()) return;
        // Calling an empty std::function would throw, so without a handler the connection simply
        // ends once its request has been read.
        if (handler) handler(peer);
      },
      address);
  if (!server) return Fail(server.error());
  gw->server_ = std::move(*server);
  return gw;
}

std::string FakeGateway::Addr() const {
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port 8443
  // gives "[::1]:8443".
  return address_.find(':') != std::string::npos ? fmt::format("[{}]:{}", address_, Port())
                                                 : fmt::format("{}:{}", address_, Port());
}

std::string FakeGateway::URL(std::string_view path) const {
  return fmt::format("wss://{}{}", Addr(), path);
}

}  // namespace velmar::fakegateway
