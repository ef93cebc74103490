// Safe failure messages: the message of a failed measurement goes to the gateway, so it must not
// show how the node is connected (its local socket addresses, the system resolver's address).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace velmar::core {

// The most bytes of a message; the longest text the address scans look at.
inline constexpr std::size_t kMaxMessageBytes = 256;
inline constexpr std::size_t kMaxScannedBytes = 4096;

// An error that names texts to hide from its message, reached with errors::As<Redact>. Its text
// is the cause's, unchanged; it unwraps to the cause. The hiding happens only in SafeMessage.
struct Redact {
  Error err{};                       // the cause
  std::vector<std::string> addrs{};  // texts to hide wherever they occur
  std::string with{};                // what replaces them; empty means "redacted"

  Error Err() const;
};

// The message text of a result for err: the text of the cause of the first failure in err
// (or of err itself), with the local addresses of its socket-operation records and the
// resolver's address of its lookup records rewritten, the texts of its Redact records hidden,
// every "address->" fragment cut out, at most 256 bytes of valid UTF-8. Empty for no error.
std::string SafeMessage(const Error& err);

// The spans of the socket addresses in text ("a.b.c.d:port", "[...]:port"), in order and never
// overlapping; exposed for the tests and the fuzzer.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last digit of the port
};
std::vector<Span> AddrSpans(std::string_view text);

}  // namespace velmar::core
