// One request of the HTTP probe and what it measured (internal to probe/httpprobe).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "probe/httpprobe/httpprobe.h"

namespace velmar::httpprobe::internal {

// Lives for one request; the transport's hooks point into it, so it never moves.
struct Hop {
  std::string url;  // canonical text of the URL requested
  netip::Addr ip;
  std::uint16_t port = 0;
  Marks m;
  // The transport, kept until the response's body is closed.
  std::optional<http::Client> client;
  std::optional<http::Response> resp;

  // Records the connection's summary and the verification's outcome.
  void SetTLS(const tls::ConnState& state, const Error& verify_err);
  void SetNoH2();
  std::optional<proto::TLSInfo> TLS() const;
  Error VerifyErr() const;
  bool NoH2() const;

 private:
  mutable std::mutex tls_mu_;
  std::optional<proto::TLSInfo> tls_;  // guarded by tls_mu_
  Error verify_err_;                   // guarded by tls_mu_
  bool no_h2_ = false;                 // guarded by tls_mu_
};

// The final response into the record: status, protocol, headers, the measured body, timing and
// TLS summary (closing the body), and a "read body: " failure when the body read failed.
Report Finish(proto::HTTPResult r, Hop& hop, const std::string& method,
              const std::vector<std::string>& keywords);

}  // namespace velmar::httpprobe::internal
