// The client connection: OpenSSL runs over two memory buffers, and this file moves bytes between
// them and the stream, so that every wait is the stream's own context-aware wait.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/crypto/x509.h"
#include "base/tls/internal.h"
#include "base/tls/tls.h"

namespace velmar::tls {

// The largest TLS record with its header and the most expansion a cipher may add.
constexpr std::size_t kReadChunk = 16384 + 2048 + 5;
// Plaintext handed to OpenSSL at a time, so one write never buffers more than a record or so.
constexpr std::size_t kWriteChunk = 16384;

struct Conn::Impl {
  std::unique_ptr<tls::Stream> stream;
  std::shared_ptr<const detail::ClientContext> context;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl: bytes from the stream
  BIO* wbio = nullptr;  // owned by ssl: bytes for the stream
  VerifyCallback callback;
  bool skip_chain_check = false;  // VerifyMode::kCustom

  // What OpenSSL's callbacks saw. They run inside SSL calls, so under ssl_mu once the
  // connection is shared.
  int alert_received = -1;
  std::uint16_t server_version = 0;
  std::vector<crypto::Bytes> scts;  // as the server sent them
  Error callback_error;
  ConnState state;

  // Lock order: read_mu, write_mu, ssl_mu. write_mu is held from taking bytes out of wbio until
  // they are written, so the stream sees records in the order OpenSSL made them.
  std::mutex read_mu;
  std::mutex write_mu;
  std::mutex ssl_mu;
  bool stream_eof = false;   // ssl_mu
  bool peer_closed = false;  // ssl_mu
  Error read_err;            // ssl_mu: a TLS failure; the connection cannot be read any more
  Error write_err;           // write_mu
  bool closed = false;       // write_mu
  std::vector<std::uint8_t> inbuf = std::vector<std::uint8_t>(kReadChunk);
  // TakeOutput's bytes until they are written (write_mu, or the handshake's own thread): one
  // buffer for the connection instead of one per record.
  std::vector<std::uint8_t> outbuf;

  ~Impl() { SSL_free(ssl); }

  // What OpenSSL has for the stream, in outbuf; valid until the next call.
  std::span<const std::uint8_t> TakeOutput();
  void FillState();
  Error Handshake(const ctx::Context& c);
  Error HandshakeFailure(unsigned long queued);
  Error ReadFailure(unsigned long queued);
  Error FlushPending(const ctx::Context& c);
  Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf);
  Error WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data);
  Error Close(const ctx::Context& c);
};

namespace {

int ExIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

Conn::Impl* ImplOf(const SSL* ssl) {
  return static_cast<Conn::Impl*>(SSL_get_ex_data(ssl, ExIndex()));
}

// Only fatal alerts: warnings (unrecognized_name from a TLS 1.2 server, say) let the handshake go
// on, and must not be blamed for a later failure.
void OnInfo(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_READ) == 0) return;
  if ((ret >> 8) != SSL3_AL_FATAL) return;
  if (Conn::Impl* impl = ImplOf(ssl)) impl->alert_received = ret & 0xff;
}

// The alert from the server that caused a failure: OpenSSL's reason for a received alert is the
// alert number plus SSL_AD_REASON_OFFSET. -1 when the failure was no received alert.
int ReceivedAlert(unsigned long queued, int recorded) {
  int reason = ERR_GET_REASON(queued);
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
    return reason - SSL_AD_REASON_OFFSET;
  }
  return recorded;
}

// The version a ServerHello (or HelloRetryRequest) selects: the supported_versions extension,
// else the legacy version field. 0 when the message is too short to tell.
std::uint16_t SelectedVersion(const std::uint8_t* m, std::size_t n) {
  auto u16 = [m](std::size_t at) { return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]); };
  std::size_t at = 4;  // message type and length
  if (n < at + 2 + 32 + 1) return 0;
  std::uint16_t legacy = u16(at);
  at += 2 + 32;
  at += 1 + m[at];  // session id
  at += 2 + 1;      // cipher suite, compression method
  if (at + 2 > n) return legacy;
  std::size_t end = std::min(n, at + 2 + u16(at));
  at += 2;
  while (at + 4 <= end) {
    std::uint16_t type = u16(at);
    std::size_t len = u16(at + 2);
    at += 4;
    if (at + len > end) break;
    if (type == 43 && len == 2) return u16(at);  // supported_versions
    at += len;
  }
  return legacy;
}

