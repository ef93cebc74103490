// The GnuTLS side of a QUIC client handshake: a session set up for ngtcp2's crypto helper, TLS
// 1.3 only, whose certificate check is ours.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/bytes.h"
#include "base/errors/errors.h"
#include "base/tls/tls.h"

namespace velmar::quic::internal {

// A check of the peer's chain alone (leaf first, DER), with no effect besides its result: it
// may run on another thread, at once when the chain arrives.
using ChainCheck = std::function<Error(std::span<const crypto::Bytes> chain)>;

// Owns a client session; its (empty) credentials are shared.
class TLSSession {
 public:
  TLSSession() = default;
  ~TLSSession();
  TLSSession(const TLSSession&) = delete;
  TLSSession& operator=(const TLSSession&) = delete;

  // Sets up the session for ngtcp2: its pointer is our ngtcp2_crypto_conn_ref, whose user_data
  // is this object. From GnuTLS's verify function, once the peer proved its key, check (when
  // set) and then verify see the state seen so far; the state's verified and verify_error give
  // the check's outcome, which refuses the handshake when check_refuses; verify's error always
  // does. The refusing error is kept for VerifyErr. The check's result is awaited there, but it
  // starts earlier, as soon as the peer's Certificate message was read, on a helper thread of
  // the session's own: it runs while the thread that drives GnuTLS checks the CertificateVerify
  // signature (which takes as long); StartHelper makes that thread. When the verify function
  // needs the result before the helper took the check, it runs the check itself. server_name
  // is sent as SNI unless it is empty or an IP literal.
  Error Init(const std::vector<std::string>& alpn, const std::string& server_name, ChainCheck check,
             bool check_refuses, std::function<Error(const tls::ConnState&)> verify);

  // Makes the helper when there is a check; once, while the first flight is on its way, so
  // that making it costs no time on the way from the server's flight to our Finished. A new
  // thread is put on an idle CPU, where it is still likely to run at once when woken (a
  // thread woken by the busy driver tends to wait behind it).
  void StartHelper();

  // The handshake ended either way: the helper ends without a check if it has none under way.
  void Abandon();

  // The connection ngtcp2's crypto helper drives; set before the first packet.
  void SetConn(ngtcp2_conn* conn) { conn_ = conn; }

  gnutls_session_t Get() const { return session_; }

  // The state of the handshake as far as it went: version, suite, group, ALPN, SNI, chain and
  // the check's outcome.
  tls::ConnState State() const;

  const Error& VerifyErr() const { return verify_err_; }

 private:
  // The run of check_ over one chain, taken by the helper or by the verify function, whichever
  // comes first. Lock order: the connection's mutex (held by the driving thread), then mu.
  struct CheckRun {
    std::mutex mu;
    std::condition_variable cv;
    bool posted = false;     // chain is set: the helper may take it
    bool taken = false;      // a thread runs (or ran) the check
    bool done = false;       // result is set
    bool abandoned = false;  // no helper is wanted any more
    std::vector<crypto::Bytes> chain;
    Error result;
  };

  static int VerifyHook(gnutls_session_t session);
  static int MessageHook(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
                         const gnutls_datum_t* msg);
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref);
  std::vector<crypto::Bytes> PeerChain() const;
  // Runs the check unless another thread took it; then waits for its result.
  Error CheckResult();
  // Runs the check taken under lock l (released meanwhile) and publishes its result.
  void Check(std::unique_lock<std::mutex>& l);
  // The helper: waits for the chain and checks it, unless the verify function took it.
  void HelpCheck();

  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;

  gnutls_session_t session_ = nullptr;
  std::string sni_;
  ChainCheck check_;
  bool check_refuses_ = true;
  bool chain_verified_ = false;  // check_ passed
  Error chain_err_;              // why check_ did not pass
  std::function<Error(const tls::ConnState&)> verify_;
  Error verify_err_;
  CheckRun run_;
  std::jthread helper_;
};

// "tls: <what>: <GnuTLS's text>".
Error GnuTLSError(std::string_view what, int code);

}  // namespace velmar::quic::internal
