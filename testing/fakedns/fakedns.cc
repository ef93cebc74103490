/*
 * Answers DNS queries on one background thread and packs replies with ldns. Server::Start binds a
 * UDP and a TCP socket to the same port and then starts Loop, which polls both along with an
 * eventfd. A query is parsed and stored by Record, then handed to the test's script, whose
 * messages go back the way the query came. The destructor signals the eventfd and joins the thread
 * before it closes the sockets. Received can be called from other threads meanwhile, as mu_ guards
 * the stored queries, and the counters are atomic.
 */
#include "testing/fakedns/fakedns.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/netip/sockaddr.h"
#include "probe/dnsprobe/ldns.h"

namespace velmar::fakedns {
namespace {

void Die(const std::string& what) {
  std::fprintf(stderr, "fakedns: %s\n", what.c_str());
  std::abort();
}

void PushAll(ldns_pkt* p, ldns_pkt_section section, const std::vector<std::string>& texts,
             int times) {
  for (int t = 0; t < times; ++t) {
    for (const std::string& s : texts) {
      ldns_rr* rr = nullptr;
      if (ldns_rr_new_frm_str(&rr, s.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK) {
        Die("bad record text: " + s);
      }
      // The packet takes ownership of rr, so each repeat parses the text again instead of pushing
      // one record twice.
      ldns_pkt_push_rr(p, section, rr);
    }
  }
}

// Reads exactly n bytes from a blocking-with-poll stream, within 10 s.
bool ReadN(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t r = ::recv(fd, out + done, n - done, MSG_DONTWAIT);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

Result<int> Bind(int type, const netip::AddrPort& at) {
  sockaddr_storage ss{};
  Result<socklen_t> len = netip::ToSockaddr(at, &ss);
  if (!len) return Fail(len.error());
  int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errors::New("fakedns: socket failed"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), *len) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
    ::close(fd);
    return Fail(errors::New("fakedns: bind " + at.ToString() + " failed"));
  }
  return fd;
}

}  // namespace

Bytes Reply(const Query& q, const Spec& spec) {
  ldns_pkt* in = nullptr;
  if (ldns_wire2pkt(&in, q.wire.data(), q.wire.size()) != LDNS_STATUS_OK) Die("bad query");
  ldns_pkt* p = ldns_pkt_new();
  ldns_pkt_set_id(p, spec.id < 0 ? q.id : static_cast<std::uint16_t>(spec.id));
  ldns_pkt_set_qr(p, true);
  ldns_pkt_set_rd(p, q.rd);
  ldns_pkt_set_aa(p, spec.aa);
  ldns_pkt_set_tc(p, spec.tc);
  ldns_pkt_set_rcode(p, static_cast<std::uint8_t>(spec.rcode & 0xf));
  ldns_rr_list* question = ldns_pkt_question(in);
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(question); ++i) {
    // Cloned because the query packet still owns its records and both packets are freed below.
    ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(question, i)));
  }
  PushAll(p, LDNS_SECTION_ANSWER, spec.answer, spec.repeat_answer);
  PushAll(p, LDNS_SECTION_AUTHORITY, spec.authority, 1);
  PushAll(p, LDNS_SECTION_ADDITIONAL, spec.additional, 1);
  // A code above 15 needs the OPT record for its upper bits, whatever opt says: 23 puts 7 in the
  // header and 1 here. The nonzero UDP size makes ldns write the record.
  if (spec.opt || spec.rcode > 15) {
    ldns_pkt_set_edns_udp_size(p, 1232);
    ldns_pkt_set_edns_extended_rcode(p, static_cast<std::uint8_t>(spec.rcode >> 4));
  }
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, p, &size) != LDNS_STATUS_OK) Die("cannot pack a reply");
  Bytes out(wire, wire + size);
  std::free(wire);
  ldns_pkt_free(p);
  ldns_pkt_free(in);
  return out;
}

