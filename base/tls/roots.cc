#include "base/tls/roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "base/crypto/sha256.h"
#include "base/net/socket.h"
#include "base/tls/internal.h"

namespace velmar::tls {

// A CA bundle is a few hundred kilobytes; anything near this is not one.
constexpr std::size_t kMaxCaFileBytes = 16 << 20;

struct Roots::Impl {
  // DER in the order added, and the parsed certificate where it was parsed already. The
  // system's roots are parsed only when the store is first built: OpenSSL takes tens of
  // milliseconds for a full bundle, which a start that never connects should not pay.
  std::vector<crypto::Bytes> ders;
  std::vector<std::shared_ptr<X509>> parsed;
  std::set<crypto::SHA256Digest> seen;  // DER digests, so a certificate is held once

  mutable std::once_flag store_once;
  mutable X509_STORE* store = nullptr;

  Impl() = default;
  Impl(const Impl& o) : ders(o.ders), parsed(o.parsed), seen(o.seen) {}
  ~Impl() { X509_STORE_free(store); }

  // False when check is set and der is no certificate. A certificate already held is not taken
  // again, which keeps loading a system store (a bundle plus the same certificates one per
  // file) cheap.
  bool Add(crypto::ByteView der, bool check) {
    crypto::SHA256Digest sum = crypto::SHA256Sum(der);
    if (seen.contains(sum)) return true;
    std::shared_ptr<X509> cert;
    if (check) {
      detail::X509Ptr p = detail::ParseDER(der);
      if (!p) return false;
      cert.reset(p.release(), X509_free);
    }
    seen.insert(sum);
    ders.emplace_back(der.begin(), der.end());
    parsed.push_back(std::move(cert));
    return true;
  }
};

namespace {

// The whole file, or an error naming the path.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::Errorf("tls: read {}: {}", path, net::Errno(errno)));
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(errors::Errorf("tls: read {}: {}", path, net::Errno(e)));
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > kMaxCaFileBytes) {
      ::close(fd);
      return Fail(errors::Errorf("tls: read {}: larger than {} bytes", path, kMaxCaFileBytes));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// The DER of every certificate block of a PEM text, in order; blocks of other types are skipped.
std::vector<crypto::Bytes> PEMBlocks(std::string_view pem) {
  std::vector<crypto::Bytes> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    std::string_view type(name);
    if (type == "CERTIFICATE" || type == "X509 CERTIFICATE") {
      out.emplace_back(data, data + len);
    } else if (type == "TRUSTED CERTIFICATE") {
      // OpenSSL's trust settings follow the certificate; only the certificate is kept.
      const unsigned char* p = data;
      detail::X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert) out.push_back(detail::ToDER(cert.get()));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // The loop ends on "no start line", which is no failure.
  ERR_clear_error();
  return out;
}

std::vector<std::string> SplitDirs(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    std::size_t colon = list.find(':');
    std::string_view part = list.substr(0, colon);
    if (!part.empty()) out.emplace_back(part);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

Roots::Roots() : impl_(std::make_shared<Impl>()) {}

Roots::Impl& Roots::Mutable() {
  // Copy on write: copies of this pool, and stores already handed out, keep what they saw.
  if (impl_.use_count() > 1 || impl_->store != nullptr) impl_ = std::make_shared<Impl>(*impl_);
  return *impl_;
}

Result<Roots> Roots::System() {
  Roots roots;
  std::string file = EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  std::vector<std::string> dirs =
      SplitDirs(EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));

  // The default file is usually a link to a bundle that the directory also lists; reading each
  // file once keeps the start-up cheap.
  std::set<std::pair<dev_t, ino_t>> read;
  auto load = [&](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (!read.insert({st.st_dev, st.st_ino}).second) return;
    Result<std::string> text = ReadFile(path);
    if (!text) return;
    Impl& impl = roots.Mutable();
    for (const crypto::Bytes& der : PEMBlocks(*text)) impl.Add(der, /*check=*/false);
  };
  load(file);
  for (const std::string& dir : dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) load(dir + "/" + name);
  }
  if (roots.Size() == 0) {
    std::string where = file;
    for (const std::string& dir : dirs) where += ", " + dir;
    return Fail(errors::Errorf("tls: no system root certificates found (looked in {})", where));
  }
  return roots;
}

Error Roots::AddPEMFile(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return text.error();
  return AddPEM(*text, path);
}

Error Roots::AddPEM(std::string_view pem, std::string_view origin) {
  // Parsed into a copy first, so a text without any usable certificate changes nothing.
  Impl added = *impl_;
  std::size_t before = added.ders.size();
  bool any = false;
  for (const crypto::Bytes& der : PEMBlocks(pem)) any = added.Add(der, /*check=*/true) || any;
  if (!any) return errors::Errorf("tls: no certificate in {}", origin);
  if (added.ders.size() != before) impl_ = std::make_shared<Impl>(std::move(added));
  return {};
}

Error Roots::AddDER(crypto::ByteView der) {
  if (!Mutable().Add(der, /*check=*/true)) return errors::New("tls: not a DER certificate");
  return {};
}

void Roots::AddAll(const Roots& other) {
  if (other.Size() == 0 || other.impl_ == impl_) return;
  std::vector<crypto::Bytes> ders = other.Certificates();
  Impl& impl = Mutable();
  for (const crypto::Bytes& der : ders) impl.Add(der, /*check=*/false);
}

std::size_t Roots::Size() const { return impl_->ders.size(); }

std::vector<crypto::Bytes> Roots::Certificates() const { return impl_->ders; }

x509_store_st* Roots::Store() const {
  const Impl& impl = *impl_;
  std::call_once(impl.store_once, [&impl] {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
      ERR_clear_error();
      return;
    }
    for (std::size_t i = 0; i < impl.ders.size(); ++i) {
      if (impl.parsed[i]) {
        X509_STORE_add_cert(store, impl.parsed[i].get());
      } else if (detail::X509Ptr cert = detail::ParseDER(impl.ders[i])) {
        X509_STORE_add_cert(store, cert.get());  // the store holds its own reference
      }
    }
    ERR_clear_error();
    impl.store = store;
  });
  return impl.store;
}

const Roots& SystemRoots() {
  static const Roots* roots = [] {
    Result<Roots> loaded = Roots::System();
    return new Roots(loaded ? std::move(*loaded) : Roots());
  }();
  return *roots;
}

Error VerifyChain(std::span<const crypto::Bytes> chain, std::string_view name, const Roots& roots) {
  if (chain.empty()) return detail::MakeVerifyError(-1);
  detail::X509Ptr leaf = detail::PeerCertificate(chain.front());
  if (!leaf) return detail::MakeVerifyError(X509_V_ERR_UNSPECIFIED);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (detail::X509Ptr c = detail::PeerCertificate(chain[i])) {
      if (sk_X509_push(untrusted, c.get()) > 0) c.release();
    }
  }
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  Error result;
  if (roots.Store() == nullptr || vctx == nullptr ||
      X509_STORE_CTX_init(vctx, roots.Store(), leaf.get(), untrusted) != 1) {
    result = errors::Errorf("tls: verify: {}", detail::TakeOpensslReason());
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx);
    X509_STORE_CTX_set_default(vctx, "ssl_server");
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    result = detail::SetVerifyName(param, name);
    if (!result && X509_verify_cert(vctx) != 1) {
      result = detail::MakeVerifyError(X509_STORE_CTX_get_error(vctx));
    }
  }
  X509_STORE_CTX_free(vctx);
  sk_X509_pop_free(untrusted, X509_free);
  ERR_clear_error();
  return result;
}

}  // namespace velmar::tls
