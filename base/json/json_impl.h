// Templates behind json.h: the codecs of the built-in types and of records. Include json.h.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <limits>
#include <utility>

namespace velmar::json {

namespace detail {

// These four characters are all the white space JSON allows, so std::isspace, which takes more and
// depends on the locale, would not be a substitute here.
inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

struct Arena;  // unescaped texts handed out as views; defined in json.cc

// A validated document: the input and simdjson's structural index over it.
struct Doc {
  const char* buf = nullptr;
  size_t len = 0;
  const uint32_t* pos = nullptr;  // start of each token; pos[n] == len
  uint32_t n = 0;
  const uint32_t* close = nullptr;  // for an opening token, the index of its closing token
  Mode mode = Mode::kLenient;
  Arena* arena = nullptr;
  // False when the input holds no backslash: then no string needs unescaping, and walks skip
  // the search for one in every key and string.
  bool escapes = true;

  // The first byte of a token tells its kind. t must be below n, because pos[n] is the length of
  // the input and not the start of a token.
  char At(uint32_t t) const { return buf[pos[t]]; }

  // The token after the value that starts at token t.
  uint32_t Skip(uint32_t t) const {
    // Needs no recursion: the index already pairs each opening bracket with its closing one, so a
    // whole subtree is passed in one step. For the tokens [ 1 , 2 ] starting at 0, close[0] is 4
    // and the result is 5.
    char c = At(t);
    return c == '{' || c == '[' ? close[t] + 1 : t + 1;
  }

  // The byte after the scalar at token t.
  size_t ScalarEnd(uint32_t t) const {
    // The index records only where tokens start, so the end is found by going back from the next
    // token over white space. In {"a" : 1} the key starts at 1 and the colon at 5, so e goes from
    // 5 to 4. The last token works too because pos[n] is the input length. Spaces inside a string
    // are not cut, since its closing quote stops the loop.
    size_t e = pos[t + 1];
    while (e > pos[t] && IsSpace(buf[e - 1])) --e;
    return e;
  }

  std::string_view Text(uint32_t t) const {
    char c = At(t);
    size_t e = c == '{' || c == '[' ? pos[close[t]] + 1 : ScalarEnd(t);
    return {buf + pos[t], e - pos[t]};
  }

