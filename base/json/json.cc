#include "base/json/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

#include "base/json/scan.h"
#include "base/text/ascii.h"

namespace velmar::json {

// Reading is two passes over simdjson's structural index: the index alone (its SIMD scan, picked
// for the CPU at run time, also validates UTF-8 and string contents) and then our own walk,
// which checks the grammar, the escapes and the scalars and records where each array and object
// ends. Mapping then runs on the validated index: a raw value of any size is found and skipped
// in constant time, and nothing is filled unless the whole input is well formed. simdjson's
// on-demand API is not used because it is compiled into our code for the baseline CPU (its
// scalar kernel) and cannot skip a sub-value without walking it.

namespace {

using detail::kScanPadding;

// Each thread keeps its scratch buffers between reads as long as none is larger than this; a
// larger one (the index of an input over 64 KiB, the copy of one over 256 KiB) is given back
// after the read, so that a rare large frame does not leave megabytes behind on every thread.
constexpr size_t kKeepBytes = size_t{256} << 10;
// The scan's index takes four bytes per input byte.
constexpr size_t kKeepIndex = kKeepBytes / sizeof(uint32_t);

using detail::IsSpace;

using text::HexDigit;

// The length of the valid UTF-8 sequence at p (shortest form, no surrogates, at most U+10FFFF),
// or 0.
size_t UTF8SeqLen(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

char* AppendUTF8(char* w, uint32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

// ---- string escaping ----

constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

// True when none of the 8 bytes at p needs escaping or UTF-8 checking.
bool Plain8(const unsigned char* p) {
  constexpr uint64_t k01 = 0x0101010101010101ULL;
  constexpr uint64_t k80 = 0x8080808080808080ULL;
  uint64_t x;
  std::memcpy(&x, p, 8);
  auto has_zero = [](uint64_t v) { return (v - k01) & ~v & k80; };
  uint64_t bad = x & k80;
  bad |= (x - k01 * 0x20) & ~x & k80;
  bad |= has_zero(x ^ (k01 * '"')) | has_zero(x ^ (k01 * '\\'));
  bad |= has_zero(x ^ (k01 * '<')) | has_zero(x ^ (k01 * '>')) | has_zero(x ^ (k01 * '&'));
  return bad == 0;
}

// Writes the escaped form of [p, end) into w, which has room for six bytes per input byte;
// stops at the first character that starts at or after stop. Gives the new write position.
char* EscapeInto(char* w, const unsigned char*& p, const unsigned char* stop,
                 const unsigned char* end) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (p < stop) {
    while (stop - p >= 8 && Plain8(p)) {
      std::memcpy(w, p, 8);
      w += 8;
      p += 8;
    }
    while (p < stop && kPlain[*p]) *w++ = static_cast<char>(*p++);
    if (p >= stop) break;
    unsigned char c = *p;
    if (c < 0x80) {
      *w++ = '\\';
      switch (c) {
        case '"':
          *w++ = '"';
          break;
        case '\\':
          *w++ = '\\';
          break;
        case '\n':
          *w++ = 'n';
          break;
        case '\r':
          *w++ = 'r';
          break;
        case '\t':
          *w++ = 't';
          break;
        default:
          std::memcpy(w, "u00", 3);
          w[3] = kHex[c >> 4];
          w[4] = kHex[c & 0xF];
          w += 5;
      }
      ++p;
      continue;
    }
    // A sequence may run past stop (by at most three bytes), never past end.
    size_t n = UTF8SeqLen(p, end);
    if (n == 0) {
      std::memcpy(w, "\xEF\xBF\xBD", 3);
      w += 3;
      ++p;
    } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      w += 6;
      p += 3;
    } else {
      std::memcpy(w, p, n);
      w += n;
      p += n;
    }
  }
  return w;
}

void AppendQuoted(std::string& out, std::string_view s) {
  // Escaping is done in chunks, so the room reserved for the worst case stays small.
  constexpr size_t kChunk = 4096;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  out += '"';
  while (p < end) {
    const auto* stop = p + std::min<size_t>(kChunk, static_cast<size_t>(end - p));
    const size_t old = out.size();
    const size_t room = (static_cast<size_t>(stop - p) + 3) * 6;
    out.resize_and_overwrite(old + room, [&](char* buf, size_t) {
      return static_cast<size_t>(EscapeInto(buf + old, p, stop, end) - buf);
    });
  }
  out += '"';
}

// Appends a valid JSON value re-indented as the Writer indents (Raw values in indented output).
void AppendIndented(std::string& out, std::string_view s, int indent, int depth) {
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth * indent), ' ');
  };
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char c = s[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        break;
      case '"': {
        size_t j = i + 1;
        while (j < n && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        out.append(s, i, j + 1 - i);
        i = j + 1;
        break;
      }
      case '{':
      case '[': {
        size_t j = i + 1;
        while (j < n && IsSpace(s[j])) ++j;
        out += c;
        if (j < n && s[j] == (c == '{' ? '}' : ']')) {
          out += s[j];
          i = j + 1;
        } else {
          ++depth;
          newline();
          i = j;
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        ++i;
        break;
      case ',':
        out += ',';
        newline();
        ++i;
        break;
      case ':':
        out += ": ";
        ++i;
        break;
      default: {
        size_t j = i;
        while (j < n && !IsSpace(s[j]) && s[j] != ',' && s[j] != ']' && s[j] != '}') ++j;
        out.append(s, i, j - i);
        i = j;
      }
    }
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Input text quoted in an error message, cut to a readable length on a character boundary.
std::string Excerpt(std::string_view s) {
  constexpr size_t kMax = 64;
  if (s.size() <= kMax) return std::string(s);
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

Error Syntax(size_t offset, std::string_view what) {
  return errors::Typed(SyntaxError{offset}, fmt::format("json: {} at offset {}", what, offset));
}

Error Unexpected(const char* buf, size_t offset, std::string_view where = "") {
  unsigned char c = static_cast<unsigned char>(buf[offset]);
  std::string shown = c >= 0x20 && c < 0x7F ? fmt::format("'{}'", static_cast<char>(c))
                                            : fmt::format("0x{:02x}", c);
  return Syntax(offset, fmt::format("invalid character {}{}", shown, where));
}

}  // namespace

// ---- Writer ----

void Writer::Newline() {
  out_ += '\n';
  out_.append(static_cast<size_t>(depth_ * indent_), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (indent_ > 0) Newline();
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

Error Writer::Double(double v) {
  if (std::isnan(v)) return errors::New("json: unsupported value: NaN");
  if (std::isinf(v))
    return errors::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  BeforeValue();
  // fmt's shortest round-trip form is valid JSON for every finite value ("1e+21", "-0", "5e-324").
  char buf[40];
  auto r = fmt::format_to_n(buf, sizeof buf, "{}", v);
  out_.append(buf, r.out);
  return {};
}

void Writer::String(std::string_view v) {
  BeforeValue();
  AppendQuoted(out_, v);
}

Error Writer::RawValue(std::string_view encoded) {
  std::string_view raw = TrimSpace(encoded);
  if (Error err = Validate(raw)) {
    return errors::Wrap(
        err, fmt::format("json: invalid raw value: {}", std::string_view(err.Message()).substr(6)));
  }
  BeforeValue();
  if (indent_ > 0) {
    AppendIndented(out_, raw, indent_, depth_);
  } else {
    out_.append(raw);
  }
  return {};
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_items_.push_back(false);
  ++depth_;
}

void Writer::Key(std::string_view k) {
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
  if (indent_ > 0) Newline();
  AppendQuoted(out_, k);
  out_ += ':';
  if (indent_ > 0) out_ += ' ';
  after_key_ = true;
}

void Writer::EndObject() {
  bool had = has_items_.back();
  has_items_.pop_back();
  --depth_;
  if (had && indent_ > 0) Newline();
  out_ += '}';
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_items_.push_back(false);
  ++depth_;
}

void Writer::EndArray() {
  bool had = has_items_.back();
  has_items_.pop_back();
  --depth_;
  if (had && indent_ > 0) Newline();
  out_ += ']';
}

// ---- reading: validation ----

namespace detail {

struct Arena {
  std::deque<std::string> texts;
};

}  // namespace detail

namespace {

using detail::Doc;

struct Scratch {
  detail::Scanner scanner;
  std::unique_ptr<char[]> buf;
  size_t buf_capacity = 0;
  std::vector<uint32_t> close;
  std::vector<uint32_t> stack;
  detail::Arena arena;

  size_t Bytes() const {
    return scanner.Bytes() + buf_capacity + (close.capacity() + stack.capacity()) * 4;
  }

  void Release() {
    arena.texts.clear();
    if (scanner.Capacity() > kKeepIndex) scanner.Release();
    if (buf_capacity > kKeepBytes) {
      buf.reset();
      buf_capacity = 0;
    }
    // Not "close = {}": that assigns an empty list and keeps the room.
    if (close.capacity() > kKeepIndex) std::vector<uint32_t>().swap(close);
  }
};

// One scratch per nesting level of reads on a thread (a codec may decode inside a decode).
struct ScratchPool {
  std::vector<std::unique_ptr<Scratch>> items;
  size_t used = 0;
};
thread_local ScratchPool t_pool;

class Lease {
 public:
  Lease() {
    if (t_pool.used == t_pool.items.size()) t_pool.items.push_back(std::make_unique<Scratch>());
    s_ = t_pool.items[t_pool.used++].get();
  }
  ~Lease() {
    s_->Release();
    --t_pool.used;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Scratch& operator*() const { return *s_; }
  Scratch* operator->() const { return s_; }

 private:
  Scratch* s_;
};

// Where the structural scan's faults are: it reports them without a position.
size_t FirstInvalidUTF8(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = b + s.size();
  for (const auto* p = b; p < end;) {
    size_t n = UTF8SeqLen(p, end);
    if (n == 0) return static_cast<size_t>(p - b);
    p += n;
  }
  return s.size();
}

Error StringFault(std::string_view s, bool control) {
  bool in_string = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true, start = i;
    } else if (c == '\\') {
      ++i;
    } else if (c == '"') {
      in_string = false;
    } else if (static_cast<unsigned char>(c) < 0x20 && control) {
      return Syntax(i, "control character in string");
    }
  }
  if (in_string) return Syntax(start, "unterminated string");
  return Syntax(0, control ? "control character in string" : "unterminated string");
}

Error ScanError(std::string_view s, detail::ScanFault fault, const detail::Scanner& scanner) {
  switch (fault) {
    case detail::ScanFault::kEmpty:
      return Syntax(s.size(), "unexpected end of input");
    case detail::ScanFault::kUTF8:
      return Syntax(FirstInvalidUTF8(s), "invalid UTF-8");
    case detail::ScanFault::kControlChar:
    case detail::ScanFault::kUnclosedString:
      return StringFault(s, fault == detail::ScanFault::kControlChar);
    default:
      return errors::New(fmt::format("json: cannot scan input: {}", scanner.FaultText()));
  }
}

// The number of ASCII digits at the start of [p, e). Reads up to 7 bytes past e, which the
// padding of the copied input allows.
[[gnu::always_inline]] inline size_t DigitRun(const char* p, const char* e) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL;
  constexpr uint64_t kZeros = 0x3030303030303030ULL;
  constexpr uint64_t kSix = 0x0606060606060606ULL;
  size_t n = 0;
  const size_t limit = static_cast<size_t>(e - p);
  while (n < limit) {
    uint64_t v;
    std::memcpy(&v, p + n, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    // A byte is zero here exactly when it is a digit; a carry out of a non-digit byte only
    // reaches bytes after it.
    uint64_t m = ((v & kHigh) ^ kZeros) | (((v + kSix) & kHigh) ^ kZeros);
    if (m != 0) return std::min(limit, n + static_cast<size_t>(std::countr_zero(m) / 8));
    n += 8;
  }
  return limit;
}

bool NumberOk(const char* p, const char* e) {
  const char* s = p + (*p == '-');
  size_t n = DigitRun(s, e);
  if (n == 0 || (n > 1 && *s == '0')) return false;
  s += n;
  if (s == e) return true;
  if (*s == '.') {
    ++s;
    n = DigitRun(s, e);
    if (n == 0) return false;
    s += n;
    if (s == e) return true;
  }
  if ((*s | 0x20) != 'e') return false;
  ++s;
  if (s < e && (*s == '+' || *s == '-')) ++s;
  n = DigitRun(s, e);
  return n != 0 && s + n == e;
}

// The first backslash in [p, end), or end. Escapes often come close together, where looking
// at eight bytes at a time beats a call of memchr; memchr takes over for long runs.
const char* FindBackslash(const char* p, const char* end) {
  constexpr uint64_t k01 = 0x0101010101010101ULL;
  constexpr uint64_t k80 = 0x8080808080808080ULL;
  const char* near = p + std::min<ptrdiff_t>(32, end - p);
  while (near - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    uint64_t v = x ^ (k01 * '\\');
    // The lowest flagged byte is the first backslash (a borrow only flags bytes after it).
    if (uint64_t m = (v - k01) & ~v & k80) return p + std::countr_zero(m) / 8;
    p += 8;
  }
  for (; p < near; ++p) {
    if (*p == '\\') return p;
  }
  if (p == end) return end;
  const void* hit = std::memchr(p, '\\', static_cast<size_t>(end - p));
  return hit ? static_cast<const char*>(hit) : end;
}

// Every backslash of a valid document is inside a string, so one pass over the whole input
// checks all escapes; a backslash outside a string fails the grammar walk anyway. any tells
// whether there was a backslash at all.
Error CheckEscapes(std::string_view s, bool& any) {
  const char* b = s.data();
  const char* end = b + s.size();
  any = false;
  for (const char* p = b; (p = FindBackslash(p, end)) != end;) {
    any = true;
    if (p + 1 == end) return Syntax(p - b, "invalid escape in string");
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        break;
      case 'u':
        if (end - p < 6 || HexDigit(p[2]) < 0 || HexDigit(p[3]) < 0 || HexDigit(p[4]) < 0 ||
            HexDigit(p[5]) < 0) {
          return Syntax(p - b, "invalid escape in string");
        }
        p += 6;
        break;
      default:
        return Syntax(p - b, "invalid escape in string");
    }
  }
  return {};
}

[[gnu::cold]] Error ScalarFault(const Doc& d, uint32_t t) {
  switch (d.At(t)) {
    case '"':
      return Syntax(d.pos[t], "unterminated string");
    case 't':
    case 'f':
    case 'n':
      return Syntax(d.pos[t], "invalid literal");
    default:
      return Syntax(d.pos[t], "invalid number");
  }
}

[[gnu::cold]] Error TokenFault(const Doc& d, uint32_t t, std::string_view where = "") {
  if (t >= d.n) return Syntax(d.len, "unexpected end of input");
  return Unexpected(d.buf, d.pos[t], where);
}

// Checks the token sequence against the JSON grammar and fills close[] for every container.
// The byte at pos[n] is the zero after the input, which no rule accepts.
Error Walk(const Doc& d, uint32_t* close, uint32_t* stack) {
  const char* b = d.buf;
  const uint32_t* pos = d.pos;
  const uint32_t n = d.n;
  uint32_t i = 0;
  int depth = 0;
  char c;
value:
  c = b[pos[i]];
  switch (c) {
    case '{':
    case '[':
      if (depth == kMaxDepth) [[unlikely]] {
        return Syntax(pos[i], fmt::format("nesting deeper than {} levels", kMaxDepth));
      }
      stack[depth++] = i++;
      if (b[pos[i]] == c + 2) {  // "}" and "]" follow "{" and "[" by two
        close[i - 1] = i;
        --depth;
        ++i;
        goto after;
      }
      if (c == '{') goto key;
      goto value;
    case '"': {
      size_t e = d.ScalarEnd(i);
      if (e - pos[i] < 2 || b[e - 1] != '"') [[unlikely]]
        return ScalarFault(d, i);
      ++i;
      goto after;
    }
    case 't':
    case 'f':
    case 'n': {
      std::string_view word(b + pos[i], d.ScalarEnd(i) - pos[i]);
      if (word != "true" && word != "false" && word != "null") [[unlikely]] {
        return ScalarFault(d, i);
      }
      ++i;
      goto after;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (!NumberOk(b + pos[i], b + d.ScalarEnd(i))) [[unlikely]]
        return ScalarFault(d, i);
      ++i;
      goto after;
    default:
      return TokenFault(d, i);
  }
key:
  if (b[pos[i]] != '"') [[unlikely]]
    return TokenFault(d, i, " where a key was expected");
  {
    size_t e = d.ScalarEnd(i);
    if (e - pos[i] < 2 || b[e - 1] != '"') [[unlikely]]
      return ScalarFault(d, i);
  }
  ++i;
  if (b[pos[i]] != ':') [[unlikely]]
    return TokenFault(d, i, " after a key");
  ++i;
  goto value;
after:
  if (depth == 0) {
    if (i == n) return {};
    return TokenFault(d, i, " after the top-level value");
  }
  {
    c = b[pos[i]];
    uint32_t top = stack[depth - 1];
    char open = b[pos[top]];
    if (c == ',') {
      ++i;
      if (open == '{') goto key;
      goto value;
    }
    if (c == open + 2) {
      close[top] = i;
      --depth;
      ++i;
      goto after;
    }
    return TokenFault(d, i);
  }
}

// Validates bytes into a document that lives as long as the lease.
Error Parse(Scratch& s, std::string_view bytes, Mode mode, Doc& d) {
  if (bytes.size() > detail::kMaxScanInput) return errors::New("json: input too large");
  const size_t len = bytes.size();
  if (s.buf_capacity < len + kScanPadding) {
    s.buf_capacity = std::max(len + kScanPadding, std::min(2 * s.buf_capacity, kKeepBytes));
    s.buf = std::make_unique_for_overwrite<char[]>(s.buf_capacity);
  }
  std::memcpy(s.buf.get(), bytes.data(), len);
  std::memset(s.buf.get() + len, 0, kScanPadding);

  if (s.scanner.Capacity() == 0 || s.scanner.Capacity() < len) {
    // Doubling up to what is kept between reads; larger inputs get exactly their size.
    size_t cap =
        std::max(len, std::min(std::max<size_t>(4096, 2 * s.scanner.Capacity()), kKeepIndex));
    if (auto fault = s.scanner.Reserve(cap, static_cast<size_t>(kMaxDepth));
        fault != detail::ScanFault::kNone) {
      return ScanError(bytes, fault, s.scanner);
    }
  }
  if (auto fault = s.scanner.Scan(s.buf.get(), len); fault != detail::ScanFault::kNone) {
    return ScanError(bytes, fault, s.scanner);
  }
  const uint32_t n = s.scanner.Count();
  if (n == 0) return Syntax(len, "unexpected end of input");
  uint32_t* pos = s.scanner.Indexes();
  pos[n] = static_cast<uint32_t>(len);

  if (s.close.size() < n) {
    // reserve() first: resize() alone may take twice the room, past what is kept.
    size_t want = std::max<size_t>(n, std::min(2 * s.close.size(), kKeepIndex));
    s.close.reserve(want);
    s.close.resize(want);
  }
  d.buf = s.buf.get();
  d.len = len;
  d.pos = pos;
  d.n = n;
  d.close = s.close.data();
  d.mode = mode;
  d.arena = &s.arena;
  if (Error err = CheckEscapes(bytes, d.escapes)) return err;
  s.stack.resize(kMaxDepth);
  return Walk(d, s.close.data(), s.stack.data());
}

// Writes the unescaped form of a validated string body at w (never longer than the body); a
// lone surrogate becomes U+FFFD. Gives the new write position.
char* UnescapeInto(std::string_view body, char* w) {
  const char* p = body.data();
  const char* end = p + body.size();
  auto hex4 = [](const char* h) {
    return static_cast<uint32_t>(HexDigit(h[0]) << 12 | HexDigit(h[1]) << 8 | HexDigit(h[2]) << 4 |
                                 HexDigit(h[3]));
  };
  while (p < end) {
    const char* bs = FindBackslash(p, end);
    std::memcpy(w, p, static_cast<size_t>(bs - p));
    w += bs - p;
    if (bs == end) break;
    char c = bs[1];
    p = bs + 2;
    switch (c) {
      case 'b':
        *w++ = '\b';
        break;
      case 'f':
        *w++ = '\f';
        break;
      case 'n':
        *w++ = '\n';
        break;
      case 'r':
        *w++ = '\r';
        break;
      case 't':
        *w++ = '\t';
        break;
      case 'u': {
        uint32_t cp = hex4(p);
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2) : 0;
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            p += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        w = AppendUTF8(w, cp);
        break;
      }
      default:  // " \ /
        *w++ = c;
    }
  }
  return w;
}

void Unescape(std::string_view body, std::string& out) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + body.size(), [&](char* buf, size_t) {
    return static_cast<size_t>(UnescapeInto(body, buf + old) - buf);
  });
}

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "boolean";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

bool HasFraction(std::string_view num) {
  return num.find_first_of(".eE") != std::string_view::npos;
}

// The magnitude of an integer token; false when it does not fit 64 bits.
bool Magnitude(std::string_view num, bool& negative, uint64_t& mag) {
  negative = !num.empty() && num[0] == '-';
  if (negative) num.remove_prefix(1);
  auto r = std::from_chars(num.data(), num.data() + num.size(), mag);
  return r.ec == std::errc();
}

Error OutOfRange(std::string_view num, std::string_view type_name) {
  return FieldProblem(fmt::format("number {} out of range for {}", Excerpt(num), type_name));
}

Error NotInteger(std::string_view num, std::string_view type_name) {
  return FieldProblem(fmt::format("cannot read number {} into {}", Excerpt(num), type_name));
}

// True when a number that overflowed a double is tiny (it reads as zero) rather than huge.
bool Underflows(std::string_view num) {
  if (!num.empty() && num[0] == '-') num.remove_prefix(1);
  size_t exp_at = num.find_first_of("eE");
  std::string_view mant = num.substr(0, exp_at);
  long long exp = 0;
  if (exp_at != std::string_view::npos) {
    std::string_view e = num.substr(exp_at + 1);
    bool neg = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    unsigned long long v = 0;
    if (std::from_chars(e.data(), e.data() + e.size(), v).ec != std::errc()) {
      return neg;  // an exponent this long decides alone
    }
    exp = neg ? -static_cast<long long>(std::min(v, 1ULL << 40))
              : static_cast<long long>(std::min(v, 1ULL << 40));
  }
  size_t dot = mant.find('.');
  std::string_view int_part = mant.substr(0, dot);
  size_t lead = int_part.find_first_not_of('0');
  if (lead != std::string_view::npos)
    return exp + static_cast<long long>(int_part.size() - lead) <= 0;
  if (dot == std::string_view::npos) return true;
  std::string_view frac = mant.substr(dot + 1);
  size_t z = frac.find_first_not_of('0');
  if (z == std::string_view::npos) return true;
  return exp - static_cast<long long>(z) <= 0;
}

}  // namespace

// ---- ValueRef ----

Result<bool> ValueRef::GetBool() const {
  if (type() != Type::kBool) return Fail(detail::Mistyped(*this, "bool"));
  return doc_->At(tok_) == 't';
}

Result<int64_t> ValueRef::GetInt64() const {
  return GetInt(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "int64");
}

Result<uint64_t> ValueRef::GetUint64() const {
  return GetUint(std::numeric_limits<uint64_t>::max(), "uint64");
}

Result<int64_t> ValueRef::GetInt(int64_t min, int64_t max, std::string_view type_name) const {
  if (type() != Type::kNumber) return Fail(detail::Mistyped(*this, type_name));
  std::string_view num = doc_->Text(tok_);
  if (HasFraction(num)) return Fail(NotInteger(num, type_name));
  bool negative;
  uint64_t mag;
  if (!Magnitude(num, negative, mag)) return Fail(OutOfRange(num, type_name));
  int64_t v;
  if (negative) {
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      return Fail(OutOfRange(num, type_name));
    }
    v = static_cast<int64_t>(0 - mag);
  } else {
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(OutOfRange(num, type_name));
    }
    v = static_cast<int64_t>(mag);
  }
  if (v < min || v > max) return Fail(OutOfRange(num, type_name));
  return v;
}

