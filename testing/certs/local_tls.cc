#include "testing/certs/local_tls.h"

#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"

namespace velmar::testcerts {

Result<LocalTls> LocalTls::New(std::string_view ca_name) {
  LocalTls t;
  Result<CA> ca = CA::New(ca_name);
  if (!ca) return Fail(ca.error());
  t.ca = *ca;
  Result<Issued> leaf = t.ca.Issue(Localhost());
  if (!leaf) return Fail(leaf.error());
  t.leaf = *leaf;
  Result<SslCtxPtr> server = ServerContext(t.leaf);
  if (!server) return Fail(server.error());
  t.server = std::move(*server);
  if (Error err = t.roots.AddDer(t.ca.Certificate().Der())) return Fail(err);
  return t;
}

std::string LocalTls::Pin() const {
  return crypto::Base64Encode(crypto::Sha256Sum(leaf.cert.SpkiDer()));
}

}  // namespace velmar::testcerts
