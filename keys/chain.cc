#include "keys/chain.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <span>

#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"
#include "base/text/ascii.h"
#include "base/text/quote.h"

namespace velmar::keys {
namespace {

// What the first pass reads: the raw schema text and the list elements as raw values, so that
// one bad entry costs only itself.
template <class T>
struct Entry {
  T value{};
  bool ok = true;  // false when the element did not decode (a null element decodes to nothing)
};

// A link as read, its two numbers still raw JSON texts for the canonical-decimal test.
struct RawLink {
  json::Raw seq;
  std::string from;
  std::string to;
  std::string next;
  json::Raw old_until;
  std::string sig_old;
  std::string sig_new;
};

inline auto JSONFields(const RawLink*) {
  return std::tuple{json::Field("seq", &RawLink::seq),
                    json::Field("from", &RawLink::from),
                    json::Field("to", &RawLink::to),
                    json::Field("next", &RawLink::next),
                    json::Field("old_until", &RawLink::old_until),
                    json::Field("sig_old", &RawLink::sig_old),
                    json::Field("sig_new", &RawLink::sig_new)};
}

struct RawChain {
  json::Raw schema;
  std::vector<Entry<RawLink>> links;
  std::vector<Entry<Revocation>> revoked;
};

inline auto JSONFields(const RawChain*) {
  return std::tuple{json::Field("schema", &RawChain::schema),
                    json::Field("links", &RawChain::links),
                    json::Field("revoked", &RawChain::revoked)};
}

// Container kinds of the member check, each with the member names it knows.
enum class Kind { kChain, kLinks, kRevoked, kLink, kRevocation, kOther };

constexpr std::array<std::string_view, 3> kChainNames{"schema", "links", "revoked"};
constexpr std::array<std::string_view, 7> kLinkNames{"seq",       "from",    "to",     "next",
                                                     "old_until", "sig_old", "sig_new"};
constexpr std::array<std::string_view, 3> kRevocationNames{"key", "by", "sig"};

std::span<const std::string_view> KnownNames(Kind k) {
  switch (k) {
    case Kind::kChain:
      return kChainNames;
    case Kind::kLink:
      return kLinkNames;
    case Kind::kRevocation:
      return kRevocationNames;
    default:
      return {};
  }
}

// True when name differs from known at most by simple case folding, as far as it can matter
// here: the known names are lower-case ASCII, and besides the ASCII letters only KELVIN SIGN
// (U+212A, to "k") and LATIN SMALL LETTER LONG S (U+017F, to "s") fold onto one of their
// letters. No other character folds to ASCII, so any other one makes the names differ.
bool FoldsTo(std::string_view name, std::string_view known) {
  std::size_t i = 0;
  for (char k : known) {
    if (i >= name.size()) return false;
    if (text::ToLower(name[i]) == k) {
      ++i;
    } else if (k == 'k' && name.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
    } else if (k == 's' && name.substr(i, 2) == "\xc5\xbf") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == name.size();
}

// The member names of one object: open addressing over views into the document, since padded
// documents can hold thousands of members in one object and node-based sets cost an allocation
// each.
class NameSet {
 public:
  // False when name was already there.
  bool Insert(std::string_view name) {
    // Most objects are links and revocations of a few members: a short list serves those.
    if (count_ < kFew) {
      for (std::size_t i = 0; i < count_; ++i) {
        if (few_[i] == name) return false;
      }
      few_[count_++] = name;
      return true;
    }
    if (slots_.empty()) Grow();
    const uint32_t h = Hash(name);
    const std::size_t i = Find(name, h);
    if (slots_[i].index != 0) return false;
    more_.push_back(name);
    slots_[i] = Slot{h, static_cast<uint32_t>(++count_)};
    if (count_ * 2 > slots_.size()) Grow();
    return true;
  }

 private:
  static constexpr std::size_t kFew = 8;

  // Eight bytes a slot keep the table of even the biggest object in the first-level cache; the
  // hash is kept so that probing and growing compare and move without touching the names.
  struct Slot {
    uint32_t hash = 0;
    uint32_t index = 0;  // 1 + the name's place in insertion order; 0: empty
  };

  // FNV-1a, since names are short, with a final mix: its low bits alone, which pick the slot,
  // cluster for names that differ only in their last characters ("pad1", "pad2", ...).
  static uint32_t Hash(std::string_view name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    return h;
  }

  std::string_view Name(uint32_t index) const {
    return index <= kFew ? few_[index - 1] : more_[index - 1 - kFew];
  }

  // The slot holding name, or the empty one where it belongs.
  std::size_t Find(std::string_view name, uint32_t h) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i].index != 0 && (slots_[i].hash != h || Name(slots_[i].index) != name)) {
      i = (i + 1) & mask;
    }
    return i;
  }

