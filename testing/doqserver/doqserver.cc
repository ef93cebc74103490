/*
 * Serves DNS over QUIC for tests, using ngtcp2 for the transport and GnuTLS for the handshake. One
 * thread runs Loop and owns the connections: a datagram goes to OnDatagram, which finds or accepts
 * its Conn and lets ngtcp2 parse it; the callbacks gather stream data, Conn::Handle checks a
 * complete query and gets the answer the script asks for, and Conn::Write sends it. Everything
 * notable becomes an Event. The test's threads see the work only through the event log and the
 * query list, both under one mutex, and stop the thread through an eventfd.
 */
#include "testing/doqserver/doqserver.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/ctx/ctx.h"
#include "base/net/dial.h"
#include "base/net/socket.h"
#include "base/netip/sockaddr.h"

namespace velmar::doqserver {

int Count(const std::vector<Event>& log, Event::Kind kind) {
  return static_cast<int>(
      std::count_if(log.begin(), log.end(), [kind](const Event& e) { return e.kind == kind; }));
}

namespace {

using std::chrono::steady_clock;

// QUIC allows TLS 1.3 and later only, and it forbids the middlebox compatibility mode, which is
// therefore switched off.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";
// Packets with a short header do not state how long their connection ID is, so OnDatagram has to
// know it. The IDs the server hands out must all have this length.
constexpr std::size_t kCIDLen = 18;

// ngtcp2 wants nanoseconds from a clock that does not go back; all its calls here have to use this
// same clock.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch())
          .count());
}

void Random(std::uint8_t* p, std::size_t n) {
  // Test connection IDs and tokens only: a failed draw leaves zeros, which still work.
  if (gnutls_rnd(GNUTLS_RND_NONCE, p, n) != 0) std::memset(p, 0, n);
}

// Takes the length explicitly, so an ID with zero bytes in it is kept whole.
std::string Key(const std::uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// One query and its answer. Data gathers in "in" until Handle takes it; "handled" keeps a stream
// from being answered twice. "send" is true while part of "out" is still to be given to ngtcp2,
// and "sent" is how far that has come.
struct Stream {
  Bytes in;
  bool fin = false;
  bool handled = false;
  Bytes out;  // kept until the stream closes: ngtcp2 sends from it until it is acknowledged
  std::size_t sent = 0;
  bool send = false;
};

}  // namespace

struct Conn;

struct Server::Impl {
  Options opt;
  int fd = -1;
  int stop_fd = -1;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  gnutls_certificate_credentials_t cred = nullptr;

  // Owned by the serving thread.
  std::map<std::string, std::shared_ptr<Conn>> by_cid;
  std::vector<std::shared_ptr<Conn>> conns;
  int next_conn = 0;
  int next_query = 0;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<Event> log;      // guarded by mu
  std::vector<Query> queries;  // guarded by mu

  std::thread thread;

  // Takes mu itself, so the caller must not hold it: the mutex is not recursive.
  void Record(Event e) {
    std::lock_guard lock(mu);
    log.push_back(std::move(e));
    changed.notify_all();
  }

  void Loop();
  void OnDatagram(const std::uint8_t* p, std::size_t n, const sockaddr_storage& from,
                  socklen_t from_len);
  std::shared_ptr<Conn> Accept(const std::uint8_t* p, std::size_t n, const sockaddr_storage& from,
                               socklen_t from_len);
  void Drop(const std::shared_ptr<Conn>& c);
  void Send(const Conn& c, const std::uint8_t* p, std::size_t n);
};

// ngtcp2 and GnuTLS keep raw pointers to a Conn or to its ref, so it must not move or be copied;
// it is held through shared_ptr for that reason.
struct Conn {
  Server::Impl* srv = nullptr;
  int id = 0;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  // The way back from a GnuTLS session: the session's pointer leads here, and GetConn leads on to
  // the ngtcp2 connection.
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  std::map<std::int64_t, Stream> streams;
  // Every ID ever entered in by_cid for this connection, so that Drop can take them out. Some may
  // be gone from the map already.
  std::vector<std::string> cids;
  int streams_seen = 0;
  std::optional<std::uint64_t> close_app;  // close with this application code at the next write
  // Set by CloseWith. Nothing more is written after that, and the caller drops the connection.
  bool dead = false;

