// The plain-text part of SMTP, IMAP and POP3 before their TLS starts: read strictly, with bounded
// lines and replies, until the server's go-ahead, and never with a byte left over that would be
// taken into the TLS stream.
//
//   Result<std::string> proto = tlsprobe::StartTLS(c, stream, "imap");
//   if (!proto) return proto.error();          // a core::FailureRecord, code tls_failed
//   Result<tls::Conn> conn = tls::Client(c, std::move(stream_ptr), cfg);
//   ...
//   tlsprobe::Goodbye(c, *conn, *proto);
#pragma once

#include <string>
#include <string_view>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/tls/stream.h"
#include "base/tls/tls.h"
#include "proto/vocab.h"

namespace velmar::tlsprobe {

// The host name this client gives in EHLO: fixed, never derived from the target.
inline constexpr std::string_view kEHLOName = "velmar-agent.invalid";

// The server answered, but not with a go-ahead.
inline const proto::FailReason kReasonStartTLSRefused{"starttls_refused"};
// The exchange broke down: I/O, limits, a text that is not the protocol, data after the go-ahead.
inline const proto::FailReason kReasonStartTLSFailed{"starttls_failed"};

// The line buffer: a line, line feed included, must fit.
inline constexpr std::size_t kMaxLine = 1024;
// The most lines of an SMTP reply, an IMAP answer or a POP3 capability list (with its ".").
inline constexpr int kMaxReplyLines = 64;

// Runs the dialogue of protocol ("smtp", "imap" or "pop3") on a freshly connected stream and
// gives the protocol's name once the server said go ahead. Failures are core failure records of
// status "failed" and code "tls_failed" with the reason kReasonStartTLSRefused ("starttls:
// greeting 554") or kReasonStartTLSFailed ("starttls: line too long", wrapping its cause);
// another protocol name is "invalid_params".
Result<std::string> StartTLS(const ctx::Context& c, tls::Stream& stream, std::string_view protocol);

// What Goodbye writes for protocol, with its CRLF: "a3 LOGOUT" for IMAP, "QUIT" otherwise.
std::string GoodbyeLine(std::string_view protocol);

// Writes GoodbyeLine(protocol) on the TLS connection; a failure is ignored, nothing is read.
void Goodbye(const ctx::Context& c, tls::Conn& conn, std::string_view protocol);

}  // namespace velmar::tlsprobe
