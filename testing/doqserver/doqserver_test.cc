// The DoQ test server against a minimal client written here on ngtcp2's client API (the Debian
// example client speaks HTTP/3 only): each case puts bytes on streams exactly as it wants them,
// so the server's framing checks and fault switches can be seen from the wire.
#include "testing/doqserver/doqserver.h"

#include <gmock/gmock.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "base/quic/callbacks.h"
#include "testing/certs/certs.h"
#include "testing/fakedns/fakedns.h"

namespace velmar::doqserver {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Nanoseconds on the steady clock. ngtcp2 needs timestamps that do not go backwards, and
// initial_ts, packet reads, packet writes and expiry checks must share one clock, so they take
// their time from here.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// ASSERT_EQ returns from this helper alone: on failure the test is marked failed, but the caller
// carries on.
void Random(std::uint8_t* p, std::size_t n) { ASSERT_EQ(gnutls_rnd(GNUTLS_RND_NONCE, p, n), 0); }

// What the client saw on one stream.
struct Seen {
  // Stream bytes in order as they arrived, with the two-byte length prefix still in front.
  Bytes data;
  bool fin = false;
  std::optional<std::uint64_t> reset;  // the server's RESET_STREAM code
};

// A DoQ client that does exactly what the test says, on one thread, with every wait bounded.
class Client {
 public:
  // Sets up socket, connection and TLS session without sending anything; the first packet leaves
  // in Handshake. EXPECT is used because ASSERT cannot return from a constructor.
  Client(netip::AddrPort server, std::string alpn = "doq") : alpn_(std::move(alpn)) {
    int family = server.Addr().Is4() ? AF_INET : AF_INET6;
    sock_ = net::Socket(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    remote_len_ = *netip::ToSockaddr(server, &remote_);
    // Connecting a UDP socket fixes the peer, so plain send and recv are enough, and it makes the
    // kernel choose the local address that getsockname then reads for Path.
    EXPECT_EQ(::connect(sock_.FD(), reinterpret_cast<sockaddr*>(&remote_), remote_len_), 0);
    local_len_ = sizeof local_;
    ::getsockname(sock_.FD(), reinterpret_cast<sockaddr*>(&local_), &local_len_);
    // The ngtcp2 crypto helpers get only the GnuTLS session in their callbacks and find the
    // connection through this reference. It reads conn_ at call time, so it can be filled in
    // before the connection exists.
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<Client*>(r->user_data)->conn_;
    };
    ref_.user_data = this;

    ngtcp2_callbacks cb = quic::ClientCallbacks();
    cb.handshake_completed = [](ngtcp2_conn*, void* u) {
      static_cast<Client*>(u)->handshake_done_ = true;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid,
                             std::uint64_t, const std::uint8_t* data, std::size_t len, void* u,
                             void*) {
      // Indexing creates the entry on the first bytes of a stream; later calls append to it.
      Seen& s = static_cast<Client*>(u)->seen_[sid];
      s.data.insert(s.data.end(), data, data + len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
      // Gives the consumed bytes back as flow control credit, on the stream and on the connection.
      // Without both calls the server would stall after 128 KiB on one stream or 256 KiB in total.
      ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* u,
                         void*) {
      static_cast<Client*>(u)->seen_[sid].reset = code;
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // "Local" means streams opened by this client, which are the ones that carry DoQ answers.
    params.initial_max_stream_data_bidi_local = 128 * 1024;
    params.initial_max_data = 256 * 1024;
    // 30 s in nanoseconds, longer than the 20 s bound of a single RunUntil.
    params.max_idle_timeout = 30'000'000'000ull;
    ngtcp2_cid dcid, scid;
    // Until the server picks its own connection ID the client addresses it by a random one, which
    // QUIC requires to be at least 8 bytes long.
    dcid.datalen = 18;
    Random(dcid.data, dcid.datalen);
    scid.datalen = 17;
    Random(scid.data, scid.datalen);
    ngtcp2_path path = Path();
    EXPECT_EQ(ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                     &settings, &params, nullptr, this),
              0);
    EXPECT_EQ(gnutls_certificate_allocate_credentials(&cred_), 0);
    EXPECT_EQ(gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA), 0);
    // QUIC runs on TLS 1.3 only and forbids the TLS middlebox compatibility mode, so older
    // versions and that mode are both switched off.
    EXPECT_EQ(gnutls_priority_set_direct(
                  tls_,
                  "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                  "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
                  nullptr),
              0);
    EXPECT_EQ(ngtcp2_crypto_gnutls_configure_client_session(tls_), 0);
    EXPECT_EQ(gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_), 0);
    gnutls_datum_t proto{.data = reinterpret_cast<unsigned char*>(alpn_.data()),
                         .size = static_cast<unsigned>(alpn_.size())};
    EXPECT_EQ(gnutls_alpn_set_protocols(tls_, &proto, 1, 0), 0);
    // The name matches the one SetUp puts into the server's certificate; 8 is its length.
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, "doq.test", 8);
    gnutls_session_set_ptr(tls_, &ref_);
    // Joins the two halves: from here the connection drives its handshake through this session.
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  }

  ~Client() {
    // The connection goes first because it holds the TLS session, and the session goes before the
    // credentials it refers to.
    ngtcp2_conn_del(conn_);
    gnutls_deinit(tls_);
    gnutls_certificate_free_credentials(cred_);
  }

  // Runs the connection until done() holds, the connection ends, or 20 s pass.
  bool RunUntil(const std::function<bool()>& done) {
    // The deadline is fixed on entry, so steady traffic does not extend it. The first Flush sends
    // what is already due, such as the first handshake packet, before the loop waits for a reply.
    auto end = std::chrono::steady_clock::now() + 20s;
    Flush();
    while (!done()) {
      if (closed_ || std::chrono::steady_clock::now() >= end) return false;
      ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
      ngtcp2_tstamp now = Now();
      // Rounded up, so that poll does not wake just before the timer: 2.5 ms left gives 3 ms. The
      // cap of 100 ms is applied before the cast, so a far-off expiry cannot overflow int, and it
      // makes done() run again soon when it depends on the server's thread and not on a packet.
      int timeout =
          expiry <= now
              ? 0
              : static_cast<int>(std::min<ngtcp2_tstamp>((expiry - now) / 1'000'000 + 1, 100));
      pollfd pfd{.fd = sock_.FD(), .events = POLLIN, .revents = 0};
      ::poll(&pfd, 1, timeout);
      std::uint8_t buf[65536];
      // Reads until the socket has nothing more, so that one Flush can respond to the whole batch.
      for (;;) {
        ssize_t n = ::recv(sock_.FD(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        ngtcp2_path path = Path();
        int rv =
            ngtcp2_conn_read_pkt(conn_, &path, nullptr, buf, static_cast<std::size_t>(n), Now());
        // A CONNECTION_CLOSE from the server also arrives here as a nonzero result. The error is
        // saved for AwaitClose, and done() is asked once more because this last packet may have
        // fulfilled it.
        if (rv != 0) {
          closed_ = true;
          ngtcp2_connection_close_error ccerr;
          ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
          close_ = ccerr;
          return done();
        }
      }
      // Runs the timers that are due, such as loss detection. A failure, for instance the idle
      // timeout, ends the connection with close_ left empty; otherwise the Flush below sends what
      // the timers made due.
      if (ngtcp2_conn_get_expiry(conn_) <= Now()) {
        if (ngtcp2_conn_handle_expiry(conn_, Now()) != 0) {
          closed_ = true;
          return done();
        }
      }
      Flush();
    }
    return true;
  }

  bool Handshake() {
    return RunUntil([this] { return handshake_done_; });
  }
  // The server's ALPN choice once the handshake ran.
  std::string ALPN() {
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(tls_, &p) != 0) return {};
    return std::string(reinterpret_cast<char*>(p.data), p.size);
  }

  // A new stream; -1 while the server grants no more.
  std::int64_t Open() {
    std::int64_t sid = -1;
    // Does not wait for credit: when the stream limit is reached, the call fails at once.
    if (ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr) != 0) return -1;
    return sid;
  }
  void Write(std::int64_t sid, Bytes data, bool fin) {
    // Replaces whatever is still queued for this stream, so a second Write must wait until the
    // first has been handed over in full. The data moves in because ngtcp2 keeps pointers to it.
    out_[sid] = {std::move(data), 0, fin};
    Flush();
  }
  void Reset(std::int64_t sid, std::uint64_t code) {
    // Abandons both directions with the same code: RESET_STREAM for sending and STOP_SENDING for
    // receiving. Frames that Flush cannot send yet go out in a later RunUntil.
    ngtcp2_conn_shutdown_stream(conn_, sid, code);
    Flush();
  }
  void Close(std::uint64_t code) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // Makes this an application close; the default set above would be a transport close.
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
    std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, buf, sizeof buf, &ccerr, Now());
    if (n > 0) {
      ASSERT_GE(::send(sock_.FD(), buf, static_cast<std::size_t>(n), 0), 0);
    }
    // From here Flush sends nothing, and RunUntil returns false unless its condition already
    // holds.
    closed_ = true;
  }

  // Runs until the server finished or reset stream sid.
  const Seen& Await(std::int64_t sid) {
    // Indexing also creates the entry, so after a timeout the caller gets a Seen with fin false
    // and no reset. The reference returned below stays valid while other streams are added, as map
    // nodes do not move.
    RunUntil([&] { return seen_[sid].fin || seen_[sid].reset; });
    return seen_[sid];
  }
  // Runs until the server closed the connection; its close error.
  std::optional<ngtcp2_connection_close_error> AwaitClose() {
    // The condition never holds, so this ends when the connection does or after 20 s. If the
    // connection already ended, it returns at once with the error saved then; the result is empty
    // when no packet read ended it.
    RunUntil([] { return false; });
    return close_;
  }
  ngtcp2_conn* Conn() { return conn_; }

 private:
  // Bytes waiting to go out on one stream. The first sent bytes of data are already with ngtcp2,
  // and fin says that a FIN is still owed.
  struct Out {
    Bytes data;
    std::size_t sent = 0;
    bool fin = false;
  };

  // The result points into this object's address members and is valid as long as they are. Reads
  // use the same pair of addresses, so ngtcp2 sees a single path.
  ngtcp2_path Path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
    p.local.addrlen = local_len_;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
    p.remote.addrlen = remote_len_;
    return p;
  }

  // Builds and sends one datagram per round until ngtcp2 has nothing it may send. Each round
  // offers the pending stream with the lowest ID; with none pending, stream -1 lets ngtcp2 write
  // acknowledgements, handshake data and resends alone.
  void Flush() {
    if (closed_) return;
    std::uint8_t buf[1452];
    for (;;) {
      std::int64_t sid = -1;
      Out* o = nullptr;
      for (auto& [id, out] : out_) {
        // The check of fin lets a stream with no data bytes still send its FIN.
        if (out.sent < out.data.size() || out.fin) {
          sid = id;
          o = &out;
          break;
        }
      }
      ngtcp2_vec v{};
      if (o) {
        v.base = o->data.data() + o->sent;
        v.len = o->data.size() - o->sent;
      }
      // ngtcp2 sets this to the number of stream bytes in the packet, or leaves it at -1 when the
      // packet carries no frame for the stream. Zero is therefore a valid result: a FIN on its
      // own.
      ngtcp2_ssize written = -1;
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(
          conn_, nullptr, nullptr, buf, sizeof buf, &written,
          o && o->fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE, sid,
          o ? &v : nullptr, o ? 1 : 0, Now());
      if (n < 0) {
        if (o) {
          done_.insert(done_.end(), *o);
          // Out of the queue, or the next round would pick the same stream and fail again. A fatal
          // error thus empties the queue stream by stream and then, with no stream left to offer,
          // closes the client.
          out_.erase(sid);
          continue;
        }
        closed_ = true;
        return;
      }
      if (o && written >= 0) {
        // A packet may take only part of the data; the next round offers the rest from this
        // offset. ngtcp2 puts the FIN only on the frame that carries the last byte.
        o->sent += static_cast<std::size_t>(written);
        if (o->sent == o->data.size()) {
          // Kept until the connection ends: ngtcp2 resends from it until acknowledged.
          o->fin = false;
          // Moving a vector passes on its heap buffer, so the addresses ngtcp2 holds stay valid,
          // also when done_ grows.
          done_.push_back(std::move(*o));
          out_.erase(sid);
        }
      }
      // Checked after the bookkeeping above. Zero means nothing can go out now, for example
      // because of congestion control or pacing; RunUntil tries again after the next packet or
      // timer.
      if (n == 0) return;
      ASSERT_GE(::send(sock_.FD(), buf, static_cast<std::size_t>(n), 0), 0);
    }
  }

  std::string alpn_;
  net::Socket sock_;
  sockaddr_storage remote_{}, local_{};
  socklen_t remote_len_ = 0, local_len_ = 0;
  // GnuTLS keeps the address of this member and user_data points at the client, so a Client must
  // stay where it was built.
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  bool handshake_done_ = false;
  bool closed_ = false;
  // What ngtcp2 reported when reading a packet ended the connection. Empty after the client's own
  // Close, a timer failure or a write error.
  std::optional<ngtcp2_connection_close_error> close_;
  std::map<std::int64_t, Out> out_;
  std::vector<Out> done_;
  std::map<std::int64_t, Seen> seen_;
};

