// The UDP socket a QUIC measurement runs over, pinned to the one destination the target guard
// approved: the QUIC transport chooses where its datagrams go (path validation, migration, a
// server's preferred address), so every send is judged here against that destination.
//
//   auto conn = quicx::Listen(guard, dst);       // the guard's refusal, before any socket
//   if (!conn) return conn.error();
//   ... quic transport drives (*conn) as a quic::PacketConn ...
//   if (Error refused = (*conn)->Refusal()) return refused;   // in place of the transport's error
//   phase = (*conn)->Answered() ? kTLS : kConnect;
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/netip/netip.h"
#include "base/quic/packet_conn.h"
#include "base/quic/quic.h"
#include "base/tls/tls.h"
#include "netguard/guard.h"

namespace velmar::quicx {

// A point in time a socket's reads or writes end at; none: they never time out.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The datagram socket a PinnedConn forwards to. Sends and reads never block; Wait blocks.
// Implementations are safe for concurrent reads, writes and waits; Close may run beside them.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // Sends one datagram; a full buffer fails with an error that net::ErrnoOf gives EAGAIN for.
  virtual Result<std::size_t> WriteTo(std::span<const std::uint8_t> dgram,
                                      const netip::AddrPort& to) = 0;
  // Reads one waiting datagram into buf (cut to its length); none waiting: EAGAIN as above.
  virtual Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, netip::AddrPort* from) = 0;
  // Waits until the socket is ready for events (POLLIN, POLLOUT), c ends, or the deadline of
  // that direction passes (a time-out error).
  virtual Error Wait(const ctx::Context& c, short events) = 0;

  virtual int FD() const = 0;
  virtual Result<netip::AddrPort> LocalAddr() const = 0;
  // Releases the socket; later calls fail. A second Close does nothing.
  virtual Error Close() = 0;

  // Reads and writes (and waits) after their deadline fail with a time-out; SetDeadline sets
  // both.
  virtual Error SetDeadline(Deadline d) = 0;
  virtual Error SetReadDeadline(Deadline d) = 0;
  virtual Error SetWriteDeadline(Deadline d) = 0;
};

// Sockets whose kernel buffers can be sized implement these beside DatagramSocket.
class ReadBufferSizer {
 public:
  virtual ~ReadBufferSizer() = default;
  virtual Error SetReadBuffer(int bytes) = 0;
};
class WriteBufferSizer {
 public:
  virtual ~WriteBufferSizer() = default;
  virtual Error SetWriteBuffer(int bytes) = 0;
};

// A non-blocking UDP socket of one family, bound to the wildcard address on an ephemeral port
// and never connected. Errors of its operations are net::OpErrors ("write udp4 0.0.0.0:40000->
// 192.0.2.1:443: ..."); a deadline that passed gives one whose Timeout() is true.
class UDPSocket final : public DatagramSocket, public ReadBufferSizer, public WriteBufferSizer {
 public:
  // family is AF_INET or AF_INET6 (an IPv6-only socket); the socket call's error unchanged.
  static Result<std::unique_ptr<UDPSocket>> Open(int family);
  ~UDPSocket() override;
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // An IPv4-mapped destination on an IPv4 socket is sent to as plain IPv4.
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> dgram,
                              const netip::AddrPort& to) override;
  Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, netip::AddrPort* from) override;
  Error Wait(const ctx::Context& c, short events) override;
  int FD() const override { return fd_.load(); }
  Result<netip::AddrPort> LocalAddr() const override;
  Error Close() override;
  Error SetDeadline(Deadline d) override;
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  Error SetReadBuffer(int bytes) override;
  Error SetWriteBuffer(int bytes) override;

 private:
  UDPSocket(int fd, int closing, int family, netip::AddrPort local);
  // The OpError of op on this socket towards to (may be empty) with cause err.
  Error Failed(const char* op, const netip::AddrPort& to, Error err) const;
  // True when the deadline held in d (nanoseconds on the steady clock, 0 for none) has passed.
  static bool Passed(const std::atomic<std::int64_t>& d);

  // Close takes it exclusively so that no call uses the descriptor number after it was freed
  // (and possibly reused by another socket of the process); every other call holds it shared.
  mutable std::shared_mutex close_mu_;
  std::atomic<int> fd_;
  const int closing_;  // an eventfd Close makes readable, ending every Wait
  const int family_;
  const netip::AddrPort local_;
  std::atomic<std::int64_t> read_deadline_{0};
  std::atomic<std::int64_t> write_deadline_{0};
};

