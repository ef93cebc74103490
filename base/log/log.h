// Structured, levelled log lines.
//
// One text line per event: time, level, message, then key=value attributes.
//
//   time=2026-12-19T04:22:27.123Z level=INFO msg="agent started" version=1.2.3
//
// A value is quoted when it is empty or holds a space, a double quote, '=' or a character that is
// not printable; inside quotes, quotes, backslashes and control characters are escaped, so a value
// can never break a line or forge an attribute. Attributes come as alternating keys and values:
//
//   log.Info("session ended", "gateway", id, "after", elapsed, "err", err);
//
// Values may be texts, integers, floating-point numbers, bools, Errors (empty prints <nil>),
// durations ("1m30s", "250ms", "1.5µs"), times, clock readings, ranges of those ("[a b c]") and
// anything else fmt can format. An `Attrs` list may stand anywhere in place of a key and value.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock/clock.h"
#include "base/errors/errors.h"

namespace velmar::log {

// Levels are numbers; those between the named ones print as an offset ("INFO+2", "DEBUG-1").
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", or one of them with a signed offset.
std::string LevelText(Level l);

// "debug", "info", "warn" or "error" in any letter case, optionally followed by a signed decimal
// offset added to the level's number ("info+2", "DEBUG-1").
Result<Level> ParseLevel(std::string_view text);

// A second output beside standard error (the log file). Write gets one whole line, final newline
// included; calls for one logger's lines never overlap.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a stdio stream, flushing after each write. At the first EPIPE (the reader of the
// pipe went away) the stream is given up for good, so that the other outputs go on alone.
// Not synchronised: its writer serialises the calls.
class StreamOutput {
 public:
  explicit StreamOutput(std::FILE* f) : f_(f) {}
  void Write(std::string_view bytes);

 private:
  std::FILE* f_;
  bool broken_ = false;
};

// A Sink that keeps the lines in memory, for tests.
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  // The lines so far, final newlines removed.
  std::vector<std::string> Lines() const;
  // True when some line contains all of the given parts.
  bool Has(std::initializer_list<std::string_view> parts) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

namespace detail {

// Appends text as a key or value: quoted and escaped when it needs it.
void AppendText(std::string& out, std::string_view text);
std::string FormatDuration(std::chrono::nanoseconds d);
std::string FormatTime(std::chrono::system_clock::time_point t);

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
inline constexpr bool kIsDuration = false;
template <class R, class P>
inline constexpr bool kIsDuration<std::chrono::duration<R, P>> = true;

template <class T>
inline constexpr bool kIsSystemTime = false;
template <class D>
inline constexpr bool kIsSystemTime<std::chrono::time_point<std::chrono::system_clock, D>> = true;

template <class T>
inline constexpr bool kDependentFalse = false;

// Appends v's plain text form (before quoting).
template <class T>
void AppendRaw(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += v;
  } else if constexpr (TextLike<T>) {
    out += std::string_view(v);
  } else if constexpr (std::is_integral_v<T>) {
    out += fmt::format_int(v).c_str();
  } else if constexpr (std::is_floating_point_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_same_v<T, errors::Error>) {
    out += v ? std::string_view(v.Message()) : std::string_view("<nil>");
  } else if constexpr (kIsDuration<T>) {
    out += FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (kIsSystemTime<T>) {
    out += FormatTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(v));
  } else if constexpr (std::is_same_v<T, clock::Time>) {
    out += FormatTime(v.wall);
  } else if constexpr (requires {
                         { v.string() } -> std::convertible_to<std::string>;
                       }) {
    out += v.string();  // file system paths, which are ranges of their parts
  } else if constexpr (std::ranges::input_range<T>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendRaw(out, e);
    }
    out += ']';
  } else if constexpr (fmt::is_formattable<T>::value) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else {
    static_assert(kDependentFalse<T>, "no log form for this value type");
  }
}