Result<std::unique_ptr<Server>> Server::Start(Script script, netip::AddrPort at) {
  std::unique_ptr<Server> s(new Server());
  s->script_ = std::move(script);
  // With port 0 the kernel picks the UDP port, and TCP must then get the same number. If another
  // socket holds it, the UDP socket is closed and the next try draws a new port.
  for (int tries = 0; tries < 50; ++tries) {
    Result<int> u = Bind(SOCK_DGRAM, at);
    if (!u) return Fail(u.error());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(*u, reinterpret_cast<sockaddr*>(&ss), &len);
    Result<netip::AddrPort> bound = netip::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (!bound) return Fail(bound.error());
    Result<int> t = Bind(SOCK_STREAM, *bound);
    if (!t) {
      ::close(*u);
      if (at.Port() != 0) return Fail(t.error());
      continue;
    }
    s->udp_fd_ = *u;
    s->tcp_fd_ = *t;
    s->addr_ = *bound;
    break;
  }
  if (s->udp_fd_ < 0) return Fail(errors::New("fakedns: no port free for UDP and TCP"));
  s->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since Loop reads the descriptors and script_ without a lock.
  s->thread_ = std::thread([p = s.get()] { p->Loop(); });
  return s;
}

Server::~Server() {
  std::uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof one) < 0) std::abort();
  // Loop must be over before its descriptors close, and stalled_ has no lock of its own.
  thread_.join();
  for (int fd : stalled_) ::close(fd);
  ::close(udp_fd_);
  ::close(tcp_fd_);
  ::close(stop_fd_);
}

void Server::Record(Query& q) {
  ldns_pkt* p = nullptr;
  // A query ldns can't parse is still stored, with its wire bytes and the default fields.
  if (ldns_wire2pkt(&p, q.wire.data(), q.wire.size()) == LDNS_STATUS_OK) {
    q.id = ldns_pkt_id(p);
    q.rd = ldns_pkt_rd(p);
    const ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_question(p), 0);
    if (rr != nullptr) {
      char* name = ldns_rdf2str(ldns_rr_owner(rr));
      q.name = name ? name : "";
      std::free(name);
      q.type = ldns_rr_get_type(rr);
    }
    ldns_pkt_free(p);
  }
  std::lock_guard lock(mu_);
  q.index = static_cast<int>(received_.size());
  received_.push_back(q);
}

std::vector<Query> Server::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void Server::Loop() {
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    std::array<pollfd, 3> fds = {pollfd{udp_fd_, POLLIN, 0}, pollfd{tcp_fd_, POLLIN, 0},
                                 pollfd{stop_fd_, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[2].revents != 0) return;
    if (fds[0].revents != 0) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(udp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        Query q{.wire = Bytes(buf.begin(), buf.begin() + n)};
        udp_.fetch_add(1);
        Record(q);
        // Record has run, so the script sees id, name, type and index. mu_ is free here, so the
        // script may call Received.
        Response r = script_(q);
        for (const Bytes& m : r.messages) {
          ::sendto(udp_fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    }
    // A connection carries one query and is served in line: until it is read, or ReadN gives up,
    // no other query is answered.
    if (fds[1].revents != 0) {
      int c = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::array<std::uint8_t, 2> lenb{};
      if (!ReadN(c, lenb.data(), 2)) {
        ::close(c);
        continue;
      }
      std::size_t n = static_cast<std::size_t>(lenb[0] << 8 | lenb[1]);
      Query q{.wire = Bytes(n), .tcp = true};
      if (!ReadN(c, q.wire.data(), n)) {
        ::close(c);
        continue;
      }
      tcp_.fetch_add(1);
      Record(q);
      Response r = script_(q);
      // Kept open without an answer until the destructor, so the client runs into its own timeout
      // instead of seeing a close.
      if (r.stall) {
        stalled_.push_back(c);
        continue;
      }
      for (const Bytes& m : r.messages) {
        Bytes framed = {static_cast<std::uint8_t>(m.size() >> 8),
                        static_cast<std::uint8_t>(m.size())};
        framed.insert(framed.end(), m.begin(), m.end());
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by
        // default kill the test process.
        if (::send(c, framed.data(), framed.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(c);
    }
  }
}

}  // namespace velmar::fakedns
