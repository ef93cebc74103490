// A QUIC v1 client over ngtcp2 with GnuTLS for the handshake, driven over a PacketConn.
//
//   quic::Config qc;                       // DoQ: no peer streams at all
//   tls::Config tc;
//   tc.server_name = "dns.example";
//   tc.alpn = {"doq"};
//   Result<std::shared_ptr<quic::Conn>> conn = quic::Dial(c, udp, remote, tc, qc);
//   Result<std::unique_ptr<quic::Stream>> s = (*conn)->OpenStream(c);  // waits for credit
//   (*s)->Write(c, query); (*s)->CloseWrite(c); (*s)->Read(c, buf);
//   (*conn)->Close(0, "");
//
// Each connection has one driver thread that owns the ngtcp2 connection: it waits for the
// socket, for calls of the other threads and for ngtcp2's timer, and runs the ngtcp2 calls
// and every application-layer callback. The other threads hand it work under one mutex, which
// guards every ngtcp2 call: Dial sends the first flight before the driver starts, OpenStream
// opens a stream itself when credit is at hand, and while the driver sleeps a stream write or
// WakeApp sends its packets on the caller's thread.
//
// Paths: the driver gives ngtcp2 one local address, the socket's own, in every call, sends
// every datagram to the remote of the path ngtcp2 wrote it for (so a pinned socket judges
// what ngtcp2 chose), and drops datagrams from anyone but the current path's remote. It never
// migrates and ignores a server's preferred address unless Config asks to follow it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/netip/netip.h"
#include "base/quic/packet_conn.h"
#include "base/tls/tls.h"