  // The contents of the string at token t, still escaped.
  std::string_view StringBody(uint32_t t) const {
    // Drops both quotes: in {"a" : 1} b is 2 and ScalarEnd is 4, which leaves 4 - 1 - 2 = 1 byte.
    // Token t must be a string.
    size_t b = pos[t] + 1;
    return {buf + b, ScalarEnd(t) - 1 - b};
  }
};

// body unescaped, kept in the document's arena.
std::string_view UnescapeToArena(const Doc& d, std::string_view body);

// The memory the calling thread keeps for reading between reads.
size_t ScratchBytes();

// Divides errors into those about one value, after which a walk goes on, and all others, which end
// it at once.
inline bool IsFieldError(const Error& err) { return errors::As<FieldError>(err) != nullptr; }

template <class R>
concept HasFields = requires(const R* r) {
  JSONFields(r);
};

// Leaves out bool, which has its own codec, and the character types, so that a char field does not
// compile rather than being written as a number. signed char and unsigned char stay in, as int8_t
// and uint8_t are normally aliases of them.
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                  !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
// Matches only maps with the default comparator and allocator; the byte order of written keys
// rests on that comparator.
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// Names the type by width and sign, so long and long long give the same name where both have 64
// bits. The last return serves widths outside the four listed.
template <Integer I>
constexpr std::string_view IntName() {
  constexpr size_t kBits = sizeof(I) * 8;
  if constexpr (std::is_signed_v<I>) {
    if constexpr (kBits == 8) return "int8";
    if constexpr (kBits == 16) return "int16";
    if constexpr (kBits == 32) return "int32";
    if constexpr (kBits == 64) return "int64";
  } else {
    if constexpr (kBits == 8) return "uint8";
    if constexpr (kBits == 16) return "uint16";
    if constexpr (kBits == 32) return "uint32";
    if constexpr (kBits == 64) return "uint64";
  }
  return "integer";
}

// "cannot read <JSON type> into <want>", carried as a FieldError without key.
Error Mistyped(ValueRef v, std::string_view want);
// err with the key filled in when it carries a FieldError without one; err itself otherwise.
Error WithKey(const Error& err, std::string_view key);
Error UnknownField(std::string_view key);
// Validates bytes and calls read with the root value (not for a null root); see Decode.
Error DecodeRoot(std::string_view bytes, Mode mode, const std::function<Error(ValueRef)>& read);
// The index of the field whose key matches (an exact match first, then one without regard to
// ASCII letter case), or -1.
int MatchKey(const std::string_view* keys, size_t n, std::string_view key);

// Reads a value unless it is null, which leaves out as it is.
template <class T>
Error ReadValue(ValueRef v, T& out) {
  if (v.type() == Type::kNull) return {};
  return Codec<T>::Read(v, out);
}

template <class R>
const auto& FieldsOf() {
  // The null pointer only selects the JSONFields overload by its type. The table is built on first
  // use, once per record type, and shared by reading and writing.
  static const auto fields = JSONFields(static_cast<const R*>(nullptr));
  return fields;
}

template <class R>
constexpr size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(FieldsOf<R>())>>;

// Copies the keys out of the tuple into one contiguous array, in table order, so that the index
// MatchKey returns is also the tuple index ReadField needs. The views do not own the key text,
// which must outlive the table.
template <class R, size_t... I>
std::array<std::string_view, sizeof...(I)> KeysOf(std::index_sequence<I...>) {
  const auto& f = FieldsOf<R>();
  return {std::get<I>(f).key...};
}

template <class R>
const std::array<std::string_view, kFieldCount<R>>& KeysOf() {
  static const auto keys = KeysOf<R>(std::make_index_sequence<kFieldCount<R>>{});
  return keys;
}

// Handles kEmptyAsArray here because codecs do not see field flags. The flag therefore reaches
// only the field's own list or map: an empty list inside a list, or inside an optional, still goes
// through its codec and becomes null.
template <class M>
Error WriteField(Writer& w, const M& v, unsigned flags) {
  if constexpr (IsList<M>::value) {
    if (v.empty() && (flags & kEmptyAsArray)) {
      w.BeginArray();
      w.EndArray();
      return {};
    }
  } else if constexpr (IsMap<M>::value) {
    if (v.empty() && (flags & kEmptyAsArray)) {
      w.BeginObject();
      w.EndObject();
      return {};
    }
  }
  return Codec<M>::Write(w, v);
}

template <class R, size_t I>
Error ReadFieldAt(ValueRef v, R& out) {
  const auto& f = std::get<I>(FieldsOf<R>());
  Error err = ReadValue(v, out.*(f.member));
  // WithKey leaves a key that is already set alone, so an error from a nested record keeps the
  // innermost key as it passes through the outer ones.
  if (err) [[unlikely]]
    return WithKey(err, f.key);
  return err;
}

// Turns a run-time index into a compile-time one through a table with one reader per field. The
// index is not checked here, so the caller must have ruled out the -1 of MatchKey.
template <class R, size_t... I>
Error ReadField(size_t index, ValueRef v, R& out, std::index_sequence<I...>) {
  using Reader = Error (*)(ValueRef, R&);
  static constexpr Reader kReaders[] = {&ReadFieldAt<R, I>...};
  return kReaders[index](v, out);
}

}  // namespace detail

inline Type ValueRef::type() const {
  switch (doc_->At(tok_)) {
    case '{':
      return Type::kObject;
    case '[':
      return Type::kArray;
    case '"':
      return Type::kString;
    case 't':
    case 'f':
      return Type::kBool;
    case 'n':
      return Type::kNull;
    // A validated document leaves only a digit or a minus sign as the first byte here.
    default:
      return Type::kNumber;
  }
}

inline Mode ValueRef::mode() const { return doc_->mode; }

// Counts by hopping from value to value. For {"a":1,"b":[2]} i starts at token 1, Skip(3) lands on
// the comma at 4, then Skip(7) passes the inner array and lands on the closing brace at 10, giving
// 2.
inline std::size_t ValueRef::Size() const {
  const Type t = type();
  if (t != Type::kArray && t != Type::kObject) return 0;
  const detail::Doc& d = *doc_;
  uint32_t i = tok_ + 1;
  if (d.At(i) == ']' || d.At(i) == '}') return 0;
  const uint32_t value = t == Type::kObject ? 2 : 0;  // past the key and its colon
  std::size_t n = 0;
  for (;;) {
    ++n;
    i = d.Skip(i + value);
    // Reading this token is in bounds because a value inside a container is followed by a comma or
    // by the closing bracket.
    if (d.At(i) != ',') return n;
    ++i;
  }
}

template <class F>
Error ValueRef::EachElement(F&& fn) const {
  if (type() != Type::kArray) return detail::Mistyped(*this, "array");
  const detail::Doc& d = *doc_;
  uint32_t i = tok_ + 1;
  if (d.At(i) == ']') return {};
  Error first;
  for (;;) {
    if (Error err = fn(ValueRef(doc_, i))) [[unlikely]] {
      if (!detail::IsFieldError(err)) return err;
      // Only the first field error is kept; later ones are dropped, though their elements are
      // still visited.
      if (!first) first = err;
    }
    i = d.Skip(i);
    if (d.At(i) != ',') break;
    ++i;
  }
  return first;
}

template <class F>
Error ValueRef::EachMember(F&& fn) const {
  if (type() != Type::kObject) return detail::Mistyped(*this, "object");
  const detail::Doc& d = *doc_;
  uint32_t i = tok_ + 1;
  if (d.At(i) == '}') return {};
  Error first;
  for (;;) {
    // A member takes the tokens key, colon, value, so with the key at i the value is at i + 2.
    std::string_view key = d.StringBody(i);
    if (d.escapes && key.find('\\') != std::string_view::npos) [[unlikely]] {
      key = detail::UnescapeToArena(d, key);
    }
    if (Error err = fn(key, ValueRef(doc_, i + 2))) [[unlikely]] {
      if (!detail::IsFieldError(err)) return err;
      if (!first) first = err;
    }
    i = d.Skip(i + 2);
    if (d.At(i) != ',') break;
    ++i;
  }
  return first;
}

template <>
struct Codec<bool> {
  static bool IsEmpty(bool v) { return !v; }
  static Error Write(Writer& w, bool v) {
    w.Bool(v);
    return {};
  }
  static Error Read(ValueRef v, bool& out) {
    auto r = v.GetBool();
    if (!r) return r.error();
    out = *r;
    return {};
  }
};

template <detail::Integer I>
struct Codec<I> {
  static bool IsEmpty(I v) { return v == 0; }
  static Error Write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
    return {};
  }
  static Error Read(ValueRef v, I& out) {
    if constexpr (std::is_signed_v<I>) {
      auto r = v.GetInt(std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                        detail::IntName<I>());
      if (!r) return r.error();
      out = static_cast<I>(*r);
    } else {
      auto r = v.GetUint(std::numeric_limits<I>::max(), detail::IntName<I>());
      if (!r) return r.error();
      out = static_cast<I>(*r);
    }
    return {};
  }
};

