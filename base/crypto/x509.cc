/*
 * Decodes X.509 certificates with OpenSSL, copies names, validity bounds and alternative names out
 * of them, and verifies a server's chain. Parse looks in a process-wide cache keyed by the exact
 * DER bytes and decodes only on a miss; Share feeds the same cache with certificates decoded
 * elsewhere. One X509 object may therefore stand behind many Certificate values on several threads
 * and must be treated as read-only. On an empty Certificate the accessors give empty lists or 0,
 * while the key accessor and the verification give an error.
 */
#include "base/crypto/x509.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>
#include <list>
#include <mutex>

#include "base/crypto/openssl_error.h"

namespace velmar::crypto {
namespace {

// These deleters let VerifyServerChain return early from any step without leaking OpenSSL objects.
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

// Copies every entry in order. A part that cannot be converted stays empty, but its entry is still
// added, so positions match the certificate.
std::vector<NameAttribute> Attributes(const X509_NAME* name) {
  std::vector<NameAttribute> out;
  if (name == nullptr) return out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    NameAttribute a;
    std::array<char, 128> oid{};
    int n =
        OBJ_obj2txt(oid.data(), static_cast<int>(oid.size()), X509_NAME_ENTRY_get_object(entry), 1);
    // OBJ_obj2txt returns the length the whole text needs, even when it had to cut it. A result of
    // 128 or more thus means a truncated OID, which is left empty rather than stored wrong.
    if (n > 0 && static_cast<std::size_t>(n) < oid.size()) a.oid.assign(oid.data(), n);
    a.rdn = X509_NAME_ENTRY_set(entry);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    // On failure len is negative and utf8 stays null, which OPENSSL_free accepts.
    if (len >= 0) a.value.assign(reinterpret_cast<const char*>(utf8), len);
    OPENSSL_free(utf8);
    // The entry keeps the value's tag in the string's type; the DER is that tag around the
    // content (for a value parsed as another ASN.1 type, the content is its whole encoding).
    ASN1_TYPE* any = ASN1_TYPE_new();
    // set1 stores a copy, so freeing the wrapper below leaves the name's own string alone. A
    // PrintableString "u" comes out as 13 01 75.
    if (any != nullptr &&
        ASN1_TYPE_set1(any, ASN1_STRING_type(data), const_cast<ASN1_STRING*>(data)) == 1) {
      unsigned char* der = nullptr;
      int m = i2d_ASN1_TYPE(any, &der);
      if (m > 0) a.value_der.assign(der, der + m);
      OPENSSL_free(der);
    }
    ASN1_TYPE_free(any);
    out.push_back(std::move(a));
  }
  detail::ClearOpensslErrors();
  return out;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end. For 1970-01-01, y becomes
  // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: -1 gives era -1
  // and yoe 399. Plain -1 / 400 would give era 0 and a negative yoe, which wraps when made
  // unsigned.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March = 0, and (153 * month + 2) / 5 is the number of days before the month:
  // 31 for April.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// An unreadable time gives 0, the same value as the epoch itself, so callers cannot tell the two
// apart.
std::int64_t UnixSeconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    detail::ClearOpensslErrors();
    return 0;
  }
  const std::int64_t days =
      DaysFromCivil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                    static_cast<unsigned>(tm.tm_mday));
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// The general names of the subject alternative names of cert, each given to take.
template <class F>
void EachSAN(X509* cert, F&& take) {
  // This decodes a fresh list that is freed below, so take must copy what it keeps. Null covers an
  // absent extension as well as one that fails to decode; both read as no names.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  detail::ClearOpensslErrors();
  if (names == nullptr) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) take(sk_GENERAL_NAME_value(names, i));
  GENERAL_NAMES_free(names);
}

// Recently parsed certificates by their encoding. Small: it serves the handshakes of the moment
// (a task's handshakes to one server, a redirect chain), not a whole population of servers.
class ParsedCache {
 public:
  static constexpr std::size_t kEntries = 32;
  // Filler certificates of test servers aside, real ones are a few kilobytes.
  static constexpr std::size_t kMaxEntryBytes = 32 << 10;

  // The sizes are compared first because this form of std::equal reads as many bytes from the
  // entry as der has. A hit moves to the front; splice keeps the iterator valid, so it can still
  // be read afterwards.
  std::shared_ptr<x509_st> Find(ByteView der) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first.size() == der.size() && std::equal(der.begin(), der.end(), it->first.begin())) {
        entries_.splice(entries_.begin(), entries_, it);
        return it->second;
      }
    }
    return nullptr;
  }

  void Put(ByteView der, std::shared_ptr<x509_st> cert) {
    if (der.size() > kMaxEntryBytes) return;
    std::lock_guard lock(mu_);
    // Two threads can miss on the same bytes and both decode them. The first to arrive here stays
    // cached; the other caller simply keeps its own object.
    for (const auto& [d, c] : entries_) {
      if (d.size() == der.size() && std::equal(der.begin(), der.end(), d.begin())) return;
    }
    entries_.emplace_front(Bytes(der.begin(), der.end()), std::move(cert));
    // The back is the entry unused for longest. Dropping it only releases the cache's reference,
    // so certificates still in use live on.
    if (entries_.size() > kEntries) entries_.pop_back();
  }

  static ParsedCache& Get() {
    // Never destroyed: detached threads may parse at exit.
    static ParsedCache* cache = new ParsedCache();
    return *cache;
  }

 private:
  // Find needs the lock as much as Put does, since a hit reorders the list.
  std::mutex mu_;
  std::list<std::pair<Bytes, std::shared_ptr<x509_st>>> entries_;  // newest first
};

}  // namespace

