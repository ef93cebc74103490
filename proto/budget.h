// What a task needs before it runs: the host capabilities without which it cannot be measured,
// and the time budget of its run. Both read the parameter record after Normalize and Validate;
// both are pure and safe on any thread.
#pragma once

#include <chrono>
#include <vector>

#include "proto/params.h"
#include "proto/vocab.h"

namespace velmar::proto {

// The capabilities a task of this kind needs, in ascending byte order without duplicates; empty
// when it needs none. An ip_version other than 4 or 6 counts as either family; then the family of
// the record's literal target (an IPv4 or IPv6 address text, mapped and zoned forms included)
// decides, and a name leaves it open. params may be null (the hello asks per kind alone).
//   trace, mtr: "raw_socket" and the ICMP capability of the family ("icmp4", "icmp6");
//   ping, ping_stream: the ICMP capability of the family;
//   tls, doh, dot, doq: the capability of the same name;
//   http and doh with "http_version" "3": "http3"; dns with "transport" "tcp": "dns_tcp";
//   every kind: "ipv4" or "ipv6" for a known family.
std::vector<Capability> RequiredCapabilities(const Kind& kind, long ip_version,
                                             const Params* params);

// The longest budget TaskTimeout gives. Validated records stay far below it; it keeps a record
// that skipped validation from producing a budget that overflows a deadline computation.
inline constexpr std::chrono::milliseconds kMaxTaskTimeout = std::chrono::hours(24);

// The time budget of a run, by record type:
//   HTTPParams, DoHParams, DoTParams, TLSParams: "timeout_ms";
//   PingParams, TCPingParams: "count" + 5 s;  PingStreamParams, TCPingStreamParams:
//   "duration_sec" + 5 s;  MTRParams: "rounds" + 30 s;  TraceParams: 60 s;
//   DNSParams, PollutionParams: 10 s;  null or any other type: 30 s.
// The arithmetic saturates, and the result is held within 0..kMaxTaskTimeout.
std::chrono::milliseconds TaskTimeout(const Params* params);

}  // namespace velmar::proto
