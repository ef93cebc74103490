// Frames as a gateway could send them: the envelope, then the payload record that the frame's
// type names, then the way back out. Besides memory errors it traps when a record that decoded
// cannot be encoded again, or when its encoding does not read back to the same bytes.
//
// Two types that no gateway sends, "bootstrap" and "register_response", carry the center's
// answers so that their records are fuzzed through the same path.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/json/json.h"
#include "proto/center.h"
#include "proto/frame.h"
#include "proto/messages.h"

namespace velmar::proto {
namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void Check(const Frame& f) {
  T rec;
  // A failed decoding still leaves a partial record, which must be as writable as a whole one.
  (void)Payload(f.t, f.d, rec);

  velmar::Result<std::string> once = json::Encode(rec);
  Require(once.has_value());
  T again;
  Require(!json::Decode(*once, again));
  velmar::Result<std::string> twice = json::Encode(again);
  Require(twice.has_value() && *twice == *once);

  // Escaping can make a frame longer than its input, so only the size limit may refuse it.
  velmar::Result<std::string> wire = Encode(f.t, f.seq, rec);
  if (!wire) {
    Require(errors::Is(wire.error(), ErrFrameTooLarge));
    return;
  }
  velmar::Result<Frame> back = Decode(*wire);
  Require(back.has_value() && back->t == f.t && back->seq == f.seq && back->d.bytes == *once);
}

void Dispatch(const Frame& f) {
  const FrameType& t = f.t;
  if (t == kFrameHello) return Check<Hello>(f);
  if (t == kFrameAuth) return Check<Auth>(f);
  if (t == kFrameHeartbeat) return Check<Heartbeat>(f);
  if (t == kFrameAck) return Check<Ack>(f);
  if (t == kFrameProgress) return Check<Progress>(f);
  if (t == kFrameResult) return Check<Result>(f);
  if (t == kFrameChallenge) return Check<Challenge>(f);
  if (t == kFramePark) return Check<Park>(f);
  if (t == kFrameWelcome) return Check<Welcome>(f);
  if (t == kFrameTask) return Check<Task>(f);
  if (t == kFrameCancel) return Check<Cancel>(f);
  if (t == kFrameConfig) return Check<NodeConfig>(f);
  if (t == kFrameUpgrade) return Check<Upgrade>(f);
  if (t == kFrameResultAck) return Check<ResultAck>(f);
  if (t == kFrameError) return Check<ErrorFrame>(f);
  if (t == FrameType("bootstrap")) return Check<Bootstrap>(f);
  if (t == FrameType("register_response")) return Check<RegisterResponse>(f);
}

}  // namespace
}  // namespace velmar::proto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  velmar::Result<velmar::proto::Frame> f = velmar::proto::Decode(in);
  if (f) velmar::proto::Dispatch(*f);
  return 0;
}