// The message SetReadBuffer and SetWriteBuffer give for a socket that cannot size that buffer.
inline const Error& ErrNoReadBuffer =
    errors::Sentinel("quicx: the underlying connection cannot set its receive buffer");
inline const Error& ErrNoWriteBuffer =
    errors::Sentinel("quicx: the underlying connection cannot set its send buffer");

// A datagram socket whose sends may go only to dst. Reads are passed through from anyone (the
// QUIC transport drops what is not from its path) and note whether dst ever spoke. The QUIC
// transport may call WriteTo and ReadFrom from its threads at the same time while the probe's
// thread reads Refusal and Answered; those two are atomic and nothing else is shared.
class PinnedConn final : public quic::PacketConn {
 public:
  // Over any datagram socket; dst is held unmapped (an IPv4-mapped address as plain IPv4).
  PinnedConn(std::unique_ptr<DatagramSocket> sock, const netip::AddrPort& dst);
  ~PinnedConn() override;
  PinnedConn(const PinnedConn&) = delete;
  PinnedConn& operator=(const PinnedConn&) = delete;

  // The pinned destination, unmapped.
  const netip::AddrPort& Dst() const { return dst_; }

  // The QUIC and TLS handshake towards Dst() over this socket, which must outlive the
  // connection; quic::Dial's errors unchanged (a refused send among them: see Refusal).
  Result<std::shared_ptr<quic::Conn>> Dial(const ctx::Context& c, const tls::Config& tls,
                                           const quic::Config& config);

  // Sends to `to` when its unmapped address and its port equal Dst(), as Dst() (the socket's
  // family); anything else sends nothing and fails with a BlockedError (host: to's text, empty
  // without an address; no ip; reason "unchecked_address"), the first of which is kept.
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> dgram,
                              const netip::AddrPort& to) override;
  // The socket's read unchanged, whoever sent it; a datagram from Dst() sets Answered.
  Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, netip::AddrPort* from) override;
  int FD() const override { return sock_->FD(); }
  Result<netip::AddrPort> LocalAddr() const override { return sock_->LocalAddr(); }
  // Forwarded when the socket can size that buffer, else ErrNoReadBuffer / ErrNoWriteBuffer
  // (the socket stays usable).
  Error SetReadBuffer(int bytes) override;
  Error SetWriteBuffer(int bytes) override;

  // Forwarded to the socket unchanged.
  Error Wait(const ctx::Context& c, short events) { return sock_->Wait(c, events); }
  Error Close() { return sock_->Close(); }
  Error SetDeadline(Deadline d) { return sock_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) { return sock_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) { return sock_->SetWriteDeadline(d); }

  // The first refused send's BlockedError; none when every send went to Dst().
  Error Refusal() const;
  // True once a datagram from Dst() was read.
  bool Answered() const { return answered_.load(std::memory_order_acquire); }

 private:
  // Unmapped address and port equal to dst_.
  bool IsDst(const netip::AddrPort& ap) const;

  const std::unique_ptr<DatagramSocket> sock_;
  const netip::AddrPort dst_;
  // Set once by compare and swap, freed with the connection.
  std::atomic<const Error*> refused_{nullptr};
  std::atomic<bool> answered_{false};
};

// Asks guard about dst as given (its error unchanged, before any socket exists), then opens a
// UDP socket in dst's family (an IPv4-mapped address counts as IPv4) pinned to dst.
Result<std::unique_ptr<PinnedConn>> Listen(const netguard::Checker& guard,
                                           const netip::AddrPort& dst);

}  // namespace velmar::quicx
