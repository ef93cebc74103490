// The final response of the HTTP probe into its record.
#include "probe/httpprobe/body.h"
#include "probe/httpprobe/hop.h"
#include "probe/tlsx/tlsx.h"

namespace velmar::httpprobe::internal {

// The summary is built before tls_mu_ is taken, so the lock covers only the stores.
void Hop::SetTLS(const tls::ConnState& state, const Error& verify_err) {
  proto::TLSInfo info = tlsx::Info(state);
  info.verified = !verify_err;
  info.leaf_spki = tlsx::LeafSPKI(state);
  std::lock_guard lock(tls_mu_);
  tls_ = std::move(info);
  // An empty verify_err leaves an earlier one standing: the call made once a response is in
  // replaces the summary but cannot erase a failure the verification callback recorded.
  if (verify_err) verify_err_ = verify_err;
}

void Hop::SetNoH2() {
  std::lock_guard lock(tls_mu_);
  no_h2_ = true;
}

std::optional<proto::TLSInfo> Hop::TLS() const {
  std::lock_guard lock(tls_mu_);
  return tls_;
}

Error Hop::VerifyErr() const {
  std::lock_guard lock(tls_mu_);
  return verify_err_;
}

bool Hop::NoH2() const {
  std::lock_guard lock(tls_mu_);
  return no_h2_;
}

// Needs hop.resp to be set. A failed body read still yields the record, filled with whatever stats
// the read returned, next to the error.
Report Finish(proto::HTTPResult r, Hop& hop, const std::string& method,
              const std::vector<std::string>& keywords) {
  http::Response& resp = *hop.resp;
  r.url = hop.url;
  r.status = resp.status;
  // The result names the protocols by their full version numbers.
  r.proto = resp.proto == "HTTP/2" ? "HTTP/2.0" : resp.proto == "HTTP/3" ? "HTTP/3.0" : resp.proto;
  r.remote_ip = hop.ip.ToString();
  r.headers = ResultHeaders(resp.headers);

  const bool head = method == "HEAD";
  BodyStats stats;
  Error read_err;
  // For HEAD nothing is read, so the byte count stays 0 and the hash, title and keywords are left
  // unset rather than computed from nothing.
  if (!head) {
    std::tie(stats, read_err) =
        ReadBody([&resp](std::span<std::uint8_t> buf) { return resp.body.Read(buf); }, keywords,
                 [&hop] { hop.m.Set(Point::kBodyEnd); });
  }
  // Before the close, whose goodbye to the server is no part of the download.
  hop.m.Set(Point::kBodyEnd);
  resp.body.Close();

  // Read only after kBodyEnd is set, since the speed divides by the download span: 1,000,000 bytes
  // in 500 ms give 2,000,000 per second.
  r.timing = hop.m.Timing();
  r.tls = hop.TLS();
  r.body_bytes = stats.bytes;
  r.truncated = stats.truncated;
  r.speed_bps = SpeedBps(stats.bytes, r.timing.download_ms);
  if (!head) {
    r.body_sha256 = stats.sha256_hex;
    r.title = stats.Title();
    r.matched_keywords = std::move(stats.matched);
  }
  if (!read_err) return Report{std::move(r), Error()};
  Error err =
      core::Fail(proto::kStatusFailed, proto::kCodeHTTPFailed,
                 errors::Errorf("read body: {}", core::InPhase(core::kPhaseHTTP, read_err)));
  return Report{std::move(r), std::move(err)};
}

}  // namespace velmar::httpprobe::internal
