/*
 * Runs the demultiplexer against an in-memory socket, so that the test decides what arrives, what
 * the queue answers and how sends fail. MakeRig builds the fake, hands it through a Conn to
 * NewDemux and keeps a bare pointer to it for pushing datagrams and looking at writes. The usual
 * path is to register a key, push bytes, let Settle wait until the reader has handed them on, and
 * then look at the waiter with TryReceive. The reader thread and the test share the fake's queue,
 * flags and counters under one mutex. The fake's public settings are not locked and have to be in
 * place before the reader starts.
 */
#include "probe/icmpx/demux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/net/socket.h"

namespace velmar::icmpx {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Steady = std::chrono::steady_clock;

// The parse result is dereferenced unchecked, so s must be a valid address literal.
netip::Addr A(const char* s) { return *netip::ParseAddr(s); }

// kTarget is the address the IPv4 rigs probe, kRouter the sender of ICMP errors about it, and
// kOther a host whose packets must not match.
const netip::Addr kTarget = A("12.0.0.2");
const netip::Addr kRouter = A("11.255.0.254");
const netip::Addr kOther = A("12.0.0.3");
// The identifier given to the Conn. Keys on a raw socket carry it; keys on a datagram socket carry
// 0 instead.
constexpr std::uint16_t kID = 0x4242;

struct Datagram {
  Datagram(Bytes b, netip::Addr f, clock::Time t = {})
      : bytes(std::move(b)), from(std::move(f)), at(std::move(t)) {}
  Bytes bytes;
  netip::Addr from;
  clock::Time at;
  // Stays at its defaults unless a test fills it in; Read makes it what LastRead reports.
  ReadInfo info;
};

// A socket whose datagrams the test queues. Read calls the hooks as the real one does: begin
// before each attempt, none after one that found nothing, then park (unless told not to) before
// it waits. A held queue stays unread, as if the reader were slow to get to it.
class FakeSock : public Sock {
 public:
  bool ClockSteady() override { return steady; }
  Error Close() override { return {}; }
  bool EnableStamps(int) override { return false; }
  // Stored without the mutex and read the same way in Read, so it has to be set before the first
  // Read.
  void Hook(ReadHooks h) override { hooks_ = std::move(h); }
  ReadInfo LastRead() const override { return last_; }

  // A queue_error wins over always_busy, which wins over the real count. The count is in bytes and
  // includes held datagrams: two of 8 and 28 bytes give 36, and a datagram without bytes would add
  // nothing.
  Result<std::size_t> Queued() override {
    std::lock_guard lock(mu_);
    // Counted under the same lock as the answer: a test woken from AwaitQueuedCalls cannot go on
    // until this call has settled what it returns.
    ++queued_calls_;
    cv_.notify_all();
    if (queue_error) return Fail(queue_error);
    if (always_busy) return 1;
    std::size_t n = 0;
    for (const Datagram& d : q_) n += d.bytes.size();
    return n;
  }