namespace velmar::quic {

class AppLayer;

struct Config {
  // Receive window of every stream this side opens, initial and maximum alike (no auto-tuning).
  std::uint64_t stream_window = 256 * 1024;
  // Connection receive window, initial and maximum alike.
  std::uint64_t connection_window = 1024 * 1024;
  // Streams the peer may open: DoQ 0 and 0; HTTP/3 0 and 3 (its control and QPACK streams).
  std::uint64_t peer_bidi_streams = 0;
  std::uint64_t peer_uni_streams = 0;
  // Offered in this order, and sent as SNI (a name only; an IP literal is never sent). Empty:
  // the tls::Config's alpn and server_name.
  std::vector<std::string> alpn;
  std::string server_name;
  // Ack-eliciting packets received before their acknowledgement leaves at once rather than at
  // the delayed-ACK timer (ngtcp2 waits an eighth of the smoothed RTT, at most max_ack_delay).
  // 2 is RFC 9000's suggestion; 1 acknowledges each in the round that read it, sparing the
  // timer's wake-up.
  std::size_t ack_threshold = 2;
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  // Moves to a server's preferred IPv4 or IPv6 address after the handshake. Off: the pin must
  // be able to see what happens when a transport does follow one.
  bool follow_preferred_address = false;
  // Runs on the driver thread for every stream the stream API did not open (HTTP/3 plugs in
  // here). Without one, data on such streams is read and dropped.
  std::shared_ptr<AppLayer> app;
};

// A peer's RESET_STREAM or STOP_SENDING, or this side's own cancel, on one stream. ngtcp2 0.12
// tells of a peer's STOP_SENDING only by refusing more data, so a write stopped that way may
// fail with code 0 before the stream's close gives the peer's code.
struct StreamError {
  std::int64_t stream_id = -1;
  std::uint64_t code = 0;
  bool remote = false;
};

enum class CloseKind {
  kTransport,           // a transport error code (CRYPTO_ERROR included)
  kApplication,         // an application error code
  kVersionNegotiation,  // the server answered with a Version Negotiation packet
  kIdle,                // the idle time-out passed
};

// How the connection ended, from ngtcp2_conn_get_connection_close_error for a peer's close.
struct ConnectionClosed {
  CloseKind kind = CloseKind::kTransport;
  std::uint64_t code = 0;
  std::string reason;
  bool remote = false;
};

// Transport error codes 0x100-0x1ff carry a TLS alert (code - 0x100).
inline constexpr std::uint64_t kCryptoError = 0x100;

// A connection closed by Close, or one whose end was seen before.
inline const Error& ErrClosed = errors::Sentinel("quic: connection closed");

// One buffer of stream data, laid out like ngtcp2_vec and nghttp3_vec.
struct Vec {
  const std::uint8_t* base = nullptr;
  std::size_t len = 0;
};

// What an application layer may do from its callbacks, on the driver thread.
class AppHost {
 public:
  virtual ~AppHost() = default;
  virtual Result<std::int64_t> OpenBidiStream() = 0;
  virtual Result<std::int64_t> OpenUniStream() = 0;
  // Gives the peer back n bytes of credit on the stream and the connection once the layer
  // has used them.
  virtual void Consume(std::int64_t stream_id, std::size_t n) = 0;
  // RESET_STREAM and STOP_SENDING, or one of them, with an application code.
  virtual void ShutdownStream(std::int64_t stream_id, std::uint64_t code) = 0;
  virtual void ShutdownRead(std::int64_t stream_id, std::uint64_t code) = 0;
  virtual void ShutdownWrite(std::int64_t stream_id, std::uint64_t code) = 0;
};

// An application protocol over the connection, called with the connection's lock held: on the
// driver thread, or in WakeApp on the caller's thread while the driver sleeps. An error
// from any callback closes the connection with that error.
class AppLayer {
 public:
  virtual ~AppLayer() = default;
  // The handshake completed; the layer opens its own streams here.
  virtual Error OnHandshakeDone(AppHost&) { return {}; }
  // Conn::WakeApp was called (work that another thread queued for the layer).
  virtual Error OnWake(AppHost&) { return {}; }
  virtual Error OnStreamData(AppHost& host, std::int64_t stream_id,
                             std::span<const std::uint8_t> data, bool fin) = 0;
  // Bytes [offset, offset + n) of the stream were acknowledged: the layer may free them.
  virtual Error OnAcked(AppHost&, std::int64_t /*stream_id*/, std::uint64_t /*offset*/,
                        std::uint64_t /*n*/) {
    return {};
  }
  // The stream is gone; code is the first application code sent or received, when any.
  virtual Error OnStreamClose(AppHost&, std::int64_t /*stream_id*/,
                              std::optional<std::uint64_t> /*code*/) {
    return {};
  }
  virtual Error OnStreamReset(AppHost&, std::int64_t /*stream_id*/, std::uint64_t /*code*/) {
    return {};
  }
  // The peer gave more credit on a stream the layer was blocked on.
  virtual Error OnExtendMaxStreamData(AppHost&, std::int64_t /*stream_id*/) { return {}; }
  // The next data to send: fills vecs (at most its size), sets *stream_id (-1: nothing) and
  // *fin, and gives the number of vecs filled.
  virtual Result<std::size_t> NextWrite(AppHost& host, std::int64_t* stream_id, bool* fin,
                                        std::span<Vec> vecs) = 0;
  // n bytes of the stream (and its FIN, when NextWrite set it and n covered everything) went
  // into a packet.
  virtual Error Wrote(AppHost& host, std::int64_t stream_id, std::size_t n) = 0;
  // The stream cannot take more now: flow control (blocked) or its sending side is shut.
  virtual Error WriteBlocked(AppHost&, std::int64_t /*stream_id*/) { return {}; }
  virtual Error WriteShut(AppHost&, std::int64_t /*stream_id*/) { return {}; }
  // The connection ended with err (the one Conn::Err gives); no callback follows. The layer
  // wakes whoever waits on it at the next Unlocked, since nothing else tells it.
  virtual void OnClosed(const Error& /*err*/) {}
  // The connection's lock was let go after callbacks may have run: by the driver before it
  // sleeps or ends, or at the end of Conn::WakeApp. Not under the lock, and never while another
  // callback runs on the same thread. A layer wakes its own waiters here rather than in a
  // callback, where a waiter would wake only to block on the connection's lock.
  virtual void Unlocked() {}
};

class Conn;

// A bidirectional stream this side opened through the stream API. One reader and one writer
// may use it at the same time. Errors: a StreamError (the peer's reset or stop, or this side's
// Cancel), the connection's end (a ConnectionClosed, a time-out, ...), or the context's error.
class Stream {
 public:
  ~Stream();  // cancels with code 0 unless both directions ended
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::int64_t ID() const { return id_; }

