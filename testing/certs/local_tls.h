// What most TLS tests start from: a fresh CA, a leaf for localhost, 127.0.0.1 and ::1 issued by
// it, a server context presenting the leaf, and client roots that trust the CA alone.
//
//   Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
//   ASSERT_TRUE(pki) << pki.error().Message();
//   auto server = testcerts::TLSServer::Start(pki->server.get(), handler);
//   tls::Config cfg;
//   cfg.roots = pki->roots;
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/tls/roots.h"
#include "testing/certs/certs.h"
#include "testing/certs/tls_server.h"

namespace velmar::testcerts {

struct LocalTLS {
  static Result<LocalTLS> New(std::string_view ca_name = "Velmar Test Root");

  // The leaf's pin as gateway lists carry it: the base64 SHA-256 of its SubjectPublicKeyInfo.
  std::string Pin() const;

  CA ca;
  Issued leaf;
  SSLCtxPtr server;
  tls::Roots roots;
};

}  // namespace velmar::testcerts
