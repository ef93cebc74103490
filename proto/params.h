// Task parameters: one record per task kind behind the Params interface.
//
// Status: stable. The records, their fields and field tables and the Params interface below are
// fixed; only the rule bodies in params.cc may still change.
//
// A task's "params" object is decoded strictly into the kind's record, then Normalize fills the
// defaults and tidies texts, then Validate checks the rules in their fixed order and reports the
// first one violated as a ParamError naming the JSON key. Parameters come from the network, so
// after Validate every count, size and duration lies in a small range: callers may multiply them
// without overflow. Integers are `long` (the platform word); ranges are inclusive. A default is
// applied only where the value is zero or empty, so an explicit value stays and is validated.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/errors/errors.h"
#include "base/json/json.h"

namespace velmar::proto {

// The parameter record of one task kind. Callers dispatch on the concrete record type
// (dynamic_cast); DoTParams serves both "dot" and "doq".
class Params {
 public:
  virtual ~Params() = default;

  // Fills defaults and tidies fields in place.
  virtual void Normalize() = 0;
  // Nothing, or the first violated rule as a ParamError.
  virtual Error Validate() const = 0;
  // Decodes one JSON value into this record (fields the input does not name keep their value);
  // the error is the JSON reader's. Tasks' parameters are read with json::Mode::kStrict.
  virtual Error DecodeJSON(std::string_view bytes, json::Mode mode) = 0;
  // The record as a compact JSON object.
  virtual velmar::Result<std::string> EncodeJSON() const = 0;

 protected:
  // Copies only through the concrete type, never sliced through the interface.
  Params() = default;
  Params(const Params&) = default;
  Params& operator=(const Params&) = default;
};

// An extra request header of an http task.
struct Header {
  std::string name{};
  std::string value{};

  bool operator==(const Header&) const = default;
};

inline auto JSONFields(const Header*) {
  return std::tuple{json::Field("name", &Header::name), json::Field("value", &Header::value)};
}

// Kind "http".
struct HTTPParams final : Params {
  std::string url{};           // not trimmed
  std::string method{};        // trimmed, upper-cased; "GET" when empty
  std::string http_version{};  // "auto", "1.1", "2" or "3"; "auto" when empty
  std::string resolve_ip{};    // connect here instead of resolving the URL's host
  std::vector<Header> headers{};
  long max_redirects = 0;               // 0 follows none
  long timeout_ms = 0;                  // 30000 when 0
  std::vector<std::string> keywords{};  // texts searched for in the body

  void Normalize() override;
  Error Validate() const override;
  Error DecodeJSON(std::string_view bytes, json::Mode mode) override;
  velmar::Result<std::string> EncodeJSON() const override;
};

inline auto JSONFields(const HTTPParams*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("url", &HTTPParams::url),
                    Field("method", &HTTPParams::method),
                    Field("http_version", &HTTPParams::http_version),
                    Field("resolve_ip", &HTTPParams::resolve_ip, kOmitEmpty),
                    Field("headers", &HTTPParams::headers, kOmitEmpty),
                    Field("max_redirects", &HTTPParams::max_redirects),
                    Field("timeout_ms", &HTTPParams::timeout_ms),
                    Field("keywords", &HTTPParams::keywords, kOmitEmpty)};
}

// Kind "ping".
struct PingParams final : Params {
  std::string host{};
  long count = 0;        // 4 when 0
  long interval_ms = 0;  // 1000 when 0
  long size_bytes = 0;   // 56 when 0

  void Normalize() override;
  Error Validate() const override;
  Error DecodeJSON(std::string_view bytes, json::Mode mode) override;
  velmar::Result<std::string> EncodeJSON() const override;
};

inline auto JSONFields(const PingParams*) {
  using json::Field;
  return std::tuple{Field("host", &PingParams::host), Field("count", &PingParams::count),
                    Field("interval_ms", &PingParams::interval_ms),
                    Field("size_bytes", &PingParams::size_bytes)};
}

// Kind "tcping".
struct TCPingParams final : Params {
  std::string host{};
  long port = 0;        // no default
  long count = 0;       // 4 when 0
  long timeout_ms = 0;  // 3000 when 0

  void Normalize() override;
  Error Validate() const override;
  Error DecodeJSON(std::string_view bytes, json::Mode mode) override;
  velmar::Result<std::string> EncodeJSON() const override;
};

inline auto JSONFields(const TCPingParams*) {
  using json::Field;
  return std::tuple{Field("host", &TCPingParams::host), Field("port", &TCPingParams::port),
                    Field("count", &TCPingParams::count),
                    Field("timeout_ms", &TCPingParams::timeout_ms)};
}

