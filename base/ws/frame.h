// WebSocket framing (RFC 6455) for the client side, without I/O: AppendFrame writes a masked
// frame, FrameReader takes the server's bytes in pieces of any size and gives whole messages and
// control frames. No extension is ever negotiated, so every RSV bit is a fault.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::ws::internal {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseNoStatus = 1005;  // never on the wire: "no code given"
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;
inline constexpr std::size_t kMaxControlPayload = 125;

// Appends one frame, its payload masked with mask (a client masks every frame).
void AppendFrame(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                 std::array<std::uint8_t, 4> mask);

// The payload of a close frame: the code in network order, then the reason; empty for code 0.
std::string ClosePayload(std::uint16_t code, std::string_view reason);

// Whether a peer may put code in a close frame (the defined codes that are not reserved for
// local use, and the registered and private ranges).
bool ValidCloseCode(std::uint16_t code);

// A whole data message or one control frame.
struct Message {
  Opcode opcode = Opcode::kText;  // kText, kBinary, kClose, kPing or kPong
  std::string payload;            // for kClose the reason alone
  std::uint16_t close_code = 0;   // kClose: the code, kCloseNoStatus when the frame had none
};

class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}

  // The largest data message accepted, in bytes, for messages not begun yet.
  void SetMaxMessage(std::size_t max_message) { max_message_ = max_message; }

  // Takes the next bytes of the stream and appends each completed message or control frame to
  // out. Stops for good at a close frame (its message is the last) or at a fault; what comes
  // after either is ignored.
  void Feed(std::span<const std::uint8_t> data, std::vector<Message>& out);

  // A close frame arrived or the stream broke the protocol: nothing more is taken.
  bool Stopped() const { return stopped_; }
  // The close code this side answers a fault with (kCloseProtocolError, kCloseMessageTooBig);
  // 0 while there is none.
  std::uint16_t Fault() const { return fault_; }

 private:
  std::size_t HeaderBytes() const;
  bool CheckHeader();
  void EndFrame(std::vector<Message>& out);
  void Fail(std::uint16_t code);

  std::size_t max_message_;
  bool stopped_ = false;
  std::uint16_t fault_ = 0;

  std::array<std::uint8_t, 14> head_{};
  std::size_t head_len_ = 0;
  bool in_payload_ = false;
  std::uint64_t remaining_ = 0;

  bool fin_ = false;
  Opcode opcode_ = Opcode::kContinuation;  // of the frame being read
  std::string control_;                    // the payload of a control frame being read

  bool in_message_ = false;  // a fragmented data message waits for its continuations
  Opcode message_opcode_ = Opcode::kText;
  std::size_t message_limit_ = 0;
  std::string message_;
};

}  // namespace velmar::ws::internal
