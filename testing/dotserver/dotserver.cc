/*
 * Runs the server side of DNS over TLS, with a test's script deciding what goes back. Start sets
 * the ALPN choice on the context and has each TLS connection handed to Serve. Serve notes the
 * handshake, then loops: it reads one framed message, parses it, asks the script, records the
 * query and sends the response. Handshakes and queries are shared with the test's threads under
 * one mutex, and a condition variable wakes those waiting for queries.
 */
#include "testing/dotserver/dotserver.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "probe/dnsprobe/ldns.h"

namespace velmar::dotserver {
namespace {

int ChooseDoT(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen,
              const unsigned char* in, unsigned int inlen, void* /*arg*/) {
  static constexpr unsigned char kDoT[] = {'d', 'o', 't'};
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int n = in[i];
    // A length that runs past the list ends the search: with inlen 4, a first length of 3 just
    // fits (0 + 1 + 3), a 4 does not.
    if (i + 1 + n > inlen) break;
    if (n == sizeof kDoT && std::memcmp(in + i + 1, kDoT, n) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// SSL_read may give fewer bytes than asked, so it is repeated until n are there. With n = 0 it
// succeeds without reading, which lets an empty message through.
bool ReadFull(SSL* ssl, std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const int r = SSL_read(ssl, buf + got, static_cast<int>(n - got));
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(SSL* ssl, const fakedns::Bytes& b) {
  return b.empty() || SSL_write(ssl, b.data(), static_cast<int>(b.size())) > 0;
}

void Parse(Query& q) {
  ldns_pkt* p = nullptr;
  if (ldns_wire2pkt(&p, q.wire.data(), q.wire.size()) != LDNS_STATUS_OK) return;
  q.id = ldns_pkt_id(p);
  q.rd = ldns_pkt_rd(p);
  if (const ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_question(p), 0); rr != nullptr) {
    char* name = ldns_rdf2str(ldns_rr_owner(rr));
    q.name = name != nullptr ? name : "";
    std::free(name);
    q.type = ldns_rr_get_type(rr);
  }
  // This frees the question's records too, so the fields must be copied out before it.
  ldns_pkt_free(p);
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(SSL_CTX* ctx, Script script) {
  SSL_CTX_set_alpn_select_cb(ctx, ChooseDoT, nullptr);
  std::unique_ptr<Server> s(new Server());
  // Serve needs the script, and a connection may come before tls_ is assigned, so the script is
  // set first.
  s->script_ = std::move(script);
  Result<std::unique_ptr<testcerts::TLSServer>> tls =
      testcerts::TLSServer::Start(ctx, [srv = s.get()](SSL* ssl) { srv->Serve(ssl); });
  if (!tls) return Fail(tls.error());
  s->tls_ = std::move(*tls);
  return s;
}

void Server::Serve(SSL* ssl) {
  Hello hello;
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name); sni != nullptr) {
    hello.server_name = sni;
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (alpn != nullptr) hello.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  int conn = 0;
  {
    std::lock_guard lock(mu_);
    conn = static_cast<int>(hellos_.size());
    hellos_.push_back(std::move(hello));
  }
  for (;;) {
    std::array<std::uint8_t, 2> len{};
    if (!ReadFull(ssl, len.data(), len.size())) return;
    Query q;
    q.tcp = true;
    q.conn = conn;
    q.wire.resize(static_cast<std::size_t>(len[0]) << 8 | len[1]);
    if (!ReadFull(ssl, q.wire.data(), q.wire.size())) return;
    Parse(q);
    // The script runs without mu_, so it may call Received itself; q is not in that list yet and
    // has no index. Recording before sending means that a client holding its answer finds its
    // query in Received.
    const Response r = script_(q);
    {
      std::lock_guard lock(mu_);
      q.index = static_cast<int>(received_.size());
      received_.push_back(q);
    }
    received_cv_.notify_all();
    if (r.stall) {
      // Until the client closes, or the server's end shuts the socket down.
      std::array<std::uint8_t, 512> sink{};
      while (SSL_read(ssl, sink.data(), static_cast<int>(sink.size())) > 0) {
      }
      return;
    }
    for (const fakedns::Bytes& m : r.messages) {
      // The length goes high byte first: 300 bytes give 1, 44.
      fakedns::Bytes frame = {static_cast<std::uint8_t>(m.size() >> 8),
                              static_cast<std::uint8_t>(m.size())};
      frame.insert(frame.end(), m.begin(), m.end());
      if (!WriteAll(ssl, frame)) return;
    }
    if (!WriteAll(ssl, r.raw) || r.close) return;
  }
}

std::vector<Query> Server::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<Hello> Server::Hellos() const {
  std::lock_guard lock(mu_);
  return hellos_;
}

bool Server::WaitReceived(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return received_cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

}  // namespace velmar::dotserver