// Kind "ping_stream".
struct PingStreamParams final : Params {
  std::string host{};
  long duration_sec = 0;  // 60 when 0
  long size_bytes = 0;    // 56 when 0

  void Normalize() override;
  Error Validate() const override;
  Error DecodeJSON(std::string_view bytes, json::Mode mode) override;
  velmar::Result<std::string> EncodeJSON() const override;
};

inline auto JSONFields(const PingStreamParams*) {
  using json::Field;
  return std::tuple{Field("host", &PingStreamParams::host),
                    Field("duration_sec", &PingStreamParams::duration_sec),
                    Field("size_bytes", &PingStreamParams::size_bytes)};
}

// Kind "tcping_stream".
struct TCPingStreamParams final : Params {
  std::string host{};
  long port = 0;          // no default
  long duration_sec = 0;  // 60 when 0
  long timeout_ms = 0;    // 1000 when 0

  void Normalize() override;
  Error Validate() const override;
  Error DecodeJSON(std::string_view bytes, json::Mode mode) override;
  velmar::Result<std::string> EncodeJSON() const override;
};

inline auto JSONFields(const TCPingStreamParams*) {
  using json::Field;
  return std::tuple{Field("host", &TCPingStreamParams::host),
                    Field("port", &TCPingStreamParams::port),
                    Field("duration_sec", &TCPingStreamParams::duration_sec),
                    Field("timeout_ms", &TCPingStreamParams::timeout_ms)};
}

// Kind "dns".
struct DNSParams final : Params {
  std::string name{};       // the name to query (an IP address for PTR)
  std::string type{};       // trimmed, upper-cased; "A" when empty
  std::string resolver{};   // ip or ip:port ([v6]:port); empty asks the system's resolver
  std::string transport{};  // "udp" or "tcp", not case-folded; "udp" when empty
  bool trace = false;       // iterate from the root servers instead of asking a resolver

  void Normalize() override;
  Error Validate() const override;
  Error DecodeJSON(std::string_view bytes, json::Mode mode) override;
  velmar::Result<std::string> EncodeJSON() const override;
};

inline auto JSONFields(const DNSParams*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("name", &DNSParams::name), Field("type", &DNSParams::type),
                    Field("resolver", &DNSParams::resolver, kOmitEmpty),
                    Field("transport", &DNSParams::transport),
                    Field("trace", &DNSParams::trace, kOmitEmpty)};
}

// Kind "trace".
struct TraceParams final : Params {
  std::string host{};
  std::string protocol{};  // "icmp", "udp" or "tcp", not case-folded; "icmp" when empty
  long port = 0;           // by protocol: see NormalizeTraceProto
  long max_hops = 0;       // 30 when 0
  long queries = 0;        // probes per hop; 3 when 0

  void Normalize() override;
  Error Validate() const override;
  Error DecodeJSON(std::string_view bytes, json::Mode mode) override;
  velmar::Result<std::string> EncodeJSON() const override;
};

inline auto JSONFields(const TraceParams*) {
  using json::Field;
  return std::tuple{Field("host", &TraceParams::host), Field("protocol", &TraceParams::protocol),
                    Field("port", &TraceParams::port), Field("max_hops", &TraceParams::max_hops),
                    Field("queries", &TraceParams::queries)};
}

// Kind "mtr".
struct MTRParams final : Params {
  std::string host{};
  std::string protocol{};  // as TraceParams
  long port = 0;           // as TraceParams
  long max_hops = 0;       // 30 when 0
  long rounds = 0;         // 10 when 0

  void Normalize() override;
  Error Validate() const override;
  Error DecodeJSON(std::string_view bytes, json::Mode mode) override;
  velmar::Result<std::string> EncodeJSON() const override;
};

inline auto JSONFields(const MTRParams*) {
  using json::Field;
  return std::tuple{Field("host", &MTRParams::host), Field("protocol", &MTRParams::protocol),
                    Field("port", &MTRParams::port), Field("max_hops", &MTRParams::max_hops),
                    Field("rounds", &MTRParams::rounds)};
}

// Kind "pollution_probe".
struct PollutionParams final : Params {
  std::string probe_ip{};  // an address that runs no resolver, queried directly
  std::string name{};
  std::string type{};  // trimmed, upper-cased; "A" when empty

  void Normalize() override;
  Error Validate() const override;
  Error DecodeJSON(std::string_view bytes, json::Mode mode) override;
  velmar::Result<std::string> EncodeJSON() const override;
};