  // Either pointer may still be null when Accept gave up halfway.
  ~Conn() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  // The result points into this Conn and into the server, so it is good only while both live.
  ngtcp2_path Path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&srv->local);
    p.local.addrlen = srv->local_len;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    p.remote.addrlen = remote_len;
    return p;
  }

  void Handle(std::int64_t sid, Stream& s);
  void Write();
  void CloseWith(const ngtcp2_connection_close_error& ccerr);
};

namespace {

Conn* Of(void* user_data) { return static_cast<Conn*>(user_data); }

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Conn*>(ref->user_data)->conn;
}

void RandCB(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

// Makes a further ID for the client to use and enters it in by_cid, without which datagrams sent
// to it would look like a new connection. The search through conns finds the shared_ptr that
// belongs to the raw pointer.
int NewCIDCB(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
             void* user_data) {
  Random(cid->data, cidlen);
  cid->datalen = cidlen;
  Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  Conn* c = Of(user_data);
  std::string key = Key(cid->data, cidlen);
  c->cids.push_back(key);
  for (const auto& sp : c->srv->conns) {
    if (sp.get() == c) c->srv->by_cid[key] = sp;
  }
  return 0;
}

int RemoveCIDCB(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  Of(user_data)->srv->by_cid.erase(Key(cid->data, cid->datalen));
  return 0;
}

int HandshakeCB(ngtcp2_conn*, void* user_data) {
  Conn* c = Of(user_data);
  c->srv->Record({.kind = Event::kHandshake, .conn = c->id});
  return 0;
}

// The bare index creates the entry, so a stream is known even before data comes.
int StreamOpenCB(ngtcp2_conn*, std::int64_t sid, void* user_data) {
  Conn* c = Of(user_data);
  c->streams[sid];
  ++c->streams_seen;
  c->srv->Record({.kind = Event::kStreamOpened, .conn = c->id, .stream = sid});
  return 0;
}

// Stores the data and at once gives the client the same amount of credit back, for the stream and
// for the connection, so flow control does not stall a long test. A FIN without data comes with
// len 0. The query is not handled here but in OnDatagram, after ngtcp2 has returned.
int RecvStreamDataCB(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                     const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  Conn* c = Of(user_data);
  Stream& s = c->streams[sid];
  s.in.insert(s.in.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
  ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  return 0;
}

// Only records the reset; the Stream entry stays until StreamCloseCB.
int StreamResetCB(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code,
                  void* user_data, void*) {
  Conn* c = Of(user_data);
  c->srv->Record({.kind = Event::kResetStream, .conn = c->id, .stream = sid, .code = code});
  return 0;
}

// ngtcp2 0.12 has no callback for a STOP_SENDING the server receives, but its qlog record of
// every packet received names each frame in it, so the log learns of them there.
void QlogCB(void* user_data, std::uint32_t, const void* data, std::size_t len) {
  const std::string_view rec(static_cast<const char*>(data), len);
  if (rec.find("\"transport:packet_received\"") == std::string_view::npos) return;
  constexpr std::string_view kFrame = "{\"frame_type\":\"stop_sending\"";
  Conn* c = Of(user_data);
  // One packet may carry several such frames, and each gets its own event.
  for (std::size_t at = rec.find(kFrame); at != std::string_view::npos;
       at = rec.find(kFrame, at + 1)) {
    const std::string_view frame = rec.substr(at, rec.find('}', at) - at);
    // Reads the decimal digits right after the key: "stream_id":4 gives 4. A missing key gives all
    // ones, which becomes -1 as a stream ID.
    auto number = [&frame](std::string_view key) -> std::uint64_t {
      std::size_t i = frame.find(key);
      if (i == std::string_view::npos) return ~std::uint64_t{0};
      std::uint64_t v = 0;
      for (i += key.size(); i < frame.size() && frame[i] >= '0' && frame[i] <= '9'; ++i) {
        v = v * 10 + static_cast<std::uint64_t>(frame[i] - '0');
      }
      return v;
    };
    c->srv->Record({.kind = Event::kStopSending,
                    .conn = c->id,
                    .stream = static_cast<std::int64_t>(number("\"stream_id\":")),
                    .code = number("\"error_code\":")});
  }
}

// The stream's buffers can go now, as ngtcp2 no longer sends from them. With a negative
// max_streams each closed client stream allows one new one, so the client never runs out. With a
// fixed limit no credit is added, so the limit covers all the streams of the connection's life,
// not those open at once.
int StreamCloseCB(ngtcp2_conn* conn, std::uint32_t, std::int64_t sid, std::uint64_t,
                  void* user_data, void*) {
  Conn* c = Of(user_data);
  c->streams.erase(sid);
  if (c->srv->opt.max_streams < 0 && !ngtcp2_conn_is_local_stream(conn, sid)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  return 0;
}

}  // namespace

void Server::Impl::Send(const Conn& c, const std::uint8_t* p, std::size_t n) {
  // A full buffer loses the datagram as the network would; QUIC sends it again.
  [[maybe_unused]] ssize_t r = ::sendto(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL,
                                        reinterpret_cast<const sockaddr*>(&c.remote), c.remote_len);
}

// Sends one closing packet, if ngtcp2 produces one, and marks the connection dead in any case. It
// does not call Drop, since callers may be in the middle of a loop over the streams.
void Conn::CloseWith(const ngtcp2_connection_close_error& ccerr) {
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf, sizeof buf, &ccerr, Now());
  if (n > 0) srv->Send(*this, buf, static_cast<std::size_t>(n));
  dead = true;
}

// Checks the framing, records the query, asks the script and prepares the answer; Write does the
// sending. Any framing fault closes the whole connection with kProtocolError, as DoQ demands, and
// not just the stream.
void Conn::Handle(std::int64_t sid, Stream& s) {
  s.handled = true;
  auto framing = [&](std::string what) {
    srv->Record({.kind = Event::kFraming, .conn = id, .stream = sid, .detail = std::move(what)});
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, kProtocolError, nullptr, 0);
    CloseWith(ccerr);
  };
  if (s.in.size() < 2) return framing(fmt::format("{} bytes before FIN", s.in.size()));
  // The prefix is big-endian: bytes 0 and 29 mean a message of 29 bytes, so the stream must hold
  // exactly 31.
  std::size_t len = (std::size_t{s.in[0]} << 8) | s.in[1];
  if (s.in.size() != 2 + len) {
    return framing(fmt::format("length prefix {}, {} bytes after it", len, s.in.size() - 2));
  }
  // A DNS header alone takes 12 bytes.
  if (len < 12) return framing(fmt::format("a message of {} bytes", len));
  // DoQ requires the message ID to be 0, because the stream already ties an answer to its query.
  int msg_id = (s.in[2] << 8) | s.in[3];
  if (msg_id != 0) return framing(fmt::format("message ID {}", msg_id));

  Query q{.conn = id, .stream = sid, .message = Bytes(s.in.begin() + 2, s.in.end())};
  {
    // The query is stored before its event is recorded, so a test woken by kQuery finds it in
    // Queries. The block ends here because Record locks the same mutex.
    std::lock_guard lock(srv->mu);
    q.index = srv->next_query++;
    srv->queries.push_back(q);
  }
  srv->Record({.kind = Event::kQuery, .conn = id, .stream = sid});
  Action act = srv->opt.script ? srv->opt.script(q) : Action{};
  switch (act.kind) {
    // The stream stays open and marked as handled, so nothing is sent on it.
    case Action::kSilence:
      return;
    case Action::kReset:
      ngtcp2_conn_shutdown_stream(conn, sid, act.code);
      return;
    // Only noted here; Write closes the connection once OnDatagram has gone through the streams.
    case Action::kClose:
      close_app = act.code;
      return;
    case Action::kAnswer:
    case Action::kAnswerID1:
      break;
  }

  // This runs on the serving thread: while the upstream is slow, for up to 5 seconds, no other
  // connection is served.
  auto [ctx, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(5));
  Bytes answer;
  Result<net::Socket> up = net::Dialer{}.Dial(ctx, "tcp", srv->opt.upstream);
  if (up) {
    // DNS over TCP uses the same two-byte length prefix as DoQ, so the stream's bytes go out
    // unchanged.
    Bytes framed(s.in);
    std::uint8_t head[2];
    if (!up->WriteAll(ctx, framed) && !up->ReadFull(ctx, head)) {
      answer.resize((std::size_t{head[0]} << 8) | head[1]);
      // A partly read answer is thrown away, so that the size check below treats it as a failure.
      if (up->ReadFull(ctx, answer)) answer.clear();
    }
  }
  cancel();
  if (answer.size() < 12) {
    // The upstream failed: DoQ says to reset the stream with an internal error.
    ngtcp2_conn_shutdown_stream(conn, sid, kInternalError);
    return;
  }
  // Puts 1 in the ID field, which breaks the DoQ rule on purpose, for tests of how a client takes
  // it.
  if (act.kind == Action::kAnswerID1) {
    answer[0] = 0;
    answer[1] = 1;
  }
  // Adds the prefix: an answer of 300 bytes starts with 1 and 44, since 1 * 256 + 44 = 300. From
  // here on the buffer must not be changed, as ngtcp2 refers to its bytes.
  s.out.assign(answer.size() + 2, 0);
  s.out[0] = static_cast<std::uint8_t>(answer.size() >> 8);
  s.out[1] = static_cast<std::uint8_t>(answer.size() & 0xff);
  std::copy(answer.begin(), answer.end(), s.out.begin() + 2);
  s.send = true;
}

