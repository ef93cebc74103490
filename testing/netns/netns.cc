/*
 * Moves the calling process into a new network namespace, whose lo starts down, and then sets lo
 * up. Root needs only the network unshare; another user gets a user namespace with it, which
 * grants the capability to change interface flags there. The steps stop at the first failure, so
 * an error can leave the process already inside the new namespace.
 */
#include "testing/netns/netns.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace velmar::netns {
namespace {

Error Sys(std::string_view what, int err) {
  return errors::New(fmt::format("netns: {}: {}", what, std::strerror(err)));
}

Error WriteFile(const char* path, std::string_view text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Sys(fmt::format("open {}", path), errno);
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return Sys(fmt::format("write {}", path), err);
  return {};
}

Error LoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Sys("socket", errno);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, "lo", 3);
  Error err;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    err = Sys("SIOCGIFFLAGS lo", errno);
  } else {
    // The flags just read are written back with IFF_UP added, so those already set stay.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = Sys("SIOCSIFFLAGS lo", errno);
  }
  ::close(fd);
  return err;
}

}  // namespace

Error Isolate() {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNET) != 0) return Sys("unshare(CLONE_NEWNET)", errno);
  } else {
    // Read before unshare: in the new user namespace both calls return the overflow id until the
    // maps are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return Sys("unshare(CLONE_NEWUSER|CLONE_NEWNET)", errno);
    }
    // setgroups must be denied before an unprivileged process may write its gid map.
    if (Error e = WriteFile("/proc/self/setgroups", "deny")) return e;
    // For uid 1000 the text is "0 1000 1": id 0 inside stands for 1000 outside, in a range of one
    // id.
    if (Error e = WriteFile("/proc/self/uid_map", fmt::format("0 {} 1", uid))) return e;
    if (Error e = WriteFile("/proc/self/gid_map", fmt::format("0 {} 1", gid))) return e;
  }
  return LoopbackUp();
}

}  // namespace velmar::netns
