// A TLS client (TLS 1.0 to 1.3) over OpenSSL on a connected stream. Every wait goes through the
// stream's context-aware reads and writes, so cancellation and deadlines end a handshake, a
// read or a write at once.
//
//   tls::Config cfg;
//   cfg.server_name = "center.example";
//   cfg.alpn = {"h2", "http/1.1"};
//   Result<tls::Conn> conn = tls::Client(c, std::move(socket), cfg);
//   if (!conn) ...   // errors::As<tls::AlertError>, <tls::VerifyError>, Is(err, ctx::Canceled)
//   conn->Summary().version_name   // "TLS 1.3"
//
// The OpenSSL context behind a Config (versions, suites, groups, roots) is built once and shared
// by every connection made with an equal Config.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/bytes.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/net/socket.h"
#include "base/tls/roots.h"
#include "base/tls/stream.h"

namespace velmar::tls {

// Protocol versions by their wire codes.
enum class Version : std::uint16_t {
  kTLS10 = 0x0301,
  kTLS11 = 0x0302,
  kTLS12 = 0x0303,
  kTLS13 = 0x0304,
};

// "SSLv3", "TLS 1.0", "TLS 1.1", "TLS 1.2", "TLS 1.3"; any other code as "0x%04X".
std::string VersionName(std::uint16_t code);

// The description of an alert number ("handshake failure" for 40); "alert N" when unknown.
std::string AlertDescription(int code);

// What the client has seen of the server by the end of the handshake.
struct ConnState {
  std::uint16_t version = 0;    // wire code, 0x0304 for TLS 1.3
  std::string version_name;     // VersionName(version)
  std::uint16_t cipher_id = 0;  // IANA code
  std::string cipher;           // IANA name, "TLS_AES_128_GCM_SHA256"
  std::uint16_t group_id = 0;   // IANA code of the key-exchange group; 0 when none (RSA kx)
  std::string group;            // its name ("x25519", "secp256r1", ...); empty when none
  std::string alpn;             // the protocol the server chose; empty when none
  std::string server_name;      // the SNI sent; empty when none was sent
  std::vector<crypto::Bytes> peer_chain;  // DER, in the order the server sent them, leaf first
  crypto::Bytes ocsp;                     // the stapled OCSP response; empty when none
  // Signed certificate timestamps of the TLS extension, each entry as the server sent it (also
  // an empty or malformed one).
  std::vector<crypto::Bytes> scts;
  // The peer chain verified against the roots (and the verification name, when there is one).
  // Under VerifyMode::kCustom no chain check runs: false, and verify_error empty.
  bool verified = false;
  Error verify_error;  // why not (a VerifyError); empty when verified or not checked
};

enum class VerifyMode {
  // The chain must verify against the roots and the verification name; the callback, when set,
  // runs afterwards and may still refuse.
  kRoots,
  // Nothing is refused for the certificate's sake; the callback, when set, may refuse.
  kInsecureSkip,
  // The callback alone decides; it must be set. OpenSSL's chain check is skipped, so a
  // callback that verifies the chain itself pays for one check per handshake.
  kCustom,
};

// Sees the state once the server's certificates, OCSP staple and SCTs are known and before the
// handshake counts as complete. An error ends the handshake with it (wrapped, so errors::Is and
// errors::As find it).
using VerifyCallback = std::function<Error(const ConnState& state)>;

struct Config {
  Version min_version = Version::kTLS12;
  Version max_version = Version::kTLS13;

  // TLS 1.0 to 1.2 suites, by IANA name ("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256") or OpenSSL name
  // ("ECDHE-RSA-AES128-GCM-SHA256"), in preference order. Suites this OpenSSL does not
  // implement (3DES and RC4 are usually built out) are left out, so a list can name every
  // suite worth offering; a list of which none is usable is an error. Empty: OpenSSL's
  // defaults.
  std::vector<std::string> ciphers;
  // TLS 1.3 suites by IANA name; empty: OpenSSL's defaults.
  std::vector<std::string> tls13_ciphers;
  // Key-exchange groups by name ("X25519", "P-256", "secp384r1", "ffdhe2048"), in preference
  // order; empty: OpenSSL's defaults.
  std::vector<std::string> groups;
  // OpenSSL security level; unset: 0 when min_version is below TLS 1.2 (those versions need
  // it), else OpenSSL's configured default.
  std::optional<int> security_level;

  // Offered in this order; empty: no ALPN extension.
  std::vector<std::string> alpn;

  // Sent as SNI and verified against. An IP literal is never sent (SNI carries names only) but
  // is verified against the leaf's IP addresses. Empty: no SNI.
  std::string server_name;
  // Verified against instead of server_name when not empty.
  std::string verify_name;

  VerifyMode verify = VerifyMode::kRoots;
  // The trusted roots; unset: SystemRoots().
  std::optional<tls::Roots> roots;
  VerifyCallback verify_callback;
};

// An alert the server sent, reachable with errors::As<AlertError>.
struct AlertError {
  int code = 0;             // 40 for handshake_failure, 70 for protocol_version, ...
  std::string description;  // AlertDescription(code)
};

// The server chose a protocol version that was not offered, reachable with
// errors::As<UnsupportedVersionError>. Its text contains "tls: server selected unsupported
// protocol version".
struct UnsupportedVersionError {
  std::uint16_t version = 0;  // the version the server chose; 0 when it could not be read
};

// The stream ended in the middle of the handshake or of a record (wrapped; test with Is). It
// wraps errors::ErrUnexpectedEOF.
inline const Error& ErrUnexpectedEOF =
    errors::Sentinel(errors::Wrap(errors::ErrUnexpectedEOF, "tls: unexpected end of stream"));
// WriteAll after Close.
inline const Error& ErrClosed = errors::Sentinel("tls: connection closed");

// An established TLS connection. Move-only. One Read and one WriteAll (or Close) may run at the
// same time on different threads. Destroying it closes the stream without a close_notify.
class Conn {
 public:
  struct Impl;

  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // Reads decrypted data, waiting for at least one byte. 0 means the server closed cleanly: a
  // close_notify, or the end of the stream between records (the end in the middle of a record
  // is ErrUnexpectedEOF). An empty buf gives 0 at once. A received alert gives an AlertError.
  Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf);

  // Writes all of data. After a failure the connection cannot be written to any more.
  Error WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data);

  // Sends close_notify (waiting at most until c ends); later writes give ErrClosed. Reading
  // stays possible; the stream itself is closed when the Conn is destroyed.
  Error Close(const ctx::Context& c);

  const ConnState& Summary() const;

  // The stream underneath.
  tls::Stream& Stream();

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;

  friend Result<Conn> Client(const ctx::Context&, std::unique_ptr<tls::Stream>, const Config&);
};

// Runs the client handshake over stream. Failures: an AlertError for an alert from the server,
// an UnsupportedVersionError, a VerifyError (VerifyMode::kRoots), the callback's error, the
// context's error (errors::Is(err, ctx::Canceled) or ctx::DeadlineExceeded) when c ended,
// ErrUnexpectedEOF, the stream's error, or "tls: handshake: <OpenSSL's reason>".
Result<Conn> Client(const ctx::Context& c, std::unique_ptr<tls::Stream> stream,
                    const Config& config);
Result<Conn> Client(const ctx::Context& c, net::Socket socket, const Config& config);

// Checks config and builds its OpenSSL context ahead of the first connection, so that a bad
// setting shows at start-up ("tls: config: ...").
Error Prepare(const Config& config);

}  // namespace velmar::tls
