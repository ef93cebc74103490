// The answer side of the HTTP/3 client run over bytes, with no connection under it: the server's
// streams as nghttp3 reads them, for the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/errors/errors.h"
#include "base/http/headers.h"

namespace velmar::http3::internal {

// What the client made of one answer.
struct Fed {
  bool head = false;  // a final head arrived
  int status = 0;
  http::Headers headers;
  std::string body;  // DATA payload, not yet read by anyone
  bool fin = false;
  bool stopped = false;  // the client shut the request stream's reading (STOP_SENDING)
  Error err;             // the request's own error (reset, malformed head, too large)
  Error conn_err;        // an error that would close the connection
};

// One GET on stream 0 after the handshake. The server's control stream (3), its QPACK encoder
// stream (7) and the answer on stream 0 arrive in turns, in pieces of at most piece bytes; the
// answer's last piece carries its FIN. Feeding stops at a connection error, and a stream the
// client shut gets nothing more, as on a real connection.
Fed FeedAnswer(std::span<const std::uint8_t> control, std::span<const std::uint8_t> encoder,
               std::span<const std::uint8_t> answer, std::size_t piece,
               std::size_t max_header_bytes);

}  // namespace velmar::http3::internal
