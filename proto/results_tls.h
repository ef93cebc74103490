// The TLS summary shared by the HTTP, TLS and encrypted-DNS records, and the records of the
// "http" and "tls" kinds, with the limits on what they list from a peer.
//
// A peer chooses how many certificates, names, timestamps and bytes it sends; the Cap functions
// bound what a result carries of them so that one hostile server cannot inflate a result past
// the frame limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/crypto/bytes.h"
#include "base/json/json.h"
#include "proto/vocab.h"

namespace velmar::proto {

// ---- TLS summary ----

struct CertInfo {
  std::string subject{};  // distinguished names in their usual text form
  std::string issuer{};
  int64_t not_before = 0;  // Unix seconds
  int64_t not_after = 0;
  std::vector<std::string> sans{};  // DNS names, then IP addresses; see CapSANs

  bool operator==(const CertInfo&) const = default;
};

inline auto JSONFields(const CertInfo*) {
  using json::Field;
  return std::tuple{Field("subject", &CertInfo::subject), Field("issuer", &CertInfo::issuer),
                    Field("not_before", &CertInfo::not_before),
                    Field("not_after", &CertInfo::not_after),
                    Field("sans", &CertInfo::sans, json::kOmitEmpty)};
}

inline constexpr size_t kMaxSANs = 200;

// A certificate's "sans": the DNS names, then the IP addresses, cut to the first kMaxSANs.
std::vector<std::string> CapSANs(std::vector<std::string> dns_names,
                                 std::span<const std::string> ips);

inline constexpr size_t kMaxCerts = 10;

// The first kMaxCerts of the peer's certificates, in the order sent.
std::vector<CertInfo> CapCerts(std::vector<CertInfo> certs);

struct TLSInfo {
  std::string version{};  // "TLS 1.0" to "TLS 1.3"
  std::string cipher{};   // the suite's standard name
  std::string alpn{};
  std::vector<CertInfo> certs{};   // see CapCerts
  std::optional<bool> verified{};  // absent when no verification was recorded
  std::string leaf_spki{};  // unpadded base64url of SHA-256 of the leaf's SubjectPublicKeyInfo

  bool operator==(const TLSInfo&) const = default;
};

inline auto JSONFields(const TLSInfo*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("version", &TLSInfo::version),
                    Field("cipher", &TLSInfo::cipher),
                    Field("alpn", &TLSInfo::alpn, kOmitEmpty),
                    Field("certs", &TLSInfo::certs, json::kEmptyAsArray),
                    Field("verified", &TLSInfo::verified, kOmitEmpty),
                    Field("leaf_spki", &TLSInfo::leaf_spki, kOmitEmpty)};
}

// ---- http ----

struct HTTPTiming {
  double dns_ms = 0;
  double connect_ms = 0;
  double tls_ms = 0;
  double ttfb_ms = 0;
  double download_ms = 0;
  double total_ms = 0;
  int64_t tcp_rtt_us = 0;

  bool operator==(const HTTPTiming&) const = default;
};

inline auto JSONFields(const HTTPTiming*) {
  using json::Field;
  return std::tuple{Field("dns_ms", &HTTPTiming::dns_ms),
                    Field("connect_ms", &HTTPTiming::connect_ms),
                    Field("tls_ms", &HTTPTiming::tls_ms),
                    Field("ttfb_ms", &HTTPTiming::ttfb_ms),
                    Field("download_ms", &HTTPTiming::download_ms),
                    Field("total_ms", &HTTPTiming::total_ms),
                    Field("tcp_rtt_us", &HTTPTiming::tcp_rtt_us, json::kOmitEmpty)};
}

// One followed redirect.
struct HTTPHop {
  std::string url{};
  long status = 0;
  std::string remote_ip{};
  HTTPTiming timing{};

  bool operator==(const HTTPHop&) const = default;
};

inline auto JSONFields(const HTTPHop*) {
  using json::Field;
  return std::tuple{Field("url", &HTTPHop::url), Field("status", &HTTPHop::status),
                    Field("remote_ip", &HTTPHop::remote_ip), Field("timing", &HTTPHop::timing)};
}

struct HTTPResult {
  std::vector<HTTPHop> hops{};  // redirects followed, in order
  std::string url{};            // the final URL
  long status = 0;
  std::string proto{};
  std::string remote_ip{};
  HTTPTiming timing{};  // of the final request
  int64_t body_bytes = 0;
  bool truncated = false;  // the body was cut at the read limit
  double speed_bps = 0;    // a whole number
  std::map<std::string, std::vector<std::string>> headers{};
  std::optional<TLSInfo> tls{};
  std::string body_sha256{};  // 64 lowercase hex characters
  std::string title{};
  std::vector<std::string> matched_keywords{};

  bool operator==(const HTTPResult&) const = default;
};

inline auto JSONFields(const HTTPResult*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("hops", &HTTPResult::hops, kOmitEmpty),
                    Field("url", &HTTPResult::url),
                    Field("status", &HTTPResult::status),
                    Field("proto", &HTTPResult::proto),
                    Field("remote_ip", &HTTPResult::remote_ip),
                    Field("timing", &HTTPResult::timing),
                    Field("body_bytes", &HTTPResult::body_bytes),
                    Field("truncated", &HTTPResult::truncated),
                    Field("speed_bps", &HTTPResult::speed_bps),
                    Field("headers", &HTTPResult::headers, kOmitEmpty),
                    Field("tls", &HTTPResult::tls, kOmitEmpty),
                    Field("body_sha256", &HTTPResult::body_sha256, kOmitEmpty),
                    Field("title", &HTTPResult::title, kOmitEmpty),
                    Field("matched_keywords", &HTTPResult::matched_keywords, kOmitEmpty)};
}

