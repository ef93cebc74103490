// An owned, non-blocking socket and the context-aware reads and writes on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "base/clock/clock.h"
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

// The errno value of the first SysError in err's tree; 0 when there is none.
int ErrnoOf(const Error& err);

// A failed socket operation, reachable with errors::As<OpError>: returned by Dialer for failed
// dials and by socket reads and writes. Its text is exactly Text(), since the probes rewrite
// the local address out of it before a message leaves the node.
struct OpError {
  std::string op{};      // "dial", "read", "write"
  std::string net{};     // "tcp", "udp4", ...; may be empty
  std::string source{};  // the local address when known ("ip:port"), else empty
  std::string addr{};    // the remote address when known, else empty
  Error err{};           // the cause

  // op; " " net when set; " " source when known; then when addr is known "->" addr after a
  // source, else " " addr; then ": " and the cause's text.
  // "dial tcp 192.0.2.10:40000->198.51.100.53:53: connect: connection refused"
  std::string Text() const;

  // The cause is a context deadline or the kernel's ETIMEDOUT.
  bool Timeout() const;
};

// The error value of e: text e.Text(), cause e.err.
Error OpFailed(OpError e);

// One datagram read by ReadDatagram.
struct Datagram {
  std::size_t size = 0;          // bytes placed in the buffer, at most its length
  std::size_t control_size = 0;  // bytes of control data placed in the control buffer
  int flags = 0;                 // the call's message flags: MSG_TRUNC, MSG_CTRUNC
  // Taken right before the receive call that returned the datagram (after the wait for it), so
  // that a kernel receive stamp earlier than this was taken while the datagram waited.
  clock::Time read_start{};
};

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

  int FD() const { return fd_; }
  bool IsValid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int Release();
  void Close();

  // The socket's own and its peer's address.
  Result<netip::AddrPort> LocalAddr() const;
  Result<netip::AddrPort> RemoteAddr() const;

  // Reads what is available, waiting for at least one byte (one datagram on a datagram socket)
  // or the end of c. 0 means the peer closed the stream (or an empty datagram). Errors are
  // OpErrors with the operation "read".
  Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf) const;

  // Reads one datagram and its control data, waiting for it or the end of c. A datagram longer
  // than buf is cut, with MSG_TRUNC in flags; cut control data has MSG_CTRUNC. Errors are
  // OpErrors with the operation "read". clk gives read_start.
  Result<Datagram> ReadDatagram(const ctx::Context& c, std::span<std::uint8_t> buf,
                                std::span<std::uint8_t> control,
                                const clock::Clock& clk = clock::SystemClock()) const;

  // Reads exactly buf's length from a stream. A stream that ends first gives ErrEOF when
  // nothing was read, else ErrUnexpectedEOF (both wrapped in an OpError "read").
  Error ReadFull(const ctx::Context& c, std::span<std::uint8_t> buf) const;

  // Writes all of data (one datagram on a datagram socket), waiting while the socket is full.
  // Writing to a closed peer gives EPIPE as an error, never the signal. Errors are OpErrors
  // with the operation "write"; *written, when given, gets the bytes that went out before it.
  Error WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data,
                 std::size_t* written = nullptr) const;

 private:
  int fd_ = -1;
};

// The header of a recvmsg into one buffer, with control data and, when from is given, the
// sender's address.
inline msghdr OneBufferMessage(iovec& iov, std::span<std::uint8_t> control,
                               sockaddr_storage* from = nullptr) {
  msghdr msg{};
  if (from != nullptr) {
    msg.msg_name = from;
    msg.msg_namelen = sizeof *from;
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.empty() ? nullptr : control.data();
  msg.msg_controllen = control.size();
  return msg;
}

}  // namespace velmar::net
