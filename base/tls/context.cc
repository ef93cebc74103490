// The OpenSSL client context behind a Config, shared by all connections with equal settings.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <utility>

#include "base/tls/internal.h"

namespace velmar::tls::detail {
namespace {

// Enough for every distinct setting an agent uses (center, gateways, each probe kind's
// variants); beyond it the least recently used context is dropped.
constexpr std::size_t kMaxContexts = 32;

int OnStatus(SSL* ssl, void*) { return OnServerFlight(ssl); }

bool ValidVersion(Version v) { return v >= Version::kTLS10 && v <= Version::kTLS13; }

// A suite or group name must not smuggle list syntax into OpenSSL's parsers.
Error CheckName(std::string_view what, const std::string& name) {
  if (name.empty() || name.find_first_of(":|, \t\n\r!+@") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return errors::Errorf("tls: config: invalid {} name {:?}", what, name);
  }
  return {};
}

Result<std::string> CipherList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    std::string openssl_name = name;
    if (name.starts_with("TLS_") || name.starts_with("SSL_")) {
      openssl_name = OPENSSL_cipher_name(name.c_str());
      // Suites this build leaves out (3DES and RC4 in most distributions) are not offered.
      if (openssl_name == "(NONE)") continue;
      // Only TLS 1.3 suites carry their IANA name in OpenSSL too.
      if (openssl_name == name) {
        return Fail(errors::Errorf(
            "tls: config: {} is a TLS 1.3 suite; it belongs in tls13_ciphers", name));
      }
    }
    if (!list.empty()) list += ':';
    list += openssl_name;
  }
  return list;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ':';
    out += n;
  }
  return out;
}

// Made for every connection, so appended in place rather than formatted from joined parts (that
// took a measurable share of a loopback handshake). The roots' identity is unique while a cached
// context holds them.
std::string CacheKey(const Config& config, const Roots& roots) {
  std::string key;
  std::size_t size = 64;
  for (const auto* names : {&config.ciphers, &config.tls13_ciphers, &config.groups}) {
    for (const std::string& n : *names) size += n.size() + 1;
  }
  key.reserve(size);
  fmt::format_to(std::back_inserter(key), "{:04x}-{:04x}|",
                 static_cast<unsigned>(config.min_version),
                 static_cast<unsigned>(config.max_version));
  if (config.security_level) {
    fmt::format_to(std::back_inserter(key), "{}", *config.security_level);
  } else {
    key += '-';
  }
  for (const auto* names : {&config.ciphers, &config.tls13_ciphers, &config.groups}) {
    key += '|';
    for (std::size_t i = 0; i < names->size(); ++i) {
      if (i > 0) key += ':';
      key += (*names)[i];
    }
  }
  fmt::format_to(std::back_inserter(key), "|{}", roots.Identity());
  return key;
}

// The checks that need no OpenSSL, made before the cache is consulted: the cache key relies on
// names free of its separators.
Error Validate(const Config& config) {
  if (!ValidVersion(config.min_version) || !ValidVersion(config.max_version)) {
    return errors::New("tls: config: versions must lie between TLS 1.0 and TLS 1.3");
  }
  if (config.min_version > config.max_version) {
    return errors::New("tls: config: min_version is above max_version");
  }
  for (const auto& [what, names] :
       {std::pair{"cipher suite", &config.ciphers},
        std::pair{"TLS 1.3 suite", &config.tls13_ciphers}, std::pair{"group", &config.groups}}) {
    for (const std::string& name : *names) {
      if (Error err = CheckName(what, name)) return err;
    }
  }
  return {};
}