template <>
struct Codec<double> {
  // Negative zero compares equal to 0 and counts as empty. NaN does not, so kOmitEmpty cannot hide
  // it and Double gets to report it.
  static bool IsEmpty(double v) { return v == 0; }
  static Error Write(Writer& w, double v) { return w.Double(v); }
  static Error Read(ValueRef v, double& out) {
    auto r = v.GetDouble();
    if (!r) return r.error();
    out = *r;
    return {};
  }
};

template <>
struct Codec<std::string> {
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static Error Write(Writer& w, const std::string& v) {
    w.String(v);
    return {};
  }
  static Error Read(ValueRef v, std::string& out) { return v.GetStringInto(out); }
};

template <>
struct Codec<Raw> {
  static bool IsEmpty(const Raw& v) { return v.empty(); }
  static Error Write(Writer& w, const Raw& v) {
    if (v.empty()) {
      w.Null();
      return {};
    }
    return w.RawValue(v.bytes);
  }
  static Error Read(ValueRef v, Raw& out) {
    auto r = v.RawText();
    if (!r) return r.error();
    // Copies the bytes, since the view from RawText does not outlive the decoding.
    out.bytes.assign(r->data(), r->size());
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  // Only absence counts as empty: an optional holding 0 or false is still written under
  // kOmitEmpty.
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  static Error Write(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.Null();
      return {};
    }
    return Codec<T>::Write(w, *v);
  }
  static Error Read(ValueRef v, std::optional<T>& out) {
    // A value already present is read into rather than replaced, so a held record with a = 1 and b
    // = 2 given {"b":3} ends with a = 1 and b = 3. If reading fails, an optional that was absent
    // stays engaged.
    if (!out) out.emplace();
    return Codec<T>::Read(v, *out);
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static bool IsEmpty(const std::vector<T, A>& v) { return v.empty(); }
  static Error Write(Writer& w, const std::vector<T, A>& v) {
    if (v.empty()) {
      w.Null();
      return {};
    }
    w.BeginArray();
    for (const T& e : v) {
      if (Error err = Codec<T>::Write(w, e)) return err;
    }
    w.EndArray();
    return {};
  }
  static Error Read(ValueRef v, std::vector<T, A>& out) {
    // The type is checked before clearing, so a value of the wrong type leaves the old list
    // intact.
    if (v.type() != Type::kArray) return detail::Mistyped(v, "array");
    out.clear();
    return v.EachElement([&out](ValueRef e) -> Error {
      // The slot is added before the element is read, so positions match the input even for null
      // or bad elements: [1,null,3] gives 1, 0, 3 in a list of int.
      out.emplace_back();
      return detail::ReadValue(e, out.back());
    });
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
  static Error Write(Writer& w, const std::map<std::string, T>& v) {
    if (v.empty()) {
      w.Null();
      return {};
    }
    // std::string compares as unsigned bytes, so this is byte order.
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      if (Error err = Codec<T>::Write(w, e)) return err;
    }
    w.EndObject();
    return {};
  }
  static Error Read(ValueRef v, std::map<std::string, T>& out) {
    if (v.type() != Type::kObject) return detail::Mistyped(v, "object");
    return v.EachMember([&out](std::string_view key, ValueRef e) -> Error {
      // Each entry starts from a fresh element, so an existing one is replaced and not merged, and
      // a null stores a default value. The entry is stored even when reading it failed. The map
      // key is not added to the error, so the enclosing record names its own field instead.
      T elem{};
      Error err = detail::ReadValue(e, elem);
      out.insert_or_assign(std::string(key), std::move(elem));
      return err;
    });
  }
};

template <detail::HasFields R>
struct Codec<R> {
  static bool IsEmpty(const R&) { return false; }