Result<uint64_t> ValueRef::GetUint(uint64_t max, std::string_view type_name) const {
  if (type() != Type::kNumber) return Fail(detail::Mistyped(*this, type_name));
  std::string_view num = doc_->Text(tok_);
  if (HasFraction(num)) return Fail(NotInteger(num, type_name));
  bool negative;
  uint64_t mag;
  if (!Magnitude(num, negative, mag) || (negative && mag != 0) || mag > max) {
    return Fail(OutOfRange(num, type_name));
  }
  return mag;
}

Result<double> ValueRef::GetDouble() const {
  if (type() != Type::kNumber) return Fail(detail::Mistyped(*this, "double"));
  std::string_view num = doc_->Text(tok_);
  double v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  if (r.ec == std::errc()) return v;
  if (r.ec == std::errc::result_out_of_range && Underflows(num)) return num[0] == '-' ? -0.0 : 0.0;
  return Fail(OutOfRange(num, "double"));
}

Result<std::string_view> ValueRef::GetString() const {
  if (type() != Type::kString) return Fail(detail::Mistyped(*this, "string"));
  std::string_view body = doc_->StringBody(tok_);
  if (!doc_->escapes || body.find('\\') == std::string_view::npos) return body;
  return detail::UnescapeToArena(*doc_, body);
}

