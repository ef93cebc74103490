// The result record of the encrypted-DNS kinds ("doh", "dot", "doq").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"
#include "proto/results.h"
#include "proto/results_tls.h"

namespace velmar::proto {

struct EncDNSServer {
  std::string host{};
  std::string ip{};  // the address connected
  long port = 0;
  std::string sni{};  // the server name sent

  bool operator==(const EncDNSServer&) const = default;
};

inline auto JSONFields(const EncDNSServer*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("host", &EncDNSServer::host), Field("ip", &EncDNSServer::ip, kOmitEmpty),
                    Field("port", &EncDNSServer::port),
                    Field("sni", &EncDNSServer::sni, kOmitEmpty)};
}

struct EncDNSTiming {
  double dns_ms = 0;
  double connect_ms = 0;
  double tls_ms = 0;
  double first_query_ms = 0;
  double cold_ms = 0;
  double total_ms = 0;

  bool operator==(const EncDNSTiming&) const = default;
};

inline auto JSONFields(const EncDNSTiming*) {
  using json::Field;
  return std::tuple{Field("dns_ms", &EncDNSTiming::dns_ms),
                    Field("connect_ms", &EncDNSTiming::connect_ms),
                    Field("tls_ms", &EncDNSTiming::tls_ms),
                    Field("first_query_ms", &EncDNSTiming::first_query_ms),
                    Field("cold_ms", &EncDNSTiming::cold_ms),
                    Field("total_ms", &EncDNSTiming::total_ms)};
}

struct EncDNSQuery {
  double ms = 0;
  bool reused = false;  // the query used an already open connection
  std::string rcode{};

  bool operator==(const EncDNSQuery&) const = default;
};

inline auto JSONFields(const EncDNSQuery*) {
  using json::Field;
  return std::tuple{Field("ms", &EncDNSQuery::ms), Field("reused", &EncDNSQuery::reused),
                    Field("rcode", &EncDNSQuery::rcode, json::kOmitEmpty)};
}

// The HTTP side of a "doh" query.
struct EncDNSHTTP {
  long status = 0;
  std::string proto{};
  std::string content_type{};
  bool alt_svc_h3 = false;  // the server advertised HTTP/3
  int64_t body_bytes = 0;

  bool operator==(const EncDNSHTTP&) const = default;
};

inline auto JSONFields(const EncDNSHTTP*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("status", &EncDNSHTTP::status), Field("proto", &EncDNSHTTP::proto),
                    Field("content_type", &EncDNSHTTP::content_type, kOmitEmpty),
                    Field("alt_svc_h3", &EncDNSHTTP::alt_svc_h3, kOmitEmpty),
                    Field("body_bytes", &EncDNSHTTP::body_bytes)};
}

// TLSInfo's keys at the same level, with a plain "verified" that is always written in place of
// TLSInfo's optional one (so the object never carries two "verified" keys).
struct EncDNSTLS {
  std::string version{};
  std::string cipher{};
  std::string alpn{};
  std::vector<CertInfo> certs{};
  std::string leaf_spki{};
  bool verified = false;
  std::string verify_error{};

  bool operator==(const EncDNSTLS&) const = default;
};

inline auto JSONFields(const EncDNSTLS*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("version", &EncDNSTLS::version),
                    Field("cipher", &EncDNSTLS::cipher),
                    Field("alpn", &EncDNSTLS::alpn, kOmitEmpty),
                    Field("certs", &EncDNSTLS::certs, json::kEmptyAsArray),
                    Field("leaf_spki", &EncDNSTLS::leaf_spki, kOmitEmpty),
                    Field("verified", &EncDNSTLS::verified),
                    Field("verify_error", &EncDNSTLS::verify_error, kOmitEmpty)};
}

// info's summary with the verification outcome; info's own "verified" is replaced.
EncDNSTLS MakeEncDNSTLS(TLSInfo info, bool verified, std::string verify_error);

// An extended DNS error (RFC 8914).
struct EDE {
  long code = 0;       // the INFO-CODE
  std::string text{};  // the EXTRA-TEXT

  bool operator==(const EDE&) const = default;
};

inline auto JSONFields(const EDE*) {
  return std::tuple{json::Field("code", &EDE::code),
                    json::Field("text", &EDE::text, json::kOmitEmpty)};
}

inline constexpr size_t kMaxEDE = 8;

// The first kMaxEDE extended errors, in order.
std::vector<EDE> CapEDE(std::vector<EDE> ede);

// The header flags of a DNS answer.
struct DNSHeaderFlags {
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool ad = false;
  bool cd = false;
};

// The names of the flags set, in the order "aa", "tc", "rd", "ra", "ad", "cd".
std::vector<std::string> FlagNames(const DNSHeaderFlags& f);

struct EncDNSAnswer {
  std::string rcode{};
  std::vector<std::string> flags{};  // see FlagNames
  std::vector<DNSRecord> answers{};  // see CapSection
  std::vector<EDE> ede{};            // see CapEDE
  std::string nsid{};                // the server's NSID as text
  bool padded = false;
  long bytes = 0;  // size of the response message

  bool operator==(const EncDNSAnswer&) const = default;
};

inline auto JSONFields(const EncDNSAnswer*) {
  using json::Field, json::kOmitEmpty, json::kEmptyAsArray;
  return std::tuple{Field("rcode", &EncDNSAnswer::rcode),
                    Field("flags", &EncDNSAnswer::flags, kEmptyAsArray),
                    Field("answers", &EncDNSAnswer::answers, kEmptyAsArray),
                    Field("ede", &EncDNSAnswer::ede, kOmitEmpty),
                    Field("nsid", &EncDNSAnswer::nsid, kOmitEmpty),
                    Field("padded", &EncDNSAnswer::padded, kOmitEmpty),
                    Field("bytes", &EncDNSAnswer::bytes)};
}

struct EncDNSResult {
  EncDNSServer server{};
  EncDNSTiming timing{};
  std::vector<EncDNSQuery> queries{};  // one per query sent, in order
  std::optional<EncDNSHTTP> http{};    // doh only
  std::optional<EncDNSTLS> tls{};
  std::optional<EncDNSAnswer> dns{};
  std::string bootstrap_class{};  // the class of the lookup of the server's name
  std::vector<std::string> bootstrap_ips{};

  bool operator==(const EncDNSResult&) const = default;
};

inline auto JSONFields(const EncDNSResult*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("server", &EncDNSResult::server),
                    Field("timing", &EncDNSResult::timing),
                    Field("queries", &EncDNSResult::queries, json::kEmptyAsArray),
                    Field("http", &EncDNSResult::http, kOmitEmpty),
                    Field("tls", &EncDNSResult::tls, kOmitEmpty),
                    Field("dns", &EncDNSResult::dns, kOmitEmpty),
                    Field("bootstrap_class", &EncDNSResult::bootstrap_class, kOmitEmpty),
                    Field("bootstrap_ips", &EncDNSResult::bootstrap_ips, kOmitEmpty)};
}

}  // namespace velmar::proto
