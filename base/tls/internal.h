// Shared pieces of this component's implementation; not for use outside base/tls.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/bytes.h"
#include "base/errors/errors.h"
#include "base/tls/roots.h"
#include "base/tls/tls.h"

namespace velmar::tls::detail {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The reason of the first queued OpenSSL error ("wrong version number"), or fallback when the
// queue is empty. Empties the thread's queue, since leftovers would be read as the cause of a
// later, unrelated failure on this thread.
std::string TakeOpensslReason(std::string_view fallback = "failed");

// The certificate in der, or null.
X509Ptr ParseDER(crypto::ByteView der);
// The same for a certificate of a peer chain, shared with crypto::Certificate's cache of recent
// certificates (a handshake seeds it with the certificates OpenSSL parsed): not to be changed.
X509Ptr PeerCertificate(crypto::ByteView der);
crypto::Bytes ToDER(X509* cert);

// "tls: certificate verification failed: <reason>" carrying VerifyError{code, reason}.
Error MakeVerifyError(long code);

// Sets the name a chain is verified against on param: IP literals (bracketed or not, zone
// dropped) as an address, anything else as a DNS name. An empty name sets nothing.
Error SetVerifyName(X509_VERIFY_PARAM* param, std::string_view name);

// The IP literal a name holds, without brackets and zone; empty when it is no IP literal.
std::string IPLiteral(std::string_view name);

// The IANA code of the key-exchange group that OpenSSL reports as nid; 0 when unknown.
std::uint16_t GroupID(int nid);

// The OpenSSL context built from the settings of a Config that concern all its connections.
struct ClientContext {
  SSL_CTX* ctx = nullptr;
  tls::Roots roots;  // keeps the store that ctx uses alive and its identity unique
  ~ClientContext() { SSL_CTX_free(ctx); }
};

// The shared context for config, from a small process-wide cache.
Result<std::shared_ptr<const ClientContext>> ContextFor(const Config& config);

// Called by the context's OCSP status hook once the server's first flight is in.
int OnServerFlight(SSL* ssl);

// The context's chain check: OpenSSL's own, except for connections whose callback alone decides
// (VerifyMode::kCustom), which are spared a check nobody reads.
int OnCertVerify(X509_STORE_CTX* store, void* arg);

// The signed_certificate_timestamp extension (18) as a custom extension: an empty request in
// the ClientHello, and the server's list (TLS 1.2 ServerHello, TLS 1.3 leaf Certificate entry)
// kept as it came. OpenSSL's own CT support re-encodes the list and drops all of it when one
// entry is malformed.
inline constexpr unsigned kSCTExtension = 18;
int AddSCTRequest(SSL* ssl, unsigned type, unsigned context, const unsigned char** out,
                  std::size_t* outlen, X509* cert, std::size_t chainidx, int* al, void* arg);
int ParseSCTList(SSL* ssl, unsigned type, unsigned context, const unsigned char* in,
                 std::size_t inlen, X509* cert, std::size_t chainidx, int* al, void* arg);

// The entries of a SignedCertificateTimestampList (a 2-byte length, then entries of a 2-byte
// length and their bytes), empty ones included; a truncated entry ends the list.
std::vector<crypto::Bytes> SplitSCTList(crypto::ByteView list);

}  // namespace velmar::tls::detail
