#include "base/crypto/x509.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>

#include "base/crypto/openssl_error.h"

namespace velmar::crypto {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  // The stack only borrows its certificates; the pool owns them.
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

}  // namespace

Result<Certificate> Certificate::Parse(ByteView der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return Fail(errors::New("crypto: x509: empty or oversized certificate"));
  }
  const unsigned char* p = der.data();
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return Fail(detail::OpensslError("x509: parse certificate"));
  Certificate cert;
  cert.cert_ = std::shared_ptr<x509_st>(raw, X509_free);
  if (p != der.data() + der.size()) {
    return Fail(errors::New("crypto: x509: data after the certificate"));
  }
  return cert;
}

Result<ECDSAP256PublicKey> Certificate::ECDSAP256Key() const {
  if (!cert_) return Fail(errors::New("crypto: x509: no certificate"));
  EVP_PKEY* key = X509_get0_pubkey(cert_.get());
  if (key == nullptr) return Fail(detail::OpensslError("x509: public key"));
  return ECDSAP256PublicKey::FromPkey(key);
}

Error VerifyServerChain(const Certificate& leaf, const VerifyOptions& options) {
  if (leaf.Get() == nullptr) return errors::New("crypto: x509: verify: no certificate");
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return detail::OpensslError("x509: verify");
  if (options.roots != nullptr) {
    for (const Certificate& root : options.roots->Certificates()) {
      if (X509_STORE_add_cert(store.get(), root.Get()) != 1) {
        return detail::OpensslError("x509: verify: add root");
      }
    }
  }
  if (options.intermediates != nullptr) {
    for (const Certificate& cert : options.intermediates->Certificates()) {
      if (sk_X509_push(untrusted.get(), cert.Get()) <= 0) {
        return detail::OpensslError("x509: verify: add intermediate");
      }
    }
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.Get(), untrusted.get()) != 1) {
    return detail::OpensslError("x509: verify");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(options.time));
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER) != 1 ||
      X509_VERIFY_PARAM_set_trust(param, X509_TRUST_SSL_SERVER) != 1 ||
      (!options.dns_name.empty() &&
       X509_VERIFY_PARAM_set1_host(param, options.dns_name.data(), options.dns_name.size()) != 1)) {
    return detail::OpensslError("x509: verify: parameters");
  }
  if (X509_verify_cert(ctx.get()) == 1) return {};
  int code = X509_STORE_CTX_get_error(ctx.get());
  detail::ClearOpensslErrors();
  if (code == X509_V_OK) code = X509_V_ERR_UNSPECIFIED;
  return errors::Errorf("crypto: x509: verify: {}", X509_verify_cert_error_string(code));
}

}  // namespace velmar::crypto
