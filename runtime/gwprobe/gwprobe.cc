/*
 * Runs one probe of a gateway over WebSocket and turns what the gateway does into a single Error,
 * empty on acceptance. Probe checks the key, the hello and the URL before any network use, then
 * tries the direct addresses and finally the named URL. Run performs the exchange on one path and
 * leaves the verdict to AwaitClose. The answered flag it returns decides whether another path is
 * worth trying, and the failures collected on the way are merged by Join.
 */
#include "runtime/gwprobe/gwprobe.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <utility>

#include "base/text/quote.h"
#include "base/ws/ws.h"
#include "proto/frame.h"
#include "proto/gateway.h"
#include "proto/signing.h"

namespace velmar::gwprobe {
namespace {

// What one attempt over one path gave; answered means the gateway spoke HTTP, so another path
// of the same gateway would not help.
struct Attempt {
  // Empty when the gateway accepted the probe.
  Error err;
  bool answered = false;
};

// Wraps each outcome from the HTTP answer onwards, success included, so that Probe tries no
// further path.
Attempt Answered(Error err) { return {std::move(err), true}; }

// Payload returns an error when decoding fails. The record is then reset, so the message never
// shows half-filled fields.
Error RemoteError(const proto::Frame& f) {
  proto::ErrorFrame ef;
  if (proto::Payload(f.t, f.d, ef)) ef = {};
  return errors::Errorf("gwprobe: gateway error {}: {}", ef.code.view(), ef.message);
}

Result<proto::Frame> ReadFrame(const ctx::Context& c, ws::Conn& conn) {
  Result<std::string> msg = conn.Read(c);
  if (!msg) return Fail(msg.error());
  return proto::Decode(*msg);
}

// Only tells a key from the all-zero array; it does not check that the bytes form a usable key.
bool KeyIsSet(const crypto::PrivateKey& key) {
  return std::any_of(key.bytes.begin(), key.bytes.end(), [](std::uint8_t b) { return b != 0; });
}

// The read is expected to fail: the verdict arrives as a CloseError, and only status 1000 gives an
// empty result. A data frame at this point is a failure.
Error AwaitClose(const ctx::Context& attempt, const Config& cfg, std::string_view gateway_id,
                 ws::Conn& conn) {
  // Derived from the attempt's context, so the wait ends at kCloseWait or at the attempt's own
  // deadline, whichever comes first.
  auto [wait, cancel] = ctx::WithTimeout(attempt, kCloseWait);
  Result<std::string> msg = conn.Read(wait);
  cancel();
  if (!msg) {
    if (const ws::CloseError* ce = errors::As<ws::CloseError>(msg.error())) {
      if (ce->code == kCloseAccepted) {
        cfg.log->Debug("probe accepted", "gateway", gateway_id, "reason", ce->reason);
        return {};
      }
      // Status and reason must both match. Status 1008 with another reason falls through to the
      // general message.
      if (ce->code == kClosePolicy && ce->reason == kRateLimitedReason) return ErrRateLimited;
      return errors::Errorf("gwprobe: gateway closed the connection with status {} ({})", ce->code,
                            text::Quote(ce->reason));
    }
    // Tested ahead of the wait, because the end of the attempt ends the wait as well and should be
    // reported as the cause.
    if (attempt.Done()) return errors::Errorf("gwprobe: {}", attempt.Err());
    if (wait.Done()) {
      return errors::Errorf("gwprobe: no close from the gateway within {}s after the auth",
                            kCloseWait.count());
    }
    return errors::Errorf("gwprobe: waiting for the gateway's close: {}", msg.error());
  }
  // The gateway sent data instead of closing. Data that does not decode is reported with an empty
  // frame type.
  Result<proto::Frame> f = proto::Decode(*msg);
  if (f && f->t == proto::kFrameError) return RemoteError(*f);
  return errors::Errorf("gwprobe: got {} after the auth, want the gateway's close",
                        text::Quote(f ? f->t.view() : ""));
}

// Runs the whole exchange on one path: hello, challenge, auth, close. The hello comes already
// encoded, since it is the same for each path.
Attempt Run(const ctx::Context& c, const Config& cfg, std::string_view gateway_id,
            const std::string& url, const tls::Config& tls, const std::string& hello) {
  ws::Options opt;
  opt.tls = tls;
  if (!cfg.user_agent.empty()) opt.headers.emplace_back("User-Agent", cfg.user_agent);
  // The attempt's context carries the budget.
  opt.handshake_timeout = std::chrono::nanoseconds(0);
  opt.read_limit = proto::MaxFrameBytes + 1;
  Result<std::unique_ptr<ws::Conn>> dialed = ws::Dial(c, url, opt);
  if (!dialed) {
    // This error carries an HTTP status, so something answered at that address. Other dial errors,
    // such as a refused connection, leave the next path worth trying.
    if (const ws::HandshakeError* he = errors::As<ws::HandshakeError>(dialed.error())) {
      return Answered(
          errors::Errorf("gwprobe: {} answered HTTP {}: {}", url, he->status, dialed.error()));
    }
    return {errors::Errorf("gwprobe: dial {}: {}", url, dialed.error()), false};
  }
  // Dropped without the closing handshake when the attempt ends: the gateway closes, not we.
  std::unique_ptr<ws::Conn> conn = std::move(*dialed);

  if (Error err = conn->WriteText(c, hello)) {
    return Answered(errors::Errorf("gwprobe: sending hello: {}", err));
  }
  Result<proto::Frame> f = ReadFrame(c, *conn);
  if (!f) return Answered(errors::Errorf("gwprobe: waiting for the challenge: {}", f.error()));
  if (f->t == proto::kFrameError) return Answered(RemoteError(*f));
  if (f->t != proto::kFrameChallenge) {
    return Answered(errors::Errorf("gwprobe: got {}, want challenge", text::Quote(f->t.view())));
  }
  proto::Challenge ch;
  // The nonce is examined only if the payload decoded, because the left side short-circuits.
  if (proto::Payload(f->t, f->d, ch) || !proto::ValidNonce(ch.nonce)) {
    return Answered(errors::New("gwprobe: invalid challenge"));
  }
  // The nonce carries the id of the gateway that issued it; one without a readable id yields an
  // empty name and fails the comparison below.
  const std::string named = proto::ParseNonce(ch.nonce).value_or("");
  // Must stay ahead of the signing, so that no signature is ever made over another gateway's
  // nonce.
  if (named != gateway_id) {
    return Answered(errors::Errorf("gwprobe: challenge of gateway {}, not of {}; not signing",
                                   text::Quote(named), text::Quote(gateway_id)));
  }

  proto::Auth auth{
      .node_id = cfg.identity.node_id,
      .nonce = ch.nonce,
      .signature = proto::SignProbeAuth(cfg.identity.key, cfg.identity.node_id, ch.nonce)};
  // Sequence number 2, since the hello was 1.
  Result<std::string> encoded = proto::Encode(proto::kFrameAuth, 2, auth);
  if (!encoded) return Answered(errors::Errorf("gwprobe: {}", encoded.error()));
  if (Error err = conn->WriteText(c, *encoded)) {
    return Answered(errors::Errorf("gwprobe: sending auth: {}", err));
  }
  Error err = AwaitClose(c, cfg, gateway_id, *conn);
  conn->CloseNow();
  return Answered(std::move(err));
}

// Needs at least one error. Probe guarantees it: its path list is never empty, and each round
// either returns success or adds an error. A single error is passed through unchanged, without a
// JoinedError around it.
Error Join(std::vector<Error> errs) {
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const Error& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.Message();
  }
  // Copied before the vector is moved into JoinedError, as it also serves as the cause.
  Error first = errs.front();
  return errors::Typed(JoinedError{std::move(errs)}, std::move(text), std::move(first));
}

}  // namespace

