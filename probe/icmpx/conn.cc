/*
 * Opens an ICMP socket, gives it a random echo identifier and sends echo requests on it. Both
 * public openers share one helper, which falls back from a datagram to a raw socket and returns a
 * connection only once the socket and its identifier are both there. Each send then sets its TTL,
 * takes the time and writes under one lock.
 */
#include "probe/icmpx/conn.h"

#include <cerrno>
#include <chrono>

#include "base/crypto/random.h"
#include "base/net/socket.h"
#include "probe/icmpx/packet.h"

namespace velmar::icmpx {

Conn::Conn(std::unique_ptr<Sock> s, int family, Mode mode, std::uint16_t id)
    : s_(std::move(s)), family_(family), mode_(mode), id_(id) {}

Error Conn::Close() {
  s_->Stop();
  return s_->Close();
}

bool Conn::EnableRxStamps() { return s_->EnableStamps(0); }

Result<clock::Time> Conn::SendEcho(const netip::Addr& dst, std::int64_t seq, int ttl,
                                   std::span<const std::uint8_t> payload, const ctx::Context& c) {
  const std::vector<std::uint8_t> msg = EchoRequest(family_, id_, seq, payload);
  const netip::Addr to = dst.WithZone("");
  // Held through the pause below as well, so the TTL set here still applies to the second write;
  // other senders wait meanwhile.
  std::lock_guard lock(mu_);
  if (ttl > 0) {
    if (Error e = s_->SetTTL(family_, ttl)) return Fail(e);
  }
  clock::Time sent = clock::SystemClock().Now();
  Error e = s_->WriteTo(msg, to);
  if (e && mode_ == Mode::kDatagram && net::ErrnoOf(e) == EPERM) {
    // A ping socket refuses sends for a moment while the kernel's ping rate limit holds.
    if (c.Wait(std::chrono::milliseconds(50))) return Fail(c.Err());
    // Taken afresh, or the 50 ms pause would count as round-trip time.
    sent = clock::SystemClock().Now();
    e = s_->WriteTo(msg, to);
  }
  if (e) return Fail(e);
  return sent;
}

namespace {

Result<std::unique_ptr<Conn>> Open(int family, bool datagram_ok) {
  if (family != 4 && family != 6) return Fail(errors::Errorf("icmpx: bad family {}", family));
  Result<std::unique_ptr<Sock>> s = Fail(Error{});
  Mode mode = Mode::kDatagram;
  if (datagram_ok) s = OpenSock(family, Mode::kDatagram);
  if (!datagram_ok || !s) {
    mode = Mode::kRaw;
    s = OpenSock(family, Mode::kRaw);
    if (!s) {
      return Fail(errors::Errorf("icmpx: open ICMPv{} socket: {}", family, s.error()));
    }
  }
  Result<std::uint64_t> r = crypto::RandomUint64();
  if (!r) {
    errors::Ignore((*s)->Close());
    return Fail(errors::Errorf("icmpx: echo identifier: {}", r.error()));
  }
  // The remainder is 0 to 65533, so the identifier is 1 to 65534: a draw of 65534 leaves 0 and
  // gives 1.
  auto id = static_cast<std::uint16_t>(*r % 65534 + 1);
  return std::make_unique<Conn>(std::move(*s), family, mode, id);
}

}  // namespace

Result<std::unique_ptr<Conn>> Listen(int family, bool datagram_ok) {
  return Open(family, datagram_ok);
}
Result<std::unique_ptr<Conn>> ListenRaw(int family) { return Open(family, false); }

}  // namespace velmar::icmpx
