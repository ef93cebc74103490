/*
 * Builds the set in dependency order, CA, leaf, server context, roots, and returns the first error
 * without handing out a half-filled LocalTLS.
 */
#include "testing/certs/local_tls.h"

#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"

namespace velmar::testcerts {

Result<LocalTLS> LocalTLS::New(std::string_view ca_name) {
  LocalTLS t;
  Result<CA> ca = CA::New(ca_name);
  if (!ca) return Fail(ca.error());
  t.ca = *ca;
  Result<Issued> leaf = t.ca.Issue(Localhost());
  if (!leaf) return Fail(leaf.error());
  t.leaf = *leaf;
  Result<SSLCtxPtr> server = ServerContext(t.leaf);
  if (!server) return Fail(server.error());
  t.server = std::move(*server);
  if (Error err = t.roots.AddDER(t.ca.Certificate().DER())) return Fail(err);
  return t;
}

// Hashes the public key structure, not the whole certificate, so another certificate for the same
// key has the same pin.
std::string LocalTLS::Pin() const {
  return crypto::Base64Encode(crypto::SHA256Sum(leaf.cert.SPKIDER()));
}

}  // namespace velmar::testcerts