  void Place(Slot s) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = s.hash & mask;
    while (slots_[i].index != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    if (old.empty()) {
      for (uint32_t i = 0; i < kFew; ++i) Place(Slot{Hash(few_[i]), i + 1});
    }
    for (const Slot& s : old) {
      if (s.index != 0) Place(s);
    }
  }

  std::array<std::string_view, kFew> few_{};
  std::vector<std::string_view> more_;
  std::size_t count_ = 0;
  std::vector<Slot> slots_;
};

Kind ChildOf(Kind parent, std::string_view member) {
  switch (parent) {
    case Kind::kChain:
      if (member == "links") return Kind::kLinks;
      if (member == "revoked") return Kind::kRevoked;
      return Kind::kOther;
    case Kind::kLinks:
      return Kind::kLink;
    case Kind::kRevoked:
      return Kind::kRevocation;
    default:
      return Kind::kOther;
  }
}

// The member check of ParseChain, as a reader: "member %q twice in one object" for a duplicate
// name anywhere (names compared after unescaping), "member %q, not %q" for a name that equals a
// known member of the chain, a link or a revocation only under Unicode simple case folding.
// Recursion over the document keeps the stack of container kinds.
struct MemberCheck {
  Kind kind = Kind::kChain;
};

// Checks a member name against the names before it in its object and the known names of the
// object's kind.
Error CheckName(NameSet& seen, std::span<const std::string_view> known, std::string_view name) {
  if (!seen.Insert(name)) {
    return errors::Errorf("member {} twice in one object", text::Quote(name));
  }
  // A known name itself folds onto no other known name.
  const bool exact = std::find(known.begin(), known.end(), name) != known.end();
  for (std::string_view k : exact ? std::span<const std::string_view>() : known) {
    if (FoldsTo(name, k)) {
      return errors::Errorf("member {}, not {}", text::Quote(name), text::Quote(k));
    }
  }
  return {};
}

// The member check of a value inside an object or array of the given kind.
Error CheckValue(json::ValueRef v, Kind kind);

// ParseChain's one walk: the member check and the reading of the records together. It fails
// wherever the two passes of the exact reading (records leniently, then the member check) could
// fail, and ParseChain then runs those for their error. A document the check passes holds no
// letter-case variant of a known name, so reading by exact name reads what the lenient reading
// does.
struct OneWalk {
  RawChain* raw = nullptr;
};

}  // namespace
}  // namespace velmar::keys

namespace velmar::json {

template <class T>
struct Codec<keys::Entry<T>> {
  static bool IsEmpty(const keys::Entry<T>&) { return false; }
  static Error Read(ValueRef v, keys::Entry<T>& out) {
    // Any fault of the element drops it; the rest of the list still reads.
    out.ok = !Codec<T>::Read(v, out.value);
    return {};
  }
};

template <>
struct Codec<keys::MemberCheck> {
  static Error Read(ValueRef v, keys::MemberCheck& c) {
    if (v.type() == Type::kArray) {
      return v.EachElement(
          [&](ValueRef e) -> Error { return keys::CheckValue(e, keys::ChildOf(c.kind, "")); });
    }
    if (v.type() != Type::kObject) return {};
    const auto known = keys::KnownNames(c.kind);
    keys::NameSet seen;
    return v.EachMember([&](std::string_view name, ValueRef e) -> Error {
      if (Error err = keys::CheckName(seen, known, name)) return err;
      return keys::CheckValue(e, keys::ChildOf(c.kind, name));
    });
  }
};

template <>
struct Codec<keys::OneWalk> {
  static Error Read(ValueRef v, keys::OneWalk& w);
};

}  // namespace velmar::json