// A query for a.zz. A with this ID, as a resolver would send it.
Bytes DNSQuery(std::uint16_t id) {
  // A 12-byte header (ID, recursion desired, one question), then the name in 6 bytes, type A and
  // class IN: 22 bytes, the length the framing cases below count on.
  return {static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          0x01,
          0x00,
          0,
          1,
          0,
          0,
          0,
          0,
          0,
          0,
          1,
          'a',
          2,
          'z',
          'z',
          0,
          0,
          1,
          0,
          1};
}

// Adds the big-endian length prefix: a 22-byte query becomes 0, 22 and the message, 24 bytes in
// all. The message must not exceed 65535 bytes, the most the prefix can express.
Bytes Framed(const Bytes& msg) {
  Bytes out(msg.size() + 2);
  out[0] = static_cast<std::uint8_t>(msg.size() >> 8);
  out[1] = static_cast<std::uint8_t>(msg.size());
  std::copy(msg.begin(), msg.end(), out.begin() + 2);
  return out;
}

// The message ID sits right behind the two prefix bytes. -1 stands for input too short to hold one
// and cannot equal a real ID.
int ID(const Bytes& framed) { return framed.size() < 4 ? -1 : (framed[2] << 8) | framed[3]; }

// Log text for failure messages; kinds appear as their enum number, so a client reset reads as
// kind 4.
std::string Dump(const std::vector<Event>& log) {
  std::string out;
  for (const Event& e : log) {
    out += fmt::format("[kind {} conn {} stream {} code {} app {} {}] ", static_cast<int>(e.kind),
                       e.conn, e.stream, e.code, e.application, e.detail);
  }
  return out;
}

class DoQServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives the same single A record whatever is asked. Its TCPCount shows the tests whether a
    // query was passed on at all.
    auto dns = fakedns::Server::Start([](const fakedns::Query& q) {
      return fakedns::Send(fakedns::Reply(q, {.answer = {"a.zz. 60 IN A 192.0.2.1"}}));
    });
    ASSERT_TRUE(dns) << dns.error().Message();
    dns_ = std::move(*dns);
    Result<testcerts::CA> ca = testcerts::CA::New();
    ASSERT_TRUE(ca);
    testcerts::CertOptions opts;
    opts.dns_names = {"doq.test"};
    Result<testcerts::Issued> leaf = ca->Issue(opts);
    ASSERT_TRUE(leaf);
    cert_ = leaf->ChainPEM();
    key_ = leaf->key.PrivatePEM();
  }

  std::unique_ptr<Server> Start(Script script = {}, int max_streams = -1) {
    auto srv = Server::Start({.upstream = dns_->Addr(),
                              .cert_pem = cert_,
                              .key_pem = key_,
                              .max_streams = max_streams,
                              .script = std::move(script)});
    // The message is evaluated only on failure, when srv holds an error. ASSERT cannot be used in
    // a function that returns a value, so callers get null and check for it.
    EXPECT_TRUE(srv) << srv.error().Message();
    return srv ? std::move(*srv) : nullptr;
  }

  std::unique_ptr<fakedns::Server> dns_;
  std::string cert_, key_;
};

