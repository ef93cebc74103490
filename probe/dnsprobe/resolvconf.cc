/*
 * Finds the system's DNS server by reading a fixed list of resolver files and taking the first
 * address it can parse. SystemResolver goes through the files in order; ReadResolvFile opens each
 * one, under stricter checks if it needs trust, and hands its text to ResolvParser. The parser
 * takes text in pieces of any size and keeps the unfinished line between calls, so Finish must
 * follow the last Feed to get the final line and the addresses.
 */
#include "probe/dnsprobe/resolvconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velmar::dnsprobe {
namespace {

// The order is the preference: /etc/resolv.conf is read only if none of the files before it gives
// an address. The flag asks for the ownership checks of ReadTrusted.
const std::array<ResolverFile, 4> kSystemFiles{{
    {"/tmp/resolv.conf.d/resolv.conf.auto", true},
    {"/tmp/resolv.conf.auto", true},
    {"/tmp/resolv.dnsmasq", true},
    {"/etc/resolv.conf", false},
}};

const Error& kUntrusted = errors::Sentinel(
    "dnsprobe: resolver file is not a regular file owned by root and closed to others");

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The next field of s (after any white space), consuming it; empty at the end.
std::string_view NextField(std::string_view& s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  std::size_t n = 0;
  while (n < s.size() && !IsSpace(s[n])) ++n;
  std::string_view f = s.substr(0, n);
  s.remove_prefix(n);
  return f;
}

// The error number is passed in, so it is taken before formatting can change errno.
Error SysFail(std::string_view op, std::string_view path, int code) {
  return errors::New(fmt::format("dnsprobe: {} {}: {}", op, path, std::strerror(code)));
}

// Closes the descriptor on every path out.
struct FD {
  int fd;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads fd to its end or until want returns false, at most limit bytes, passing each piece on.
template <class Want>
Error ReadPieces(int fd, std::string_view path, std::size_t limit, Want want) {
  std::array<char, 16384> buf;
  std::size_t total = 0;
  while (total < limit) {
    // The last read is cut to what the limit leaves, so total cannot pass it. A longer file is cut
    // off there without an error.
    std::size_t ask = std::min(buf.size(), limit - total);
    ssize_t n = ::read(fd, buf.data(), ask);
    // A signal interrupted the read before any data came; reading again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysFail("read", path, errno);
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (!want(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  return {};
}

}  // namespace

std::span<const ResolverFile> SystemResolverFiles() { return kSystemFiles; }

bool NeedsTrust(std::string_view path) { return path.starts_with("/tmp/"); }

bool ResolvParser::Feed(std::string_view piece) {
  while (!ended_ && !piece.empty()) {
    std::size_t lf = piece.find('\n');
    std::string_view part = piece.substr(0, lf);
    // A CR that ends the piece may still be the line's end; the length test waits for the LF.
    if (line_.size() + part.size() > kMaxResolvLine) {
      ended_ = true;
      break;
    }
    line_.append(part);
    if (lf == std::string_view::npos) {
      // The line is full and has no LF yet. Only a CR in the last place could still make it short
      // enough, so anything else ends the parsing now.
      if (line_.size() == kMaxResolvLine && line_.back() != '\r') ended_ = true;
      break;
    }
    piece.remove_prefix(lf + 1);
    std::string_view line = line_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Tested after the CR is gone: a line may have at most kMaxResolvLine - 1 bytes, with a CR on
    // top.
    if (line.size() >= kMaxResolvLine) {
      ended_ = true;
      break;
    }
    Line(line);
    line_.clear();
  }
  return !ended_;
}

std::vector<netip::Addr> ResolvParser::Finish() {
  // A last line without an LF counts too, under the same length limit.
  if (!ended_ && !line_.empty()) {
    std::string_view line = line_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < kMaxResolvLine) Line(line);
  }
  // The addresses are moved out, so the parser is spent: further calls to Feed do nothing and
  // return false.
  ended_ = true;
  line_.clear();
  return std::move(addrs_);
}

void ResolvParser::Line(std::string_view line) {
  std::string_view rest = Trim(line);
  std::string_view candidate;
  std::string_view fields = rest;
  std::string_view first = NextField(fields);
  std::string_view second = NextField(fields);
  if (first == "nameserver" && !second.empty()) {
    candidate = second;
  } else if (rest.starts_with("server=")) {
    candidate = rest.substr(7);
  } else {
    return;
  }
  if (Result<netip::Addr> a = netip::ParseAddr(candidate)) addrs_.push_back(std::move(*a));
}

std::vector<netip::Addr> ParseResolvConf(std::string_view content) {
  ResolvParser p;
  p.Feed(content);
  return p.Finish();
}

Result<std::string> ReadTrusted(std::string_view path) {
  std::string p(path);
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the open
  // from hanging on a FIFO.
  FD f{::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return Fail(SysFail("open", path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(SysFail("stat", path, errno));
  // Checked on the open descriptor, so these are the facts of the very file that is read, even if
  // the path changes meanwhile. The mask 022 covers write permission for group and others.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) return Fail(kUntrusted);
  std::string out;
  if (Error e = ReadPieces(f.fd, path, kMaxTrustedBytes, [&out](std::string_view piece) {
        out.append(piece);
        return true;
      })) {
    return Fail(std::move(e));
  }
  return out;
}

Result<std::vector<netip::Addr>> ReadResolvFile(const ResolverFile& file) {
  if (file.needs_trust) {
    Result<std::string> content = ReadTrusted(file.path);
    if (!content) return Fail(content.error());
    return ParseResolvConf(*content);
  }
  std::string p(file.path);
  // Without O_NOFOLLOW, so the file may be a symbolic link here.
  FD f{::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return Fail(SysFail("open", file.path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(SysFail("stat", file.path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(errors::New(fmt::format("dnsprobe: {} is not a regular file", file.path)));
  }
  ResolvParser parser;
  // There is no size limit, as the text is parsed piece by piece and not held whole; the parser
  // ends the reading at a line that is too long.
  if (Error e = ReadPieces(f.fd, file.path, SIZE_MAX,
                           [&parser](std::string_view piece) { return parser.Feed(piece); })) {
    return Fail(std::move(e));
  }
  return parser.Finish();
}

Result<netip::AddrPort> SystemResolver(std::span<const ResolverFile> files) {
  for (const ResolverFile& f : files) {
    Result<std::vector<netip::Addr>> addrs = ReadResolvFile(f);
    // A file that cannot be read or holds no address is passed over and its error dropped. The
    // caller learns only that no file gave a resolver.
    if (addrs && !addrs->empty()) return netip::AddrPort(addrs->front(), 53);
  }
  return Fail(ErrNoSystemResolver);
}

Result<netip::AddrPort> SystemResolver() { return SystemResolver(kSystemFiles); }

}  // namespace velmar::dnsprobe
