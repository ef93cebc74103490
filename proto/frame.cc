#include "proto/frame.h"

#include <fmt/format.h>

namespace velmar::proto {

namespace detail {

velmar::Result<std::string> EncodeFrame(const FrameType& t, uint64_t seq, std::string payload) {
  // Assembled by hand rather than through Frame's field table: the payload was just written by
  // the encoder, and inserting it as a raw value would validate up to a megabyte a second time.
  // The bytes are those the field table gives.
  json::Writer type;
  type.String(t.value);
  const std::string seq_text = seq != 0 ? fmt::format(",\"seq\":{}", seq) : std::string();
  std::string out;
  out.reserve(type.Out().size() + seq_text.size() + payload.size() + 16);
  out += "{\"t\":";
  out += type.Out();
  out += seq_text;
  if (!payload.empty()) {
    out += ",\"d\":";
    out += payload;
  }
  out += '}';
  // The limit applies to what goes on the wire, so it can only be tested once encoded.
  if (out.size() > MaxFrameBytes) return Fail(ErrFrameTooLarge);
  return out;
}

}  // namespace detail

velmar::Result<std::string> Encode(const FrameType& t, uint64_t seq) {
  return detail::EncodeFrame(t, seq, std::string());
}

velmar::Result<Frame> Decode(std::string_view bytes) {
  if (bytes.size() > MaxFrameBytes) return Fail(ErrFrameTooLarge);
  Frame f;
  if (Error err = json::Decode(bytes, f)) {
    return Fail(errors::Errorf("proto: decode frame: {}", err));
  }
  if (f.t.empty()) return Fail(errors::New("proto: frame without type"));
  return f;
}

}  // namespace velmar::proto
