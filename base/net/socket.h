// An owned, non-blocking socket and the context-aware reads and writes on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/netip/netip.h"

namespace velmar::net {

// A failed system call, reachable with errors::As<SysError> so callers can tell a refused
// connection from an unreachable network.
struct SysError {
  int code = 0;  // the errno value
};

// The description of code in lower case ("connection refused") carrying SysError{code}: the one
// way a failed system call becomes an error.
Error Errno(int code);
// "op: description of code" carrying SysError{code}.
Error Errno(std::string_view op, int code);

// The errno value of the first SysError in err's chain; 0 when there is none.
int ErrnoOf(const Error& err);

// Owns one socket descriptor and closes it when destroyed. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  int Fd() const { return fd_; }
  bool IsValid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int Release();
  void Close();

  // The socket's own and its peer's address.
  Result<netip::AddrPort> LocalAddr() const;
  Result<netip::AddrPort> RemoteAddr() const;

  // Reads what is available, waiting for at least one byte (one datagram on a datagram socket)
  // or the end of c. 0 means the peer closed the stream (or an empty datagram).
  Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf) const;

  // Writes all of data (one datagram on a datagram socket), waiting while the socket is full.
  // Writing to a closed peer gives EPIPE as an error, never the signal.
  Error WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data) const;

 private:
  int fd_ = -1;
};

}  // namespace velmar::net