void OnMessage(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl,
               void*) {
  const auto* m = static_cast<const std::uint8_t*>(buf);
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len < 1 ||
      m[0] != SSL3_MT_SERVER_HELLO) {
    return;
  }
  if (Conn::Impl* impl = ImplOf(ssl)) impl->server_version = SelectedVersion(m, len);
}

Error AlertFailure(std::string_view op, int code) {
  std::string description = AlertDescription(code);
  std::string text = fmt::format("tls: {}: alert from the server: {} ({})", op, description, code);
  return errors::Typed(AlertError{code, std::move(description)}, std::move(text));
}

// A failure of the stream itself; the context's error when it ended, since that is the reason.
Error StreamFailure(std::string_view op, const ctx::Context& c, const Error& err) {
  if (c.Done()) return errors::Errorf("tls: {}: {}", op, c.Err());
  return errors::Errorf("tls: {}: {}", op, err);
}

std::string ReasonOf(unsigned long queued, std::string_view fallback) {
  if (queued == 0) return std::string(fallback);
  const char* r = ERR_reason_error_string(queued);
  return r ? r : fmt::format("OpenSSL error {:#x}", queued);
}

// Empties the thread's error queue, which on the paths of every record is nearly always empty
// already: looking costs a seventh of clearing, which walks every slot of the queue.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

