// A UDP peer on 127.0.0.1 for the QUIC tests: it receives everything and answers each datagram
// of n bytes with answer(n), nothing when that is empty. Header-only on base/quic's socket: its
// users link velmar_quic.
//
//   testpeers::UDPPeer silent(testpeers::UDPPeer::Silent());
//   Dial(c, *udp, silent.Addr(), ...);  // times out; silent.Received() >= 1
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/netip/netip.h"
#include "base/quic/udp_conn.h"
#include "testing/peers/peers.h"

namespace velmar::testpeers {

class UDPPeer {
 public:
  using Answer = std::function<std::vector<std::uint8_t>(std::size_t)>;

  // Answers nothing.
  static Answer Silent() {
    return [](std::size_t) { return std::vector<std::uint8_t>(); };
  }
  // Answers with as many bytes of 0x5a.
  static Answer Junk() {
    return [](std::size_t n) { return std::vector<std::uint8_t>(n, 0x5a); };
  }

  explicit UDPPeer(Answer answer) : answer_(std::move(answer)) {
    Result<std::unique_ptr<quic::UDPConn>> sock = quic::UDPConn::Listen(Loopback(0));
    EXPECT_TRUE(sock) << sock.error().Message();
    if (!sock) return;
    sock_ = *std::move(sock);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~UDPPeer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  UDPPeer(const UDPPeer&) = delete;
  UDPPeer& operator=(const UDPPeer&) = delete;

  // The zero address and port when it could not listen.
  netip::AddrPort Addr() const { return sock_ ? *sock_->LocalAddr() : netip::AddrPort(); }
  std::uint16_t Port() const { return Addr().Port(); }
  int Received() const { return received_.load(); }

 private:
  void Serve(std::stop_token st) {
    std::vector<std::uint8_t> buf(65536);
    while (!st.stop_requested()) {
      pollfd p{sock_->FD(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      netip::AddrPort from;
      Result<std::size_t> n = sock_->ReadFrom(buf, &from);
      if (!n) continue;
      received_.fetch_add(1);
      std::vector<std::uint8_t> out = answer_(*n);
      if (!out.empty()) errors::Ignore(sock_->WriteTo(out, from));  // the client may be gone
    }
  }

  Answer answer_;
  std::unique_ptr<quic::UDPConn> sock_;
  std::atomic<int> received_{0};
  std::jthread thread_;
};

}  // namespace velmar::testpeers
