// The answer to an HTTP/1.1 upgrade request (the WebSocket opening handshake), read by the parser
// that reads every other HTTP/1.1 answer. Nothing here touches a socket: the caller reads its
// stream and feeds the bytes, so its read errors, deadlines and messages stay its own, and the
// bytes after the head are left to the protocol that takes the connection over.
//
//   http::UpgradeReader reader(kMaxHeadBytes);
//   for (bool done = false; !done;) {
//     ... n = stream.Read(c, buf) ...
//     Result<bool> r = reader.Feed(std::span(buf).first(*n));
//     if (!r) return r.error();
//     done = *r;
//   }
//   http::UpgradeAnswer answer = reader.Take();   // answer.rest: the new protocol's first bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/headers.h"

namespace velmar::http {

namespace internal {
class ResponseParser;
}  // namespace internal

// The head of the answer and what followed it.
struct UpgradeAnswer {
  int status = 0;
  std::string reason;
  Headers headers;
  std::vector<std::uint8_t> rest;  // the bytes after the head, unparsed
};

class UpgradeReader {
 public:
  explicit UpgradeReader(std::size_t max_head_bytes);
  ~UpgradeReader();
  UpgradeReader(const UpgradeReader&) = delete;
  UpgradeReader& operator=(const UpgradeReader&) = delete;

  // Takes the next bytes of the stream. True once the head of the first answer is complete,
  // whatever its status: an upgrade wants 101 and nothing before it, so no interim answer is
  // skipped. False while more is needed. Errors: a HeaderTooLargeError once the head runs past
  // max_head_bytes, "http: malformed answer: ..." for what is no HTTP/1.x answer head. Feed is
  // not called again after an error or once it gave true.
  Result<bool> Feed(std::span<const std::uint8_t> bytes);

  // After Feed gave true: the head, and every byte fed after it.
  UpgradeAnswer Take();

 private:
  std::size_t max_head_bytes_;
  std::string in_;    // bytes fed and not yet taken by the parser
  std::string body_;  // never written: the parser stops at the end of the head
  std::unique_ptr<internal::ResponseParser> p_;
};

}  // namespace velmar::http
