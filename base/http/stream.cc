/*
 * Refuses socket reads and writes once the socket is closed, and replays saved bytes before
 * reading on from the stream beneath. One PrefixedStream read never joins the two sources, so it
 * can give fewer bytes than buf holds.
 */
#include "base/http/stream.h"

#include <algorithm>
#include <cstring>

namespace velmar::http {

Result<std::size_t> SocketStream::Read(const ctx::Context& c, std::span<std::uint8_t> buf) {
  if (!s_.IsValid()) return Fail(errors::New("http: read on a closed connection"));
  return s_.Read(c, buf);
}

Error SocketStream::WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data) {
  if (!s_.IsValid()) return errors::New("http: write on a closed connection");
  return s_.WriteAll(c, data);
}

Result<std::size_t> PrefixedStream::Read(const ctx::Context& c, std::span<std::uint8_t> buf) {
  // Returning here keeps a read from waiting on the wire while saved bytes are at hand.
  if (taken_ < prefix_.size() && !buf.empty()) {
    std::size_t n = std::min(buf.size(), prefix_.size() - taken_);
    std::memcpy(buf.data(), prefix_.data() + taken_, n);
    taken_ += n;
    if (taken_ == prefix_.size()) {
      prefix_.clear();
      taken_ = 0;
    }
    return n;
  }
  return under_->Read(c, buf);
}

}  // namespace velmar::http