Result<std::vector<std::uint8_t>> ALPNWire(const std::vector<std::string>& protocols) {
  std::vector<std::uint8_t> wire;
  for (const std::string& p : protocols) {
    if (p.empty() || p.size() > 255) {
      return Fail(errors::Errorf("tls: config: invalid ALPN protocol {:?}", p));
    }
    wire.push_back(static_cast<std::uint8_t>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  return wire;
}

}  // namespace

namespace detail {

int OnCertVerify(X509_STORE_CTX* store, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Conn::Impl* impl = ssl ? ImplOf(ssl) : nullptr;
  if (impl != nullptr && impl->skip_chain_check) return 1;
  return X509_verify_cert(store);
}

int AddSCTRequest(SSL*, unsigned, unsigned context, const unsigned char** out, std::size_t* outlen,
                  X509*, std::size_t, int*, void*) {
  // The request is the empty extension; nothing goes into a client Certificate.
  if ((context & SSL_EXT_CLIENT_HELLO) == 0) return 0;
  *out = nullptr;
  *outlen = 0;
  return 1;
}

int ParseSCTList(SSL* ssl, unsigned, unsigned context, const unsigned char* in, std::size_t inlen,
                 X509*, std::size_t chainidx, int*, void*) {
  // In TLS 1.3 each certificate entry may carry a list; only the leaf's are the server's.
  if ((context & SSL_EXT_TLS1_3_CERTIFICATE) != 0 && chainidx != 0) return 1;
  if (Conn::Impl* impl = ImplOf(ssl)) impl->scts = SplitSCTList(crypto::ByteView(in, inlen));
  return 1;
}

std::vector<crypto::Bytes> SplitSCTList(crypto::ByteView list) {
  std::vector<crypto::Bytes> out;
  if (list.size() < 2) return out;
  std::size_t total = std::size_t{list[0]} << 8 | list[1];
  crypto::ByteView rest = list.subspan(2, std::min(total, list.size() - 2));
  while (rest.size() >= 2) {
    std::size_t n = std::size_t{rest[0]} << 8 | rest[1];
    if (n > rest.size() - 2) break;
    out.emplace_back(rest.begin() + 2, rest.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(2 + n);
  }
  return out;
}

int OnServerFlight(SSL* ssl) {
  Conn::Impl* impl = ImplOf(ssl);
  if (impl == nullptr) return 1;
  impl->FillState();
  if (!impl->callback) return 1;
  if (Error err = impl->callback(impl->state)) {
    impl->callback_error = std::move(err);
    return 0;
  }
  return 1;
}

}  // namespace detail

std::span<const std::uint8_t> Conn::Impl::TakeOutput() {
  const std::size_t pending = BIO_ctrl_pending(wbio);
  if (pending == 0) return {};
  if (outbuf.size() < pending) outbuf.resize(pending);
  int n = BIO_read(wbio, outbuf.data(), static_cast<int>(pending));
  return std::span<const std::uint8_t>(outbuf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

void Conn::Impl::FillState() {
  ConnState& s = state;
  s.version = static_cast<std::uint16_t>(SSL_version(ssl));
  s.version_name = VersionName(s.version);
  // Before the handshake ends (in the verification callback) the suite is still the pending one.
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) cipher = SSL_get_pending_cipher(ssl);
  if (cipher != nullptr) {
    s.cipher_id = SSL_CIPHER_get_protocol_id(cipher);
    const char* name = SSL_CIPHER_standard_name(cipher);
    s.cipher = name ? name : fmt::format("0x{:04X}", s.cipher_id);
  }
  int nid = SSL_get_negotiated_group(ssl);
  if (nid > 0) {
    s.group_id = detail::GroupID(nid);
    const char* name = SSL_group_to_name(ssl, nid);
    s.group = name ? name : fmt::format("group {}", s.group_id);
  }
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  s.alpn.assign(reinterpret_cast<const char*>(alpn), alpn ? alpn_len : 0);

  // On the client side the list starts with the server's own certificate. It is complete once
  // the server's flight is in, so the fill after the handshake keeps what the status hook's took.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain != nullptr && s.peer_chain.empty()) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* cert = sk_X509_value(chain, i);
      s.peer_chain.push_back(detail::ToDER(cert));
      // Whoever reads the chain next (the callback's own check, the summary) finds it parsed.
      crypto::Certificate::Share(cert, s.peer_chain.back());
    }
  }
  const unsigned char* ocsp = nullptr;
  long ocsp_len = SSL_get_tlsext_status_ocsp_resp(ssl, &ocsp);
  s.ocsp.assign(ocsp, ocsp && ocsp_len > 0 ? ocsp + ocsp_len : ocsp);

  s.scts = scts;

  if (skip_chain_check) {
    // No chain check ran: the callback decided alone.
    s.verified = false;
    s.verify_error = Error();
    ERR_clear_error();
    return;
  }
  long result = SSL_get_verify_result(ssl);
  s.verified = !s.peer_chain.empty() && result == X509_V_OK;
  s.verify_error =
      s.verified ? Error() : detail::MakeVerifyError(s.peer_chain.empty() ? -1 : result);
  ERR_clear_error();
}

Error Conn::Impl::Handshake(const ctx::Context& c) {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    unsigned long queued = e == SSL_ERROR_NONE ? 0 : ERR_peek_error();
    ERR_clear_error();
    // Sent even when the handshake failed: it is the alert that tells the server why.
    std::span<const std::uint8_t> out = TakeOutput();
    Error werr = out.empty() ? Error() : stream->WriteAll(c, out);
    if (e == SSL_ERROR_NONE) {
      if (werr) return StreamFailure("handshake", c, werr);
      return {};
    }
    // After the end of the stream OpenSSL has nothing more to wait for.
    if (e != SSL_ERROR_WANT_READ || stream_eof) return HandshakeFailure(queued);
    if (werr) return StreamFailure("handshake", c, werr);
    Result<std::size_t> n = stream->Read(c, inbuf);
    if (!n) return StreamFailure("handshake", c, n.error());
    if (*n == 0) {
      stream_eof = true;
      BIO_set_mem_eof_return(rbio, 0);
      continue;
    }
    BIO_write(rbio, inbuf.data(), static_cast<int>(*n));
  }
}

Error Conn::Impl::HandshakeFailure(unsigned long queued) {
  if (callback_error) return errors::Errorf("tls: handshake: {}", callback_error);
  if (int alert = ReceivedAlert(queued, alert_received); alert >= 0) {
    return AlertFailure("handshake", alert);
  }
  int reason = ERR_GET_REASON(queued);
  if (reason == SSL_R_UNSUPPORTED_PROTOCOL) {
    std::string text = "tls: server selected unsupported protocol version";
    if (server_version != 0) {
      text += fmt::format(" 0x{:04X} ({})", server_version, VersionName(server_version));
    }
    return errors::Typed(UnsupportedVersionError{server_version}, std::move(text));
  }
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    return detail::MakeVerifyError(SSL_get_verify_result(ssl));
  }
  if (stream_eof) {
    return errors::Wrap(ErrUnexpectedEOF, "tls: handshake: the server closed the connection");
  }
  return errors::Errorf("tls: handshake: {}", ReasonOf(queued, "failed"));
}