  Result<ReadResult> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      // Runs before the datagram leaves the queue, so there is no moment at which it is neither
      // counted by Queued nor covered by a begun read.
      if (hooks_.begin) hooks_.begin();
      std::unique_lock lock(mu_);
      // Checked ahead of the queue: after Stop, datagrams still queued stay unread.
      if (stopped_) return Fail(ErrClosed);
      if (!q_.empty() && !held_) {
        Datagram d = std::move(q_.front());
        q_.pop_front();
        // A datagram longer than the buffer is cut to fit and its rest is lost, since it has
        // already left the queue.
        std::size_t n = std::min(d.bytes.size(), buf.size());
        std::copy_n(d.bytes.begin(), n, buf.begin());
        last_ = d.info;
        return ReadResult{n, d.from, d.at, d.at, false};
      }
      // The mutex is released around the hooks, so a hook that calls into the fake does not
      // deadlock.
      lock.unlock();
      if (hooks_.none) hooks_.none();
      if (park && hooks_.park) hooks_.park();
      lock.lock();
      // The condition is tested before sleeping, so a datagram pushed while the hooks ran is not
      // missed. Waking takes nothing from the queue: the loop goes round and calls begin again
      // first.
      cv_.wait(lock, [&] { return stopped_ || (!q_.empty() && !held_); });
    }
  }

  Error SetTTL(int, int) override { return {}; }

  Error WriteTo(std::span<const std::uint8_t>, const netip::Addr& to) override {
    std::lock_guard lock(mu_);
    // Recorded even when write_error makes the send fail, so the number of writes is the number of
    // attempts, retries included.
    writes_.push_back(to);
    cv_.notify_all();
    // Runs with the mutex held, so it must not call the fake's methods that lock.
    if (on_write) on_write();
    return write_error;
  }

  // Wakes a waiting Read, which then returns ErrClosed. Nothing resets the flag, so later reads
  // fail as well.
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  void Push(Datagram d) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(d));
    cv_.notify_all();
  }
  // Holding affects the next take only; a datagram the reader already has goes on. Letting go
  // wakes a reader that waits for the queue.
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    cv_.notify_all();
  }
  // Waits (10 s at most) until Queued was asked n times.
  bool AwaitQueuedCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return queued_calls_ >= n; });
  }
  bool AwaitWrites(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return writes_.size() >= n; });
  }
  // A copy made under the mutex, so the caller can look at it while sends go on.
  std::vector<netip::Addr> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

  // Set before NewDemux.
  bool steady = true;
  // When false, the reader waits without announcing it through the park hook.
  bool park = true;
  // Makes Queued answer 1 even for an empty queue, as if datagrams never stopped coming.
  bool always_busy = false;
  Error queue_error;
  // Returned by each write while set; the default is success.
  Error write_error;
  std::function<void()> on_write;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> q_;
  bool held_ = false;
  bool stopped_ = false;
  int queued_calls_ = 0;
  std::vector<netip::Addr> writes_;
  ReadHooks hooks_;  // the reader's
  ReadInfo last_;    // the reader's
};

Bytes EchoReply(int family, std::uint16_t id, std::uint16_t seq) {
  Bytes b = EchoRequest(family, id, seq, {});
  // Changes the request's type into the reply's: 0 in ICMPv4, 129 in ICMPv6. Nothing else in the
  // message is recomputed.
  b[0] = family == 4 ? 0 : 129;
  return b;
}

// An ICMPv4 error of the type quoting an IPv4 datagram of proto towards dst, whose first eight
// bytes are `head` (an echo request or the ports of UDP and TCP).
Bytes V4Error(std::uint8_t type, int proto, const netip::Addr& dst, const Bytes& head) {
  // Eight bytes of ICMP header, then a quoted IPv4 header of 20 bytes, so `head` starts at offset
  // 28. Fields not set below, such as the code, the checksums and the quoted source, stay zero.
  Bytes b(8 + 20, 0);
  b[0] = type;
  // Version 4 and a header length of five 32-bit words, which is 20 bytes without options. In that
  // header the protocol is at offset 9 and the destination at 16 to 19.
  b[8] = 0x45;
  b[8 + 9] = static_cast<std::uint8_t>(proto);
  auto d = dst.As4();
  std::copy(d.begin(), d.end(), b.begin() + 8 + 16);
  b.insert(b.end(), head.begin(), head.end());
  return b;
}

// Ports go in network byte order: 40000 is 0x9C40 and becomes 9C 40, 33434 is 0x829A and becomes
// 82 9A. Four zero bytes fill up the eight that an ICMP error quotes.
Bytes PortsHead(std::uint16_t src, std::uint16_t dst) {
  return {static_cast<std::uint8_t>(src >> 8),
          static_cast<std::uint8_t>(src),
          static_cast<std::uint8_t>(dst >> 8),
          static_cast<std::uint8_t>(dst),
          0,
          0,
          0,
          0};
}

