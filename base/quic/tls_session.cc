#include "base/quic/tls_session.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "base/netip/netip.h"

namespace velmar::quic::internal {

namespace {

// The suites and groups ngtcp2's GnuTLS helper can protect packets with; the compatibility
// mode's fake ChangeCipherSpec has no place in QUIC.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// kPriority parsed once and shared by every session (GnuTLS counts its users); never freed, as
// a session of a detached thread may still hold it at exit. Null with *err set when it failed.
gnutls_priority_t Priority(int* err) {
  static int rv = 0;
  static gnutls_priority_t prio = [] {
    gnutls_priority_t p = nullptr;
    rv = gnutls_priority_init(&p, kPriority, nullptr);
    return rv == 0 ? p : nullptr;
  }();
  *err = rv;
  return prio;
}

// TLS 1.3 suites by their record cipher, which GnuTLS knows from the ServerHello on (the suite
// name only once the handshake completed, after our verification ran).
struct Suite {
  gnutls_cipher_algorithm_t cipher;
  const char* name;
  std::uint16_t id;
};
constexpr Suite kSuites[] = {
    {GNUTLS_CIPHER_AES_128_GCM, "TLS_AES_128_GCM_SHA256", 0x1301},
    {GNUTLS_CIPHER_AES_256_GCM, "TLS_AES_256_GCM_SHA384", 0x1302},
    {GNUTLS_CIPHER_CHACHA20_POLY1305, "TLS_CHACHA20_POLY1305_SHA256", 0x1303},
    {GNUTLS_CIPHER_AES_128_CCM, "TLS_AES_128_CCM_SHA256", 0x1304},
};

struct Group {
  gnutls_group_t group;
  std::uint16_t id;
  const char* name;
};
constexpr Group kGroups[] = {
    {GNUTLS_GROUP_SECP256R1, 23, "secp256r1"}, {GNUTLS_GROUP_SECP384R1, 24, "secp384r1"},
    {GNUTLS_GROUP_SECP521R1, 25, "secp521r1"}, {GNUTLS_GROUP_X25519, 29, "x25519"},
    {GNUTLS_GROUP_X448, 30, "x448"},
};

// Empty certificate credentials shared by every session: we present no certificate and
// GnuTLS checks none, so nothing in them differs between connections. Never freed, like the
// priority. Null with *err set when allocating failed.
gnutls_certificate_credentials_t Credentials(int* err) {
  static int rv = 0;
  static gnutls_certificate_credentials_t cred = [] {
    gnutls_certificate_credentials_t c = nullptr;
    rv = gnutls_certificate_allocate_credentials(&c);
    return rv == 0 ? c : nullptr;
  }();
  *err = rv;
  return cred;
}

}  // namespace

Error GnuTLSError(std::string_view what, int code) {
  return errors::New(fmt::format("tls: {}: {}", what, gnutls_strerror(code)));
}

TLSSession::~TLSSession() {
  Abandon();
  // A check under way ends first: it uses check_.
  if (helper_.joinable()) helper_.join();
  if (session_ != nullptr) gnutls_deinit(session_);
}

ngtcp2_conn* TLSSession::GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<TLSSession*>(ref->user_data)->conn_;
}

Error TLSSession::Init(const std::vector<std::string>& alpn, const std::string& server_name,
                       ChainCheck check, bool check_refuses,
                       std::function<Error(const tls::ConnState&)> verify) {
  check_ = std::move(check);
  check_refuses_ = check_refuses;
  verify_ = std::move(verify);
  ref_.get_conn = &TLSSession::GetConn;
  ref_.user_data = this;
  // One key share, for the first group (X25519): a second one (P-256 by default) costs a key
  // generation in every handshake for the rare server that lacks X25519, which can still ask
  // for another with a HelloRetryRequest.
  if (int rv = gnutls_init(&session_,
                           GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_KEY_SHARE_TOP);
      rv != 0) {
    session_ = nullptr;
    return GnuTLSError("init", rv);
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
    return errors::New("tls: init: cannot set the session up for QUIC");
  }
  int prio_err = 0;
  gnutls_priority_t prio = Priority(&prio_err);
  if (prio == nullptr) return GnuTLSError("priority", prio_err);
  if (int rv = gnutls_priority_set(session_, prio); rv != 0) return GnuTLSError("priority", rv);
  int cred_err = 0;
  gnutls_certificate_credentials_t cred = Credentials(&cred_err);
  if (cred == nullptr) return GnuTLSError("credentials", cred_err);
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred); rv != 0) {
    return GnuTLSError("credentials", rv);
  }
  gnutls_session_set_ptr(session_, &ref_);
  // GnuTLS verifies nothing: the chain goes to our own verifier from here.
  gnutls_session_set_verify_function(session_, &TLSSession::VerifyHook);
  if (check_) {
    gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CERTIFICATE_VERIFY,
                                       GNUTLS_HOOK_PRE, &TLSSession::MessageHook);
  }

  if (!alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const std::string& p : alpn) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                        static_cast<unsigned>(p.size())});
    }
    if (int rv = gnutls_alpn_set_protocols(session_, protos.data(),
                                           static_cast<unsigned>(protos.size()), 0);
        rv != 0) {
      return GnuTLSError("alpn", rv);
    }
  }
  // SNI carries names only.
  if (!server_name.empty() && !netip::ParseAddr(server_name)) {
    sni_ = server_name;
    if (int rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, sni_.data(), sni_.size());
        rv != 0) {
      return GnuTLSError("server name", rv);
    }
  }
  return {};
}

