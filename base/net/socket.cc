#include "base/net/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/netip/sockaddr.h"

namespace velmar::net {

namespace {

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

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int Socket::Release() {
  int fd = fd_;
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

}  // namespace

Result<netip::AddrPort> Socket::LocalAddr() const {
  return SocketName(fd_, ::getsockname, "getsockname");
}

Result<netip::AddrPort> Socket::RemoteAddr() const {
  return SocketName(fd_, ::getpeername, "getpeername");
}

Result<std::size_t> Socket::Read(const ctx::Context& c, std::span<std::uint8_t> buf) const {
  for (;;) {
    if (c.Done()) return Fail(errors::Errorf("net: read: {}", c.Err()));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(errors::Errorf("net: {}", Errno("read", errno)));
    }
    if (Error err = ctx::PollOne(c, fd_, POLLIN)) return Fail(errors::Errorf("net: read: {}", err));
  }
}

Error Socket::WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data) const {
  std::size_t done = 0;
  do {
    if (c.Done()) return errors::Errorf("net: write: {}", c.Err());
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return errors::Errorf("net: {}", Errno("write", errno));
    if (Error err = ctx::PollOne(c, fd_, POLLOUT)) return errors::Errorf("net: write: {}", err);
  } while (done < data.size());
  return {};
}

}  // namespace velmar::net
