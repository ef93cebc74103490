// The agent's client of the center's HTTP interface: registration, the bootstrap (gateway list,
// fallback URL, minimum version, upgrade offer), the clock check against the center's Date, the
// validation of bootstraps, the bootstrap cache file and the refusals that retrying cannot cure.
//
//   centerapi::Client api{.base_url = "https://center.example", .http = http_client,
//                         .user_agent = centerapi::UserAgent("1.2.3", "linux", "amd64")};
//   Result<std::string> node = api.Register(c, request);
//   Result<proto::Bootstrap> boot = api.Bootstrap(c, "linux", "amd64", "1.2.3", "stable");
//   if (!node && centerapi::IsPermanent(node.error())) ...   // the token was refused
//
// Every text made here begins with "center: "; errors of the HTTP client, the JSON codec and the
// file system pass through unchanged. Nothing is retried here.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/log/log.h"
#include "proto/center.h"

namespace velmar::centerapi {

// The largest answer body held: one byte more and the answer is refused.
inline constexpr std::size_t kMaxBodyBytes = 256 * 1024;
// The largest gateway list a bootstrap may carry, and the IP-direct addresses of one gateway.
inline constexpr std::size_t kMaxGateways = 32;
inline constexpr std::size_t kMaxDirectAddrs = 8;

// The center's refusal of a request (any answer status but 200), reached with
// errors::As<centerapi::Error>. Code, MessageKey and Message come from the answer's JSON error
// body and stay empty when it did not give them.
struct Error {
  int status = 0;
  std::string code;
  std::string message_key;
  std::string message;
};

// "Velmar-Agent/<version> (<platform>; <arch>)", the User-Agent of every request to the center
// and the gateways.
std::string UserAgent(std::string_view version, std::string_view platform, std::string_view arch);

// A bootstrap that passed the hard checks, with the fields the soft checks dropped and one
// warning per dropped field (minimum version first).
struct Checked {
  proto::Bootstrap bootstrap;
  std::vector<std::string> warnings;
};

// Safe for concurrent use as far as the HTTP client is: the fields are set once and only read.
struct Client {
  // The center's URL without a trailing "/"; request paths are appended as plain text.
  std::string base_url;
  // Performs every request; its time limit, roots and redirect policy are the caller's.
  http::Client http;
  // Sent as User-Agent with every request, even when empty.
  std::string user_agent;
  // Receives the warnings of a fetched bootstrap; none are logged when absent.
  std::optional<log::Logger> log;

  // Registers the node: POST /api/agent/register. Gives the node id the center assigned
  // (2 to 40 ASCII letters and digits, else "center: invalid node ID %q"). The install token
  // is never logged, and where a refusal's body repeats it (8 bytes or longer) it is masked as
  // "[redacted]" in the Error.
  Result<std::string> Register(const ctx::Context& c, const proto::RegisterRequest& req) const;

  // Fetches and validates the bootstrap: GET /api/agent/bootstrap with the four texts as the
  // query; the validation's warnings go to log.
  Result<proto::Bootstrap> Bootstrap(const ctx::Context& c, std::string_view platform,
                                     std::string_view arch, std::string_view version,
                                     std::string_view channel) const;
};

// The hard checks (gateway count, ids, URLs, IP-direct addresses and pins, fallback URL) refuse
// the bootstrap with the first failure; the soft checks drop an invalid minimum version and an
// unusable upgrade offer with a warning each.
Result<Checked> ValidateBootstrap(const proto::Bootstrap& b);

// Writes b (its gateway list never null) as compact JSON without a final newline to path, mode
// 0600, replacing the old file atomically.
errors::Error SaveCache(const std::string& path, const proto::Bootstrap& b);

// Reads a cache written by SaveCache and validates it; the soft checks' warnings are dropped.
// A missing file gives the file system's not-exist error (fsutil::IsNotExist).
Result<proto::Bootstrap> LoadCache(const std::string& path);

// url as a message may show it: a password in it masked, its query and fragment (where
// tokens travel) replaced with "[redacted]", cut to 512 bytes.
std::string RedactURL(std::string_view url);

// True when err is or wraps a center Error that retrying cannot cure: status 400, 401, 409, 410
// or 422, and 403 or 404 only when the body names a center code with its message key (a proxy's
// refusal or a missing route is retried). Transport, size and decoding errors never are.
bool IsPermanent(const errors::Error& err);

namespace detail {

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// The form-encoded bootstrap query: arch, channel, platform, version, every key present.
std::string BootstrapQuery(std::string_view platform, std::string_view arch,
                           std::string_view version, std::string_view channel);

}  // namespace detail

}  // namespace velmar::centerapi