// Sends packets until ngtcp2 has no more to give. With no stream ready it still asks for a packet,
// with stream -1 and no data; that is how acknowledgements, handshake data and repeats get out.
void Conn::Write() {
  if (dead) return;
  if (close_app) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, *close_app, nullptr, 0);
    return CloseWith(ccerr);
  }
  std::uint8_t buf[1452];
  // Streams that cannot take data now. The list lasts for this call only, so the next Write tries
  // them again.
  std::vector<std::int64_t> blocked;
  for (;;) {
    std::int64_t sid = -1;
    Stream* s = nullptr;
    for (auto& [id, st] : streams) {
      if (st.send && std::find(blocked.begin(), blocked.end(), id) == blocked.end()) {
        sid = id;
        s = &st;
        break;
      }
    }
    ngtcp2_vec v{};
    std::size_t cnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (s) {
      v.base = s->out.data() + s->sent;
      v.len = s->out.size() - s->sent;
      cnt = 1;
      // Safe to set on every round: ngtcp2 puts the FIN in a packet only when all the bytes
      // offered fit in it.
      flags = NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    // Stays -1 when the packet holds no data of the stream, which is different from 0 bytes with a
    // FIN.
    ngtcp2_ssize written = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, nullptr, buf, sizeof buf, &written,
                                               flags, sid, cnt ? &v : nullptr, cnt, Now());
    if (n < 0) {
      // These errors concern one stream, so it is set aside and the others go on. Any other error
      // closes the connection.
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        blocked.push_back(sid);
        continue;
      }
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr,
                                                               0);
      return CloseWith(ccerr);
    }
    if (s && written >= 0) {
      s->sent += static_cast<std::size_t>(written);
      if (s->sent == s->out.size()) s->send = false;
    }
    // Nothing left to send, or congestion control holds it back; a later datagram or timer calls
    // Write again.
    if (n == 0) return;
    srv->Send(*this, buf, static_cast<std::size_t>(n));
  }
}

