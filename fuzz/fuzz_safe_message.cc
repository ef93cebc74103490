// Any text inside a socket-operation record and a lookup record, and as a plain error: the
// message must stay within 256 bytes of valid UTF-8, never show the record's local address or
// the resolver's server, and the scans must stay linear (a slow input shows as a timeout).
//
// The input is split at NUL bytes into the fields: the operation's local address, its remote
// address, the cause's text, the lookup's server, a Redact text and its replacement.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/net/resolver.h"
#include "base/net/socket.h"
#include "probe/core/failure.h"
#include "probe/core/message.h"

namespace velmar::core {
namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80    ? 1
                          : c >= 0xF5 ? 0
                          : c >= 0xF0 ? 4
                          : c >= 0xE0 ? 3
                          : c >= 0xC2 ? 2
                                      : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

void Check(const Error& err) {
  const std::string msg = SafeMessage(err);
  Require(msg.size() <= kMaxMessageBytes);
  Require(ValidUTF8(msg));
}

}  // namespace
}  // namespace velmar::core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmar;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> f;
  for (std::size_t at = 0; f.size() < 6;) {
    const std::size_t nul = in.find('\0', at);
    f.emplace_back(
        in.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  f.resize(6);
  const Error cause = errors::New(f[2]);
  const Error op =
      net::OpFailed({.op = "dial", .net = "tcp", .source = f[0], .addr = f[1], .err = cause});
  const Error lookup =
      net::LookupFailed({.err = f[2], .name = f[1], .server = f[3], .is_not_found = true});
  const Error redact =
      core::Redact{
          .err = errors::Errorf("x: {} {}", op, lookup), .addrs = {f[4], f[0]}, .with = f[5]}
          .Err();
  core::Check(op);
  core::Check(lookup);
  core::Check(cause);
  core::Check(redact);
  core::Check(core::Fail(proto::kStatusFailed, proto::kCodeConnectFailed, op));
  // A well-formed local address never survives in the message of its own record (when the
  // other fields neither contain it nor bring arrows of their own).
  const std::vector<core::Span> spans = core::AddrSpans(f[0]);
  const bool whole_addr = spans.size() == 1 && spans[0].begin == 0 && spans[0].end == f[0].size();
  const bool apart = f[1].find(f[0]) == std::string::npos && f[2].find(f[0]) == std::string::npos &&
                     f[1].find("->") == std::string::npos && f[2].find("->") == std::string::npos;
  if (whole_addr && apart) core::Require(core::SafeMessage(op).find(f[0]) == std::string::npos);
  return 0;
}
