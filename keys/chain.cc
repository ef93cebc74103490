#include "keys/chain.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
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

constexpr std::span<const std::string_view> KnownNames(Kind k) {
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

// name == lit, with the bytes compared at a constant length (string_view's == calls memcmp).
template <std::size_t N>
constexpr bool Is(std::string_view name, const char (&lit)[N]) {
  return name.size() == N - 1 && std::char_traits<char>::compare(name.data(), lit, N - 1) == 0;
}

// The place of name among KnownNames(kind), or -1. Every member name of the document comes
// here: the length picks the candidates and each comparison has a constant length, which
// compiles to a load or two.
constexpr int KnownPlace(Kind kind, std::string_view n) {
  switch (kind) {
    case Kind::kChain:
      return Is(n, "schema") ? 0 : Is(n, "links") ? 1 : Is(n, "revoked") ? 2 : -1;
    case Kind::kLink:
      switch (n.size()) {
        case 2:
          return Is(n, "to") ? 2 : -1;
        case 3:
          return Is(n, "seq") ? 0 : -1;
        case 4:
          return Is(n, "from") ? 1 : Is(n, "next") ? 3 : -1;
        case 7:
          return Is(n, "sig_old") ? 5 : Is(n, "sig_new") ? 6 : -1;
        default:
          return Is(n, "old_until") ? 4 : -1;
      }
    case Kind::kRevocation:
      return Is(n, "key") ? 0 : Is(n, "by") ? 1 : Is(n, "sig") ? 2 : -1;
    default:
      return -1;
  }
}

// The switch and the name tables must agree.
constexpr bool PlacesMatchNames() {
  for (Kind k : {Kind::kChain, Kind::kLink, Kind::kRevocation}) {
    const auto names = KnownNames(k);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (KnownPlace(k, names[i]) != static_cast<int>(i)) return false;
    }
  }
  return true;
}
static_assert(PlacesMatchNames());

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
    // Most objects hold a few names besides the known ones: a short list serves those.
    if (count_ < kFew) {
      for (std::size_t i = 0; i < count_; ++i) {
        if (few_[i] == name) return false;
      }
      few_[count_++] = name;
      return true;
    }
    if (slots_.empty()) Grow(0);
    const uint32_t h = Hash(name);
    const std::size_t i = Find(name, h);
    if (slots_[i].index != 0) return false;
    more_.push_back(name);
    slots_[i] = Slot{h, static_cast<uint32_t>(++count_)};
    if (count_ * 2 > slots_.size()) Grow(0);
    return true;
  }

  // True when the next Insert leaves the short list for the table: the time to Reserve.
  bool Full() const { return count_ == kFew && slots_.empty(); }

  // Room for n names in all, so that the table does not grow name by name.
  void Reserve(std::size_t n) {
    if (n <= kFew || !Full()) return;
    more_.reserve(n - kFew);
    Grow(n);
  }

 private:
  static constexpr std::size_t kFew = 8;

  // Eight bytes a slot keep the table of even the biggest object in the first-level cache; the
  // hash is kept so that probing and growing compare and move without touching the names.
  struct Slot {
    uint32_t hash = 0;
    uint32_t index = 0;  // 1 + the name's place in insertion order; 0: empty
  };

  // Names are short: up to eight bytes are read as two overlapping words of four (or three
  // single bytes), longer ones eight at a time with an overlapping last word; a final mix
  // spreads them over the low bits, which pick the slot.
  static uint32_t Hash(std::string_view name) {
    const char* p = name.data();
    const std::size_t n = name.size();
    auto load = [](const char* q, auto word) {
      decltype(word) v;
      std::memcpy(&v, q, sizeof v);
      return v;
    };
    uint64_t h = n * 0x9e3779b97f4a7c15u;
    if (n > 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8) {
        h = (h ^ load(p + i, uint64_t{})) * 0xff51afd7ed558ccdu;
        h ^= h >> 32;
      }
      h ^= load(p + n - 8, uint64_t{});
    } else if (n >= 4) {
      h ^= uint64_t{load(p, uint32_t{})} << 32 | load(p + n - 4, uint32_t{});
    } else if (n > 0) {
      h ^= uint64_t{static_cast<unsigned char>(p[0])} << 16 |
           uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
           static_cast<unsigned char>(p[n - 1]);
    }
    h *= 0xc4ceb9fe1a85ec53u;
    h ^= h >> 29;
    h *= 0xff51afd7ed558ccdu;
    return static_cast<uint32_t>(h >> 32);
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

  // A table twice as large, and at least twice the size of names.
  void Grow(std::size_t names) {
    std::vector<Slot> old = std::move(slots_);
    std::size_t size = old.empty() ? 64 : old.size() * 2;
    while (size < 2 * names) size *= 2;
    slots_.assign(size, Slot{});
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

// The names met in one object: a bit for each known name of its kind, the set for the others
// (which a known name never equals, so neither can duplicate the other).
class Names {
 public:
  static constexpr int kRefused = -2;

  Names(Kind kind, json::ValueRef object) : kind_(kind), object_(object) {}

  // The member check of the object's next name: its place among the known names (-1 for
  // another name), or kRefused for a duplicate or for a name that equals a known one only
  // under simple case folding.
  int Check(std::string_view name) {
    if (const int i = KnownPlace(kind_, name); i >= 0) {
      const uint32_t bit = uint32_t{1} << i;
      if (seen_known_ & bit) return Refuse(name, {});
      seen_known_ |= bit;
      return i;
    }
    if (!others_) others_.emplace();
    // An object of many names sizes the set once; most never get there.
    if (others_->Full()) others_->Reserve(object_.Size());
    if (!others_->Insert(name)) return Refuse(name, {});
    for (std::string_view k : KnownNames(kind_)) {
      if (FoldsTo(name, k)) return Refuse(name, k);
    }
    return -1;
  }

  // Why Check refused its last name: "member %q twice in one object", or "member %q, not %q".
  Error Refusal() const {
    if (refused_for_.empty()) {
      return errors::Errorf("member {} twice in one object", text::Quote(refused_));
    }
    return errors::Errorf("member {}, not {}", text::Quote(refused_), text::Quote(refused_for_));
  }

 private:
  int Refuse(std::string_view name, std::string_view known) {
    refused_ = name;
    refused_for_ = known;
    return kRefused;
  }

  Kind kind_;
  json::ValueRef object_;
  uint32_t seen_known_ = 0;
  std::optional<NameSet> others_;  // made for the first other name: links have none
  std::string_view refused_;
  std::string_view refused_for_;  // the known name it folds onto; empty for a duplicate
};

// The kind of a member's value, from the place of the member's name among the known names of
// its object (-1 for another name); the elements of an array take place -1.
Kind ChildOf(Kind parent, int place) {
  switch (parent) {
    case Kind::kChain:
      if (place == 1) return Kind::kLinks;
      if (place == 2) return Kind::kRevoked;
      return Kind::kOther;
    case Kind::kLinks:
      return Kind::kLink;
    case Kind::kRevoked:
      return Kind::kRevocation;
    default:
      return Kind::kOther;
  }
}

// The member check of ParseChain, as a reader: a duplicate name anywhere (names compared after
// unescaping) and a name that equals a known member of the chain, a link or a revocation only
// under simple case folding are refused, as Names::Check says. Recursion over the document
// keeps the stack of container kinds.
struct MemberCheck {
  Kind kind = Kind::kChain;
};

// The member check of an object or array inside an object or array of the given kind.
Error CheckNested(json::ValueRef v, Kind kind);

// The member check of any value: most are scalars, which have nothing to check.
inline Error CheckValue(json::ValueRef v, Kind kind) {
  const json::Type t = v.type();
  if (t != json::Type::kArray && t != json::Type::kObject) return {};
  return CheckNested(v, kind);
}

// ParseChain's one walk: the member check and the reading of the records together, straight
// into the chain. It fails wherever the two passes of the exact reading (records leniently,
// then the member check) could fail, and ParseChain then runs those for their error. A
// document the check passes holds no letter-case variant of a known name, so reading by exact
// name reads what the lenient reading does.
struct OneWalk {
  Chain* chain = nullptr;
  std::string schema;       // the raw text; empty when missing or null
  std::size_t links = 0;    // elements of "links", dropped ones too
  std::size_t revoked = 0;  // elements of "revoked", dropped ones too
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
          [&](ValueRef e) -> Error { return keys::CheckValue(e, keys::ChildOf(c.kind, -1)); });
    }
    if (v.type() != Type::kObject) return {};
    keys::Names names(c.kind, v);
    return v.EachMember([&](std::string_view name, ValueRef e) -> Error {
      const int place = names.Check(name);
      if (place == keys::Names::kRefused) return names.Refusal();
      return keys::CheckValue(e, keys::ChildOf(c.kind, place));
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

Error CheckNested(json::ValueRef v, Kind kind) {
  MemberCheck child{kind};
  return json::Codec<MemberCheck>::Read(v, child);
}

// Any error: the exact reading decides.
inline const Error& ErrNotOneWalk = errors::Sentinel("keys: chain: not for the one walk");

// The text members of a link and of a revocation by the place of their names in kLinkNames and
// kRevocationNames; a link's two numbers are read apart.
constexpr std::array<std::string Link::*, 7> kLinkTexts{
    nullptr, &Link::from, &Link::to, &Link::next, nullptr, &Link::sig_old, &Link::sig_new};
constexpr std::array<std::string Revocation::*, 3> kRevocationTexts{
    &Revocation::key, &Revocation::by, &Revocation::sig};
constexpr int kSeqPlace = 0;
constexpr int kOldUntilPlace = 4;

// The member of a link or revocation at place (its name's among the known names, -1 for
// another name) as the lenient reader reads it: null leaves the field as it is, a value of the
// wrong type clears ok; number is where a link's seq or old_until keeps its raw text. Then the
// member check of the value.
template <class R, std::size_t N>
Error ReadMember(json::ValueRef m, int place, R& record,
                 const std::array<std::string R::*, N>& texts, std::string_view* number, bool& ok) {
  const json::Type t = m.type();
  if (t == json::Type::kArray || t == json::Type::kObject) {
    if (place >= 0) ok = false;  // neither a text nor a number
    return CheckNested(m, Kind::kOther);
  }
  if (place < 0 || t == json::Type::kNull) return {};
  if (number != nullptr) {
    *number = *m.RawText();
  } else if (t != json::Type::kString) {
    ok = false;
  } else {
    (void)m.GetStringInto(record.*texts[static_cast<std::size_t>(place)]);
  }
  return {};
}

// One element of "links", kept when it reads as a link with both numbers canonical.
Error ReadLink(json::ValueRef e, OneWalk& w) {
  // Past the cap the document is refused: only the member check still matters.
  if (++w.links > kMaxLinks || e.type() != json::Type::kObject) {
    return CheckValue(e, Kind::kLink);  // a null or a non-object element is dropped
  }
  Link& link = w.chain->links.emplace_back();
  std::string_view seq, old_until;
  bool ok = true;
  Names names(Kind::kLink, e);
  Error err = e.EachMember([&](std::string_view name, json::ValueRef m) -> Error {
    const int place = names.Check(name);
    if (place == Names::kRefused) return ErrNotOneWalk;
    std::string_view* number = place == kSeqPlace        ? &seq
                               : place == kOldUntilPlace ? &old_until
                                                         : nullptr;
    return ReadMember(m, place, link, kLinkTexts, number, ok);
  });
  if (err) return err;
  const auto seq_value = detail::CanonicalInt(seq, kMaxSeq);
  const auto old_until_value = detail::CanonicalInt(old_until, kMaxOldUntil);
  if (!ok || !seq_value || !old_until_value) {
    w.chain->links.pop_back();
    return {};
  }
  link.seq = *seq_value;
  link.old_until = *old_until_value;
  return {};
}

// One element of "revoked": a null element reads as an empty revocation, as the list reader
// has it; one of the wrong shape is dropped.
Error ReadRevocation(json::ValueRef e, OneWalk& w) {
  if (++w.revoked > kMaxRevocations) return CheckValue(e, Kind::kRevocation);
  if (e.type() == json::Type::kNull) {
    w.chain->revoked.emplace_back();
    return {};
  }
  if (e.type() != json::Type::kObject) return CheckValue(e, Kind::kRevocation);
  Revocation& r = w.chain->revoked.emplace_back();
  bool ok = true;
  Names names(Kind::kRevocation, e);
  Error err = e.EachMember([&](std::string_view name, json::ValueRef m) -> Error {
    const int place = names.Check(name);
    if (place == Names::kRefused) return ErrNotOneWalk;
    return ReadMember(m, place, r, kRevocationTexts, nullptr, ok);
  });
  if (err) return err;
  if (!ok) w.chain->revoked.pop_back();
  return {};
}

// "links" or "revoked": null leaves the list empty, another type than an array is the lenient
// reader's error.
template <class T, class F>
Error ReadList(json::ValueRef v, std::vector<T>& out, std::size_t cap, F read) {
  if (v.type() == json::Type::kNull) return {};
  if (v.type() != json::Type::kArray) return ErrNotOneWalk;
  // One allocation for the list: its elements are large and moving them costs.
  out.reserve(std::min(v.Size(), cap));
  return v.EachElement(read);
}

}  // namespace
}  // namespace velmar::keys