// Makes a connection from a client's first packet. Returns null when the packet cannot open one or
// when a setup step fails; the unfinished Conn is then freed, having been entered nowhere.
std::shared_ptr<Conn> Server::Impl::Accept(const std::uint8_t* p, std::size_t n,
                                           const sockaddr_storage& from, socklen_t from_len) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, p, n) != 0) return nullptr;
  auto c = std::make_shared<Conn>();
  c->srv = this;
  c->id = next_conn++;
  c->remote = from;
  c->remote_len = from_len;
  c->ref.get_conn = GetConn;
  c->ref.user_data = c.get();

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = RandCB;
  cb.get_new_connection_id = NewCIDCB;
  cb.remove_connection_id = RemoveCIDCB;
  cb.handshake_completed = HandshakeCB;
  cb.stream_open = StreamOpenCB;
  cb.recv_stream_data = RecvStreamDataCB;
  cb.stream_reset = StreamResetCB;
  cb.stream_close = StreamCloseCB;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.qlog.odcid = hd.dcid;
  settings.qlog.write = QlogCB;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_data = 1024 * 1024;
  // 100 is the number open at once when there is no limit, since StreamCloseCB replaces each
  // closed stream.
  params.initial_max_streams_bidi = opt.max_streams < 0 ? 100 : opt.max_streams;
  // DoQ uses bidirectional streams only, so the client may open no others.
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(opt.idle_timeout).count());
  // The client compares this with the ID it chose for its first packet, and ends the handshake if
  // they differ.
  params.original_dcid = hd.dcid;

  ngtcp2_cid scid;
  scid.datalen = kCIDLen;
  Random(scid.data, kCIDLen);
  ngtcp2_path path = c->Path();
  // The client's source ID comes first: it is the destination of what the server sends.
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                             nullptr, c.get()) != 0) {
    return nullptr;
  }
  if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      gnutls_priority_set_direct(c->tls, kPriority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0 ||
      gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, cred) != 0) {
    return nullptr;
  }
  gnutls_datum_t alpn{.data = reinterpret_cast<unsigned char*>(const_cast<char*>("doq")),
                      .size = 3};
  // Mandatory makes the handshake fail for a client that does not offer "doq".
  if (gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return nullptr;
  // The ngtcp2 helpers for GnuTLS expect exactly a ngtcp2_crypto_conn_ref behind this pointer.
  gnutls_session_set_ptr(c->tls, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);

  // Comes after every step that can fail, so conns and by_cid hold only complete connections.
  conns.push_back(c);
  // The client addresses the server by an ID of its own choice until it learns scid. Both are
  // entered, or a repeated first packet would open a second connection.
  for (const std::string& key :
       {Key(hd.dcid.data, hd.dcid.datalen), Key(scid.data, scid.datalen)}) {
    by_cid[key] = c;
    c->cids.push_back(key);
  }
  return c;
}