namespace velmar::keys {
namespace {

Error CheckValue(json::ValueRef v, Kind kind) {
  if (v.type() != json::Type::kArray && v.type() != json::Type::kObject) return {};
  MemberCheck child{kind};
  return json::Codec<MemberCheck>::Read(v, child);
}

// Any error: the exact reading decides.
inline const Error& ErrNotOneWalk = errors::Sentinel("keys: chain: not for the one walk");

// Reads the member into the record's field of exactly that name as the lenient reader does (null
// leaves the field as it is, other names are ignored); a value that does not read clears ok.
template <class R>
void ReadField(std::string_view name, json::ValueRef e, R& out, bool& ok) {
  if (e.type() == json::Type::kNull) return;
  std::apply(
      [&](const auto&... fields) {
        const auto read = [&](const auto& f) {
          if (f.key != name) return false;
          using M = std::remove_cvref_t<decltype(out.*(f.member))>;
          if (json::Codec<M>::Read(e, out.*(f.member))) ok = false;
          return true;
        };
        (read(fields) || ...);
      },
      JSONFields(static_cast<const R*>(nullptr)));
}

// One element of "links" or "revoked": the member check of the element's kind and its record.
template <class T>
Error ReadEntry(json::ValueRef e, Kind kind, std::vector<Entry<T>>& out) {
  Entry<T>& entry = out.emplace_back();
  switch (e.type()) {
    case json::Type::kNull:
      return {};  // as the list reader: a null element decodes to nothing
    case json::Type::kObject: {
      const auto known = KnownNames(kind);
      NameSet seen;
      return e.EachMember([&](std::string_view name, json::ValueRef m) -> Error {
        if (CheckName(seen, known, name)) return ErrNotOneWalk;
        ReadField(name, m, entry.value, entry.ok);
        return CheckValue(m, ChildOf(kind, name));
      });
    }
    default:
      entry.ok = false;  // not an object: the element is dropped
      return CheckValue(e, kind);
  }
}

template <class T>
Error ReadList(json::ValueRef v, Kind kind, std::vector<Entry<T>>& out) {
  if (v.type() == json::Type::kNull) return {};
  if (v.type() != json::Type::kArray) return ErrNotOneWalk;  // the lenient reader's error
  out.clear();
  // One allocation for the list: its elements are large and moving them costs.
  std::size_t n = 0;
  (void)v.EachElement([&](json::ValueRef) -> Error {
    ++n;
    return {};
  });
  out.reserve(n);
  return v.EachElement([&](json::ValueRef e) { return ReadEntry(e, ChildOf(kind, ""), out); });
}

}  // namespace
}  // namespace velmar::keys

namespace velmar::json {

Error Codec<keys::OneWalk>::Read(ValueRef v, keys::OneWalk& w) {
  if (v.type() != Type::kObject) return keys::ErrNotOneWalk;
  keys::NameSet seen;
  const auto known = keys::KnownNames(keys::Kind::kChain);
  return v.EachMember([&](std::string_view name, ValueRef e) -> Error {
    if (keys::CheckName(seen, known, name)) return keys::ErrNotOneWalk;
    if (name == "links") return keys::ReadList(e, keys::Kind::kLinks, w.raw->links);
    if (name == "revoked") return keys::ReadList(e, keys::Kind::kRevoked, w.raw->revoked);
    if (name == "schema" && e.type() != Type::kNull) {
      if (Codec<Raw>::Read(e, w.raw->schema)) return keys::ErrNotOneWalk;
    }
    return keys::CheckValue(e, keys::Kind::kOther);
  });
}

}  // namespace velmar::json

