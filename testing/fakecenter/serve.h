// The protocol loops of one fake-center connection (internal to testing/fakecenter).
#pragma once

#include <functional>
#include <string>

#include "base/ctx/ctx.h"
#include "base/http/stream.h"
#include "testing/fakecenter/fakecenter.h"

namespace velmar::fakecenter::internal {

struct Peer {
  const ctx::Context& stop;  // ends when the server stops
  http::Stream& s;
  bool tls = false;
  int id = 0;
  // Records the request and gives its reply.
  std::function<Reply(Seen)> answer;
  // The Date value for now.
  std::function<std::string()> date;
};

// Serves requests until the client closes, an answer closes the connection or the server
// stops. initial holds bytes already read from the connection.
void ServeH1(Peer& p, std::string initial);
void ServeH2(Peer& p, std::string initial);

// Waits until the peer closes its side (or sends anything) or the server stops.
void AwaitPeerGone(Peer& p);

// The reason phrase for a status.
std::string_view Reason(int status);

}  // namespace velmar::fakecenter::internal
