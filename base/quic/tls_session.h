// The GnuTLS side of a QUIC client handshake: a session set up for ngtcp2's crypto helper, TLS
// 1.3 only, whose certificate check is ours.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <functional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/tls/tls.h"

namespace velmar::quic::internal {

// Owns a client session; its (empty) credentials are shared.
class TLSSession {
 public:
  TLSSession() = default;
  ~TLSSession();
  TLSSession(const TLSSession&) = delete;
  TLSSession& operator=(const TLSSession&) = delete;

  // Sets up the session for ngtcp2: its pointer is our ngtcp2_crypto_conn_ref, whose user_data
  // is this object. verify runs from GnuTLS's verify function with the state seen so far and
  // its error refuses the handshake; the error is kept for VerifyErr. server_name is sent as
  // SNI unless it is empty or an IP literal.
  Error Init(const std::vector<std::string>& alpn, const std::string& server_name,
             std::function<Error(const tls::ConnState&)> verify);

  // The connection ngtcp2's crypto helper drives; set before the first packet.
  void SetConn(ngtcp2_conn* conn) { conn_ = conn; }

  gnutls_session_t Get() const { return session_; }

  // The state of the handshake as far as it went: version, suite, group, ALPN, SNI and chain.
  tls::ConnState State() const;

  const Error& VerifyErr() const { return verify_err_; }

 private:
  static int VerifyHook(gnutls_session_t session);
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref);

  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;

  gnutls_session_t session_ = nullptr;
  std::string sni_;
  std::function<Error(const tls::ConnState&)> verify_;
  Error verify_err_;
};

// "tls: <what>: <GnuTLS's text>".
Error GnuTLSError(std::string_view what, int code);

}  // namespace velmar::quic::internal
