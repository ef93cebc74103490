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

// A bidirectional byte stream. One Read and one WriteAll may run at the same time on different
// threads (a TLS connection reads on one thread while another writes).
class Stream {
 public:
  virtual ~Stream() = default;

  // Waits for at least one byte or the end of c; 0 means the peer closed its side.
  virtual Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf) = 0;

  // Writes all of data, waiting while the stream is full or until c ends.
  virtual Error WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data) = 0;
};

// A connected non-blocking socket as a Stream; it owns the socket.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(net::Socket socket) : socket_(std::move(socket)) {}

  Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf) override {
    return socket_.Read(c, buf);
  }
  Error WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data) override {
    return socket_.WriteAll(c, data);
  }

  const net::Socket& Socket() const { return socket_; }

 private:
  net::Socket socket_;
};

}  // namespace velmar::tls
