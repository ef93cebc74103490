// The encrypted-DNS kinds: dot (DNS over TLS) and, with their own transports, doh and doq. Each
// resolves the server through the guard, opens one connection, sends the task's queries one
// after another over it and reports the server, the timing, one entry per query, the TLS
// summary, the first answer and how the server's name resolved.
//
//   encdnsprobe::Env env{.guard = g, .resolver = r, .family = 0, .root_cas = roots};
//   auto [record, err] = encdnsprobe::DoT(c, env, params);   // c carries the task's time limit
//
// A kind runs on the calling thread and starts no threads of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/tls/roots.h"
#include "netguard/guard.h"
#include "netguard/resolve.h"
#include "proto/params.h"
#include "proto/results_encdns.h"

namespace velmar::encdnsprobe {

// The settings the executor fills for the kinds.
struct Env {
  // Every address a kind connects to passes it.
  std::shared_ptr<const netguard::Checker> guard{};
  // Resolves the server's host name.
  std::shared_ptr<const netguard::Resolver> resolver{};
  netguard::Family family = 0;
  // The node's user agent; read by doh only.
  std::string user_agent{};
  // Roots the server's chain is verified against; unset: the system's roots.
  std::optional<tls::Roots> root_cas{};
};

// A record (none when the kind stopped before measuring anything worth reporting) and the
// kind's error, together; a record with an error is partial.
struct Report {
  std::optional<proto::EncDNSResult> record;
  Error err;
};

// Runs one dot task: one TLS connection (ALPN "dot") to the server, params.count queries over
// it, each framed with its two-byte length.
Report DoT(const ctx::Context& c, const Env& env, const proto::DoTParams& params);

// Runs one doq task: one QUIC connection (ALPN "doq") over a socket pinned to the server,
// params.count queries over it, each on a stream of its own. Built with the QUIC stack only.
Report DoQ(const ctx::Context& c, const Env& env, const proto::DoTParams& params);
// Runs one doh task: params.count queries over one connection to the URL's server (HTTP/1.1 or
// HTTP/2, HTTP/3 where a transport is registered), in the task's request form: post, get or json.
Report DoH(const ctx::Context& c, const Env& env, const proto::DoHParams& params);

}  // namespace velmar::encdnsprobe
