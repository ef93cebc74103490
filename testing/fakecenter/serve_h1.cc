// HTTP/1.1 for the fake center: Beast parses the requests; answers are written by hand so that a
// test can shape them exactly (chunk sizes, cut bodies, raw bytes).
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "testing/fakecenter/serve.h"

namespace velmar::fakecenter::internal {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

Error Send(Peer& p, std::string_view data) {
  return p.s.WriteAll(p.stop, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

// These statuses carry no body in HTTP, so Answer sends neither a body nor framing headers for
// them, whatever the reply holds.
bool NoBodyStatus(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// Writes the answer; false when the connection must close afterwards.
bool Answer(Peer& p, const Reply& r, bool head_request) {
  if (r.hang) {
    AwaitPeerGone(p);
    return false;
  }
  if (r.delay.count() > 0 && p.stop.Wait(r.delay)) return false;
  if (r.drop) return false;
  if (!r.raw.empty()) {
    (void)Send(p, r.raw);
    return false;
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, Reason(r.status));
  if (!r.no_date && !r.headers.Has("Date")) head += fmt::format("Date: {}\r\n", p.date());
  for (const http::Headers::Field& f : r.headers.Fields()) {
    head += fmt::format("{}: {}\r\n", f.name, f.value);
  }
  bool body_allowed = !NoBodyStatus(r.status);
  if (body_allowed) {
    if (r.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!r.until_close) {
      // The full size is announced even for a cut body: 100000 bytes with cut_after 1000 promise
      // 100000 and deliver 1000, so the client can tell that the body is short.
      head += fmt::format("Content-Length: {}\r\n", r.body.size());
    }
  }
  // Without a length or chunks only the close ends the body, and after a cut body the client would
  // take the next answer for the missing bytes, so both force a close.
  bool close = r.close || (body_allowed && r.until_close) || r.cut_after.has_value();
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  if (Send(p, head)) return false;
  if (head_request || !body_allowed) return !close;

  std::string_view body = r.body;
  if (r.cut_after) body = body.substr(0, std::min(*r.cut_after, body.size()));
  if (!r.chunked) {
    if (!body.empty() && Send(p, body)) return false;
    if (r.cut_after && r.hold) AwaitPeerGone(p);
    return !close;
  }
  // Chunk size 0 sends the body as one chunk, and the floor of 1 keeps the step above zero. With
  // 100000 bytes and 999 per chunk, 100 chunks go out with size 3e7 and a last one with 64 (hex
  // for 100).
  std::size_t piece = r.chunk_size ? r.chunk_size : std::max<std::size_t>(body.size(), 1);
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string_view part = body.substr(at, piece);
    if (Send(p, fmt::format("{:x}\r\n{}\r\n", part.size(), part))) return false;
  }
  // Leaving out the zero-length chunk is what marks the body as incomplete.
  if (r.cut_after) {
    if (r.hold) AwaitPeerGone(p);
    return false;
  }
  if (Send(p, "0\r\n\r\n")) return false;
  return !close;
}

}  // namespace

void ServeH1(Peer& p, std::string initial) {
  // Leftover bytes stay here between requests, so a pipelined request is parsed without another
  // read; each request gets a fresh parser.
  std::string in = std::move(initial);
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    parser.eager(true);
    for (;;) {
      if (!in.empty()) {
        beast::error_code ec;
        std::size_t used = parser.put(boost::asio::const_buffer(in.data(), in.size()), ec);
        in.erase(0, used);
        // need_more only means the header is not complete yet; the unparsed bytes stay in the
        // buffer and the next read appends to them.
        if (ec && ec != bhttp::error::need_more) {
          (void)Send(p,
                     "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          return;
        }
        if (parser.is_done()) break;
        // Leftover bytes may be parsable now, so reading waits until a call uses none; a read here
        // could block on a request already held in full.
        if (used > 0) continue;
      }
      std::uint8_t buf[16 * 1024];
      Result<std::size_t> n = p.s.Read(p.stop, buf);
      if (!n || *n == 0) return;
      in.append(reinterpret_cast<const char*>(buf), *n);
    }
    const auto& msg = parser.get();
    Seen seen;
    seen.method = std::string(msg.method_string());
    seen.target = std::string(msg.target());
    seen.path = seen.target.substr(0, seen.target.find('?'));
    for (const auto& f : msg) {
      seen.headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                       std::string_view(f.value().data(), f.value().size()));
    }
    seen.authority = std::string(seen.headers.Get("Host"));
    seen.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    seen.body = msg.body();
    seen.tls = p.tls;
    seen.connection = p.id;
    bool keep = parser.keep_alive();
    bool head_request = seen.method == "HEAD";
    Reply r = p.answer(std::move(seen));
    if (!Answer(p, r, head_request) || !keep) return;
  }
}

}  // namespace velmar::fakecenter::internal