Result<std::string> EncodeHello(proto::Hello hello) {
  hello.protocol_version = 1;
  if (hello.channel.empty()) hello.channel = "stable";
  hello.buffered_tasks.clear();
  hello.last_upgrade.reset();
  Result<std::string> frame = proto::Encode(proto::kFrameHello, 1, hello);
  if (!frame) return Fail(errors::Errorf("gwprobe: {}", frame.error()));
  // The limit is exclusive: a frame of 16383 bytes passes and one of 16384 is refused.
  if (frame->size() >= kMaxHelloBytes) {
    return Fail(errors::Errorf("gwprobe: hello is {} bytes, it must stay below {}", frame->size(),
                               kMaxHelloBytes));
  }
  return frame;
}

Result<std::string> ProbeURL(std::string_view url) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(url);
  if (!u) {
    return Fail(errors::Errorf("gwprobe: invalid gateway URL: {}", u.error().message()));
  }
  const boost::urls::scheme id = u->scheme_id();
  if ((id != boost::urls::scheme::wss && id != boost::urls::scheme::ws) ||
      u->host_address().empty()) {
    return Fail(errors::Errorf("gwprobe: gateway URL {} is not a ws:// or wss:// URL with a host",
                               text::Quote(url)));
  }
  const std::string_view path = u->encoded_path();
  std::string out = id == boost::urls::scheme::wss ? "wss://" : "ws://";
  // Host and port are copied without the user information; an IPv6 host keeps its brackets.
  out += std::string_view(u->encoded_host_and_port());
  // Keeps any prefix before the session path: "/base/v1/ws" has 11 characters, minus 6 leaves
  // "/base". A path with a trailing slash does not match and is replaced whole.
  if (path.ends_with(kSessionPath)) out += path.substr(0, path.size() - kSessionPath.size());
  out += kProbePath;
  return out;
}