inline auto JSONFields(const PollutionParams*) {
  using json::Field;
  return std::tuple{Field("probe_ip", &PollutionParams::probe_ip),
                    Field("name", &PollutionParams::name), Field("type", &PollutionParams::type)};
}

// The query part of the encrypted-DNS records. Its keys stand at the record's own level, after
// the record's own keys.
struct EncQuery {
  std::string name{};
  std::string type{};    // trimmed, upper-cased; "A" when empty
  long count = 0;        // queries over the one connection; 2 when 0
  bool do_bit = false;   // the "do" key: set the DNSSEC OK bit
  bool cd = false;       // set the checking-disabled flag
  bool nsid = false;     // ask for the server's NSID
  bool padding = false;  // add EDNS(0) padding
  long timeout_ms = 0;   // 10000 when 0

  // The query's defaults.
  void NormalizeQuery();
  // The query rules, the last step of every encrypted-DNS record's Validate.
  Error ValidateQuery() const;
};

// The EncQuery keys of record R (which derives from EncQuery), in wire order.
template <class R>
auto EncQueryFields() {
  using json::kOmitEmpty;
  return std::tuple{json::Field<R, std::string>("name", &R::name),
                    json::Field<R, std::string>("type", &R::type),
                    json::Field<R, long>("count", &R::count),
                    json::Field<R, bool>("do", &R::do_bit, kOmitEmpty),
                    json::Field<R, bool>("cd", &R::cd, kOmitEmpty),
                    json::Field<R, bool>("nsid", &R::nsid, kOmitEmpty),
                    json::Field<R, bool>("padding", &R::padding, kOmitEmpty),
                    json::Field<R, long>("timeout_ms", &R::timeout_ms)};
}

// Kind "doh".
struct DoHParams final : Params, EncQuery {
  std::string url{};           // trimmed; "{?dns}" cut; an empty path becomes "/dns-query"
  std::string method{};        // trimmed, lower-cased: "get", "post" or "json"; "post" when empty
  std::string http_version{};  // as HTTPParams
  std::string resolve_ip{};    // as HTTPParams

  void Normalize() override;
  Error Validate() const override;
  Error DecodeJSON(std::string_view bytes, json::Mode mode) override;
  velmar::Result<std::string> EncodeJSON() const override;
};

inline auto JSONFields(const DoHParams*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple_cat(
      std::tuple{Field("url", &DoHParams::url), Field("method", &DoHParams::method),
                 Field("http_version", &DoHParams::http_version),
                 Field("resolve_ip", &DoHParams::resolve_ip, kOmitEmpty)},
      EncQueryFields<DoHParams>());
}

// Kinds "dot" and "doq".
struct DoTParams final : Params, EncQuery {
  std::string host{};
  long port = 0;           // 853 when 0
  std::string tls_name{};  // trimmed: the TLS server name to use in place of the host

  void Normalize() override;
  Error Validate() const override;
  Error DecodeJSON(std::string_view bytes, json::Mode mode) override;
  velmar::Result<std::string> EncodeJSON() const override;
};

inline auto JSONFields(const DoTParams*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple_cat(std::tuple{Field("host", &DoTParams::host), Field("port", &DoTParams::port),
                                   Field("tls_name", &DoTParams::tls_name, kOmitEmpty)},
                        EncQueryFields<DoTParams>());
}

// Kind "tls".
struct TLSParams final : Params {
  std::string host{};
  long port = 0;           // StartTLSPort(starttls) when 0
  std::string tls_name{};  // as DoTParams
  std::string starttls{};  // trimmed, lower-cased: "", "smtp", "imap" or "pop3"
  long timeout_ms = 0;     // 20000 when 0

  void Normalize() override;
  Error Validate() const override;
  Error DecodeJSON(std::string_view bytes, json::Mode mode) override;
  velmar::Result<std::string> EncodeJSON() const override;
};

inline auto JSONFields(const TLSParams*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("host", &TLSParams::host), Field("port", &TLSParams::port),
                    Field("tls_name", &TLSParams::tls_name, kOmitEmpty),
                    Field("starttls", &TLSParams::starttls, kOmitEmpty),
                    Field("timeout_ms", &TLSParams::timeout_ms)};
}

// The port of a STARTTLS protocol: "imap" 143, "pop3" 110, "smtp" 587, anything else 443.
long StartTLSPort(std::string_view starttls);

// The port a trace or mtr uses for its protocol: "icmp" always 0; a port of 0 becomes 80 for
// "tcp" and 33434 for "udp"; anything else keeps the port.
long NormalizeTraceProto(std::string_view protocol, long port);

}  // namespace velmar::proto
