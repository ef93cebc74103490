// Error values for the whole agent.
//
// An Error is cheap to copy and empty when there is no error: `if (err)` is true when something
// failed. Every message begins with its component ("proto: ", "netguard: ", ...). An error can
// wrap a cause, which stays reachable: `Is` finds a sentinel anywhere in the chain by identity,
// `As<T>` finds a typed error anywhere in the chain by type.
//
//   inline const Error ErrFrameTooLarge = errors::New("proto: frame exceeds MaxFrameBytes");
//   return errors::Errorf("proto: decode {} payload: {}", type, cause);   // wraps cause
//   if (errors::Is(err, ErrFrameTooLarge)) ...
//   if (const BlockedError* b = errors::As<BlockedError>(err)) ...
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace velmar::errors {

namespace detail {
struct Access;
}

// [[nodiscard]]: an error that nobody looks at is a fault; discard one on purpose with Ignore.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }

  // The full text, causes included; empty when there is no error.
  const std::string& Message() const;

  // The first wrapped cause; empty when there is none.
  Error Cause() const;

  // Every wrapped cause in order; empty when there is none.
  std::span<const Error> Causes() const;

  // Identity: the same error value (or a copy of it), not merely the same text.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;

  friend struct detail::Access;
};

struct Error::Node {
  std::string text;
  std::vector<Error> causes;  // no empty ones
  std::type_index type = typeid(void);
  std::shared_ptr<const void> payload;
};

inline Error Error::Cause() const {
  return node_ && !node_->causes.empty() ? node_->causes.front() : Error();
}

inline std::span<const Error> Error::Causes() const {
  return node_ ? std::span<const Error>(node_->causes) : std::span<const Error>();
}

namespace detail {
struct Access {
  static Error Make(std::string text, std::vector<Error> causes, std::type_index type,
                    std::shared_ptr<const void> payload) {
    auto n = std::make_shared<Error::Node>();
    n->text = std::move(text);
    std::erase_if(causes, [](const Error& c) { return !c; });
    n->causes = std::move(causes);
    n->type = type;
    n->payload = std::move(payload);
    return Error(std::move(n));
  }
  static Error Make(std::string text, Error cause, std::type_index type,
                    std::shared_ptr<const void> payload) {
    std::vector<Error> causes;
    if (cause) causes.push_back(std::move(cause));
    return Make(std::move(text), std::move(causes), type, std::move(payload));
  }
  static const Error::Node* NodeOf(const Error& e) { return e.node_.get(); }
  static const void* Own(const Error& e, std::type_index type) {
    const Error::Node* n = e.node_.get();
    return n && n->type == type ? n->payload.get() : nullptr;
  }
  // Depth first, each node before its causes. Recursion is bounded by the wrap depth, which
  // the code that builds errors keeps small.
  static const void* Find(const Error& e, std::type_index type) {
    const Error::Node* n = e.node_.get();
    if (!n) return nullptr;
    if (n->type == type) return n->payload.get();
    for (const Error& c : n->causes) {
      if (const void* p = Find(c, type)) return p;
    }
    return nullptr;
  }
};
}  // namespace detail

// A new error with this exact text and no cause.
Error New(std::string text);

// An error with this exact text that wraps cause (the text should already include the cause's).
Error Wrap(Error cause, std::string text);

// The same with several causes, kept in this order (empty ones are dropped).
Error Wrap(std::vector<Error> causes, std::string text);

// An error carrying a value of type T, found again with As<T>.
template <class T>
Error Typed(T value, std::string text, Error cause = {}) {
  return detail::Access::Make(std::move(text), std::move(cause), typeid(T),
                              std::make_shared<const T>(std::move(value)));
}

// True when target (by identity) is err or one of the errors it wraps, at any depth. An empty
// target matches only an empty err.
bool Is(const Error& err, const Error& target);

// The first value of type T in err's tree (depth first, each error before its causes), or
// nullptr.
template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(detail::Access::Find(err, typeid(T)));
}

// The value of type T that err itself carries, not one of its causes; nullptr when it carries
// none. For walks that must look at each error of the tree once.
template <class T>
const T* AsOwn(const Error& err) {
  return static_cast<const T*>(detail::Access::Own(err, typeid(T)));
}

namespace detail {
template <class T>
inline constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <class... Args>
std::vector<Error> ErrorArgs(const Args&... args) {
  std::vector<Error> out;
  [[maybe_unused]] auto add = [&out](const auto& a) {
    if constexpr (kIsError<decltype(a)>) {
      if (a) out.push_back(a);
    }
  };
  (add(args), ...);
  return out;
}
}  // namespace detail

// Formats like fmt::format; every non-empty Error argument prints as its message and becomes a
// cause, in argument order (the first is Cause()). To print an error without wrapping it, pass
// its Message().
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes = detail::ErrorArgs(args...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return Wrap(std::move(causes), std::move(text));
}

// A sentinel: an error made once, found again with `Is`, and never destroyed, so that threads
// still running while the process exits can copy it.
const Error& Sentinel(std::string text);
const Error& Sentinel(Error e);

// The end of a stream where the reader expected it, and the end in the middle of a unit (a
// record, a message head). The stream layers wrap these in their own texts, so one Is test
// finds an end of stream whichever layer met it.
inline const Error& ErrEOF = Sentinel("EOF");
inline const Error& ErrUnexpectedEOF = Sentinel("unexpected EOF");

}  // namespace velmar::errors

template <>
struct fmt::formatter<velmar::errors::Error> : fmt::formatter<std::string_view> {
  auto format(const velmar::errors::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

namespace velmar {

using errors::Error;

// The result of an operation that gives a value or an error: std::expected<T, Error> that must
// not be dropped unread. It converts to and from that std::expected, so the two mix freely.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// Shorthand for returning an error from a function that gives Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace errors {

// Drops an error or a result on purpose; the call site says in a comment why nothing is lost.
inline void Ignore(const Error&) {}
template <class T>
void Ignore(const Result<T>&) {}

}  // namespace errors

}  // namespace velmar
