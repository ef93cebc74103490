#include "probe/core/message.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/net/resolver.h"
#include "base/net/socket.h"
#include "probe/core/failure.h"

namespace velmar::core {
namespace {

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

bool IsBracketChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || IsDigit(ch) || ch == ':' ||
         ch == '.' || ch == '%' || ch == '_' || ch == '-';
}

// Only these bytes begin an address: a cheap test before the full one.
bool MayStartAddr(char ch) { return IsDigit(ch) || ch == '['; }

// The end of ":digits" at i (as many digits as follow), or 0 when there is none.
std::size_t PortEnd(std::string_view t, std::size_t i) {
  if (i >= t.size() || t[i] != ':' || i + 1 >= t.size() || !IsDigit(t[i + 1])) return 0;
  std::size_t j = i + 1;
  while (j < t.size() && IsDigit(t[j])) ++j;
  return j;
}

// The end of a socket address that begins at i, or 0 when none does.
std::size_t AddrAt(std::string_view t, std::size_t i) {
  if (t[i] == '[') {
    // The "]" must lie within the 64 bytes that begin at the "[".
    const std::size_t limit = std::min(t.size(), i + 64);
    std::size_t j = i + 1;
    while (j < limit && IsBracketChar(t[j])) ++j;
    if (j >= limit || t[j] != ']') return 0;
    return PortEnd(t, j + 1);
  }
  std::size_t j = i;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (j >= t.size() || t[j] != '.') return 0;
      ++j;
    }
    std::size_t digits = 0;
    while (j < t.size() && digits < 3 && IsDigit(t[j])) {
      ++j;
      ++digits;
    }
    if (digits == 0) return 0;
  }
  return PortEnd(t, j);
}

bool ArrowAt(std::string_view t, std::size_t i) {
  return i + 1 < t.size() && t[i] == '-' && t[i + 1] == '>';
}

// Each address unit (an address with a following "->", and the address right after that arrow
// with it) replaced by repl.
std::string ReplaceSocketAddrs(std::string_view t, std::string_view repl) {
  const std::vector<Span> spans = AddrSpans(t);
  std::string out;
  out.reserve(t.size());
  std::size_t copied = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const std::size_t begin = spans[k].begin;
    std::size_t end = spans[k].end;
    if (ArrowAt(t, end)) {
      end += 2;
      if (k + 1 < spans.size() && spans[k + 1].begin == end) end = spans[++k].end;
    }
    out.append(t.substr(copied, begin - copied));
    out.append(repl);
    copied = end;
  }
  out.append(t.substr(copied));
  return out;
}

// Every address directly followed by "->" removed together with the arrow, into *out; false
// (and *out untouched) when there is none.
bool CutLocalFragments(std::string_view t, std::string* out) {
  // Without an arrow nothing is cut, and the address scan is most of the work.
  if (t.find("->") == std::string_view::npos) return false;
  std::size_t copied = 0;
  bool cut = false;
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t end = MayStartAddr(t[i]) ? AddrAt(t, i) : 0;
    if (end == 0) {
      ++i;
      continue;
    }
    if (ArrowAt(t, end)) {
      if (!cut) out->reserve(t.size());
      out->append(t.substr(copied, i - copied));
      copied = end + 2;
      cut = true;
    }
    i = end;
  }
  if (!cut) return false;
  out->append(t.substr(copied));
  return true;
}

// Every occurrence of from in t replaced by to, left to right, never looking at replaced text
// again (so a `to` that contains `from` cannot loop); first is where the first one lies.
std::string ReplaceFrom(std::string_view t, std::string_view from, std::string_view to,
                        std::size_t first) {
  if (first == std::string_view::npos) return std::string(t);
  std::string out;
  out.reserve(t.size() - from.size() + to.size());
  std::size_t copied = 0;
  for (std::size_t at = first; at != std::string_view::npos; at = t.find(from, copied)) {
    out.append(t.substr(copied, at - copied));
    out.append(to);
    copied = at + from.size();
  }
  out.append(t.substr(copied));
  return out;
}

std::string ReplaceAll(std::string_view t, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(t);
  return ReplaceFrom(t, from, to, t.find(from));
}

// host and port of "host:port" ("[v6]:port"); false when it does not split.
bool SplitHostPort(std::string_view hp, std::string_view* host) {
  if (hp.starts_with('[')) {
    const std::size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') {
      return false;
    }
    *host = hp.substr(1, close - 1);
    return host->find('[') == std::string_view::npos;
  }
  const std::size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  *host = hp.substr(0, colon);
  return host->find_first_of(":[]") == std::string_view::npos;
}

std::string ResolverText(std::string_view err, std::string_view server) {
  std::string t = ReplaceSocketAddrs(err.substr(0, kMaxScannedBytes), "resolver");
  std::string_view host;
  if (SplitHostPort(server, &host) && host.size() > 1) t = ReplaceAll(t, host, "resolver");
  return t;
}

// The message being rewritten: a view of the error's own text until the first rewrite.
class Rewriter {
 public:
  explicit Rewriter(std::string_view text) : text_(text) {}

  std::string_view Text() const { return text_; }