template <class K, class V>
void AppendPair(std::string& out, const K& key, const V& value) {
  static_assert(TextLike<K>, "attribute keys are texts: pass key, value, key, value, ...");
  out += ' ';
  AppendText(out, std::string_view(key));
  out += '=';
  std::string raw;
  AppendRaw(raw, value);
  AppendText(out, raw);
}

}  // namespace detail

// Attributes gathered at run time (for instance from a counters function).
class Attrs {
 public:
  template <class V>
  Attrs& Add(std::string_view key, const V& value) {
    detail::AppendPair(text_, key, value);
    return *this;
  }
  bool empty() const { return text_.empty(); }
  // " key=value key=value" as they will appear.
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

namespace detail {

template <class T>
concept NotAttrs = !std::same_as<T, Attrs>;

// Declared first, since each overload may recurse into any other.
inline void AppendArgs(std::string&) {}
template <class... Rest>
void AppendArgs(std::string& out, const Attrs& attrs, const Rest&... rest);
template <NotAttrs K, class V, class... Rest>
void AppendArgs(std::string& out, const K& key, const V& value, const Rest&... rest);
template <NotAttrs K>
void AppendArgs(std::string&, const K&);

template <class... Rest>
void AppendArgs(std::string& out, const Attrs& attrs, const Rest&... rest) {
  out += attrs.Text();
  AppendArgs(out, rest...);
}

template <NotAttrs K, class V, class... Rest>
void AppendArgs(std::string& out, const K& key, const V& value, const Rest&... rest) {
  AppendPair(out, key, value);
  AppendArgs(out, rest...);
}

template <NotAttrs K>
void AppendArgs(std::string&, const K&) {
  static_assert(kDependentFalse<K>, "a key without a value: attributes come in pairs");
}

struct Core;

}  // namespace detail

struct Options {
  Level level = Level::kInfo;
  // The standard-error part; nullptr writes none there (tests point it at a temporary file).
  std::FILE* err_out = stderr;
  // Optional second output, written before the standard-error part.
  std::shared_ptr<Sink> sink;
  // The time of each line; nullptr is the system clock.
  std::shared_ptr<const clock::Clock> clock;
  // Repeats of a message within a second of its first line are held back and written as one
  // line: the last repeat with "folded=<count>" added, written with the next line of any
  // message after that second. The run command sets it; tests that count lines leave it off.
  bool fold_repeats = false;
};

// A logger; copies and children made by With share its outputs, its lock and its level.
class Logger {
 public:
  // Level info, standard error only.
  Logger();
  explicit Logger(Options options);

  template <class... A>
  void Debug(std::string_view msg, const A&... attrs) const {
    Log(Level::kDebug, msg, attrs...);
  }
  template <class... A>
  void Info(std::string_view msg, const A&... attrs) const {
    Log(Level::kInfo, msg, attrs...);
  }
  template <class... A>
  void Warn(std::string_view msg, const A&... attrs) const {
    Log(Level::kWarn, msg, attrs...);
  }
  template <class... A>
  void Error(std::string_view msg, const A&... attrs) const {
    Log(Level::kError, msg, attrs...);
  }

  template <class... A>
  void Log(Level level, std::string_view msg, const A&... attrs) const {
    if (!Enabled(level)) return;
    std::string text;
    detail::AppendArgs(text, attrs...);
    Emit(level, msg, text);
  }

  // A child whose lines all carry these attributes after the message.
  template <class... A>
  Logger With(const A&... attrs) const {
    Logger child = *this;
    detail::AppendArgs(child.fixed_, attrs...);
    return child;
  }

  // True when lines of this level are written.
  bool Enabled(Level level) const;

  // The level takes effect at once for this logger, its copies and children.
  void SetLevel(Level level) const;
  Level GetLevel() const;

 private:
  void Emit(Level level, std::string_view msg, std::string_view attrs) const;

  std::shared_ptr<detail::Core> core_;
  std::string fixed_;  // " key=value ..." from With
};

// A logger that writes nothing, for callers that must be given one.
Logger Discard();

// The process-wide logger (info on standard error until replaced).
Logger Default();
void SetDefault(Logger logger);

}  // namespace velmar::log
