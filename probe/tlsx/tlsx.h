// The TLS summary and chain verification every probe kind that speaks TLS shares. The probes
// run their handshakes with OpenSSL's own check off and call Verify from the verification
// callback, so that a bad certificate becomes part of the result instead of an anonymous
// handshake failure.
//
//   cfg.verify = tls::VerifyMode::kCustom;
//   cfg.verify_callback = [&](const tls::ConnState& s) {
//     verify_err = tlsx::Verify(s, name, env.RootCAs);
//     return Error();  // recorded, not refused
//   };
//   ...
//   proto::TLSInfo info = tlsx::Info(conn->Summary());
//   info.verified = !verify_err;
//   info.leaf_spki = tlsx::LeafSPKI(conn->Summary());
//   result.verify_error = tlsx::VerifyError(verify_err);
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/bytes.h"
#include "base/crypto/x509.h"
#include "base/errors/errors.h"
#include "base/tls/roots.h"
#include "base/tls/tls.h"
#include "proto/results_tls.h"

namespace velmar::tlsx {

// The summary of a connection: version and suite names, ALPN, and the first proto::kMaxCerts
// peer certificates (leaf first). verified and leaf_spki are left for the caller. Never fails:
// a certificate that does not parse gives an empty CertInfo in its place.
proto::TLSInfo Info(const tls::ConnState& state);

// One certificate's CertInfo: subject, issuer, validity and the capped SANs.
proto::CertInfo CertInfoOf(crypto::ByteView der);

// A distinguished name as text: the types SERIALNUMBER, CN, OU, O, POSTALCODE, STREET, L, ST, C
// in this order, then every other type as "<dotted OID>=#<hex of the value's DER>" in the order
// of its first attribute. Values of one type form one part joined by "+" ("OU=a+OU=b"); parts
// are joined by ",". Commas, plus signs, double quotes, backslashes, angle brackets and
// semicolons are escaped with a backslash, as are a leading "#" and a leading or trailing blank.
std::string DNText(std::span<const crypto::NameAttribute> attributes);

// Verifies the peer chain (leaf first, the rest as intermediates in any order) against roots
// (unset: the system roots), now, for server authentication and against name (a DNS name, or an
// IP literal, also in brackets; empty skips the name check). The peer sent no certificate:
// "tls: server sent no certificate".
Error Verify(const tls::ConnState& state, std::string_view name,
             const std::optional<tls::Roots>& roots);

// The unpadded base64url SHA-256 of the leaf's SubjectPublicKeyInfo; empty without a leaf (or
// with one that does not parse).
std::string LeafSPKI(const tls::ConnState& state);

// The class of a Verify error: "" for none, then "unknown_authority", "name_mismatch",
// "expired" or "invalid" (everything else, also an error without a verifier code).
std::string VerifyError(const Error& err);

// Whether the error, or anything it wraps, is an alert 120 (no_application_protocol) that the
// server sent.
bool IsNoApplicationProtocol(const Error& err);

}  // namespace velmar::tlsx