TEST_F(DoQServerTest, AnswersEachStreamFramedWithFIN) {
  std::unique_ptr<Server> srv = Start();
  ASSERT_NE(srv, nullptr);
  Client client(srv->Addr());
  ASSERT_TRUE(client.Handshake());
  EXPECT_EQ(client.ALPN(), "doq");

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::int64_t sid = client.Open();
    ASSERT_GE(sid, 0);
    client.Write(sid, Framed(DNSQuery(0)), true);
    const Seen& seen = client.Await(sid);
    ASSERT_TRUE(seen.fin);
    EXPECT_FALSE(seen.reset);
    // 2 prefix bytes and a 12-byte DNS header, so the indexes used below exist.
    ASSERT_GE(seen.data.size(), 14u);
    EXPECT_EQ((std::size_t{seen.data[0]} << 8 | seen.data[1]), seen.data.size() - 2);
    EXPECT_EQ(ID(seen.data), 0);
    // The answer count is at bytes 6 and 7 of the header; behind the prefix its low byte is at
    // index 9.
    EXPECT_EQ(seen.data[9], 1) << "one answer record";
  }
  EXPECT_EQ(dns_->TCPCount(), 2);
  std::vector<Query> queries = srv->Queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].message, DNSQuery(0));
  EXPECT_NE(queries[0].stream, queries[1].stream);
  EXPECT_EQ(queries[1].index, 1);

  client.Close(kNoError);
  // The server handles the close on its own thread, so the log may be complete only some time
  // after Close returns.
  ASSERT_TRUE(srv->WaitFor([](const auto& log) { return Count(log, Event::kClientClose) == 1; }));
  std::vector<Event> log = srv->Log();
  EXPECT_EQ(Count(log, Event::kHandshake), 1);
  EXPECT_EQ(Count(log, Event::kStreamOpened), 2);
  EXPECT_EQ(Count(log, Event::kQuery), 2);
  EXPECT_EQ(Count(log, Event::kFraming), 0);
  EXPECT_EQ(log.back().kind, Event::kClientClose);
  EXPECT_TRUE(log.back().application);
  EXPECT_EQ(log.back().code, kNoError);
}