  // Waits until all of data went into packets (not until it was acknowledged).
  Error Write(const ctx::Context& c, std::span<const std::uint8_t> data);
  // Sends FIN after what was written; waits until it went out.
  Error CloseWrite(const ctx::Context& c);
  // Write and CloseWrite in one: data and FIN may share a packet, and the caller waits once.
  Error WriteAndClose(const ctx::Context& c, std::span<const std::uint8_t> data);
  // Waits for at least one byte; 0 once the peer's FIN was read. An empty buf gives 0 at once.
  Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf);
  // Reads exactly buf's length; the FIN before it is errors::ErrUnexpectedEOF (wrapped), or
  // errors::ErrEOF when nothing came.
  Error ReadFull(const ctx::Context& c, std::span<std::uint8_t> buf);
  // RESET_STREAM and STOP_SENDING with code; later calls give StreamError{code, remote false}.
  void Cancel(std::uint64_t code);

 private:
  friend class Conn;
  Error Send(const ctx::Context& c, std::span<const std::uint8_t> data, bool fin);
  Stream(std::shared_ptr<Conn> conn, std::int64_t id) : conn_(std::move(conn)), id_(id) {}
  std::shared_ptr<Conn> conn_;
  std::int64_t id_;
};

// An established connection. Its streams keep it alive; Close or the last owner's release ends
// it (the destructor closes with application code 0). A full socket buffer loses the datagram
// like the network would (ngtcp2 sends again); any other send error ends the connection with
// that error, which every later call gives.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a bidirectional stream, waiting while the peer's stream limit is reached.
  Result<std::unique_ptr<Stream>> OpenStream(const ctx::Context& c);

  // Sends CONNECTION_CLOSE with an application code and reason and waits for the driver to
  // end. Later calls give ErrClosed; a connection already ended gives nothing. Never from an
  // AppLayer callback (the driver would wait for itself).
  Error Close(std::uint64_t code, std::string_view reason);

  // The error the connection ended with; empty while it runs.
  Error Err() const;

  // The handshake's TLS state (the same the verify callback saw, alpn filled).
  const tls::ConnState& TLSState() const;
  netip::AddrPort Remote() const;

  // Runs AppLayer::OnWake soon: here while the driver sleeps, else on the driver thread.
  void WakeApp();

 private:
  friend class Stream;
  std::unique_ptr<Impl> impl_;
};

// Runs the QUIC and TLS handshake towards remote over pc, which must outlive the connection.
// TLS 1.3 only, with GnuTLS's own certificate check off: the chain goes to our verifier
// (tls::VerifyChain, which refuses under VerifyMode::kRoots and under kInsecureSkip only fills
// the state's verified and verify_error) and to tls.verify_callback with a tls::ConnState. The
// chain check runs on a short-lived helper thread beside GnuTLS's check of the server's
// signature, and is done before the callback runs (on the driver thread, as ever).
// Failures: the callback's or the verifier's error; a ConnectionClosed from the peer (its
// CRYPTO_ERROR also holding a tls::AlertError); a time-out (net::SysError ETIMEDOUT) when no
// handshake completed in time; c's error; "tls: ..." for a local TLS failure; the socket's
// error for a send that failed other than for a full buffer.
Result<std::shared_ptr<Conn>> Dial(const ctx::Context& c, PacketConn& pc,
                                   const netip::AddrPort& remote, const tls::Config& tls,
                                   const Config& config);

}  // namespace velmar::quic
