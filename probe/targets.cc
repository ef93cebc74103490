// The addresses written literally in a task's parameters, which Check tests against the guard
// before a task is admitted. Names are left alone: the kinds resolve them through the guard.

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "probe/executor.h"

namespace velmar::probe {

namespace {

template <class P>
const P* As(const proto::Params& p) {
  return dynamic_cast<const P*>(&p);
}

void AddURLHost(std::vector<std::string>& out, const std::string& url) {
  boost::urls::result<boost::urls::url_view> u = boost::urls::parse_uri_reference(url);
  // host_address() gives an IPv6 literal without its brackets and without the port.
  if (u) out.push_back(u->host_address());
}

std::vector<std::string> Candidates(const proto::Params& p) {
  std::vector<std::string> out;
  if (const auto* h = As<proto::HTTPParams>(p)) {
    AddURLHost(out, h->url);
    out.push_back(h->resolve_ip);
  } else if (const auto* d = As<proto::DoHParams>(p)) {
    AddURLHost(out, d->url);
    out.push_back(d->resolve_ip);
  } else if (const auto* t = As<proto::DoTParams>(p)) {
    out.push_back(t->host);
  } else if (const auto* x = As<proto::PingParams>(p)) {
    out.push_back(x->host);
  } else if (const auto* x = As<proto::TCPingParams>(p)) {
    out.push_back(x->host);
  } else if (const auto* x = As<proto::TLSParams>(p)) {
    out.push_back(x->host);
  } else if (const auto* x = As<proto::PingStreamParams>(p)) {
    out.push_back(x->host);
  } else if (const auto* x = As<proto::TCPingStreamParams>(p)) {
    out.push_back(x->host);
  } else if (const auto* x = As<proto::TraceParams>(p)) {
    out.push_back(x->host);
  } else if (const auto* x = As<proto::MTRParams>(p)) {
    out.push_back(x->host);
  } else if (const auto* x = As<proto::PollutionParams>(p)) {
    out.push_back(x->probe_ip);
  } else if (const auto* x = As<proto::DNSParams>(p)) {
    if (velmar::Result<netip::AddrPort> ap = netip::ParseAddrPort(x->resolver)) {
      out.push_back(ap->Addr().ToString());
    } else {
      out.push_back(x->resolver);
    }
  }
  return out;
}

}  // namespace

std::vector<netip::Addr> LiteralTargets(const proto::Params& params) {
  std::vector<netip::Addr> out;
  for (std::string_view text : Candidates(params)) {
    if (text.starts_with('[')) text.remove_prefix(1);
    if (text.ends_with(']')) text.remove_suffix(1);
    if (velmar::Result<netip::Addr> a = netip::ParseAddr(text)) out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace velmar::probe