TEST_F(DoQServerTest, BrokenFramingClosesWithProtocolError) {
  Bytes id1 = DNSQuery(1);
  Bytes longer = Framed(DNSQuery(0));
  longer[1] += 1;  // one byte more than follows
  Bytes trailing = Framed(DNSQuery(0));
  trailing.push_back(0);
  struct Case {
    std::string name;
    Bytes data;
    bool fin;
    std::string detail;
  };
  // The prefix of a query says 22. Raising it to 23 leaves one byte missing, and an appended byte
  // makes 23 follow a prefix of 22. The case without FIN shows that surplus bytes are refused at
  // once, without waiting for the stream to end.
  const std::vector<Case> cases = {
      {"one byte", {0}, true, "1 bytes before FIN"},
      {"length beyond the data", longer, true, "length prefix 23, 22 bytes after it"},
      {"data after the message", trailing, true, "length prefix 22, 23 bytes after it"},
      {"data after the message, no FIN", trailing, false, "length prefix 22, 23 bytes after it"},
      {"message ID 1", Framed(id1), true, "message ID 1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<Server> srv = Start();
    ASSERT_NE(srv, nullptr);
    Client client(srv->Addr());
    ASSERT_TRUE(client.Handshake());
    std::int64_t sid = client.Open();
    client.Write(sid, tc.data, tc.fin);
    std::optional<ngtcp2_connection_close_error> closed = client.AwaitClose();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->type, NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION);
    EXPECT_EQ(closed->error_code, kProtocolError);
    // Read without waiting, so this relies on the server logging the fault before its close
    // reaches the client.
    std::vector<Event> log = srv->Log();
    ASSERT_EQ(Count(log, Event::kFraming), 1);
    EXPECT_EQ(log.back().detail, tc.detail);
    EXPECT_EQ(log.back().stream, sid);
    EXPECT_EQ(Count(log, Event::kQuery), 0);
    // The upstream is shared by all cases, so zero here means that no case so far has reached it.
    EXPECT_EQ(dns_->TCPCount(), 0);
  }
}

TEST_F(DoQServerTest, AQueryWithoutFINIsNotAnswered) {
  std::unique_ptr<Server> srv = Start();
  ASSERT_NE(srv, nullptr);
  Client client(srv->Addr());
  ASSERT_TRUE(client.Handshake());
  std::int64_t open = client.Open();
  // Complete and well framed, lacking only the FIN, so nothing else can explain why it is not
  // counted as a query.
  client.Write(open, Framed(DNSQuery(0)), false);
  // A later stream's answer comes after the server has read the earlier stream's bytes.
  std::int64_t done = client.Open();
  client.Write(done, Framed(DNSQuery(0)), true);
  ASSERT_TRUE(client.Await(done).fin);
  std::vector<Query> queries = srv->Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].stream, done);
}

