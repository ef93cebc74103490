#include "probe/core/message.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/net/resolver.h"
#include "base/net/socket.h"
#include "probe/core/failure.h"

namespace velmar::core {
namespace {

struct Leak {
  std::string leaky;
  std::string clean;
};

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

bool IsBracketChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || IsDigit(ch) || ch == ':' ||
         ch == '.' || ch == '%' || ch == '_' || ch == '-';
}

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

// Every address directly followed by "->" removed together with the arrow.
std::string CutLocalFragments(std::string t) {
  std::string out;
  std::size_t copied = 0;
  bool cut = false;
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t end = AddrAt(t, i);
    if (end == 0) {
      ++i;
      continue;
    }
    if (ArrowAt(t, end)) {
      out.append(t, copied, i - copied);
      copied = end + 2;
      cut = true;
    }
    i = end;
  }
  if (!cut) return t;
  out.append(t, copied);
  return out;
}

// Every occurrence of from in t replaced by to, left to right, never looking at replaced text
// again (so a `to` that contains `from` cannot loop).
std::string ReplaceAll(std::string_view t, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(t);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = t.find(from); at != std::string_view::npos; at = t.find(from, copied)) {
    out.append(t.substr(copied, at - copied));
    out.append(to);
    copied = at + from.size();
  }
  out.append(t.substr(copied));
  return out;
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

// The rewrite pairs of err's records, depth first: socket operations and lookups first, then
// the texts of every Redact.
void CollectLeaks(const Error& err, std::vector<Leak>* records, std::vector<Leak>* redacts) {
  if (!err) return;
  if (const net::OpError* o = errors::AsOwn<net::OpError>(err); o && !o->source.empty()) {
    // The record's text without the local address: OpError::Text with an empty source.
    std::string clean;
    clean.reserve(err.Message().size());
    clean += o->op;
    if (!o->net.empty()) clean.append(" ").append(o->net);
    if (!o->addr.empty()) clean.append(" ").append(o->addr);
    clean.append(": ").append(o->err.Message());
    records->push_back({err.Message(), std::move(clean)});
  }
  if (const net::DNSError* d = errors::AsOwn<net::DNSError>(err)) {
    std::string now = ResolverText(d->err, d->server);
    if (!d->server.empty() || now != d->err) {
      net::DNSError clean = *d;
      clean.server.clear();
      clean.err = std::move(now);
      records->push_back({d->Text(), clean.Text()});
    }
  }
  if (const Redact* r = errors::AsOwn<Redact>(err)) {
    std::vector<std::string> addrs = r->addrs;
    std::stable_sort(addrs.begin(), addrs.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
    for (std::string& a : addrs) {
      if (!a.empty()) redacts->push_back({std::move(a), r->with.empty() ? "redacted" : r->with});
    }
  }
  for (const Error& c : err.Causes()) CollectLeaks(c, records, redacts);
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
std::string ValidUTF8(std::string t) {
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t n = ValidRuneLen(t, i);
    if (n == 0) break;
    i += n;
  }
  if (i == t.size()) return t;
  std::string out(t, 0, i);
  while (i < t.size()) {
    if (const std::size_t n = ValidRuneLen(t, i); n != 0) {
      out.append(t, i, n);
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
    if (std::size_t end = AddrAt(text, i); end != 0) {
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
  Error base = err;
  if (const FailureRecord* f = errors::As<FailureRecord>(err); f && f->err) base = f->err;
  std::string text = base.Message();
  std::vector<Leak> leaks, redacts;
  CollectLeaks(base, &leaks, &redacts);
  leaks.insert(leaks.end(), std::make_move_iterator(redacts.begin()),
               std::make_move_iterator(redacts.end()));
  for (const Leak& l : leaks) {
    if (text.find(l.leaky) != std::string::npos) text = ReplaceAll(text, l.leaky, l.clean);
  }
  if (text.size() > kMaxScannedBytes) text.resize(kMaxScannedBytes);
  text = CutLocalFragments(std::move(text));
  if (text.size() > kMaxMessageBytes) text.resize(kMaxMessageBytes);
  return ValidUTF8(std::move(text));
}

}  // namespace velmar::core
