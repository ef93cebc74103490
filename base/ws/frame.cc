/*
 * Builds masked client frames and turns the server's byte stream back into messages, keeping the
 * parse state between calls so that input may be cut at any byte. Feed alternates between
 * gathering a header in head_ and copying payload, with in_payload_ telling which; CheckHeader
 * vets the first two bytes, HeaderBytes sizes the rest and EndFrame hands over what is complete.
 * Data fragments gather in message_ and control payloads in control_, so a ping between fragments
 * disturbs nothing. There is no locking here: calls on one reader must not overlap.
 */
#include "base/ws/frame.h"

#include <algorithm>
#include <cstring>

namespace velmar::ws::internal {
namespace {

bool IsControl(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

bool KnownOpcode(std::uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xa); }

// dst = src ^ mask, eight bytes at a time: a frame of a few hundred KiB is masked per write.
void Mask(char* dst, const char* src, std::size_t n, std::array<std::uint8_t, 4> mask) {
  // The key is repeated to fill a word. Eight is a multiple of four, so each word starts at
  // mask[0], and memcpy on both sides makes the result independent of byte order and alignment.
  std::uint8_t pattern[8];
  for (std::size_t i = 0; i < 8; ++i) pattern[i] = mask[i % 4];
  std::uint64_t word;
  std::memcpy(&word, pattern, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= word;
    std::memcpy(dst + i, &v, 8);
  }
  // i is a multiple of 8 here, so i % 4 stays in step with the key: for n = 13 the words cover 0
  // to 7 and this loop 8 to 12.
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ mask[i % 4]);
}

}  // namespace

void AppendFrame(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                 std::array<std::uint8_t, 4> mask) {
  const std::uint64_t n = payload.size();
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode)));
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  // An offset, since resize may move the buffer; for the same reason payload must not point into
  // out.
  std::size_t at = out.size();
  out.resize(at + payload.size());
  Mask(out.data() + at, payload.data(), payload.size(), mask);
}

std::string ClosePayload(std::uint16_t code, std::string_view reason) {
  std::string p;
  if (code == 0) return p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  p.append(reason);
  return p;
}

bool ValidCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

void FrameReader::Fail(std::uint16_t code) {
  stopped_ = true;
  fault_ = code;
}

// Gives 2 until the length marker is in. A mask key is not counted because CheckHeader refuses
// masked frames.
std::size_t FrameReader::HeaderBytes() const {
  if (head_len_ < 2) return 2;
  switch (head_[1] & 0x7f) {
    case 126:
      return 4;
    case 127:
      return 10;
    default:
      return 2;
  }
}

// The checks the first two bytes allow, made before waiting for a length that may never come.
bool FrameReader::CheckHeader() {
  const std::uint8_t b0 = head_[0];
  const std::uint8_t b1 = head_[1];
  const std::uint8_t op = b0 & 0x0f;
  const bool fin = (b0 & 0x80) != 0;
  bool ok = (b0 & 0x70) == 0 && KnownOpcode(op) && (b1 & 0x80) == 0;  // servers never mask
  if (ok && IsControl(static_cast<Opcode>(op))) {
    // The markers 126 and 127 exceed 125 too, so this one comparison refuses both extended
    // lengths.
    ok = fin && (b1 & 0x7f) <= kMaxControlPayload;
  } else if (ok) {
    ok = (op == 0) == in_message_;  // a continuation continues, nothing else interleaves
  }
  if (!ok) Fail(kCloseProtocolError);
  return ok;
}

void FrameReader::Feed(std::span<const std::uint8_t> data, std::vector<Message>& out) {
  auto take = [&](std::size_t want) {
    std::size_t n = std::min(want - head_len_, data.size());
    std::memcpy(head_.data() + head_len_, data.data(), n);
    head_len_ += n;
    data = data.subspan(n);
  };
  while (!stopped_) {
    if (!in_payload_) {
      if (head_len_ < 2) {
        take(2);
        if (head_len_ < 2 || !CheckHeader()) return;
      }
      const std::size_t want = HeaderBytes();
      take(want);
      if (head_len_ < want) return;
      std::uint64_t len = head_[1] & 0x7f;
      if (want > 2) {
        len = 0;
        for (std::size_t i = 2; i < want; ++i) len = (len << 8) | head_[i];
        if (len >> 63) return Fail(kCloseProtocolError);
      }
      fin_ = (head_[0] & 0x80) != 0;
      opcode_ = static_cast<Opcode>(head_[0] & 0x0f);
      head_len_ = 0;
      if (IsControl(opcode_)) {
        control_.clear();
      } else {
        std::size_t limit = in_message_ ? message_limit_ : max_message_;
        std::size_t have = in_message_ ? message_.size() : 0;
        // have never exceeds limit, as each earlier fragment passed this check, so the subtraction
        // cannot wrap. With limit 70000 and have 40000, at most 30000 more bytes pass.
        if (len > limit - have) return Fail(kCloseMessageTooBig);
        if (!in_message_) {
          in_message_ = true;
          message_opcode_ = opcode_;
          message_limit_ = max_message_;
          message_.clear();
          // Bounded by the limit; later fragments grow it geometrically.
          message_.reserve(static_cast<std::size_t>(len));
        }
      }
      remaining_ = len;
      in_payload_ = true;
    }
    // An empty payload skips this block and ends the frame at once, even with data used up;
    // otherwise its message would wait for the next Feed.
    if (remaining_ > 0) {
      if (data.empty()) return;
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
      (IsControl(opcode_) ? control_ : message_)
          .append(reinterpret_cast<const char*>(data.data()), n);
      remaining_ -= n;
      data = data.subspan(n);
      if (remaining_ > 0) return;
    }
    EndFrame(out);
  }
}

void FrameReader::EndFrame(std::vector<Message>& out) {
  in_payload_ = false;
  if (opcode_ == Opcode::kClose) {
    if (control_.size() == 1) return Fail(kCloseProtocolError);
    Message m{.opcode = Opcode::kClose, .payload = "", .close_code = kCloseNoStatus};
    if (control_.size() >= 2) {
      m.close_code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(control_[0]) << 8) |
                                                static_cast<std::uint8_t>(control_[1]));
      if (!ValidCloseCode(m.close_code)) return Fail(kCloseProtocolError);
      m.payload = control_.substr(2);
    }
    out.push_back(std::move(m));
    // Stops without a fault, so Fault() stays 0 and the caller can tell a proper close from a
    // broken stream.
    stopped_ = true;
    return;
  }
  if (IsControl(opcode_)) {
    out.push_back(Message{.opcode = opcode_, .payload = std::move(control_), .close_code = 0});
    control_.clear();
    return;
  }
  if (!fin_) return;
  // opcode_ may be kContinuation by now; the type comes from the first fragment.
  out.push_back(
      Message{.opcode = message_opcode_, .payload = std::move(message_), .close_code = 0});
  message_.clear();
  in_message_ = false;
}

}  // namespace velmar::ws::internal