  // Every occurrence of leaky replaced by clean(); clean is called only when leaky occurs.
  template <class Clean>
  void Replace(std::string_view leaky, Clean&& clean) {
    const std::size_t at = text_.find(leaky);
    if (at == std::string_view::npos) return;
    std::string now = ReplaceFrom(text_, leaky, clean(), at);
    owned_ = std::move(now);
    text_ = owned_;
  }

 private:
  std::string_view text_;
  std::string owned_;
};

// The record's text without the local address: OpError::Text with an empty source.
std::string OpText(const net::OpError& o, std::size_t size_hint) {
  std::string clean;
  clean.reserve(size_hint);
  clean += o.op;
  if (!o.net.empty()) clean.append(" ").append(o.net);
  if (!o.addr.empty()) clean.append(" ").append(o.addr);
  clean.append(": ").append(o.err.Message());
  return clean;
}

void RewriteLookup(const net::DNSError& d, Rewriter* w) {
  const std::string leaky = d.Text();
  const std::size_t at = w->Text().find(leaky);
  if (at == std::string_view::npos) return;
  std::string now = ResolverText(d.err, d.server);
  if (d.server.empty() && now == d.err) return;
  // DNSError::Text with no server and the rewritten error text.
  std::string clean = "lookup " + d.name;
  clean.append(": ").append(now);
  w->Replace(leaky, [&] { return std::string_view(clean); });
}

// One depth-first walk: socket operations and lookups are rewritten in walk order, the Redact
// records are kept for after them.
void RewriteRecords(const Error& err, Rewriter* w, std::vector<const Redact*>* redacts,
                    std::vector<std::string_view>* sources) {
  if (!err) return;
  if (const net::OpError* o = errors::AsOwn<net::OpError>(err)) {
    if (!o->source.empty()) {
      sources->push_back(o->source);
      const std::string& leaky = err.Message();
      w->Replace(leaky, [&] { return OpText(*o, leaky.size()); });
    }
  } else if (const net::DNSError* d = errors::AsOwn<net::DNSError>(err)) {
    RewriteLookup(*d, w);
  } else if (const Redact* r = errors::AsOwn<Redact>(err)) {
    redacts->push_back(r);
  }
  for (const Error& c : err.Causes()) RewriteRecords(c, w, redacts, sources);
}

// The texts of r hidden, the longest first.
void RewriteRedact(const Redact& r, Rewriter* w) {
  std::vector<std::string_view> addrs(r.addrs.begin(), r.addrs.end());
  std::stable_sort(addrs.begin(), addrs.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  const std::string_view with = r.with.empty() ? std::string_view("redacted") : r.with;
  for (std::string_view a : addrs) {
    if (!a.empty()) w->Replace(a, [&] { return with; });
  }
}

// The length of the valid UTF-8 character at t[i], or 0 when the bytes there are not one.
std::size_t ValidRuneLen(std::string_view t, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(t[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > t.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// t without its bytes that are not valid UTF-8.
std::string ValidUTF8(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    if (static_cast<std::uint8_t>(t[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = ValidRuneLen(t, i);
    if (n == 0) break;
    i += n;
  }
  std::string out(t.substr(0, i));
  if (i == t.size()) return out;
  while (i < t.size()) {
    if (const std::size_t n = ValidRuneLen(t, i); n != 0) {
      out.append(t.substr(i, n));
      i += n;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace

std::vector<Span> AddrSpans(std::string_view text) {
  std::vector<Span> spans;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t end = MayStartAddr(text[i]) ? AddrAt(text, i) : 0; end != 0) {
      spans.push_back({i, end});
      i = end;
    } else {
      ++i;
    }
  }
  return spans;
}

Error Redact::Err() const {
  std::string text = err.Message();
  return errors::Typed(*this, std::move(text), err);
}

std::string SafeMessage(const Error& err) {
  if (!err) return {};
  const Error* base = &err;
  if (const FailureRecord* f = errors::As<FailureRecord>(err); f && f->err) base = &f->err;
  Rewriter w(base->Message());
  std::vector<const Redact*> redacts;
  std::vector<std::string_view> sources;
  RewriteRecords(*base, &w, &redacts, &sources);
  for (const Redact* r : redacts) RewriteRedact(*r, &w);
  std::string_view text = w.Text().substr(0, kMaxScannedBytes);
  std::string cut;
  if (CutLocalFragments(text, &cut)) text = cut;
  text = text.substr(0, kMaxMessageBytes);
  std::string out = ValidUTF8(text);
  if (out.size() == text.size()) return out;
  // Dropping bytes that are not UTF-8 can join the pieces of a local address again; it goes
  // too, as often as removing it joins another. A source that is valid UTF-8 and begins a
  // character matches only whole characters, so what is left stays valid.
  for (std::string_view s : sources) {
    if (s.empty() || static_cast<unsigned char>(s[0]) >= 0x80 || ValidUTF8(s).size() != s.size()) {
      continue;
    }
    for (std::size_t at = out.find(s); at != std::string::npos; at = out.find(s)) {
      out.erase(at, s.size());
    }
  }
  return out;
}

}  // namespace velmar::core