std::vector<gwselect::Candidate> DirectCandidates(const proto::GatewayInfo& gateway) {
  std::vector<gwselect::Candidate> out;
  // Without a valid pin no direct address is offered, and the probe uses the named URL alone.
  if (!proto::ParsePin(gateway.cert_pin)) return out;
  for (const std::string& addr : gateway.addrs) {
    // An entry that does not parse, such as one with a host name, is skipped without an error.
    if (!proto::ParseDirectAddr(addr)) continue;
    out.push_back({.id = gateway.id,
                   .url = fmt::format("wss://{}{}", addr, kProbePath),
                   .pin = gateway.cert_pin});
  }
  return out;
}

Error Probe(const ctx::Context& c, Config cfg, const proto::GatewayInfo& gateway) {
  // The key is a fixed-size array; all zeros is what an identity without a key holds.
  if (!KeyIsSet(cfg.identity.key)) return errors::New("gwprobe: identity has no valid private key");
  // cfg is the function's own copy, so filling in the defaults does not affect the caller.
  if (cfg.timeout <= std::chrono::nanoseconds(0)) cfg.timeout = kDefaultTimeout;
  if (!cfg.log) cfg.log = log::Default();

  Result<std::string> hello = EncodeHello(cfg.hello);
  if (!hello) return hello.error();
  Result<std::string> url = ProbeURL(gateway.url);
  if (!url) return url.error();

  std::vector<gwselect::Candidate> paths = DirectCandidates(gateway);
  // The named URL comes last and carries no pin. It also keeps the list from being empty, which
  // the division below relies on.
  paths.push_back({.id = gateway.id, .url = *url});

  auto [whole, cancel_whole] = ctx::WithTimeout(c, cfg.timeout);
  // With 10 seconds and two direct addresses there are three paths, so each direct one gets about
  // 3.3 seconds.
  const std::chrono::nanoseconds share = cfg.timeout / static_cast<long>(paths.size());
  std::vector<Error> errs;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const bool last = i + 1 == paths.size();
    Result<std::shared_ptr<const tls::Config>> tls = gwselect::TLSFor(cfg.tls, paths[i]);
    // A path whose TLS settings cannot be built counts as failed, and the next one still gets its
    // turn.
    if (!tls) {
      errs.push_back(tls.error());
      continue;
    }
    ctx::Context attempt_ctx = whole;
    // Does nothing by default, so the call after Run needs no test for the last path.
    ctx::CancelFunc cancel_attempt = [] {};
    // The last path runs on the whole context and so gets all the time that the earlier ones left
    // over.
    if (!last) std::tie(attempt_ctx, cancel_attempt) = ctx::WithTimeout(whole, share);
    Attempt a = Run(attempt_ctx, cfg, gateway.id, paths[i].url, **tls, *hello);
    cancel_attempt();
    // Success on any path discards the errors of the paths before it.
    if (!a.err) return {};
    errs.push_back(a.err);
    // Stops at the first gateway that answered, or once the overall budget is spent, when further
    // dials could only fail.
    if (a.answered || whole.Done()) break;
    if (!last) {
      cfg.log->Debug("probe path got no HTTP response, trying the next one", "gateway", gateway.id,
                     "err", a.err.Message());
    }
  }
  cancel_whole();
  return Join(std::move(errs));
}

}  // namespace velmar::gwprobe