Result<std::shared_ptr<const ClientContext>> Build(const Config& config, const Roots& roots) {
  auto out = std::make_shared<ClientContext>();
  out->roots = roots;
  out->ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX* ctx = out->ctx;
  if (ctx == nullptr) {
    return Fail(errors::Errorf("tls: config: new context: {}", TakeOpensslReason()));
  }
  SSL_CTX_set_min_proto_version(ctx, static_cast<int>(config.min_version));
  SSL_CTX_set_max_proto_version(ctx, static_cast<int>(config.max_version));
  if (config.security_level) {
    SSL_CTX_set_security_level(ctx, *config.security_level);
  } else if (config.min_version < Version::kTLS12) {
    // OpenSSL refuses TLS 1.0 and 1.1 (and their SHA-1 signatures) above level 0; only this
    // context is lowered.
    SSL_CTX_set_security_level(ctx, 0);
  }
  if (!config.ciphers.empty()) {
    Result<std::string> list = CipherList(config.ciphers);
    if (!list) return Fail(list.error());
    if (list->empty() || SSL_CTX_set_cipher_list(ctx, list->c_str()) != 1) {
      TakeOpensslReason();
      return Fail(errors::New("tls: config: none of the TLS 1.2 cipher suites is available"));
    }
  }
  if (!config.tls13_ciphers.empty()) {
    if (SSL_CTX_set_ciphersuites(ctx, Joined(config.tls13_ciphers).c_str()) != 1) {
      return Fail(errors::Errorf("tls: config: TLS 1.3 suites {:?}: {}",
                                 Joined(config.tls13_ciphers), TakeOpensslReason()));
    }
  }
  if (!config.groups.empty()) {
    if (SSL_CTX_set1_groups_list(ctx, Joined(config.groups).c_str()) != 1) {
      return Fail(errors::Errorf("tls: config: groups {:?}: {}", Joined(config.groups),
                                 TakeOpensslReason("unknown group")));
    }
  }
  X509_STORE* store = roots.Store();
  if (store == nullptr) return Fail(errors::New("tls: config: roots: out of memory"));
  SSL_CTX_set1_cert_store(ctx, store);
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  // Each connection chooses whether a bad chain refuses the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Every handshake is a full one: measurements time full handshakes, and nothing else here
  // gains enough from resumption to keep sessions around.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp);
  SSL_CTX_set_tlsext_status_cb(ctx, OnStatus);
  SSL_CTX_set_cert_verify_callback(ctx, OnCertVerify, nullptr);
  if (SSL_CTX_add_custom_ext(
          ctx, kSCTExtension,
          SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO | SSL_EXT_TLS1_3_CERTIFICATE,
          AddSCTRequest, nullptr, nullptr, ParseSCTList, nullptr) != 1) {
    return Fail(errors::Errorf("tls: config: SCT request: {}", TakeOpensslReason()));
  }
  ERR_clear_error();
  return std::shared_ptr<const ClientContext>(std::move(out));
}

struct Cache {
  std::mutex mu;
  std::list<std::pair<std::string, std::shared_ptr<const ClientContext>>> entries;  // newest first
};

Cache& TheCache() {
  static Cache* cache = new Cache();
  return *cache;
}

}  // namespace

Result<std::shared_ptr<const ClientContext>> ContextFor(const Config& config) {
  if (Error err = Validate(config)) return Fail(err);
  const Roots& roots = config.roots ? *config.roots : SystemRoots();
  std::string key = CacheKey(config, roots);
  Cache& cache = TheCache();
  {
    std::lock_guard lock(cache.mu);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (it->first == key) {
        cache.entries.splice(cache.entries.begin(), cache.entries, it);
        return it->second;
      }
    }
  }
  Result<std::shared_ptr<const ClientContext>> built = Build(config, roots);
  if (!built) return built;
  std::lock_guard lock(cache.mu);
  for (const auto& [k, v] : cache.entries) {
    if (k == key) return v;  // another thread built the same one meanwhile
  }
  cache.entries.emplace_front(std::move(key), *built);
  if (cache.entries.size() > kMaxContexts) cache.entries.pop_back();
  return built;
}

}  // namespace velmar::tls::detail
