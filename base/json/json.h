// Record mapping between C++ structs and JSON.
//
// A record opts in with a field table found by argument-dependent lookup, in wire order:
//
//   struct Ack { std::string task_id; bool accepted = false; std::string code; };
//   inline auto JSONFields(const Ack*) {
//     return std::tuple{json::Field("task_id", &Ack::task_id),
//                       json::Field("accepted", &Ack::accepted),
//                       json::Field("code", &Ack::code, json::kOmitEmpty)};
//   }
//
// Writing: keys in table order; kOmitEmpty leaves a key out when its value is false, 0, 0.0, "",
// an absent optional, an empty Raw, or an empty list or map (a nested record is never empty); an
// empty list or map without kEmptyAsArray is written as null (kEmptyAsArray writes [] / {}
// instead); an absent optional and an empty Raw are written as null; map keys in byte order;
// <, >, & and U+2028/U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029, other control
// characters as \n, \r, \t or \u00XX; each byte of invalid UTF-8 as U+FFFD; floats in shortest
// round-trip form; a non-finite float fails the encoding. A Raw value is inserted as it stands
// (without surrounding white space); one that is not valid JSON fails the encoding.
//
// Reading (lenient): the whole input must be one well-formed JSON value (valid UTF-8, nesting at
// most kMaxDepth deep) with only white space around it, or nothing is filled; keys match fields
// without regard to ASCII letter case (an exact match is preferred); unknown keys are ignored; a
// later duplicate wins; null leaves a field as it is; a value of the wrong JSON type, a fraction
// or an out-of-range number for an integer field is an error, but the other fields are still
// filled and the first such error is returned. Strict reading also refuses a key the record
// lacks. Errors about one field carry a FieldError (As<json::FieldError>) naming the key;
// malformed input gives an error carrying a SyntaxError. Every error text begins with "json: ".
// A list is replaced by what the input holds; a map keeps entries the input does not name.
//
// Supported value types: bool, every integer type, double, std::string, Raw, records with a
// field table, std::optional<T>, std::vector<T>, std::map<std::string, T>, and any type with a
// Codec<T> specialisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/errors/errors.h"

namespace velmar::json {

// An already encoded JSON value, kept byte for byte when read and inserted unchanged when
// written. Empty means absent.
struct Raw {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  bool operator==(const Raw&) const = default;
};

enum FieldFlags : unsigned {
  kNone = 0,
  kOmitEmpty = 1u << 0,
  kEmptyAsArray = 1u << 1,  // an empty list (or map) is written as [] ({}) rather than null
};

template <class R, class M>
struct FieldDef {
  std::string_view key;
  M R::*member;
  unsigned flags;
};

template <class R, class M>
constexpr FieldDef<R, M> Field(std::string_view key, M R::*member, unsigned flags = kNone) {
  return {key, member, flags};
}

// The problem with one member: `key` is the JSON key as the record names it (for nested records
// the innermost key; empty for a value outside any record), `problem` says what was wrong.
struct FieldError {
  std::string key;
  std::string problem;
};

// Input that is not well-formed JSON; `offset` is the byte where the fault was found (for faults
// found by the structural scan, such as invalid UTF-8, the start of the input).
struct SyntaxError {
  size_t offset = 0;
};

enum class Mode { kLenient, kStrict };

// Deepest nesting of arrays and objects that reading accepts.
inline constexpr int kMaxDepth = 512;

// ---- writing ----

class Writer {
 public:
  // indent 0 writes compact JSON; indent n > 0 writes members on lines of their own, indented
  // by n spaces per level (empty objects and arrays stay {} and []).
  explicit Writer(int indent = 0) : indent_(indent) {}

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  Error Double(double v);  // fails for NaN and infinities
  void String(std::string_view v);
  // Inserts an encoded value (re-indented when indenting); fails when it is not valid JSON.
  Error RawValue(std::string_view encoded);
  void BeginObject();
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();

  std::string& Out() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline();

  std::string out_;
  int indent_;
  int depth_ = 0;
  // Per open container: whether it has had an element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// ---- reading ----

namespace detail {
struct Doc;  // a validated document being read; defined in json_impl.h
}  // namespace detail

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// The read side of a value, handed to Codec<T>::Read. Valid only during that call; string views
// it gives stay valid until the Decode call returns.
//
// The getters fail with an error carrying a FieldError with an empty key (the record reader fills
// in the key): a value of another JSON type, a fraction or an out-of-range number.
class ValueRef {
 public:
  ValueRef(const detail::Doc* doc, uint32_t token) : doc_(doc), tok_(token) {}
  Type type() const;
  Result<bool> GetBool() const;
  Result<int64_t> GetInt64() const;
  Result<uint64_t> GetUint64() const;
  // An integer in [min, max]; type_name names the C++ type in error texts.
  Result<int64_t> GetInt(int64_t min, int64_t max, std::string_view type_name) const;
  Result<uint64_t> GetUint(uint64_t max, std::string_view type_name) const;
  Result<double> GetDouble() const;
  Result<std::string_view> GetString() const;
  // Like GetString, but unescapes straight into out.
  Error GetStringInto(std::string& out) const;
  // The value's bytes exactly as in the input (for Raw).
  Result<std::string_view> RawText() const;
  // Calls fn for each element in order. An error carrying a FieldError is remembered (the first
  // one is returned at the end) and the walk goes on; any other error stops it.
  Error ForEachElement(const std::function<Error(ValueRef)>& fn) const;
  // Calls fn for each member in document order, duplicates included; errors as ForEachElement.
  Error ForEachMember(const std::function<Error(std::string_view key, ValueRef)>& fn) const;
  // The number of elements of an array or members of an object (duplicates counted), 0 for
  // any other value; a walk over the index, no key is unescaped.
  std::size_t Size() const;
  // The same walks for callers that can take a template (no std::function call per element).
  template <class F>
  Error EachElement(F&& fn) const;
  template <class F>
  Error EachMember(F&& fn) const;
  Mode mode() const;

 private:
  const detail::Doc* doc_;
  uint32_t tok_;
};

// An error about the value being read, for Codec<T>::Read: the record reader adds the key and
// goes on with the other fields.
Error FieldProblem(std::string problem);

template <class T, class Enable = void>
struct Codec;  // specialise: static bool IsEmpty(const T&); static Error Write(Writer&, const T&);
               //             static Error Read(ValueRef, T&);  (never called for null)

// Encodes v compactly.
template <class T>
Result<std::string> Encode(const T& v);

// Encodes v indented by two spaces, with a final newline (state files).
template <class T>
Result<std::string> EncodeIndented(const T& v);

// Decodes bytes into out (which keeps what the input does not set).
template <class T>
Error Decode(std::string_view bytes, T& out, Mode mode = Mode::kLenient);

// Decodes bytes into each of outs in turn from one parse of the document (a record and a check
// of the same bytes); stops at the first error.
template <class... T>
Error DecodeEach(std::string_view bytes, Mode mode, T&... outs);

// True when bytes are one well-formed JSON value with nothing but white space around it.
bool Valid(std::string_view bytes);

// Like Valid, but gives the syntax error.
Error Validate(std::string_view bytes);

}  // namespace velmar::json

#include "base/json/json_impl.h"  // IWYU pragma: export
