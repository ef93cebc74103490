// One connection of the client and the protocol spoken on it (internal to base/http).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/http/headers.h"
#include "base/http/stream.h"
#include "base/http/target.h"
#include "base/netip/netip.h"

namespace velmar::http::internal {

// A checked request, ready to go on the wire.
struct Outgoing {
  std::string method;
  Target target;
  std::string authority;  // Host, or :authority
  Headers headers;        // without Host, Content-Length and Transfer-Encoding
  std::string body;
  bool close = false;  // ask the server to close the connection after the answer
};

// The final head of an answer.
struct Head {
  int status = 0;
  std::string reason;
  int major = 1;
  int minor = 1;
  Headers headers;
};

// What the connection was made with, kept for the answers it gives.
struct ConnMeta {
  std::string key;  // Target::PoolKey
  bool tls = false;
  bool verified = false;
  std::optional<tls::ConnState> tls_state;
  netip::AddrPort remote;
  int uses = 0;
  std::chrono::steady_clock::time_point idle_since{};
};

// Limits that apply to every answer on a connection.
struct Limits {
  std::size_t max_header_bytes = 1 << 20;
  std::uint32_t h2_stream_window = 1 << 20;
  std::uint32_t h2_connection_window = 1 << 22;
};

// One request at a time: Start, then ReadBody until it gives 0 (or Abandon).
class Conn {
 public:
  virtual ~Conn() = default;

  // Sends req and waits for the final head (interim 1xx answers other than 101 are skipped).
  // On an error *retryable tells whether the request certainly was not processed, so that it
  // may go again on a new connection.
  virtual Result<Head> Start(const ctx::Context& c, const Outgoing& req, const Trace* trace,
                             bool* retryable) = 0;
  // Body bytes of the current answer; 0 at its end.
  virtual Result<std::size_t> ReadBody(const ctx::Context& c, std::span<std::uint8_t> buf) = 0;
  // The current body has been read to its end, without a further read.
  virtual bool AtEnd() = 0;
  // The rest of the current body will not be read.
  virtual void Abandon(const ctx::Context& c) = 0;
  // After a body read to its end: the connection may serve another request.
  virtual bool Reusable() const = 0;
  // An idle connection that the peer has not closed or given up.
  virtual bool Alive() = 0;
  // After a 101 answer: the stream with the bytes that followed the head (HTTP/1.1 only).
  virtual std::unique_ptr<Stream> Hijack() = 0;
  // "HTTP/1.1" or "HTTP/2".
  virtual const char* Protocol() const = 0;

  ConnMeta meta;
};

std::unique_ptr<Conn> NewH1Conn(std::unique_ptr<Stream> s, const Limits& limits);
// The connection preface and SETTINGS go out with the first request.
std::unique_ptr<Conn> NewH2Conn(std::unique_ptr<Stream> s, const Limits& limits);

// True when an idle socket has nothing to read and is not closed.
bool SocketQuiet(int fd);

}  // namespace velmar::http::internal
