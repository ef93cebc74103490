// DNS over HTTPS: the request forms, the HTTP exchange and its checks, and the slot an HTTP/3
// transport fills, the pieces of DoH.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/http/headers.h"
#include "base/netip/netip.h"
#include "base/tls/tls.h"
#include "probe/encdnsprobe/common.h"
#include "probe/encdnsprobe/encdnsprobe.h"
#include "probe/encdnsprobe/message.h"
#include "proto/results_encdns.h"
#include "proto/vocab.h"

namespace velmar::encdnsprobe {

// The body bytes an answer may have; one more is read to tell a larger one apart.
inline constexpr std::size_t kMaxDoHBody = 65536;
// The longest Content-Type the record keeps.
inline constexpr std::size_t kMaxContentType = 128;

inline const proto::FailReason kReasonDoHStatus{"doh_status"};
inline const proto::FailReason kReasonDoHNotDNS{"doh_not_dns"};

// Sends the requests of one task over its one pinned connection (or, on HTTP/3, its pinned
// sockets). Requests carry their Trace: got_conn tells whether the connection was reused.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<http::Response> RoundTrip(const ctx::Context& c, http::Request req) const = 0;
  // Releases the connections (and sockets); called once, after the last request.
  virtual void Close() = 0;
};

// What an HTTP/3 transport gets to build its sender for one task.
struct H3Dial {
  const Env& env;
  // The probe's state: the transport moves the phase and marks connStart and connDone.
  Session& session;
  // The guarded address and port; every datagram goes there and nowhere else.
  netip::AddrPort at;
  // The task's TLS settings with the verification hook (ALPN "h3").
  const tls::Config& tls;
};

// Builds the HTTP/3 sender of one task.
using H3Func = std::function<std::unique_ptr<RoundTripper>(const H3Dial& d)>;

// Registers the HTTP/3 transport; a build with HTTP/3 calls it at start-up, before any task.
// Without one, http_version "3" is refused as not built in.
void SetHTTP3(H3Func f);

// ---- pieces with their own contracts, for tests ----

// The query text raw with the parts split at "&" kept in order unless empty or their
// (unescaped) key is in drop, then each pair of add appended query-escaped as key=value.
std::string WithParams(std::string_view raw, std::span<const std::string_view> drop,
                       std::span<const std::pair<std::string, std::string>> add);

// The media type of a Content-Type value: the text before any ";", trimmed and lower-cased.
std::string MediaType(std::string_view content_type);

// Whether one of the Alt-Svc values offers "h3" itself (an entry "h3-29" does not count).
bool OffersH3(std::span<const std::string_view> alt_svc);

// The outcome of one exchange: the connection's reused flag, the summary of the response (none
// when none arrived) and the answer or the error.
struct Exchanged {
  bool reused = false;
  std::optional<proto::EncDNSHTTP> http;
  Result<proto::EncDNSAnswer> answer;
};

// The checks of one response whose head arrived: the body read (at most kMaxDoHBody + 1 bytes),
// the summary, then status, media type, size and the answer's decoding (json: the JSON form;
// else the wire form without the ID test against query, keeping what keep says, through memo
// when given).
Exchanged CheckResponse(http::Response& resp, bool json, const Query& query, Keep keep = Keep::kAll,
                        AnswerMemo* memo = nullptr);

}  // namespace velmar::encdnsprobe