tls::ConnState TLSSession::State() const {
  tls::ConnState s;
  s.version = static_cast<std::uint16_t>(tls::Version::kTLS13);
  s.version_name = tls::VersionName(s.version);
  if (session_ == nullptr) return s;
  gnutls_cipher_algorithm_t cipher = gnutls_cipher_get(session_);
  for (const Suite& k : kSuites) {
    if (k.cipher == cipher) {
      s.cipher = k.name;
      s.cipher_id = k.id;
    }
  }
  gnutls_group_t g = gnutls_group_get(session_);
  for (const Group& k : kGroups) {
    if (k.group == g) {
      s.group_id = k.id;
      s.group = k.name;
    }
  }
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session_, &proto) == 0 && proto.size > 0) {
    s.alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  s.server_name = sni_;
  s.peer_chain = PeerChain();
  s.verified = chain_verified_;
  s.verify_error = chain_err_;
  return s;
}

std::vector<crypto::Bytes> TLSSession::PeerChain() const {
  std::vector<crypto::Bytes> chain;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
  for (unsigned i = 0; certs != nullptr && i < n; ++i) {
    chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  }
  return chain;
}

void TLSSession::Check(std::unique_lock<std::mutex>& l) {
  run_.taken = true;
  l.unlock();
  Error e = check_(run_.chain);
  l.lock();
  run_.result = std::move(e);
  run_.done = true;
  run_.cv.notify_all();
}

void TLSSession::StartHelper() {
  if (check_ && !helper_.joinable()) helper_ = std::jthread([this] { HelpCheck(); });
}

void TLSSession::HelpCheck() {
  std::unique_lock l(run_.mu);
  run_.cv.wait(l, [this] { return run_.posted || run_.abandoned; });
  if (!run_.taken && !run_.abandoned) Check(l);
}

void TLSSession::Abandon() {
  {
    std::lock_guard l(run_.mu);
    run_.abandoned = true;
  }
  run_.cv.notify_all();
}

Error TLSSession::CheckResult() {
  std::unique_lock l(run_.mu);
  if (!run_.taken) {
    Check(l);
  } else {
    run_.cv.wait(l, [this] { return run_.done; });
  }
  return run_.result;
}

// Before GnuTLS reads the CertificateVerify, and so after it read the Certificate: the chain
// goes to the helper, whose check then runs beside GnuTLS's signature check.
int TLSSession::MessageHook(gnutls_session_t session, unsigned, unsigned, unsigned incoming,
                            const gnutls_datum_t*) {
  auto* self = static_cast<TLSSession*>(
      static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session))->user_data);
  if (incoming == 0) return 0;
  std::vector<crypto::Bytes> chain = self->PeerChain();
  CheckRun& r = self->run_;
  {
    std::lock_guard l(r.mu);
    if (r.posted || chain.empty()) return 0;
    r.chain = std::move(chain);
    r.posted = true;
  }
  r.cv.notify_all();
  return 0;
}

int TLSSession::VerifyHook(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<TLSSession*>(ref->user_data);
  if (!self->check_ && !self->verify_) return 0;
  tls::ConnState s = self->State();
  if (self->check_) {
    CheckRun& r = self->run_;
    bool same = true;
    {
      std::lock_guard l(r.mu);
      // The chain the check was given must be the one whose key GnuTLS has now seen signing;
      // any other is checked here.
      if (!r.posted) {
        r.chain = s.peer_chain;
        r.posted = true;
      }
      same = r.chain == s.peer_chain;
    }
    self->chain_err_ = same ? self->CheckResult() : self->check_(s.peer_chain);
    self->chain_verified_ = !self->chain_err_;
    s.verified = self->chain_verified_;
    s.verify_error = self->chain_err_;
    if (self->check_refuses_) self->verify_err_ = self->chain_err_;
  }
  if (!self->verify_err_ && self->verify_) self->verify_err_ = self->verify_(s);
  return self->verify_err_ ? GNUTLS_E_CERTIFICATE_ERROR : 0;
}

}  // namespace velmar::quic::internal
