/*
 * Runs system calls on a non-blocking descriptor and turns their failures into errors that keep
 * the errno value and both ends of the connection. The reads and writes share one loop: check the
 * context, try the call, go round again on EINTR, and wait in ctx::PollOne when the kernel has
 * nothing ready. A failed call passes through Errno, which attaches the code, and then IoFailed,
 * which adds the addresses, so ErrnoOf can still find the code inside the finished OpError.
 */
#include "base/net/socket.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/netip/sockaddr.h"

namespace velmar::net {

namespace {

// strerrordesc_np gives null for a number it does not know, and the text then falls back to the
// form "errno 4095".
std::string Description(int code) {
  const char* desc = strerrordesc_np(code);
  std::string text = desc ? desc : fmt::format("errno {}", code);
  // Messages here read in lower case like every other error text of the agent.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

Error Errno(int code) { return errors::Typed(SysError{code}, Description(code)); }

Error Errno(std::string_view op, int code) {
  return errors::Typed(SysError{code}, fmt::format("{}: {}", op, Description(code)));
}

int ErrnoOf(const Error& err) {
  const SysError* e = errors::As<SysError>(err);
  return e ? e->code : 0;
}

std::string OpError::Text() const {
  std::string t = op;
  if (!net.empty()) t += " " + net;
  if (!source.empty()) t += " " + source;
  if (!addr.empty()) t += (source.empty() ? " " : "->") + addr;
  t += ": ";
  t += err.Message();
  return t;
}

bool OpError::Timeout() const {
  return errors::Is(err, ctx::DeadlineExceeded) || ErrnoOf(err) == ETIMEDOUT;
}

Error OpFailed(OpError e) {
  // Text and cause are taken out before e is moved, since the order in which the arguments below
  // are evaluated is not fixed.
  std::string text = e.Text();
  Error cause = e.err;
  return errors::Typed(std::move(e), std::move(text), std::move(cause));
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the descriptor that it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int Socket::Release() {
  int fd = fd_;
  // Leaves the object invalid, so its destructor does not close a descriptor that now belongs to
  // the caller.
  fd_ = -1;
  return fd;
}

void Socket::Close() {
  // close() releases the descriptor even when it reports EINTR on Linux, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

using NameFn = int (*)(int, sockaddr*, socklen_t*);

// fn is getsockname or getpeername, which share a signature; op names the call in the error text.
Result<netip::AddrPort> SocketName(int fd, NameFn fn, std::string_view op) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fn(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail(errors::Errorf("net: {}", Errno(op, errno)));
  }
  Result<netip::AddrPort> ap = netip::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!ap) return Fail(errors::Errorf("net: {}: {}", op, ap.error()));
  return ap;
}

// The OpError of a read or write on fd: the network and both ends as far as the kernel still
// knows them (an unconnected datagram socket has no peer).
Error IoFailed(int fd, std::string_view op, Error cause) {
  // The cause is built before this function runs, so the system calls below may overwrite errno
  // without harm. Whatever they cannot find out stays empty, and Text() leaves it out.
  OpError e{.op = std::string(op), .err = std::move(cause)};
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) {
    e.net = type == SOCK_STREAM ? "tcp" : type == SOCK_DGRAM ? "udp" : "";
  }
  if (Result<netip::AddrPort> a = SocketName(fd, ::getsockname, "getsockname")) {
    e.source = a->ToString();
  }
  if (Result<netip::AddrPort> a = SocketName(fd, ::getpeername, "getpeername")) {
    e.addr = a->ToString();
  }
  return OpFailed(std::move(e));
}

}  // namespace

Result<netip::AddrPort> Socket::LocalAddr() const {
  return SocketName(fd_, ::getsockname, "getsockname");
}

Result<netip::AddrPort> Socket::RemoteAddr() const {
  return SocketName(fd_, ::getpeername, "getpeername");
}

Result<std::size_t> Socket::Read(const ctx::Context& c, std::span<std::uint8_t> buf) const {
  for (;;) {
    // Checked on each pass before the call, so an ended context stops the read even when data is
    // waiting.
    if (c.Done()) return Fail(IoFailed(fd_, "read", c.Err()));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Fail(IoFailed(fd_, "read", Errno("read", errno)));
    // Readiness is only a hint, so after the wait the loop tries recv again instead of assuming
    // that it will succeed.
    if (Error err = ctx::PollOne(c, fd_, POLLIN)) return Fail(IoFailed(fd_, "read", err));
  }
}

Result<Datagram> Socket::ReadDatagram(const ctx::Context& c, std::span<std::uint8_t> buf,
                                      std::span<std::uint8_t> control,
                                      const clock::Clock& clk) const {
  for (;;) {
    if (c.Done()) return Fail(IoFailed(fd_, "read", c.Err()));
    // Built anew on each pass because recvmsg writes its results, such as the control length, back
    // into the header.
    iovec iov{.iov_base = buf.data(), .iov_len = buf.size()};
    msghdr msg = OneBufferMessage(iov, control);
    Datagram d{.read_start = clk.Now()};
    ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n >= 0) {
      d.size = std::min(static_cast<std::size_t>(n), buf.size());
      d.control_size = std::min(static_cast<std::size_t>(msg.msg_controllen), control.size());
      d.flags = msg.msg_flags;
      return d;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Fail(IoFailed(fd_, "read", Errno("read", errno)));
    if (Error err = ctx::PollOne(c, fd_, POLLIN)) return Fail(IoFailed(fd_, "read", err));
  }
}

Error Socket::ReadFull(const ctx::Context& c, std::span<std::uint8_t> buf) const {
  std::size_t done = 0;
  while (done < buf.size()) {
    Result<std::size_t> n = Read(c, buf.subspan(done));
    if (!n) return n.error();
    // The remaining span is never empty here, so 0 means the stream ended. With an 8-byte buffer,
    // 5 bytes and then 0 give ErrUnexpectedEOF; 0 at once gives ErrEOF.
    if (*n == 0) {
      return IoFailed(fd_, "read", done == 0 ? errors::ErrEOF : errors::ErrUnexpectedEOF);
    }
    done += *n;
  }
  return {};
}

Error Socket::WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data,
                       std::size_t* written) const {
  std::size_t done = 0;
  // Stores the count before building the error, so the caller learns how much went out on failure
  // too.
  auto fail = [&](Error cause) {
    if (written != nullptr) *written = done;
    return IoFailed(fd_, "write", std::move(cause));
  };
  // The condition is tested after the body, so empty data still reaches send, as an empty datagram
  // needs.
  do {
    if (c.Done()) return fail(c.Err());
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      // A stream may take just a part: if 4 of 10 bytes go out, the next send starts at offset 4
      // with 6 left.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Errno("write", errno));
    if (Error err = ctx::PollOne(c, fd_, POLLOUT)) return fail(err);
  } while (done < data.size());
  if (written != nullptr) *written = done;
  return {};
}

}  // namespace velmar::net