Error ValueRef::GetStringInto(std::string& out) const {
  if (type() != Type::kString) return detail::Mistyped(*this, "string");
  if (!doc_->escapes) {
    const std::string_view body = doc_->StringBody(tok_);
    // A fresh string is made in one step; assign() to an empty one takes the longer road of
    // replace().
    if (out.capacity() < body.size()) {
      out = std::string(body);
    } else {
      out.assign(body.data(), body.size());
    }
    return {};
  }
  out.clear();
  Unescape(doc_->StringBody(tok_), out);
  return {};
}

Result<std::string_view> ValueRef::RawText() const { return doc_->Text(tok_); }

Error ValueRef::ForEachElement(const std::function<Error(ValueRef)>& fn) const {
  return EachElement(fn);
}

Error ValueRef::ForEachMember(
    const std::function<Error(std::string_view key, ValueRef)>& fn) const {
  return EachMember(fn);
}

Error FieldProblem(std::string problem) {
  std::string text = "json: " + problem;
  return errors::Typed(FieldError{"", std::move(problem)}, std::move(text));
}

namespace detail {

size_t ScratchBytes() {
  size_t n = 0;
  for (const auto& s : t_pool.items) n += s->Bytes();
  return n;
}

std::string_view UnescapeToArena(const Doc& d, std::string_view body) {
  std::string& s = d.arena->texts.emplace_back();
  Unescape(body, s);
  return s;
}

Error Mistyped(ValueRef v, std::string_view want) {
  return FieldProblem(fmt::format("cannot read {} into {}", TypeName(v.type()), want));
}

Error WithKey(const Error& err, std::string_view key) {
  if (!err) return err;
  const FieldError* fe = errors::As<FieldError>(err);
  if (!fe || !fe->key.empty()) return err;
  return errors::Typed(FieldError{std::string(key), fe->problem},
                       fmt::format("json: field \"{}\": {}", key, fe->problem));
}

Error UnknownField(std::string_view key) {
  return errors::Typed(FieldError{std::string(key), "unknown field"},
                       fmt::format("json: unknown field {:?}", Excerpt(key)));
}

int MatchKey(const std::string_view* keys, size_t n, std::string_view key) {
  for (size_t i = 0; i < n; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < n; ++i) {
    std::string_view k = keys[i];
    if (k.size() != key.size()) continue;
    size_t j = 0;
    while (j < k.size() && lower(k[j]) == lower(key[j])) ++j;
    if (j == k.size()) return static_cast<int>(i);
  }
  return -1;
}

Error DecodeRoot(std::string_view bytes, Mode mode, const std::function<Error(ValueRef)>& read) {
  Lease lease;
  Doc d;
  if (Error err = Parse(*lease, bytes, mode, d)) return err;
  if (d.At(0) == 'n') return {};
  return read(ValueRef(&d, 0));
}

}  // namespace detail

Error Validate(std::string_view bytes) {
  Lease lease;
  Doc d;
  return Parse(*lease, bytes, Mode::kLenient, d);
}

bool Valid(std::string_view bytes) { return !Validate(bytes); }

}  // namespace velmar::json