Error Conn::Impl::ReadFailure(unsigned long queued) {
  if (int alert = ReceivedAlert(queued, alert_received); alert >= 0) {
    return AlertFailure("read", alert);
  }
  if (stream_eof) {
    return errors::Wrap(ErrUnexpectedEOF,
                        "tls: read: the server closed the connection in the middle of a record");
  }
  return errors::Errorf("tls: read: {}", ReasonOf(queued, "failed"));
}

Error Conn::Impl::FlushPending(const ctx::Context& c) {
  std::lock_guard wl(write_mu);
  if (write_err) return write_err;
  std::span<const std::uint8_t> out;
  {
    std::lock_guard l(ssl_mu);
    out = TakeOutput();
  }
  if (out.empty()) return {};
  if (Error err = stream->WriteAll(c, out)) write_err = StreamFailure("write", c, err);
  return write_err;
}

Result<std::size_t> Conn::Impl::Read(const ctx::Context& c, std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  std::lock_guard rl(read_mu);
  for (;;) {
    std::size_t got = 0;
    int e = SSL_ERROR_NONE;
    bool flush = false;
    {
      std::lock_guard l(ssl_mu);
      if (read_err) return Fail(read_err);
      if (peer_closed) return 0;
      ClearErrors();
      int r = SSL_read_ex(ssl, buf.data(), buf.size(), &got);
      e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      unsigned long queued = e == SSL_ERROR_NONE ? 0 : ERR_peek_error();
      ClearErrors();
      // Reading can make OpenSSL answer (a key update, an alert).
      flush = BIO_ctrl_pending(wbio) > 0;
      if (e == SSL_ERROR_ZERO_RETURN) {
        peer_closed = true;
      } else if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) {
        read_err = ReadFailure(queued);
      }
    }
    // A failed answer only matters to later writes: FlushPending keeps it as write_err, which
    // they report.
    if (flush) errors::Ignore(FlushPending(c));
    if (e == SSL_ERROR_NONE) return got;
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e != SSL_ERROR_WANT_READ) return Fail(read_err);
    if (stream_eof) {
      std::lock_guard l(ssl_mu);
      read_err = ReadFailure(0);
      return Fail(read_err);
    }

    Result<std::size_t> n = stream->Read(c, inbuf);
    if (!n) return Fail(StreamFailure("read", c, n.error()));
    std::lock_guard l(ssl_mu);
    if (*n == 0) {
      // The end between two records is taken as a close: many servers never send
      // close_notify. Inside a record it is a truncation.
      if (!SSL_has_pending(ssl) && BIO_ctrl_pending(rbio) == 0) {
        peer_closed = true;
        return 0;
      }
      stream_eof = true;
      BIO_set_mem_eof_return(rbio, 0);
      continue;
    }
    BIO_write(rbio, inbuf.data(), static_cast<int>(*n));
  }
}

Error Conn::Impl::WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data) {
  std::lock_guard wl(write_mu);
  if (write_err) return write_err;
  if (closed) return ErrClosed;
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t chunk = std::min(kWriteChunk, data.size() - done);
    std::span<const std::uint8_t> out;
    {
      std::lock_guard l(ssl_mu);
      ClearErrors();
      std::size_t n = 0;
      if (SSL_write_ex(ssl, data.data() + done, chunk, &n) != 1) {
        std::string reason = detail::TakeOpensslReason();
        write_err = read_err ? errors::Errorf("tls: write: {}", read_err)
                             : errors::Errorf("tls: write: {}", reason);
        return write_err;
      }
      done += n;
      out = TakeOutput();
    }
    // A partly written record leaves the stream unusable, so any failure here is final.
    if (Error err = stream->WriteAll(c, out)) {
      write_err = StreamFailure("write", c, err);
      return write_err;
    }
  }
  return {};
}

