/*
 * Sends a DNS query to one server and returns the decoded reply with its round-trip time. Exchange
 * packs the message once, then gives each attempt its own time limit and a newly dialled socket
 * over UDP or TCP. A timeout leads to the next attempt, other errors end the loop, and a truncated
 * UDP reply sends the same message through Exchange again over TCP. The ID read from the packed
 * bytes ties replies to the query.
 */
#include "probe/dnsprobe/exchange.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/clock/clock.h"
#include "probe/rxstamp/holder.h"

namespace velmar::dnsprobe {
namespace {

// Gives the stamp holder back when the exchange ends.
struct HoldGuard {
  // Empty when no stamps were asked for, hence the test before the call. A copied guard would
  // release twice.
  rxstamp::ReleaseFunc release;
  ~HoldGuard() {
    if (release) release();
  }
};

// The ID is the first two bytes, high byte first: 0x12 0x34 gives 0x1234. Shorter input gives 0.
std::uint16_t IDOf(std::span<const std::uint8_t> wire) {
  return wire.size() < 2 ? 0 : static_cast<std::uint16_t>(wire[0] << 8 | wire[1]);
}

}  // namespace

bool IsTimeout(const Error& err) {
  if (const net::OpError* op = errors::As<net::OpError>(err); op != nullptr && op->Timeout()) {
    return true;
  }
  return errors::Is(err, ctx::DeadlineExceeded) || net::ErrnoOf(err) == ETIMEDOUT;
}

Result<Exchanged> ExchangeUDP(const ctx::Context& c, const net::Dialer& dialer,
                              const netip::AddrPort& server, std::span<const std::uint8_t> wire,
                              std::uint16_t id, bool stamps) {
  // Taken before the socket exists and given back on every return path.
  HoldGuard hold{stamps ? rxstamp::ProcessHolder().Hold() : rxstamp::ReleaseFunc()};
  Result<net::Socket> sock = dialer.Dial(c, "udp", server);
  if (!sock) return Fail(sock.error());
  // If stamping cannot be enabled, the exchange goes on with the process's own clock.
  stamps = stamps && rxstamp::Enable(sock->FD(), 0);
  const clock::Clock& clk = clock::SystemClock();
  clock::Time sent = clk.Now();
  if (Error e = sock->WriteAll(c, wire)) return Fail(std::move(e));
  std::array<std::uint8_t, kUDPSize> buf;
  std::array<std::uint8_t, rxstamp::kControlBytes> oob;
  for (;;) {
    Result<net::Datagram> d = sock->ReadDatagram(c, buf, oob, clk);
    if (!d) return Fail(d.error());
    // Read before decoding, so the time spent in Unpack stays out of the round trip when no kernel
    // stamp is used.
    clock::Time now = clk.Now();
    // This flag means that the datagram did not fit buf; it is not the DNS truncation bit, which
    // Exchange looks at.
    if ((d->flags & MSG_TRUNC) != 0) {
      return Fail(
          errors::Errorf("dnsprobe: reply from {}: {}", server.ToString(), ErrReplyTooLarge));
    }
    std::span<const std::uint8_t> got(buf.data(), d->size);
    Result<Packet> reply = Unpack(got);
    if (!reply) return Fail(reply.error());
    // A late or foreign reply is skipped; the context's deadline bounds the loop.
    if (ldns_pkt_id(reply->get()) != id) continue;
    auto [at, kernel] = std::pair{now, false};
    if (stamps) {
      if (std::optional<clock::Time> k = rxstamp::Parse(
              std::span<const std::uint8_t>(oob.data(), d->control_size), d->flags)) {
        std::tie(at, kernel) = rxstamp::Use(d->read_start, now, *k);
      }
    }
    Exchanged out{.reply = std::move(*reply), .transport = "udp"};
    // A receive time before the send would make the round trip negative. The clock is then read
    // again and kernel stays false.
    if (!clock::Before(at, sent)) {
      out.rtt = clock::Sub(at, sent);
      out.kernel = kernel;
    } else {
      out.rtt = clock::Sub(clk.Now(), sent);
    }
    return out;
  }
}

Result<Exchanged> ExchangeTCP(const ctx::Context& c, const net::Dialer& dialer,
                              const netip::AddrPort& server, std::span<const std::uint8_t> wire,
                              std::uint16_t id) {
  Result<net::Socket> sock = dialer.Dial(c, "tcp", server);
  if (!sock) return Fail(sock.error());
  std::vector<std::uint8_t> framed;
  framed.reserve(wire.size() + 2);
  // TCP messages carry a two-byte length, high byte first: 300 bytes become 0x01 0x2C. Prefix and
  // query go out in one buffer.
  framed.push_back(static_cast<std::uint8_t>(wire.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(wire.size()));
  framed.insert(framed.end(), wire.begin(), wire.end());
  const clock::Clock& clk = clock::SystemClock();
  clock::Time sent = clk.Now();
  if (Error e = sock->WriteAll(c, framed)) return Fail(std::move(e));
  std::array<std::uint8_t, 2> len{};
  if (Error e = sock->ReadFull(c, len)) return Fail(std::move(e));
  std::vector<std::uint8_t> body(static_cast<std::size_t>(len[0] << 8 | len[1]));
  if (Error e = sock->ReadFull(c, body)) return Fail(std::move(e));
  Result<Packet> reply = Unpack(body);
  if (!reply) return Fail(reply.error());
  if (ldns_pkt_id(reply->get()) != id) return Fail(ErrIDMismatch);
  return Exchanged{
      .reply = std::move(*reply), .rtt = clock::Sub(clk.Now(), sent), .transport = "tcp"};
}

Result<Exchanged> Exchange(const ctx::Context& c, const net::Dialer& dialer,
                           const netip::AddrPort& server, const ldns_pkt* msg,
                           std::string_view transport, std::chrono::nanoseconds timeout,
                           int attempts, rxstamp::Clock* clk) {
  Result<std::vector<std::uint8_t>> wire = Pack(msg);
  if (!wire) return Fail(wire.error());
  std::uint16_t id = IDOf(*wire);
  bool udp = transport == "udp";
  if (!udp) attempts = 1;
  Error last;
  for (int i = 0; i < attempts; ++i) {
    // Derived from c, so an attempt ends at the earlier of the two limits; three attempts of 2 s
    // can take 6 s.
    auto [ac, cancel] = ctx::WithTimeout(c, timeout);
    Result<Exchanged> r = udp ? ExchangeUDP(ac, dialer, server, *wire, id)
                              : ExchangeTCP(ac, dialer, server, *wire, id);
    cancel();
    if (!r) {
      // A cancelled c is reported as such, whatever error the socket gave. When c's own deadline
      // has passed, another attempt would be pointless, so the attempt's error is returned.
      if (c.Done() && errors::Is(c.Err(), ctx::Canceled)) return Fail(c.Err());
      if (c.Done() || !IsTimeout(r.error())) return r;
      last = r.error();
      continue;
    }
    if (udp && ldns_pkt_tc(r->reply.get())) {
      // Cannot recurse further, since the truncation test applies to UDP alone. The cut reply adds
      // no sample to clk; the TCP reply does.
      return Exchange(c, dialer, server, msg, "tcp", timeout, 1, clk);
    }
    if (clk != nullptr) clk->Add(r->kernel);
    return r;
  }
  // Made only here: an error value costs allocations, and nearly every exchange gets a reply.
  if (!last) last = errors::New("dnsprobe: no attempt made");
  return Fail(last);
}

}  // namespace velmar::dnsprobe