// ---- tls ----

struct TLSCheckServer {
  std::string host{};
  std::string ip{};
  long port = 0;
  std::string sni{};

  bool operator==(const TLSCheckServer&) const = default;
};

inline auto JSONFields(const TLSCheckServer*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{
      Field("host", &TLSCheckServer::host), Field("ip", &TLSCheckServer::ip, kOmitEmpty),
      Field("port", &TLSCheckServer::port), Field("sni", &TLSCheckServer::sni, kOmitEmpty)};
}

struct TLSCheckTiming {
  double dns_ms = 0;
  double connect_ms = 0;
  double starttls_ms = 0;
  double tls_ms = 0;
  double total_ms = 0;

  bool operator==(const TLSCheckTiming&) const = default;
};

inline auto JSONFields(const TLSCheckTiming*) {
  using json::Field;
  return std::tuple{
      Field("dns_ms", &TLSCheckTiming::dns_ms), Field("connect_ms", &TLSCheckTiming::connect_ms),
      Field("starttls_ms", &TLSCheckTiming::starttls_ms), Field("tls_ms", &TLSCheckTiming::tls_ms),
      Field("total_ms", &TLSCheckTiming::total_ms)};
}

// Answers of a version check ("support").
inline constexpr char kSupportYes[] = "yes";
inline constexpr char kSupportNo[] = "no";
inline constexpr char kSupportUnknown[] = "unknown";

struct TLSVersionCheck {
  std::string version{};
  std::string support{};  // kSupportYes, kSupportNo or kSupportUnknown
  std::string cipher{};
  FailReason reason{};

  bool operator==(const TLSVersionCheck&) const = default;
};

inline auto JSONFields(const TLSVersionCheck*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("version", &TLSVersionCheck::version),
                    Field("support", &TLSVersionCheck::support),
                    Field("cipher", &TLSVersionCheck::cipher, kOmitEmpty),
                    Field("reason", &TLSVersionCheck::reason, kOmitEmpty)};
}

// The versions a tls task checks, newest first: "TLS 1.3", "TLS 1.2", "TLS 1.1", "TLS 1.0".
std::span<const std::string_view> TLSVersions();

// Classes of a failed chain verification ("verify_error").
inline constexpr char kVerifyUnknownAuthority[] = "unknown_authority";
inline constexpr char kVerifyNameMismatch[] = "name_mismatch";
inline constexpr char kVerifyExpired[] = "expired";
inline constexpr char kVerifyInvalid[] = "invalid";

struct TLSCheckResult {
  TLSCheckServer server{};
  std::string starttls{};  // the STARTTLS protocol used
  TLSCheckTiming timing{};
  std::optional<TLSInfo> tls{};  // of the main handshake
  std::string verify_error{};
  std::string group{};                      // the key-exchange group's name
  std::vector<TLSVersionCheck> versions{};  // in the order of TLSVersions
  std::vector<std::string> chain{};         // see CapChain
  std::string ocsp{};                       // see CapOCSP
  std::vector<std::string> scts{};          // see CapSCTs

  bool operator==(const TLSCheckResult&) const = default;
};

inline auto JSONFields(const TLSCheckResult*) {
  using json::Field, json::kOmitEmpty;
  return std::tuple{Field("server", &TLSCheckResult::server),
                    Field("starttls", &TLSCheckResult::starttls, kOmitEmpty),
                    Field("timing", &TLSCheckResult::timing),
                    Field("tls", &TLSCheckResult::tls, kOmitEmpty),
                    Field("verify_error", &TLSCheckResult::verify_error, kOmitEmpty),
                    Field("group", &TLSCheckResult::group, kOmitEmpty),
                    Field("versions", &TLSCheckResult::versions, json::kEmptyAsArray),
                    Field("chain", &TLSCheckResult::chain, kOmitEmpty),
                    Field("ocsp", &TLSCheckResult::ocsp, kOmitEmpty),
                    Field("scts", &TLSCheckResult::scts, kOmitEmpty)};
}

inline constexpr size_t kMaxChainCerts = 10;
inline constexpr size_t kMaxChainBytes = 32768;

// "chain": the standard base64 of the peer certificates' DER, leaf first. Of the first
// kMaxChainCerts, it lists those before the first one that brings the running DER total above
// kMaxChainBytes (that one and all after it are left out).
std::vector<std::string> CapChain(std::span<const crypto::Bytes> ders);

inline constexpr size_t kMaxOCSPBytes = 16384;

// "ocsp": the standard base64 of a stapled response of 1..kMaxOCSPBytes bytes; empty otherwise.
std::string CapOCSP(crypto::ByteView response);

inline constexpr size_t kMaxSCTBytes = 1024;
inline constexpr size_t kMaxSCTs = 16;

// "scts": the standard base64 of each timestamp of 1..kMaxSCTBytes bytes in the order received
// (empty and longer ones are skipped), at most kMaxSCTs of them.
std::vector<std::string> CapSCTs(std::span<const crypto::Bytes> scts);

}  // namespace velmar::proto
