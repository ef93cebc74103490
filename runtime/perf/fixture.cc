// The two timed steps: a TLS 1.3-style client handshake over a fixed fixture, and the parse of
// a canned HTTP response head.
#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>
#include <vector>

#include "base/crypto/aes_gcm.h"
#include "base/crypto/hkdf.h"
#include "base/crypto/sha256.h"
#include "base/text/ascii.h"
#include "runtime/perf/internal.h"

namespace velmar::perf::detail {
namespace {

namespace http = boost::beast::http;

#include "runtime/perf/fixture_data.inc"

// Fixed, so that every measurement does the same work; they protect nothing.
constexpr std::array<std::uint8_t, 16> kFlightKey = {
    0x76, 0x6c, 0x6d, 0x2d, 0x70, 0x65, 0x72, 0x66, 0x2d, 0x66, 0x6c, 0x69, 0x67, 0x68, 0x74, 0x31};
constexpr std::array<std::uint8_t, 12> kNonce = {0x6e, 0x6f, 0x6e, 0x63, 0x65, 0x2d,
                                                 0x70, 0x65, 0x72, 0x66, 0x2d, 0x31};
// LoadFixture seals this many zero bytes once; a handshake only opens the result, so sealing is
// not timed.
constexpr std::size_t kFlightPlaintext = 4096;

// The chain is checked as a client would check it in 2030, well inside its validity.
constexpr std::chrono::system_clock::time_point kVerifyTime =
    std::chrono::sys_days{std::chrono::year{2030} / std::chrono::January / 1};

// Holds 15 distinct fields in well under 4096 bytes, so one piece carries the whole head.
// Content-Length: 0 lets the parser finish at the blank line instead of waiting for a body.
constexpr std::string_view kResponseHead =
    "HTTP/1.1 200 OK\r\n"
    "Date: Mon, 07 Dec 2026 08:00:00 GMT\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 0\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0, private, must-revalidate\r\n"
    "ETag: \"5f2b8c1e-3a4d\"\r\n"
    "Last-Modified: Sun, 06 Dec 2026 23:15:42 GMT\r\n"
    "Vary: Accept-Encoding\r\n"
    "Server: cloudflare\r\n"
    "CF-RAY: 8f00aa11bb22cc33-HKG\r\n"
    "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: SAMEORIGIN\r\n"
    "Set-Cookie: session=7e1c9a4f20b6d835; Path=/; Secure; HttpOnly; SameSite=Lax\r\n"
    "Alt-Svc: h3=\":443\"; ma=86400\r\n"
    "\r\n";

// A parse reads through a buffer of this size, as it would from a socket.
constexpr std::size_t kReadBuffer = 4096;
constexpr int kMinHeaderFields = 10;

// Bytes of the handshake's outputs end up here so that no computation feeding them can be
// optimised away; nothing reads it.
std::atomic<std::uint8_t> sink{0};

// One byte is enough, as it depends on the whole computation behind it. Relaxed order will do
// because no other data is passed along with the sink.
void Fold(crypto::ByteView b) {
  if (!b.empty()) sink.fetch_xor(b[0], std::memory_order_relaxed);
}

// Computed at the first call and kept. Best makes an untimed warm-up step first, so this hash
// falls into that step and not into a timed run.
const crypto::SHA256Digest& SignedDigest() {
  static const crypto::SHA256Digest digest =
      crypto::SHA256Sum("velmar perf fixture: CertificateVerify");
  return digest;
}

// The bare label is the whole HKDF info, without the length and transcript hash TLS puts around
// it, so the keys fit no real connection and serve only as work to time.
crypto::ByteView Label(std::string_view s) { return crypto::AsBytes(s); }

struct Traffic {
  const char* label;
  bool over_master;
};
// The last row must stay last: KeySchedule returns its finished key. The first two rows expand
// from the handshake secret, the other two from the master secret.
constexpr Traffic kTraffic[] = {{"tls13 c hs traffic", false},
                                {"tls13 s hs traffic", false},
                                {"tls13 c ap traffic", true},
                                {"tls13 s ap traffic", true}};

// The key schedule over the hybrid shared secret; gives the last finished key.
Result<crypto::Bytes> KeySchedule(crypto::ByteView shared) {
  // TLS 1.3 feeds in zeros where there is no pre-shared key, and again as the input of the last
  // extract. Each later extract is salted with a value derived from the one before it, so the
  // three stages must run in this order.
  const std::array<std::uint8_t, 32> zeros{};
  Result<crypto::SHA256Digest> early = crypto::HKDFExtract({}, zeros);
  if (!early) return Fail(early.error());
  Result<crypto::Bytes> d1 = crypto::HKDFExpand(*early, Label("tls13 derived"), 32);
  if (!d1) return Fail(d1.error());
  Result<crypto::SHA256Digest> handshake = crypto::HKDFExtract(*d1, shared);
  if (!handshake) return Fail(handshake.error());
  Result<crypto::Bytes> d2 = crypto::HKDFExpand(*handshake, Label("tls13 derived"), 32);
  if (!d2) return Fail(d2.error());
  Result<crypto::SHA256Digest> master = crypto::HKDFExtract(*d2, zeros);
  if (!master) return Fail(master.error());

  crypto::Bytes finished;
  for (const Traffic& t : kTraffic) {
    Result<crypto::Bytes> traffic =
        crypto::HKDFExpand(t.over_master ? *master : *handshake, Label(t.label), 32);
    if (!traffic) return Fail(traffic.error());
    Result<crypto::Bytes> key = crypto::HKDFExpand(*traffic, Label("tls13 key"), 16);
    if (!key) return Fail(key.error());
    Result<crypto::Bytes> iv = crypto::HKDFExpand(*traffic, Label("tls13 iv"), 12);
    if (!iv) return Fail(iv.error());
    Result<crypto::Bytes> fin = crypto::HKDFExpand(*traffic, Label("tls13 finished"), 32);
    if (!fin) return Fail(fin.error());
    Fold(*key);
    Fold(*iv);
    // Must come before the move below, which may leave fin empty.
    Fold(*fin);
    finished = std::move(*fin);
  }
  return finished;
}

}  // namespace

// Does the other side's part of the handshake, once per measurement and outside the timed steps.
// The private halves of both key pairs are dropped on return: Handshake needs only the X25519
// public key and the ciphertext.
Result<Fixture> LoadFixture() {
  Fixture f;
  Result<crypto::Certificate> root = crypto::Certificate::Parse(kRootDER);
  if (!root) return Fail(errors::Errorf("perf: fixture root: {}", root.error()));
  f.roots.Add(*root);
  f.flight_key = kFlightKey;
  f.nonce = kNonce;
  f.signature = kSignature;

  Result<crypto::X25519PrivateKey> server = crypto::X25519PrivateKey::Generate();
  if (!server) return Fail(server.error());
  f.server = server->PublicKey();

  Result<crypto::MLKEM768DecapsulationKey> kem = crypto::MLKEM768GenerateKey();
  if (!kem) return Fail(kem.error());
  Result<crypto::MLKEM768Encapsulation> enc = crypto::MLKEM768Encapsulate(kem->EncapsulationKey());
  if (!enc) return Fail(enc.error());
  f.kem_ct = enc->ciphertext;

  Result<crypto::AES128GCM> gcm = crypto::AES128GCM::New(f.flight_key);
  if (!gcm) return Fail(gcm.error());
  Result<crypto::Bytes> flight = gcm->Seal(f.nonce, crypto::Bytes(kFlightPlaintext, 0));
  if (!flight) return Fail(flight.error());
  f.flight = std::move(*flight);
  return f;
}

// Plays the client from key generation to the Finished MACs. It leaves the fixture unchanged and
// makes new keys in each call, so Best can repeat it and each run goes through the same steps. An
// error ends the measurement instead of being timed.
Error Fixture::Handshake() const {
  Result<crypto::MLKEM768DecapsulationKey> kem = crypto::MLKEM768GenerateKey();
  if (!kem) return kem.error();
  const crypto::Bytes ek(kem->EncapsulationKey().begin(), kem->EncapsulationKey().end());
  Fold(ek);
  Result<crypto::X25519PrivateKey> share = crypto::X25519PrivateKey::Generate();
  if (!share) return share.error();
  // Made for another key: this is the implicit-rejection path, which still gives 32 bytes.
  Result<crypto::MLKEMSharedSecret> kem_secret = crypto::MLKEM768Decapsulate(*kem, kem_ct);
  if (!kem_secret) return kem_secret.error();
  Result<crypto::X25519Key> ecdh = share->SharedSecret(server);
  if (!ecdh) return ecdh.error();
  // The ML-KEM secret takes bytes 0 to 31 and the X25519 secret 32 to 63; the copies rely on each
  // being 32 bytes.
  std::array<std::uint8_t, 64> shared{};
  std::copy(kem_secret->begin(), kem_secret->end(), shared.begin());
  std::copy(ecdh->begin(), ecdh->end(), shared.begin() + 32);

  Result<crypto::Bytes> finished = KeySchedule(shared);
  if (!finished) return finished.error();

  Result<crypto::AES128GCM> gcm = crypto::AES128GCM::New(flight_key);
  if (!gcm) return gcm.error();
  if (Result<crypto::Bytes> opened = gcm->Open(nonce, flight); !opened) return opened.error();

  // The leaf and the intermediate are parsed in each run, as a client gets them with each
  // connection; the root was parsed once in LoadFixture.
  Result<crypto::Certificate> leaf = crypto::Certificate::Parse(kLeafDER);
  if (!leaf) return leaf.error();
  Result<crypto::Certificate> intermediate = crypto::Certificate::Parse(kIntermediateDER);
  if (!intermediate) return intermediate.error();
  crypto::CertPool intermediates;
  intermediates.Add(*intermediate);
  // Holds pointers to both pools, so they must outlive the check. The fixed time keeps the outcome
  // independent of the machine's clock.
  const crypto::VerifyOptions verify{.roots = &roots,
                                     .intermediates = &intermediates,
                                     .dns_name = std::string(kServerName),
                                     .time = kVerifyTime};
  if (Error err = crypto::VerifyServerChain(*leaf, verify)) return err;

  Result<crypto::ECDSAP256PublicKey> key = leaf->ECDSAP256Key();
  // key is tested first because the call through it needs a value; an unusable key and a wrong
  // signature give the same error.
  if (!key || !key->VerifyDigest(SignedDigest(), signature)) {
    return errors::New("perf: fixture signature does not verify");
  }
  Fold(crypto::HMACSHA256(*finished, SignedDigest()));
  Fold(crypto::HMACSHA256(*finished, SignedDigest()));
  return {};
}

// Feeds head to the parser in pieces of up to 4096 bytes, then checks the outcome: status 200 and
// at least ten different field names. A head of 5000 bytes goes in as 4096 and 904.
Error ParseHead(std::string_view head) {
  http::response_parser<http::empty_body> parser;
  parser.eager(true);
  boost::system::error_code ec;
  std::string pending;
  for (;;) {
    const std::size_t n = std::min(head.size(), kReadBuffer);
    pending.append(head.substr(0, n));
    head.remove_prefix(n);
    const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    // Bytes the parser did not use stay in pending and are offered again in front of the next
    // piece.
    pending.erase(0, used);
    if (parser.is_done()) break;
    // need_more is the normal answer to an incomplete header, so it is cleared below and the next
    // piece follows.
    if (ec && ec != http::error::need_more) {
      return errors::Errorf("perf: parse response head: {}", ec.message());
    }
    ec = {};
    if (head.empty()) {
      // Tells the parser that the input has ended: this completes a response without a length and
      // turns a head cut short into an error.
      parser.put_eof(ec);
      if (ec) return errors::Errorf("perf: parse response head: {}", ec.message());
      break;
    }
  }
  std::vector<std::string> names;
  for (const auto& field : parser.get()) {
    names.push_back(text::Lower(field.name_string()));
  }
  // unique drops only neighbouring duplicates, so the sort must come first. Names are lower-cased
  // because HTTP ignores their case; two Set-Cookie lines count once.
  std::sort(names.begin(), names.end());
  const auto distinct = std::unique(names.begin(), names.end()) - names.begin();
  const unsigned status = parser.get().result_int();
  if (status != 200 || distinct < kMinHeaderFields) {
    return errors::Errorf("perf: parsed status {} with {} header fields", status, distinct);
  }
  return {};
}

Error ParseHeader() { return ParseHead(kResponseHead); }

}  // namespace velmar::perf::detail