std::vector<NameAttribute> Certificate::Subject() const {
  return cert_ ? Attributes(X509_get_subject_name(cert_.get())) : std::vector<NameAttribute>{};
}

std::vector<NameAttribute> Certificate::Issuer() const {
  return cert_ ? Attributes(X509_get_issuer_name(cert_.get())) : std::vector<NameAttribute>{};
}

std::int64_t Certificate::NotBefore() const {
  return cert_ ? UnixSeconds(X509_get0_notBefore(cert_.get())) : 0;
}

std::int64_t Certificate::NotAfter() const {
  return cert_ ? UnixSeconds(X509_get0_notAfter(cert_.get())) : 0;
}

std::vector<std::string> Certificate::DNSNames() const {
  std::vector<std::string> out;
  if (!cert_) return out;
  EachSAN(cert_.get(), [&](const GENERAL_NAME* g) {
    if (g->type != GEN_DNS) return;
    const ASN1_STRING* s = g->d.dNSName;
    // Copied by length, not up to a terminator, so a zero byte inside a name is kept and cannot
    // shorten it.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
  });
  return out;
}

std::vector<Bytes> Certificate::IPAddresses() const {
  std::vector<Bytes> out;
  if (!cert_) return out;
  EachSAN(cert_.get(), [&](const GENERAL_NAME* g) {
    if (g->type != GEN_IPADD) return;
    const ASN1_STRING* s = g->d.iPAddress;
    const int n = ASN1_STRING_length(s);
    if (n != 4 && n != 16) return;
    const unsigned char* p = ASN1_STRING_get0_data(s);
    out.emplace_back(p, p + n);
  });
  return out;
}

Result<Certificate> Certificate::Parse(ByteView der) {
  // d2i_X509 takes its length as a long, so a larger size would not survive the cast.
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return Fail(errors::New("crypto: x509: empty or oversized certificate"));
  }
  Certificate cert;
  cert.cert_ = ParsedCache::Get().Find(der);
  if (cert.cert_) return cert;
  const unsigned char* p = der.data();
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return Fail(detail::OpensslError("x509: parse certificate"));
  // Ownership is taken before the check for trailing bytes, so that error return frees the
  // certificate too.
  cert.cert_ = std::shared_ptr<x509_st>(raw, X509_free);
  // d2i_X509 moves p just past what it read; anything short of the end means extra bytes.
  if (p != der.data() + der.size()) {
    return Fail(errors::New("crypto: x509: data after the certificate"));
  }
  // Stored only after the check above, so bytes with a trailing part never become a key of the
  // cache.
  ParsedCache::Get().Put(der, cert.cert_);
  return cert;
}

Certificate Certificate::Share(x509_st* cert, ByteView der) {
  Certificate out;
  if (cert == nullptr || X509_up_ref(cert) != 1) return out;
  out.cert_ = std::shared_ptr<x509_st>(cert, X509_free);
  // The bytes are not compared with cert here. The caller must pass cert's own encoding, or a
  // later Parse of der would return a different certificate.
  if (!der.empty()) ParsedCache::Get().Put(der, out.cert_);
  return out;
}

Result<ECDSAP256PublicKey> Certificate::ECDSAP256Key() const {
  if (!cert_) return Fail(errors::New("crypto: x509: no certificate"));
  // Borrowed from the certificate, so it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert_.get());
  if (key == nullptr) return Fail(detail::OpensslError("x509: public key"));
  return ECDSAP256PublicKey::FromPkey(key);
}

Error VerifyServerChain(const Certificate& leaf, const VerifyOptions& options) {
  if (leaf.Get() == nullptr) return errors::New("crypto: x509: verify: no certificate");
  // Declaration order matters: ctx points into store and untrusted, and being declared last it is
  // destroyed first.
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return detail::OpensslError("x509: verify");
  // Without roots the store stays empty and no chain can end in a trusted certificate.
  if (options.roots != nullptr) {
    for (const Certificate& root : options.roots->Certificates()) {
      if (X509_STORE_add_cert(store.get(), root.Get()) != 1) {
        return detail::OpensslError("x509: verify: add root");
      }
    }
  }
  if (options.intermediates != nullptr) {
    for (const Certificate& cert : options.intermediates->Certificates()) {
      // The push takes no reference, so the pool has to stay alive and unchanged until the
      // verification is over.
      if (sk_X509_push(untrusted.get(), cert.Get()) <= 0) {
        return detail::OpensslError("x509: verify: add intermediate");
      }
    }
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.Get(), untrusted.get()) != 1) {
    return detail::OpensslError("x509: verify");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Replaces the current time, which OpenSSL would otherwise check the validity bounds against.
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(options.time));
  // A wildcard must be a whole label: "*.example" may match, "w*.example" may not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER) != 1 ||
      X509_VERIFY_PARAM_set_trust(param, X509_TRUST_SSL_SERVER) != 1 ||
      (!options.dns_name.empty() &&
       X509_VERIFY_PARAM_set1_host(param, options.dns_name.data(), options.dns_name.size()) != 1)) {
    return detail::OpensslError("x509: verify: parameters");
  }
  if (X509_verify_cert(ctx.get()) == 1) return {};
  // Read while ctx is still alive. Verification can fail without recording a code, and the message
  // would then report success as its reason, hence the replacement below.
  int code = X509_STORE_CTX_get_error(ctx.get());
  detail::ClearOpensslErrors();
  if (code == X509_V_OK) code = X509_V_ERR_UNSPECIFIED;
  return errors::Errorf("crypto: x509: verify: {}", X509_verify_cert_error_string(code));
}

}  // namespace velmar::crypto
