// The byte streams that HTTP runs on: a plain TCP socket or a TLS connection over one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/net/socket.h"

namespace velmar::http {

// A connected byte stream. Not safe for concurrent use.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads what is available, waiting for at least one byte or the end of c; 0 means the peer
  // closed the stream.
  virtual Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf) = 0;
  // Writes all of data, waiting while the peer does not take it.
  virtual Error WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data) = 0;
  // Closes the stream; later reads and writes fail.
  virtual void Close() = 0;
  // The socket under the stream; -1 once closed.
  virtual int FD() const = 0;
};

// A Stream over a plain socket.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(net::Socket s) : s_(std::move(s)) {}

  Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf) override;
  Error WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data) override;
  void Close() override { s_.Close(); }
  int FD() const override { return s_.FD(); }

 private:
  net::Socket s_;
};

// A Stream that first gives back bytes already read from the one under it (what followed an
// answer's head on the wire), then reads on.
class PrefixedStream final : public Stream {
 public:
  PrefixedStream(std::string prefix, std::unique_ptr<Stream> under)
      : prefix_(std::move(prefix)), under_(std::move(under)) {}

  Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf) override;
  Error WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data) override {
    return under_->WriteAll(c, data);
  }
  void Close() override { under_->Close(); }
  int FD() const override { return under_->FD(); }

 private:
  std::string prefix_;
  std::size_t taken_ = 0;
  std::unique_ptr<Stream> under_;
};

}  // namespace velmar::http