  static Error Write(Writer& w, const R& v) {
    w.BeginObject();
    Error err;
    std::apply(
        [&](const auto&... f) {
          // Stops at the first failing field.
          (void)((err = WriteOne(w, v, f), !err) && ...);
        },
        detail::FieldsOf<R>());
    // On failure the object stays open in the writer, so its output must be thrown away, as Encode
    // does by returning the error instead.
    if (err) return err;
    w.EndObject();
    return {};
  }

  static Error Read(ValueRef v, R& out) {
    if (v.type() != Type::kObject) return detail::Mistyped(v, "object");
    constexpr size_t kCount = detail::kFieldCount<R>;
    return v.EachMember([&out](std::string_view key, ValueRef e) -> Error {
      // A record without fields would need a reader table of size zero in ReadField, so that
      // branch is not compiled for it and every key counts as unknown.
      if constexpr (kCount > 0) {
        const auto& keys = detail::KeysOf<R>();
        int i = detail::MatchKey(keys.data(), keys.size(), key);
        if (i >= 0) {
          return detail::ReadField(static_cast<size_t>(i), e, out,
                                   std::make_index_sequence<kCount>{});
        }
      } else {
        (void)out;
      }
      return e.mode() == Mode::kStrict ? detail::UnknownField(key) : Error();
    });
  }

 private:
  template <class M>
  static Error WriteOne(Writer& w, const R& v, const FieldDef<R, M>& f) {
    const M& m = v.*(f.member);
    // The test comes before Key because a key once written must be followed by a value. It also
    // means that kOmitEmpty wins over kEmptyAsArray when both are set.
    if ((f.flags & kOmitEmpty) && Codec<M>::IsEmpty(m)) return {};
    w.Key(f.key);
    return detail::WriteField(w, m, f.flags);
  }
};

template <class T>
Result<std::string> Encode(const T& v) {
  Writer w;
  if (Error err = Codec<T>::Write(w, v)) return Fail(err);
  return w.Take();
}

template <class T>
Result<std::string> EncodeIndented(const T& v) {
  Writer w(2);
  if (Error err = Codec<T>::Write(w, v)) return Fail(err);
  w.Out() += '\n';
  return w.Take();
}

template <class T>
Error Decode(std::string_view bytes, T& out, Mode mode) {
  // The codec is called directly, without ReadValue, because DecodeRoot does not pass on a null
  // root. After a field error out may be partly filled.
  return detail::DecodeRoot(bytes, mode, [&out](ValueRef v) { return Codec<T>::Read(v, out); });
}

template <class... T>
Error DecodeEach(std::string_view bytes, Mode mode, T&... outs) {
  // Once err is set, the conditional in the fold no longer evaluates the remaining reads, so later
  // outs stay untouched even when the error concerns a single field. Earlier outs keep what was
  // read into them.
  return detail::DecodeRoot(bytes, mode, [&](ValueRef v) {
    Error err;
    ((err = err ? err : Codec<T>::Read(v, outs)), ...);
    return err;
  });
}

}  // namespace velmar::json