// Callers pass a shared_ptr of their own, not the element in conns, because erasing that one would
// end the reference in use. An ID that now belongs to another connection is left alone.
void Server::Impl::Drop(const std::shared_ptr<Conn>& c) {
  for (const std::string& key : c->cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  std::erase(conns, c);
}

void Server::Impl::OnDatagram(const std::uint8_t* p, std::size_t n, const sockaddr_storage& from,
                              socklen_t from_len) {
  ngtcp2_version_cid vc;
  // Datagrams whose header cannot be read, or that need a version negotiation reply, are ignored.
  if (ngtcp2_pkt_decode_version_cid(&vc, p, n, kCIDLen) != 0) return;
  std::shared_ptr<Conn> c;
  if (auto it = by_cid.find(Key(vc.dcid, vc.dcidlen)); it != by_cid.end()) c = it->second;
  if (!c) c = Accept(p, n, from, from_len);
  if (!c) return;

  ngtcp2_path path = c->Path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, p, n, Now());
  if (rv != 0) {
    // The client has closed the connection: its code and reason are recorded, and nothing is sent
    // back.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(c->conn, &ccerr);
      Record({.kind = Event::kClientClose,
              .conn = c->id,
              .code = ccerr.error_code,
              .application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION,
              .detail = std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen)});
    } else if (rv != NGTCP2_ERR_DROP_CONN) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      // A failed handshake is reported to the client by its TLS alert, other errors by the code
      // ngtcp2 maps them to.
      if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, ngtcp2_conn_get_tls_alert(c->conn), nullptr, 0);
      } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      }
      c->CloseWith(ccerr);
    }
    return Drop(c);
  }
  // Done after ngtcp2_conn_read_pkt and not in its callbacks, where writing packets is not
  // allowed. A framing fault may close the connection midway, hence the check of dead for each
  // stream.
  for (auto& [sid, s] : c->streams) {
    if (s.fin && !s.handled && !c->dead) c->Handle(sid, s);
  }
  if (!c->dead) {
    // Data past the length prefix is a fault before any FIN comes.
    for (auto& [sid, s] : c->streams) {
      // With a prefix of 29, the 32nd byte is already too much. Handle then always finds the
      // length wrong and closes the connection, so the loop can stop.
      if (!s.fin && !s.handled && s.in.size() >= 2 &&
          s.in.size() > 2 + ((std::size_t{s.in[0]} << 8) | s.in[1])) {
        c->Handle(sid, s);
        break;
      }
    }
  }
  // Needed even when no query was complete, since acknowledgements and handshake replies go out
  // here.
  c->Write();
  if (c->dead) Drop(c);
}

