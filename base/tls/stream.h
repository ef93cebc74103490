// The byte stream a TLS connection runs over: a connected socket, or anything that moves bytes
// (a test pipe, a stream inside another protocol).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/net/socket.h"

namespace velmar::tls {

// The outcome of a write: how many bytes went out, and the error that stopped it (none when
// all of them did). Some bytes and an error means the peer may have seen a part.
struct Written {
  std::size_t bytes = 0;
  Error err{};
};

// A bidirectional byte stream. One Read and one Write may run at the same time on different
// threads (a TLS connection reads on one thread while another writes).
class Stream {
 public:
  virtual ~Stream() = default;

  // Waits for at least one byte or the end of c; 0 means the peer closed its side.
  virtual Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf) = 0;

  // Writes all of data, waiting while the stream is full or until c ends; on an error, says
  // how much went out before it.
  virtual Written Write(const ctx::Context& c, std::span<const std::uint8_t> data) = 0;

  // Write for callers that need only the error.
  Error WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data) {
    return Write(c, data).err;
  }
};

// A connected non-blocking socket as a Stream; it owns the socket.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(net::Socket socket) : socket_(std::move(socket)) {}

  Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf) override {
    return socket_.Read(c, buf);
  }
  Written Write(const ctx::Context& c, std::span<const std::uint8_t> data) override {
    Written w;
    w.err = socket_.WriteAll(c, data, &w.bytes);
    return w;
  }

  const net::Socket& Socket() const { return socket_; }

 private:
  net::Socket socket_;
};

}  // namespace velmar::tls