TEST_F(DoQServerTest, FaultSwitches) {
  struct Case {
    std::string name;
    Action action;
  };
  // 5 and 7 are not among the DoQ codes the header defines, so seeing them on the wire shows that
  // they came from the script.
  for (const Case& tc : std::vector<Case>{{"reset", {Action::kReset, 5}},
                                          {"close", {Action::kClose, 7}},
                                          {"id 1", {Action::kAnswerID1, 0}}}) {
    SCOPED_TRACE(tc.name);
    // Capturing tc by reference works because srv, whose thread calls the script, is destroyed at
    // the end of each round, while tc is still alive.
    std::unique_ptr<Server> srv = Start([&](const Query&) { return tc.action; });
    ASSERT_NE(srv, nullptr);
    Client client(srv->Addr());
    ASSERT_TRUE(client.Handshake());
    std::int64_t sid = client.Open();
    client.Write(sid, Framed(DNSQuery(0)), true);
    switch (tc.action.kind) {
      case Action::kReset: {
        const Seen& seen = client.Await(sid);
        ASSERT_TRUE(seen.reset);
        EXPECT_EQ(*seen.reset, 5u);
        EXPECT_FALSE(seen.fin);
        break;
      }
      case Action::kClose: {
        std::optional<ngtcp2_connection_close_error> closed = client.AwaitClose();
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->type, NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION);
        EXPECT_EQ(closed->error_code, 7u);
        break;
      }
      default: {
        const Seen& seen = client.Await(sid);
        ASSERT_TRUE(seen.fin);
        // The query was sent with ID 0, so a 1 here is the server's change.
        EXPECT_EQ(ID(seen.data), 1);
        break;
      }
    }
    // The query is logged whatever the action does with it.
    EXPECT_EQ(Count(srv->Log(), Event::kQuery), 1);
  }
}

TEST_F(DoQServerTest, LogsWhatAClientAbandoningAQueryDoes) {
  // Silence keeps the stream open, so there is still something for the client to abandon.
  std::unique_ptr<Server> srv = Start([](const Query&) { return Action{Action::kSilence}; });
  ASSERT_NE(srv, nullptr);
  Client client(srv->Addr());
  ASSERT_TRUE(client.Handshake());
  std::int64_t sid = client.Open();
  client.Write(sid, Framed(DNSQuery(0)), true);
  // Puts the query in the log ahead of the reset. The client's loop does not run meanwhile, so
  // this counts on the query having left in Write.
  ASSERT_TRUE(srv->WaitFor([](const auto& log) { return Count(log, Event::kQuery) == 1; }));
  client.Reset(sid, kRequestCancelled);
  // The client's loop runs until the server has logged the reset (pacing may hold it back).
  ASSERT_TRUE(client.RunUntil([&] { return Count(srv->Log(), Event::kResetStream) == 1; }))
      << Dump(srv->Log());
  client.Close(kNoError);
  ASSERT_TRUE(srv->WaitFor([](const auto& log) { return Count(log, Event::kClientClose) == 1; }));

  std::vector<std::tuple<Event::Kind, std::int64_t, std::uint64_t, bool>> seen;
  for (const Event& e : srv->Log()) {
    // Other kinds are left out, so the expected list pins just these two events and their order. A
    // close concerns no stream and keeps the default of -1.
    if (e.kind == Event::kResetStream || e.kind == Event::kClientClose) {
      seen.emplace_back(e.kind, e.stream, e.code, e.application);
    }
  }
  EXPECT_THAT(seen, ElementsAre(std::tuple{Event::kResetStream, sid, kRequestCancelled, false},
                                std::tuple{Event::kClientClose, -1, kNoError, true}))
      << Dump(srv->Log());
}

TEST_F(DoQServerTest, GrantsOnlyTheStreamsItWasToldTo) {
  std::unique_ptr<Server> srv = Start({}, 1);
  ASSERT_NE(srv, nullptr);
  Client client(srv->Addr());
  ASSERT_TRUE(client.Handshake());
  std::int64_t sid = client.Open();
  ASSERT_GE(sid, 0);
  client.Write(sid, Framed(DNSQuery(0)), true);
  ASSERT_TRUE(client.Await(sid).fin);
  // The first stream has finished, yet no new one is granted; with a negative max_streams its end
  // would have made room for another.
  EXPECT_EQ(client.Open(), -1);
  EXPECT_EQ(ngtcp2_conn_get_streams_bidi_left(client.Conn()), 0u);
}

TEST_F(DoQServerTest, RefusesAnotherALPN) {
  std::unique_ptr<Server> srv = Start();
  ASSERT_NE(srv, nullptr);
  Client client(srv->Addr(), "h3");
  EXPECT_FALSE(client.Handshake());
  // Handshake normally ends on the server's close, and then this returns the error saved there
  // without waiting.
  std::optional<ngtcp2_connection_close_error> closed = client.AwaitClose();
  ASSERT_TRUE(closed);
  // CRYPTO_ERROR carrying the TLS alert no_application_protocol (120).
  EXPECT_EQ(closed->error_code, 0x100u + 120);
  EXPECT_EQ(Count(srv->Log(), Event::kHandshake), 0);
}

}  // namespace
}  // namespace velmar::doqserver
