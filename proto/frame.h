// The frame envelope of the gateway link: every WebSocket message between agent and gateway is
// one JSON object {"t": type, "seq": number, "d": payload} of at most MaxFrameBytes bytes.
//
// Everything here is stateless and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/errors/errors.h"
#include "base/json/json.h"
#include "proto/word.h"

namespace velmar::proto {

struct FrameTypeTag {};
// The type of a frame; types the agent does not know are carried as given.
using FrameType = Word<FrameTypeTag>;

// From agent to gateway.
inline const FrameType kFrameHello{"hello"};
inline const FrameType kFrameAuth{"auth"};
inline const FrameType kFrameHeartbeat{"hb"};
inline const FrameType kFrameAck{"ack"};
inline const FrameType kFrameProgress{"progress"};
inline const FrameType kFrameResult{"result"};
// From gateway to agent.
inline const FrameType kFrameChallenge{"challenge"};
inline const FrameType kFramePark{"park"};
inline const FrameType kFrameWelcome{"welcome"};
inline const FrameType kFrameTask{"task"};
inline const FrameType kFrameCancel{"cancel"};
inline const FrameType kFrameConfig{"config"};
inline const FrameType kFrameUpgrade{"upgrade"};
inline const FrameType kFrameResultAck{"result_ack"};
inline const FrameType kFrameError{"error"};

// No encoded frame may be longer, in either direction.
inline constexpr std::size_t MaxFrameBytes = 1'048'576;

// An encoding or an input longer than MaxFrameBytes; callers test for it with errors::Is.
inline const Error& ErrFrameTooLarge = errors::Sentinel("proto: frame exceeds MaxFrameBytes");

// The envelope as read from the wire.
struct Frame {
  FrameType t{};
  uint64_t seq = 0;  // 0: not numbered
  json::Raw d{};     // the payload as it was sent; empty when there is none
};

inline auto JSONFields(const Frame*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("t", &Frame::t), Field("seq", &Frame::seq, kOmitEmpty),
                    Field("d", &Frame::d, kOmitEmpty)};
}

namespace detail {
// Wraps an encoded payload (empty: none) into a frame and applies the size limit.
velmar::Result<std::string> EncodeFrame(const FrameType& t, uint64_t seq, std::string payload);
}  // namespace detail

// A frame without payload; seq 0 leaves "seq" out. Fails with ErrFrameTooLarge.
velmar::Result<std::string> Encode(const FrameType& t, uint64_t seq);

inline velmar::Result<std::string> Encode(const FrameType& t, uint64_t seq, std::nullopt_t) {
  return Encode(t, seq);
}

// A frame carrying payload as "d". The payload's encoding failure gives "proto: encode <type>
// payload: <cause>"; an encoding longer than MaxFrameBytes gives ErrFrameTooLarge (exactly
// MaxFrameBytes passes).
template <class T>
velmar::Result<std::string> Encode(const FrameType& t, uint64_t seq, const T& payload) {
  velmar::Result<std::string> d = json::Encode(payload);
  if (!d) return Fail(errors::Errorf("proto: encode {} payload: {}", t, d.error()));
  return detail::EncodeFrame(t, seq, std::move(*d));
}

// An absent payload leaves "d" out.
template <class T>
velmar::Result<std::string> Encode(const FrameType& t, uint64_t seq,
                                   const std::optional<T>& payload) {
  if (!payload) return Encode(t, seq);
  return Encode(t, seq, *payload);
}

// Reads a frame's envelope; the payload stays raw for Payload. Input longer than MaxFrameBytes
// gives ErrFrameTooLarge before any parsing. The type is not checked against the known ones.
velmar::Result<Frame> Decode(std::string_view bytes);

// Decodes a frame's payload d into out, which is reset first. An empty d gives "proto: <type>
// frame has no payload"; a JSON failure gives "proto: decode <type> payload: <cause>" and leaves
// in out what could be decoded.
template <class T>
Error Payload(const FrameType& t, const json::Raw& d, T& out) {
  out = T{};
  if (d.empty()) return errors::Errorf("proto: {} frame has no payload", t);
  if (Error err = json::Decode(d.bytes, out)) {
    return errors::Errorf("proto: decode {} payload: {}", t, err);
  }
  return {};
}

// The same, discarding the partly decoded record on failure.
template <class T>
velmar::Result<T> Payload(const FrameType& t, const json::Raw& d) {
  T out{};
  if (Error err = Payload(t, d, out)) return Fail(std::move(err));
  return out;
}

}  // namespace velmar::proto