namespace velmar::keys {

namespace detail {

std::optional<int64_t> CanonicalInt(std::string_view raw, int64_t max) {
  if (raw.empty()) return std::nullopt;
  if (!std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (raw.size() > 1 && raw[0] == '0') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || ptr != raw.data() + raw.size() || v > max) return std::nullopt;
  return v;
}

}  // namespace detail

std::string LinkMessage(const Link& link) {
  std::string out = "vlm-key-link-v1\n";
  out += std::to_string(link.seq);
  out += '\n';
  out += link.from;
  out += '\n';
  out += link.to;
  out += '\n';
  out += link.next;
  out += '\n';
  out += std::to_string(link.old_until);
  return out;
}

std::string RevokeMessage(std::string_view key_text) {
  std::string out = "vlm-key-revoke-v1\n";
  out += key_text;
  return out;
}

std::string Fingerprint(const crypto::PublicKey& key) {
  return crypto::HexEncode(crypto::SHA256Sum(crypto::ByteView(key.bytes)));
}

std::string EncodeKey(const crypto::PublicKey& key) {
  return crypto::Base64Encode(crypto::ByteView(key.bytes));
}

std::optional<crypto::PublicKey> DecodeKey(std::string_view text) {
  auto raw = crypto::Base64DecodeCanonical(text, crypto::kEd25519PublicKeySize);
  if (!raw) return std::nullopt;
  crypto::PublicKey key;
  std::copy(raw->begin(), raw->end(), key.bytes.begin());
  return key;
}

std::optional<crypto::Ed25519Signature> DecodeSig(std::string_view text) {
  auto raw = crypto::Base64DecodeCanonical(text, crypto::kEd25519SignatureSize);
  if (!raw) return std::nullopt;
  crypto::Ed25519Signature sig{};
  std::copy(raw->begin(), raw->end(), sig.begin());
  return sig;
}

namespace {

// The records of the document, read by the one walk when take_one_walk, else by the two walks.
Result<RawChain> ReadRaw(std::string_view data, bool take_one_walk) {
  if (data.size() > kMaxChainBytes) {
    return Fail(errors::Errorf("keys: chain: {} bytes, at most {}", data.size(), kMaxChainBytes));
  }
  RawChain raw;
  OneWalk walk{&raw};
  if (!take_one_walk || json::Decode(data, walk, json::Mode::kLenient)) {
    raw = RawChain{};
    MemberCheck check;
    if (Error err = json::DecodeEach(data, json::Mode::kLenient, raw, check)) {
      return Fail(errors::Errorf("keys: chain: {}", err));
    }
  }
  return raw;
}

Result<Chain> ToChain(Result<RawChain> read) {
  if (!read) return Fail(read.error());
  RawChain& raw = *read;
  if (raw.schema.bytes != "1") {
    return Fail(errors::Errorf("keys: chain: schema {}, want {}",
                               raw.schema.empty() ? std::string("null") : raw.schema.bytes, 1));
  }
  if (raw.links.size() > kMaxLinks || raw.revoked.size() > kMaxRevocations) {
    return Fail(errors::Errorf("keys: chain: {} links and {} revocations, at most {} and {}",
                               raw.links.size(), raw.revoked.size(), kMaxLinks, kMaxRevocations));
  }
  Chain chain;
  chain.links.reserve(raw.links.size());
  for (Entry<RawLink>& e : raw.links) {
    if (!e.ok) continue;
    auto seq = detail::CanonicalInt(e.value.seq.bytes, kMaxSeq);
    auto old_until = detail::CanonicalInt(e.value.old_until.bytes, kMaxOldUntil);
    if (!seq || !old_until) continue;
    chain.links.push_back(Link{.seq = *seq,
                               .from = std::move(e.value.from),
                               .to = std::move(e.value.to),
                               .next = std::move(e.value.next),
                               .old_until = *old_until,
                               .sig_old = std::move(e.value.sig_old),
                               .sig_new = std::move(e.value.sig_new)});
  }
  chain.revoked.reserve(raw.revoked.size());
  for (Entry<Revocation>& e : raw.revoked) {
    if (e.ok) chain.revoked.push_back(std::move(e.value));
  }
  return chain;
}

}  // namespace

Result<Chain> ParseChain(std::string_view data) { return ToChain(ReadRaw(data, true)); }

namespace detail {

Result<Chain> ParseChainTwoWalks(std::string_view data) { return ToChain(ReadRaw(data, false)); }

}  // namespace detail

Result<std::string> MarshalChain(const Chain& chain) {
  Chain c = chain;
  c.schema = 1;
  return json::EncodeIndented(c);
}

}  // namespace velmar::keys