namespace velmar::json {

Error Codec<keys::OneWalk>::Read(ValueRef v, keys::OneWalk& w) {
  if (v.type() != Type::kObject) return keys::ErrNotOneWalk;
  keys::Names names(keys::Kind::kChain, v);
  return v.EachMember([&](std::string_view name, ValueRef e) -> Error {
    const int place = names.Check(name);
    if (place == keys::Names::kRefused) return keys::ErrNotOneWalk;
    switch (place) {
      case 0:  // schema
        if (e.type() != Type::kNull) w.schema = *e.RawText();
        return keys::CheckValue(e, keys::Kind::kOther);
      case 1:
        return keys::ReadList(e, w.chain->links, keys::kMaxLinks,
                              [&](ValueRef l) { return keys::ReadLink(l, w); });
      case 2:
        return keys::ReadList(e, w.chain->revoked, keys::kMaxRevocations,
                              [&](ValueRef r) { return keys::ReadRevocation(r, w); });
      default:
        return keys::CheckValue(e, keys::Kind::kOther);
    }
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

Error SizeError(std::string_view data) {
  return errors::Errorf("keys: chain: {} bytes, at most {}", data.size(), kMaxChainBytes);
}

// The checks after the reading: schema exactly 1 (its raw text; empty when missing or null),
// then the lengths of the two lists.
Error CheckRead(std::string_view schema, std::size_t links, std::size_t revoked) {
  if (schema != "1") {
    return errors::Errorf("keys: chain: schema {}, want {}", schema.empty() ? "null" : schema, 1);
  }
  if (links > kMaxLinks || revoked > kMaxRevocations) {
    return errors::Errorf("keys: chain: {} links and {} revocations, at most {} and {}", links,
                          revoked, kMaxLinks, kMaxRevocations);
  }
  return {};
}

}  // namespace

Result<Chain> ParseChain(std::string_view data) {
  if (data.size() > kMaxChainBytes) return Fail(SizeError(data));
  Chain chain;
  OneWalk walk;
  walk.chain = &chain;
  if (json::Decode(data, walk, json::Mode::kLenient)) return detail::ParseChainTwoWalks(data);
  if (Error err = CheckRead(walk.schema, walk.links, walk.revoked)) return Fail(err);
  return chain;
}

namespace detail {

Result<Chain> ParseChainTwoWalks(std::string_view data) {
  if (data.size() > kMaxChainBytes) return Fail(SizeError(data));
  RawChain raw;
  MemberCheck check;
  if (Error err = json::DecodeEach(data, json::Mode::kLenient, raw, check)) {
    return Fail(errors::Errorf("keys: chain: {}", err));
  }
  if (Error err = CheckRead(raw.schema.bytes, raw.links.size(), raw.revoked.size())) {
    return Fail(err);
  }
  Chain chain;
  chain.links.reserve(raw.links.size());
  for (Entry<RawLink>& e : raw.links) {
    if (!e.ok) continue;
    auto seq = CanonicalInt(e.value.seq.bytes, kMaxSeq);
    auto old_until = CanonicalInt(e.value.old_until.bytes, kMaxOldUntil);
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

}  // namespace detail

Result<std::string> MarshalChain(const Chain& chain) {
  Chain c = chain;
  c.schema = 1;
  return json::EncodeIndented(c);
}

}  // namespace velmar::keys
