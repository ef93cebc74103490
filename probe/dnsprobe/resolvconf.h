// The host's own resolver, read from the resolver files: the first name-server address that one
// of them names, on port 53. Files under /tmp are written by the system's network scripts, but
// any user can make files there, so those count only when root owns them and nobody else may
// write them.
//
//   Result<netip::AddrPort> r = dnsprobe::SystemResolver();        // the host's files
//   Result<netip::AddrPort> t = dnsprobe::SystemResolver(files);   // a test's own list
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/netip/netip.h"

namespace velmar::dnsprobe {

// One resolver file and whether it must pass the trust test before it is read.
struct ResolverFile {
  std::string path;
  bool needs_trust = false;
};

// The host's resolver files, in the order they are tried.
std::span<const ResolverFile> SystemResolverFiles();

// True for a path that only a trusted file may serve: one under /tmp/.
bool NeedsTrust(std::string_view path);

// No file named an address.
inline const Error& ErrNoSystemResolver =
    errors::Sentinel("dnsprobe: no system resolver configured");

// The first address that one of files names, with port 53, trying them in order and skipping
// every file that is missing, unreadable, untrusted or names no usable address (their errors
// are not reported). Nothing is cached: each call reads the files again.
Result<netip::AddrPort> SystemResolver(std::span<const ResolverFile> files);
Result<netip::AddrPort> SystemResolver();

// The longest line the parse reads; a line this long or longer (its line end not counted) ends
// it, keeping what was found before.
inline constexpr std::size_t kMaxResolvLine = 65536;
// How much of a trusted file is read; the rest is ignored.
inline constexpr std::size_t kMaxTrustedBytes = 1 << 20;

// Reads resolver file content line by line: "nameserver ADDR" (the keyword in lower case, more
// fields may follow) and dnsmasq's "server=ADDR" give ADDR when it is an IP address (IPv6 with
// an optional %zone); every other line gives nothing. Lines end at LF, a CR before it belongs
// to the line end, and a last line without LF counts. Content may arrive in pieces of any size.
class ResolvParser {
 public:
  // Takes the next piece; false once the parse has ended (an over-long line).
  bool Feed(std::string_view piece);
  // Ends the content: the last line without LF is read. Gives the addresses in file order.
  std::vector<netip::Addr> Finish();

 private:
  void Line(std::string_view line);

  std::string line_;
  std::vector<netip::Addr> addrs_;
  bool ended_ = false;
};

// The addresses that content names, in file order (ResolvParser over the whole content).
std::vector<netip::Addr> ParseResolvConf(std::string_view content);

// The first kMaxTrustedBytes of a trusted file: opened without following a final symbolic link
// and without blocking, then judged by the opened file's own status: a regular file owned by
// user 0 that neither group nor others may write.
Result<std::string> ReadTrusted(std::string_view path);

// The addresses a resolver file names: ReadTrusted's content when needs_trust, else the file
// opened without blocking (a symbolic link is followed), refused unless regular, and parsed as
// it is read, so neither a FIFO nor a huge file holds the probe.
Result<std::vector<netip::Addr>> ReadResolvFile(const ResolverFile& file);

}  // namespace velmar::dnsprobe