Error Conn::Impl::Close(const ctx::Context& c) {
  std::lock_guard wl(write_mu);
  if (closed) return {};
  closed = true;
  if (write_err) return write_err;
  std::span<const std::uint8_t> out;
  {
    std::lock_guard l(ssl_mu);
    if (!read_err) {
      ERR_clear_error();
      SSL_shutdown(ssl);
      ERR_clear_error();
    }
    out = TakeOutput();
  }
  if (out.empty()) return {};
  if (Error err = stream->WriteAll(c, out)) return StreamFailure("close", c, err);
  return {};
}

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<std::size_t> Conn::Read(const ctx::Context& c, std::span<std::uint8_t> buf) {
  return impl_->Read(c, buf);
}

Error Conn::WriteAll(const ctx::Context& c, std::span<const std::uint8_t> data) {
  return impl_->WriteAll(c, data);
}

Error Conn::Close(const ctx::Context& c) { return impl_->Close(c); }

const ConnState& Conn::Summary() const { return impl_->state; }

tls::Stream& Conn::Stream() { return *impl_->stream; }

Result<Conn> Client(const ctx::Context& c, std::unique_ptr<tls::Stream> stream,
                    const Config& config) {
  if (!stream) return Fail(errors::New("tls: no stream to run over"));
  if (config.verify == VerifyMode::kCustom && !config.verify_callback) {
    return Fail(errors::New("tls: config: VerifyMode::kCustom needs a verify_callback"));
  }
  const std::string& name = config.verify_name.empty() ? config.server_name : config.verify_name;
  if (config.verify == VerifyMode::kRoots && name.empty()) {
    return Fail(
        errors::New("tls: config: no name to verify the server certificate against (server_name or "
                    "verify_name)"));
  }
  if (config.server_name.find('\0') != std::string::npos) {
    return Fail(errors::New("tls: config: server_name holds a NUL byte"));
  }
  Result<std::shared_ptr<const detail::ClientContext>> context = detail::ContextFor(config);
  if (!context) return Fail(context.error());
  Result<std::vector<std::uint8_t>> alpn = ALPNWire(config.alpn);
  if (!alpn) return Fail(alpn.error());

  auto impl = std::make_unique<Conn::Impl>();
  impl->stream = std::move(stream);
  impl->context = *context;
  impl->callback = config.verify_callback;
  impl->skip_chain_check = config.verify == VerifyMode::kCustom;
  SSL* ssl = SSL_new((*context)->ctx);
  impl->ssl = ssl;
  impl->rbio = BIO_new(BIO_s_mem());
  impl->wbio = BIO_new(BIO_s_mem());
  if (ssl == nullptr || impl->rbio == nullptr || impl->wbio == nullptr) {
    BIO_free(impl->rbio);
    BIO_free(impl->wbio);
    return Fail(errors::Errorf("tls: new connection: {}", detail::TakeOpensslReason()));
  }
  SSL_set_bio(ssl, impl->rbio, impl->wbio);
  SSL_set_connect_state(ssl);
  SSL_set_ex_data(ssl, ExIndex(), impl.get());
  SSL_set_info_callback(ssl, OnInfo);
  SSL_set_msg_callback(ssl, OnMessage);
  SSL_set_verify(ssl, config.verify == VerifyMode::kRoots ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                 nullptr);
  if (!config.server_name.empty() && detail::IPLiteral(config.server_name).empty()) {
    if (SSL_set_tlsext_host_name(ssl, config.server_name.c_str()) != 1) {
      return Fail(errors::Errorf("tls: config: server name {:?}: {}", config.server_name,
                                 detail::TakeOpensslReason()));
    }
    impl->state.server_name = config.server_name;
  }
  if (Error err = detail::SetVerifyName(SSL_get0_param(ssl), name)) return Fail(err);
  // SSL_set_alpn_protos gives 0 on success.
  if (!alpn->empty() &&
      SSL_set_alpn_protos(ssl, alpn->data(), static_cast<unsigned>(alpn->size())) != 0) {
    return Fail(errors::Errorf("tls: config: ALPN: {}", detail::TakeOpensslReason()));
  }

  if (Error err = impl->Handshake(c)) return Fail(err);
  impl->FillState();
  return Conn(std::move(impl));
}

Result<Conn> Client(const ctx::Context& c, net::Socket socket, const Config& config) {
  return Client(c, std::make_unique<SocketStream>(std::move(socket)), config);
}

Error Prepare(const Config& config) {
  Result<std::shared_ptr<const detail::ClientContext>> context = detail::ContextFor(config);
  return context ? Error() : context.error();
}

}  // namespace velmar::tls