// Waits for a datagram, a stop or the earliest timer of any connection, then reads what has come
// and serves the timers that are due.
void Server::Impl::Loop() {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    ngtcp2_tstamp expiry = UINT64_MAX;
    for (const auto& c : conns) expiry = std::min(expiry, ngtcp2_conn_get_expiry(c->conn));
    int timeout = -1;
    if (expiry != UINT64_MAX) {
      ngtcp2_tstamp now = Now();
      // Adding 1 rounds up: 2.5 ms left gives 3. Rounded down, poll would wake too early and spin
      // until the timer is due. Without a timer, -1 waits with no limit.
      timeout = expiry <= now ? 0 : static_cast<int>((expiry - now) / 1'000'000 + 1);
    }
    pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                     {.fd = stop_fd, .events = POLLIN, .revents = 0}};
    // After EINTR both revents are still 0, so the round goes on and finds nothing to read.
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    // Empties the socket before the timers are looked at, so an acknowledgement already received
    // counts first.
    for (;;) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) break;
      OnDatagram(buf.data(), static_cast<std::size_t>(n), from, from_len);
    }
    ngtcp2_tstamp now = Now();
    // Loops over a copy, because Drop removes from conns; the copy also keeps each connection
    // alive until the end of the round.
    for (const auto& c : std::vector(conns)) {
      if (ngtcp2_conn_get_expiry(c->conn) > now) continue;
      int rv = ngtcp2_conn_handle_expiry(c->conn, now);
      // Both end without a packet: the connection is simply forgotten, as QUIC prescribes for an
      // idle one.
      if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        Record({.kind = Event::kIdleClose, .conn = c->id});
        Drop(c);
        continue;
      }
      if (rv != 0) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        c->CloseWith(ccerr);
      } else {
        // The timer may have made a repeat or a delayed acknowledgement due, which Write sends.
        c->Write();
      }
      if (c->dead) Drop(c);
    }
  }
}

Result<std::unique_ptr<Server>> Server::Start(Options opt) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(opt);
  if (gnutls_certificate_allocate_credentials(&impl->cred) != 0) {
    return Fail(errors::New("doqserver: cannot allocate credentials"));
  }
  gnutls_datum_t cert{.data = reinterpret_cast<unsigned char*>(impl->opt.cert_pem.data()),
                      .size = static_cast<unsigned>(impl->opt.cert_pem.size())};
  gnutls_datum_t key{.data = reinterpret_cast<unsigned char*>(impl->opt.key_pem.data()),
                     .size = static_cast<unsigned>(impl->opt.key_pem.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem(impl->cred, &cert, &key, GNUTLS_X509_FMT_PEM);
      rv < 0) {
    gnutls_certificate_free_credentials(impl->cred);
    return Fail(errors::New(fmt::format("doqserver: certificate: {}", gnutls_strerror(rv))));
  }

  int family = impl->opt.listen.Addr().Is4() ? AF_INET : AF_INET6;
  net::Socket sock(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.IsValid()) return Fail(errors::Errorf("doqserver: {}", net::Errno("socket", errno)));
  sockaddr_storage ss{};
  Result<socklen_t> len = netip::ToSockaddr(impl->opt.listen, &ss);
  if (!len) return Fail(len.error());
  if (::bind(sock.FD(), reinterpret_cast<sockaddr*>(&ss), *len) != 0) {
    return Fail(errors::Errorf("doqserver: {}", net::Errno("bind", errno)));
  }
  // Asked after the bind, so that a listen port of 0 gives the port the system chose.
  Result<netip::AddrPort> local = sock.LocalAddr();
  if (!local) return Fail(local.error());
  impl->local_len = sizeof impl->local;
  ::getsockname(sock.FD(), reinterpret_cast<sockaddr*>(&impl->local), &impl->local_len);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return Fail(errors::Errorf("doqserver: {}", net::Errno("eventfd", errno)));
  // Until here sock owns the descriptor and closes it on an early return; from now on ~Server
  // does.
  impl->fd = sock.Release();

  std::unique_ptr<Server> srv(new Server());
  srv->addr_ = *local;
  // The Impl stays at the same address when its unique_ptr moves, so the thread can use this
  // pointer. The thread starts last, with every field set.
  Impl* raw = impl.get();
  srv->impl_ = std::move(impl);
  raw->thread = std::thread([raw] { raw->Loop(); });
  return srv;
}

// The order matters: wake and join the thread, and only then touch what it owned. The connections
// go before the credentials, which their TLS sessions use. Clients get no closing packet.
Server::~Server() {
  if (!impl_) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(impl_->stop_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->by_cid.clear();
  impl_->conns.clear();
  ::close(impl_->fd);
  ::close(impl_->stop_fd);
  gnutls_certificate_free_credentials(impl_->cred);
}

// Returns a copy, which the serving thread can no longer change.
std::vector<Event> Server::Log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<Query> Server::Queries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queries;
}

// The condition is checked before the first wait, so events already in the log count. It runs with
// mu held and so must not call Log or Queries. On a timeout the result is what it says at that
// moment.
bool Server::WaitFor(const std::function<bool(const std::vector<Event>&)>& done,
                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->log); });
}

}  // namespace velmar::doqserver