// d owns the fake through its Conn, so sock is valid only as long as d lives. It can still be read
// after Close.
struct Rig {
  FakeSock* sock = nullptr;
  std::unique_ptr<Demux> d;
};

Rig MakeRig(int family, Mode mode, const netip::Addr& target, Parser parse = Parse,
            DemuxOptions o = {}, const std::function<void(FakeSock&)>& setup = {}) {
  auto fake = std::make_unique<FakeSock>();
  // Runs before NewDemux, because from then on the reader may be using the settings.
  if (setup) setup(*fake);
  Rig r;
  // Taken before the fake is moved into the Conn, which leaves this unique_ptr empty.
  r.sock = fake.get();
  r.d = NewDemux(std::make_unique<Conn>(std::move(fake), family, mode, kID), target,
                 std::move(parse), o);
  return r;
}

// Everything pushed has been handed on: the fake's queue counts what the reader has not taken.
void Settle(Demux& d) { ASSERT_FALSE(d.Sync(ctx::Background())); }

// A key is the protocol with identifier and sequence for an echo, or with source and destination
// port for quoted UDP and TCP. An error is matched by what it quotes, so it may come from kRouter,
// while an echo reply has to come from the target itself. A datagram socket leaves the identifier
// out of the match: a reply with identifier 999 reaches Key{1, 0, 5}.
TEST(DemuxTest, HandsEachMessageToTheWaiterOfItsKey) {
  struct Case {
    std::string name;
    int family;
    Mode mode;
    Key key;  // registered
    Datagram msg;
    bool delivered;
  };
  const netip::Addr target6 = A("2a00:12::2");
  const std::vector<Case> cases = {
      {"raw echo reply", 4, Mode::kRaw, Key{1, kID, 5}, {EchoReply(4, kID, 5), kTarget}, true},
      {"raw echo reply of another identifier",
       4,
       Mode::kRaw,
       Key{1, kID, 5},
       {EchoReply(4, kID + 1, 5), kTarget},
       false},
      {"raw echo reply of another sequence",
       4,
       Mode::kRaw,
       Key{1, kID, 5},
       {EchoReply(4, kID, 6), kTarget},
       false},
      {"datagram echo reply, the kernel's identifier",
       4,
       Mode::kDatagram,
       Key{1, 0, 5},
       {EchoReply(4, 999, 5), kTarget},
       true},
      {"datagram echo reply keyed with our identifier",
       4,
       Mode::kDatagram,
       Key{1, kID, 5},
       {EchoReply(4, kID, 5), kTarget},
       false},
      {"echo reply from another source",
       4,
       Mode::kRaw,
       Key{1, kID, 5},
       {EchoReply(4, kID, 5), kOther},
       false},
      {"time exceeded quoting our echo to the target",
       4,
       Mode::kRaw,
       Key{1, kID, 7},
       {V4Error(11, 1, kTarget, EchoRequest(4, kID, 7, {})), kRouter},
       true},
      {"time exceeded quoting an echo to another address",
       4,
       Mode::kRaw,
       Key{1, kID, 7},
       {V4Error(11, 1, kOther, EchoRequest(4, kID, 7, {})), kRouter},
       false},
      {"unreachable quoting UDP to the target",
       4,
       Mode::kRaw,
       Key{17, 40000, 33434},
       {V4Error(3, 17, kTarget, PortsHead(40000, 33434)), kRouter},
       true},
      {"unreachable quoting TCP, ports swapped",
       4,
       Mode::kRaw,
       Key{6, 40000, 443},
       {V4Error(3, 6, kTarget, PortsHead(443, 40000)), kRouter},
       false},
      {"datagram error queue entry, the kernel's identifier",
       4,
       Mode::kDatagram,
       Key{1, 0, 9},
       {V4Error(3, 1, kTarget, EchoRequest(4, 4321, 9, {})), kRouter},
       true},
      {"IPv6 datagram echo reply",
       6,
       Mode::kDatagram,
       Key{58, 0, 5},
       {EchoReply(6, 77, 5), target6},
       true},
      {"IPv6 raw echo reply under the IPv4 protocol",
       6,
       Mode::kRaw,
       Key{1, kID, 5},
       {EchoReply(6, kID, 5), target6},
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig r = MakeRig(tc.family, tc.mode, tc.family == 4 ? kTarget : target6);
    std::shared_ptr<Waiter> w = r.d->Register(tc.key);
    r.sock->Push(tc.msg);
    // Without this an empty waiter could just mean that the reader was slow, and the cases that
    // expect no delivery would prove nothing.
    Settle(*r.d);
    std::optional<Packet> p = w->TryReceive();
    ASSERT_EQ(p.has_value(), tc.delivered);
    if (p) {
      // For an error this is the router that sent it, not the destination it quotes.
      EXPECT_EQ(p->from, tc.msg.from);
    }
    EXPECT_FALSE(r.d->Close());
  }
}

TEST(DemuxTest, EchoKeyFollowsTheSocketKind) {
  struct Case {
    int family;
    Mode mode;
    std::int64_t seq;
    Key want;
  };
  // Sequences are cut to 16 bits: 65536 + 3 becomes 3, while 65535 still fits and stays.
  for (const Case& tc : {
           Case{4, Mode::kRaw, 5, Key{1, kID, 5}},
           Case{4, Mode::kDatagram, 5, Key{1, 0, 5}},
           Case{6, Mode::kRaw, 65536 + 3, Key{58, kID, 3}},
           Case{6, Mode::kDatagram, 65535, Key{58, 0, 65535}},
       }) {
    // The target is IPv4 in the IPv6 cases too: the key's protocol, 1 or 58, follows the socket's
    // family and not the target's.
    Rig r = MakeRig(tc.family, tc.mode, kTarget);
    EXPECT_EQ(r.d->EchoKey(tc.seq), tc.want) << tc.family << " " << tc.seq;
  }
}

TEST(DemuxTest, AZeroSourceNeverReachesTheParser) {
  // Atomic because the parser runs on the reader's thread while the test reads the count.
  std::atomic<int> parsed{0};
  // A parser that would hand everything to the target's waiter.
  Parser accept_all = [&](int, std::span<const std::uint8_t>, const netip::Addr&,
                          const clock::Time&) {
    ++parsed;
    Packet p;
    p.kind = Kind::kEchoReply;
    p.proto = 1;
    p.dst = kTarget;
    p.id = kID;
    p.seq = 1;
    return std::optional<Packet>(p);
  };
  Rig r = MakeRig(4, Mode::kRaw, kTarget, accept_all);
  std::shared_ptr<Waiter> w = r.d->Register(Key{1, kID, 1});
  r.sock->Push({EchoReply(4, kID, 1), netip::Addr{}});
  Settle(*r.d);
  // The parser would have accepted the message, so a count of 0 shows that the source was checked
  // before parsing.
  EXPECT_EQ(parsed.load(), 0);
  EXPECT_FALSE(w->TryReceive());
  // The same bytes with a real source get through, which shows that the source alone made the
  // difference and that the reader went on.
  r.sock->Push({EchoReply(4, kID, 1), kTarget});
  Settle(*r.d);
  EXPECT_EQ(parsed.load(), 1);
  EXPECT_TRUE(w->TryReceive());
}

TEST(DemuxTest, TheFirstPacketOfAKeyWinsAndTheSecondIsDropped) {
  Rig r = MakeRig(4, Mode::kRaw, kTarget);
  std::shared_ptr<Waiter> w = r.d->Register(Key{1, kID, 5});
  // The two replies are equal in bytes and source; only their times tell which one the waiter
  // kept.
  const clock::Time first = clock::Time::FromUnixMillis(1'000);
  const clock::Time second = clock::Time::FromUnixMillis(2'000);
  r.sock->Push({EchoReply(4, kID, 5), kTarget, first});
  r.sock->Push({EchoReply(4, kID, 5), kTarget, second});
  Settle(*r.d);
  std::optional<Packet> p = w->TryReceive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at.UnixMillis(), 1'000);
  EXPECT_FALSE(w->TryReceive()) << "the second was dropped, not kept for later";
}

TEST(DemuxTest, ASecondRegisterTakesOverTheKey) {
  Rig r = MakeRig(4, Mode::kRaw, kTarget);
  const Key k{1, kID, 5};
  std::shared_ptr<Waiter> old = r.d->Register(k);
  std::shared_ptr<Waiter> now = r.d->Register(k);
  r.sock->Push({EchoReply(4, kID, 5), kTarget});
  Settle(*r.d);
  EXPECT_FALSE(old->TryReceive());
  EXPECT_TRUE(now->TryReceive());

  // The TryReceive above emptied this waiter, so a packet that still reached it would show.
  r.d->Unregister(k);
  r.sock->Push({EchoReply(4, kID, 5), kTarget});
  Settle(*r.d);
  EXPECT_FALSE(now->TryReceive()) << "nothing after Unregister";
}

TEST(DemuxTest, ReceiveWaitsForThePacketOrItsLimit) {
  Rig r = MakeRig(4, Mode::kRaw, kTarget);
  std::shared_ptr<Waiter> w = r.d->Register(Key{1, kID, 5});
  {
    // The packet comes while the waiter waits.
    std::jthread later([&] { r.sock->Push({EchoReply(4, kID, 5), kTarget}); });
    Result<Packet> p = w->Receive(ctx::Background(), Steady::now() + 60s);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->seq, 5);
  }
  // The waiter is empty again after the first Receive, so this call can end only by its limit.
  const auto t0 = Steady::now();
  Result<Packet> p = w->Receive(ctx::Background(), t0 + 50ms);
  ASSERT_FALSE(p);
  EXPECT_TRUE(errors::Is(p.error(), ctx::DeadlineExceeded));
  EXPECT_GE(Steady::now() - t0, 50ms);

  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // The cancel may come before Receive starts or while it waits; the outcome has to be the same.
  // No limit is given below, so the context alone can end that wait.
  std::jthread canceller([&] { cancel(); });
  p = w->Receive(c);
  ASSERT_FALSE(p);
  EXPECT_TRUE(errors::Is(p.error(), ctx::Canceled));
}

// An empty queue with the reader waiting is success, even for a caller whose context has ended.
// Where always_busy hides that, success needs a handed datagram that arrived after Sync began, and
// a clock that was not stepped, since otherwise the two times cannot be compared. Failing both,
// Sync waits until the context or the cap ends it.
TEST(DemuxTest, SyncOutcomes) {
  enum class Caller { kBackground, kCancelled, kDeadline };
  struct Case {
    std::string name;
    bool always_busy;
    Error queue_error;
    bool steady;
    std::chrono::nanoseconds arrival;  // of a handed datagram, from now; 0: none
    Caller caller;
    bool close_first;
    std::chrono::nanoseconds cap;
    Error want;  // empty: success
    // Shows that Sync really waited for the cap or the deadline and did not give up early.
    std::chrono::nanoseconds min_wait;
  };
  // Holds both the sentinel and the errno, so the case also covers finding ErrQueueUnknown inside
  // a composed error.
  const Error sys = errors::Wrap(std::vector<Error>{ErrQueueUnknown, net::Errno(ENOTTY)},
                                 "icmpx: the socket cannot tell (SIOCINQ: ENOTTY)");
  const std::vector<Case> cases = {
      {"empty queue, reader waiting",
       false,
       {},
       true,
       0ns,
       Caller::kBackground,
       false,
       60s,
       {},
       0ns},
      {"empty queue, the caller's context already ended",
       false,
       {},
       true,
       0ns,
       Caller::kCancelled,
       false,
       60s,
       {},
       0ns},
      {"kernel cannot tell", false, sys, true, 0ns, Caller::kBackground, false, 60s,
       ErrQueueUnknown, 0ns},
      {"after Close", false, {}, true, 0ns, Caller::kBackground, true, 60s, ErrClosed, 0ns},
      {"datagrams keep coming",
       true,
       {},
       true,
       0ns,
       Caller::kBackground,
       false,
       100ms,
       ctx::DeadlineExceeded,
       100ms},
      {"a later arrival was handed", true, {}, true, 1h, Caller::kBackground, false, 60s, {}, 0ns},
      {"a later arrival, but the clock was stepped",
       true,
       {},
       false,
       1h,
       Caller::kBackground,
       false,
       100ms,
       ctx::DeadlineExceeded,
       100ms},
      {"only an earlier arrival was handed",
       true,
       {},
       true,
       -1h,
       Caller::kBackground,
       false,
       100ms,
       ctx::DeadlineExceeded,
       100ms},
      {"the caller cancelled",
       true,
       {},
       true,
       0ns,
       Caller::kCancelled,
       false,
       60s,
       ctx::Canceled,
       0ns},
      {"the caller's deadline comes before the cap",
       true,
       {},
       true,
       0ns,
       Caller::kDeadline,
       false,
       60s,
       ctx::DeadlineExceeded,
       100ms},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    DemuxOptions o;
    o.sync_cap = tc.cap;
    Rig r = MakeRig(4, Mode::kRaw, kTarget, Parse, o, [&](FakeSock& s) {
      s.always_busy = tc.always_busy;
      s.queue_error = tc.queue_error;
      s.steady = tc.steady;
    });
    if (tc.arrival != 0ns) {
      Datagram d{EchoReply(4, kID, 1), kTarget};
      // An hour either way dwarfs the time between this push and Sync, so whether the arrival
      // counts as later does not hang on scheduling.
      d.info.arrival = clock::SystemClock().Now().Add(tc.arrival).UnixNanos();
      r.sock->Push(d);
    }
    if (tc.close_first) {
      ASSERT_FALSE(r.d->Close());
    }
    // Taken before the caller's deadline is set, so the wait measured is never shorter than it.
    const auto t0 = Steady::now();
    ctx::Context c = ctx::Background();
    // Does nothing, so that the cancel() after Sync can be called in the background case too.
    ctx::CancelFunc cancel = [] {};
    if (tc.caller == Caller::kCancelled) {
      std::tie(c, cancel) = ctx::WithCancel(ctx::Background());
      cancel();
    } else if (tc.caller == Caller::kDeadline) {
      std::tie(c, cancel) = ctx::WithTimeout(ctx::Background(), 100ms);
    }
    Error got = r.d->Sync(c);
    const auto took = Steady::now() - t0;
    cancel();
    if (tc.want) {
      EXPECT_TRUE(errors::Is(got, tc.want)) << got.Message();
    } else {
      EXPECT_FALSE(got) << got.Message();
    }
    EXPECT_GE(took, tc.min_wait);
    // Far below every 60 s cap: those cases end on their condition, not the cap.
    EXPECT_LT(took, 30s);
  }
}

TEST(DemuxTest, SyncAnswersOnlyOnceTheQueuedDatagramWasHanded) {
  Rig r = MakeRig(4, Mode::kRaw, kTarget);
  std::shared_ptr<Waiter> w = r.d->Register(Key{1, kID, 5});
  // Has to come before the push, or the waiting reader could take the datagram at once.
  r.sock->Hold(true);
  r.sock->Push({EchoReply(4, kID, 5), kTarget});
  // Starts as an error, so an empty value at the end must have come from Sync.
  Error got = errors::New("unset");
  std::jthread syncer([&] { got = r.d->Sync(ctx::Background()); });
  // Sync has seen the datagram queued before the reader may take it.
  ASSERT_TRUE(r.sock->AwaitQueuedCalls(1));
  r.sock->Hold(false);
  // Both waits for the answer and makes it visible to this thread, which must not read `got`
  // earlier.
  syncer.join();
  EXPECT_FALSE(got) << got.Message();
  EXPECT_TRUE(w->TryReceive()) << "Sync answered before the datagram reached its waiter";
}

// Covers the gap in which the queue is empty but the waiter has nothing yet: Sync has to rely on
// the read hooks there, because Queued answers 0.
TEST(DemuxTest, SyncCountsADatagramBetweenTheQueueAndItsWaiter) {
  std::mutex mu;
  std::condition_variable cv;
  bool parsing = false;
  bool go_on = false;
  // Holds the reader in the middle of handing a datagram on: out of the queue, not yet handed.
  Parser slow = [&](int family, std::span<const std::uint8_t> msg, const netip::Addr& from,
                    const clock::Time& at) {
    std::unique_lock lock(mu);
    parsing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
    return Parse(family, msg, from, at);
  };
  Rig r = MakeRig(4, Mode::kRaw, kTarget, slow);
  std::shared_ptr<Waiter> w = r.d->Register(Key{1, kID, 5});
  r.sock->Push({EchoReply(4, kID, 5), kTarget});
  {
    // Once the parser has been entered, the datagram is out of the queue and the reader stays
    // blocked until go_on.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return parsing; }));
  }
  // An ended context makes Sync answer as soon as its checks fail: it must not call an empty
  // queue done while a datagram is on its way.
  auto [ended, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  Error got = r.d->Sync(ended);
  // With an idle reader the same ended context gives success, as SyncOutcomes shows; here the
  // datagram on its way makes the difference.
  EXPECT_TRUE(errors::Is(got, ctx::Canceled)) << got.Message();
  {
    std::lock_guard lock(mu);
    go_on = true;
    cv.notify_all();
  }
  EXPECT_FALSE(r.d->Sync(ctx::Background()));
  EXPECT_TRUE(w->TryReceive());
}

TEST(DemuxTest, NewDemuxAnswersWhenTheReaderNeverWaits) {
  const auto t0 = Steady::now();
  // NewDemux waits for the reader's first park, which never comes here, so it has to give up by
  // itself. The bounds below show that it waited at least 100 ms and returned within a second.
  Rig r = MakeRig(4, Mode::kRaw, kTarget, Parse, {}, [](FakeSock& s) { s.park = false; });
  const auto took = Steady::now() - t0;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 1s);
  // The reader sits in Read although it never said so, and Close has to end it all the same.
  EXPECT_FALSE(r.d->Close());
}

TEST(DemuxTest, AParserFaultEndsTheReaderAndCloseRaisesIt) {
  Parser throws = [](int, std::span<const std::uint8_t>, const netip::Addr&,
                     const clock::Time&) -> std::optional<Packet> {
    // Thrown on the reader's thread, where no test could catch it; the demultiplexer has to carry
    // it over to the thread that calls Close.
    throw std::runtime_error("parser broke");
  };
  Rig r = MakeRig(4, Mode::kRaw, kTarget, throws);
  r.sock->Push({EchoReply(4, kID, 5), kTarget});
  // The reader ended in the middle of a datagram: Sync knows it will never be handed.
  Error got = r.d->Sync(ctx::Background());
  // Sync reports just that the reader is gone; the exception itself is kept for Close.
  EXPECT_TRUE(errors::Is(got, ErrClosed)) << got.Message();
  EXPECT_THROW(
      {
        try {
          errors::Ignore(r.d->Close());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "parser broke");
          // Thrown on after the text was checked, since EXPECT_THROW fails if nothing leaves its
          // statement.
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(r.d->Close()) << "a second Close answers nothing";
}

TEST(DemuxTest, DropsKeepTheHighestReportedCount) {
  struct Case {
    std::string name;
    // In each report the second value is the count and the third says whether it is known: {0, 7,
    // false} leaves seen at 0 and known false, while {0, 0, true} makes a count of 0 known.
    std::vector<ReadInfo> reports;
    std::uint32_t seen;
    bool known;
  };
  const std::vector<Case> cases = {
      {"never reported", {}, 0, false},
      {"reported without a count", {{0, 7, false}}, 0, false},
      {"a zero count is known", {{0, 0, true}}, 0, true},
      {"a lower count later does not lower it", {{0, 3, true}, {0, 2, true}}, 3, true},
      {"an unknown count later keeps it known", {{0, 4, true}, {0, 0, false}}, 4, true},
      {"it grows", {{0, 1, true}, {0, 9, true}}, 9, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig r = MakeRig(4, Mode::kRaw, kTarget);
    for (const ReadInfo& info : tc.reports) {
      // No waiter is registered for these replies: the count comes with the read itself, whether
      // or not the message is delivered.
      Datagram d{EchoReply(4, kID, 1), kTarget};
      d.info = info;
      r.sock->Push(d);
    }
    Settle(*r.d);
    DropCount got = r.d->Drops();
    EXPECT_EQ(got.seen, tc.seen);
    EXPECT_EQ(got.known, tc.known);
  }
}

TEST(DemuxTest, SendEchoGoesToTheTargetUntilClose) {
  Rig r = MakeRig(4, Mode::kRaw, kTarget);
  ASSERT_TRUE(r.d->SendEcho(1, 0, {}));
  EXPECT_EQ(r.sock->Writes(), std::vector<netip::Addr>{kTarget});
  ASSERT_FALSE(r.d->Close());
  Result<clock::Time> sent = r.d->SendEcho(2, 0, {});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(errors::Is(sent.error(), ErrClosed)) << sent.error().Message();
  // Still one write: after Close the send is refused before it reaches the socket.
  EXPECT_EQ(r.sock->Writes().size(), 1u);
}

// EPERM on a datagram socket is tried once more after at least 50 ms. The fake keeps failing, so
// there are two writes and the caller gets the errno of the send. A raw socket or another errno
// gives up after one write.
TEST(DemuxTest, OnlyADatagramSocketRetriesARefusedSendAfterAPause) {
  enum class Caller { kBackground, kCancelledAtTheSend };
  struct Case {
    std::string name;
    Mode mode;
    int err;
    Caller caller;
    std::size_t writes;
    Error want;  // matched with Is; empty: the send's own error
    std::chrono::nanoseconds min_wait;
  };
  const std::vector<Case> cases = {
      {"raw socket, EPERM", Mode::kRaw, EPERM, Caller::kBackground, 1, {}, 0ns},
      {"datagram socket, EPERM", Mode::kDatagram, EPERM, Caller::kBackground, 2, {}, 50ms},
      {"datagram socket, EPERM, the pause cut short", Mode::kDatagram, EPERM,
       Caller::kCancelledAtTheSend, 1, ctx::Canceled, 0ns},
      {"datagram socket, another error", Mode::kDatagram, EACCES, Caller::kBackground, 1, {}, 0ns},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    Rig r = MakeRig(4, tc.mode, kTarget, Parse, {}, [&](FakeSock& s) {
      s.write_error = net::Errno("icmpx: sendto", tc.err);
      // Cancels from inside the first write, so the context has ended by the time the pause would
      // begin: the send returns Canceled and no second write follows.
      if (tc.caller == Caller::kCancelledAtTheSend) s.on_write = cancel;
    });
    const auto t0 = Steady::now();
    Result<clock::Time> sent = r.d->SendEcho(1, 0, {}, c);
    const auto took = Steady::now() - t0;
    ASSERT_FALSE(sent);
    if (tc.want) {
      EXPECT_TRUE(errors::Is(sent.error(), tc.want)) << sent.error().Message();
    } else {
      // The errno has to stay readable through whatever SendEcho wraps around the socket's error.
      EXPECT_EQ(net::ErrnoOf(sent.error()), tc.err) << sent.error().Message();
    }
    EXPECT_EQ(r.sock->Writes().size(), tc.writes);
    EXPECT_GE(took, tc.min_wait);
  }
}

}  // namespace
}  // namespace velmar::icmpx
