// A local center and gateway for trying the agent on one machine: both listen on 127.0.0.1 with
// a certificate from a CA made at start, the center registers the agent and lists the gateway,
// and the gateway checks the agent's signature, welcomes it, sends it one task per session and
// prints what comes back. Meant to run inside a private network namespace (scripts/demo).
//
//   velmar-demo --dir DIR [--ping HOST]
//       writes DIR/ca.pem and DIR/agent.conf, then DIR/ready; runs until SIGINT or SIGTERM. The
//       task of each session pings HOST (default 127.0.0.1).
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.h"
#include "base/crypto/encoding.h"
#include "base/crypto/random.h"
#include "base/json/json.h"
#include "proto/center.h"
#include "proto/messages.h"
#include "proto/results.h"
#include "proto/signing.h"
#include "testing/certs/certs.h"
#include "testing/certs/tls_server.h"
#include "testing/fakecenter/fakecenter.h"
#include "testing/fakegateway/fakegateway.h"

namespace velmar::demo {
namespace {

constexpr std::string_view kToken = "demo-token";
constexpr std::string_view kNodeID = "demo1";
constexpr std::string_view kGatewayID = "gw1";

// Held for one whole line, so that output from the center, the gateway sessions and Main does not
// mix.
std::mutex print_mu;

template <class... Args>
void Say(fmt::format_string<Args...> f, Args&&... args) {
  std::lock_guard lk(print_mu);
  fmt::print("demo: {}\n", fmt::format(f, std::forward<Args>(args)...));
  // Standard output to a pipe or file is block buffered; without the flush a reader would see the
  // lines late.
  std::fflush(stdout);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The public keys the center has registered, kept in a file so that an agent registered by an
// earlier run of the demo can still be checked.
class Nodes {
 public:
  explicit Nodes(std::string path) : path_(std::move(path)) {}
  // Truncates the file, so it holds one key: a new registration replaces the one before it.
  void Put(std::string_view key_b64) {
    std::lock_guard lk(mu_);
    std::ofstream(path_, std::ios::trunc) << key_b64 << "\n";
  }
  // The extraction stops at white space, so the newline Put adds is not part of the key. A missing
  // file gives an empty string.
  std::string Get() const {
    std::lock_guard lk(mu_);
    std::string key;
    std::ifstream(path_) >> key;
    return key;
  }

 private:
  std::string path_;
  mutable std::mutex mu_;
};

// State used by the handlers of both servers. Main sets ping_host before the gateway starts and
// the two gateway fields before the center starts, so each is in place before a handler can read
// it; what changes later is behind a mutex or atomic.
struct Shared {
  explicit Shared(std::string key_file) : nodes(std::move(key_file)) {}
  Nodes nodes;
  std::string gateway_url;
  std::string gateway_addr;
  std::string ping_host;
  std::atomic<int> sessions{0};
};

fakecenter::Reply JSONReply(int status, std::string body) {
  return fakecenter::Reply{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Decode returns an error, so a true value means failure. The token is checked before Put, so a
// refused request leaves the stored key as it was.
fakecenter::Reply Register(Shared& sh, const fakecenter::Seen& req) {
  proto::RegisterRequest rr;
  if (req.method != "POST" || json::Decode(req.body, rr)) {
    return JSONReply(400, R"({"error":"bad request"})");
  }
  if (rr.token != kToken) {
    Say("center: registration refused: wrong token");
    return JSONReply(401, R"({"error":"invalid token"})");
  }
  sh.nodes.Put(rr.public_key);
  Say("center: registered a {} {} agent, version {}, as node {:?}", rr.platform.value,
      rr.arch.value, rr.agent_version, kNodeID);
  return JSONReply(200, fmt::format(R"({{"node_id":"{}"}})", kNodeID));
}

// The one gateway is both the listed entry and the fallback, so the agent ends up at the same
// place either way.
fakecenter::Reply Bootstrap(const Shared& sh) {
  proto::Bootstrap b;
  b.gateways.push_back(proto::GatewayInfo{.id = std::string(kGatewayID),
                                          .url = sh.gateway_url,
                                          .region = "local",
                                          .addrs = {sh.gateway_addr}});
  b.fallback_url = sh.gateway_url;
  Result<std::string> body = json::Encode(b);
  Say("center: gave the gateway list ({})", kGatewayID);
  return JSONReply(200, body ? *body : "{}");
}

// Rebuilds the signed message from the node ID and the nonce this session sent, then checks it
// with the key on file. A signature made for another session's nonce therefore fails. A key or
// signature that cannot be decoded counts as a bad signature.
bool SignatureGood(const Shared& sh, const proto::Auth& auth, std::string_view nonce) {
  Result<crypto::Bytes> pub = crypto::Base64Decode(sh.nodes.Get());
  if (!pub) return false;
  Result<crypto::PublicKey> key = crypto::PublicKeyFromBytes(*pub);
  Result<crypto::Bytes> sig = crypto::Base64Decode(auth.signature);
  if (!key || !sig) return false;
  return crypto::Verify(*key, proto::AuthMessage(auth.node_id, nonce), *sig);
}

// " rtts=a,b,..." for a ping result with its measured round trips, else nothing.
std::string RTTs(const proto::Result& r) {
  proto::PingResult rec;
  if (r.data.empty() || json::Decode(r.data.bytes, rec) || rec.stats.rtts.empty()) return "";
  std::string out = " rtts=";
  // Round trips of 12 and 15 give " rtts=12,15": the comma goes before every value but the first.
  for (std::size_t i = 0; i < rec.stats.rtts.size(); ++i) {
    out += fmt::format("{}{}", i ? "," : "", rec.stats.rtts[i]);
  }
  return out;
}

// Handles one connection in a fixed order: hello, challenge, auth, welcome, one task, then frames
// until the peer is gone. A wrong or undecodable frame during the handshake ends the session by
// returning, before any task is sent.
void Session(Shared& sh, fakegateway::Peer& p) {
  if (p.Path() != "/v1/ws") return p.Refuse(404);
  if (!p.Accept()) return;
  std::optional<fakegateway::Frame> f = p.ReadFrame();
  proto::Hello hello;
  if (!f || f->t != "hello" || json::Decode(f->d, hello)) return;
  Say("gateway: hello from node {:?} (version {}, {} capabilities, {} buffered results)",
      hello.node_id, hello.agent_version, hello.capabilities.size(), hello.buffered_tasks.size());

  crypto::Bytes rnd(8);
  if (Error err = crypto::RandomBytes(rnd)) {
    // A predictable nonce would make the challenge worthless.
    Say("gateway: no random nonce: {}", err);
    p.SendError("internal", "no random nonce");
    return;
  }
  // Time, gateway ID and 8 random bytes as 16 hex digits, for example
  // "1700000000000.gw1.00112233aabbccdd".
  const std::string nonce = fmt::format("{}.{}.{}", NowMs(), kGatewayID, crypto::HexEncode(rnd));
  p.SendChallenge(nonce, NowMs());
  f = p.ReadFrame();
  proto::Auth auth;
  if (!f || f->t != "auth" || json::Decode(f->d, auth)) return;
  if (!SignatureGood(sh, auth, nonce)) {
    Say("gateway: the auth signature does not verify; refusing the node");
    p.SendError("auth_failed", "signature does not verify");
    return;
  }
  // Keeps the value the increment returns: sessions running at once get different numbers, and
  // reading the counter again could give another session's. The number makes the session and task
  // IDs unique within a run.
  const int n = ++sh.sessions;
  Say("gateway: signature of node {:?} verified; welcome (session {})", auth.node_id, n);
  p.SendWelcome(fmt::format("demo-session-{}", n), kGatewayID, 25);

  const std::string task_id = fmt::format("demo-task-{}", n);
  // Encoding adds the quotes and escapes, so the template below has none around the host; the
  // value comes from the command line and may hold any character.
  Result<std::string> host = json::Encode(sh.ping_host);
  // Doubled braces stand for literal ones in the format string. The deadline is an absolute
  // wall-clock time, 60000 ms (one minute) from now.
  p.SendTask(fmt::format(R"({{"task_id":"{}","test_id":"demo","kind":"ping","ip_version":0,)"
                         R"("params":{{"host":{}}},"deadline_unix_ms":{}}})",
                         task_id, host ? *host : "\"\"", NowMs() + 60000));
  Say("gateway: sent task {:?} (ping {})", task_id, sh.ping_host);

  // Ends when ReadFrame has no frame to give. An ack or result that does not decode is skipped,
  // and such a result gets no acknowledgement.
  while ((f = p.ReadFrame())) {
    if (f->t == "ack") {
      proto::Ack ack;
      if (json::Decode(f->d, ack)) continue;
      Say("gateway: ack of {:?}: accepted={}{}", ack.task_id, ack.accepted,
          ack.code.empty() ? "" : fmt::format(" code={}", ack.code));
    } else if (f->t == "result") {
      proto::Result r;
      if (json::Decode(f->d, r)) continue;
      Say("gateway: result of {:?}: status={} code={} message={:?}{}", r.task_id, r.status.value,
          r.code, r.message, RTTs(r));
      p.SendResultAck(r.task_id);
    } else if (f->t == "hb") {
      Say("gateway: heartbeat");
    } else {
      Say("gateway: frame {:?}", f->t);
    }
  }
  Say("gateway: session {} ended", n);
}

int Main(int argc, char** argv) {
  // The option counts only with its value, so argv[4] exists whenever with_ping is true.
  const bool with_ping = argc == 5 && std::string_view(argv[3]) == "--ping";
  if ((argc != 3 && !with_ping) || std::string_view(argv[1]) != "--dir") {
    fmt::print(stderr, "usage: velmar-demo --dir DIR [--ping HOST]\n");
    return 2;
  }
  // Made absolute because the path of ca.pem is written into agent.conf, and the agent may run
  // from another directory.
  const std::filesystem::path dir = std::filesystem::absolute(argv[2]);
  std::filesystem::create_directories(dir);

  // Signals are taken by sigwait below, so every thread must have them blocked.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // A new thread inherits the mask of the thread that makes it, so this has to come before both
  // servers start.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  Result<testcerts::CA> ca = testcerts::CA::New("Velmar Demo Root");
  // The comma expression prints the message and then yields 1, the exit status.
  if (!ca) return fmt::print(stderr, "demo: {}\n", ca.error()), 1;
  Result<testcerts::Issued> leaf = ca->Issue(testcerts::Localhost());
  if (!leaf) return fmt::print(stderr, "demo: {}\n", leaf.error()), 1;
  Result<testcerts::SSLCtxPtr> sctx = testcerts::ServerContext(*leaf);
  if (!sctx) return fmt::print(stderr, "demo: {}\n", sctx.error()), 1;

  // Declared before the two servers, so it is destroyed after them; their handlers hold references
  // to it.
  Shared sh((dir / "center-node-key").string());
  sh.ping_host = with_ping ? argv[4] : "127.0.0.1";

  Result<std::unique_ptr<fakegateway::FakeGateway>> gw =
      fakegateway::FakeGateway::Start(sctx->get(), [&](fakegateway::Peer& p) { Session(sh, p); });
  if (!gw) return fmt::print(stderr, "demo: gateway: {}\n", gw.error()), 1;
  // Taken from the running gateway, and needed by Bootstrap, so the gateway has to start before
  // the center.
  sh.gateway_url = (*gw)->URL("/v1/ws");
  sh.gateway_addr = (*gw)->Addr();

  Result<std::unique_ptr<fakecenter::Server>> center =
      fakecenter::Server::Start(fakecenter::Options{.cert = *leaf});
  if (!center) return fmt::print(stderr, "demo: center: {}\n", center.error()), 1;
  (*center)->Handle("/api/agent/register",
                    [&](const fakecenter::Seen& req) { return Register(sh, req); });
  (*center)->Handle("/api/agent/bootstrap", [&](const fakecenter::Seen&) { return Bootstrap(sh); });

  // Each temporary stream closes at the end of its statement, so both files are complete before
  // "ready" appears.
  std::ofstream(dir / "ca.pem") << ca->Certificate().PEM();
  std::ofstream(dir / "agent.conf")
      << "# Written by velmar-demo: the local center and gateway of this run.\n"
      << "VLM_TOKEN=" << kToken << "\n"
      << "VLM_CENTER=" << (*center)->URL("") << "\n"
      << "VLM_FALLBACK_URL=" << sh.gateway_url << "\n"
      << "VLM_EXTRA_CA=" << (dir / "ca.pem").string() << "\n";
  // Written under another name and then renamed: whoever waits for "ready" finds it with the whole
  // process ID in it, not half written.
  std::ofstream(dir / "ready.tmp") << getpid() << "\n";
  std::filesystem::rename(dir / "ready.tmp", dir / "ready");
  Say("center at {}, gateway at {}", (*center)->URL(""), sh.gateway_url);

  int sig = 0;
  sigwait(&sigs, &sig);
  Say("stopping");
  // Removed while both servers still run; they stop when their owners go out of scope on return.
  std::filesystem::remove(dir / "ready");
  return 0;
}

}  // namespace
}  // namespace velmar::demo

int main(int argc, char** argv) { return velmar::demo::Main(argc, argv); }
