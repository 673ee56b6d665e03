// Error values: a message, an optional wrapped cause and an optional typed payload.
//
// An empty Error means success. Causes stay reachable through any amount of wrapping, so
// callers can test for a shared sentinel by identity (is) or for a typed error (as).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>

#include <fmt/format.h>

namespace kdr {

class Error {
 public:
  Error() = default;  // no error

  // A new error with this message and no cause.
  static Error New(std::string message);
  // An error whose message is already formatted and which keeps `cause` reachable.
  static Error Wrap(std::string message, Error cause);
  // A typed error: as<T>() finds `payload` through any wrapping.
  template <class T>
  static Error Typed(T payload, std::string message, Error cause = {});

  // True when this holds an error.
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full message; empty for no error.
  const std::string& message() const;
  // The wrapped cause; empty when there is none.
  Error cause() const;

  // Same error value (identity, not equal text).
  bool same(const Error& other) const { return impl_ == other.impl_; }

  template <class T>
  const T* payload() const;

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    std::type_index type = typeid(void);
    std::shared_ptr<const void> payload;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

template <class T>
Error Error::Typed(T payload, std::string message, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->cause = cause.impl_;
  impl->type = typeid(T);
  impl->payload = std::make_shared<const T>(std::move(payload));
  return Error(std::move(impl));
}

template <class T>
const T* Error::payload() const {
  if (!impl_ || impl_->type != typeid(T)) return nullptr;
  return static_cast<const T*>(impl_->payload.get());
}

// Reports whether `target` is `err` or any error in its cause chain (identity).
bool is(const Error& err, const Error& target);

// The first typed payload of type T in err's chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (const T* p = e.payload<T>()) return p;
  }
  return nullptr;
}

namespace detail {
template <class T>
void pickCause(Error& cause, const T& arg) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) {
    if (!cause) cause = arg;
  }
}
}  // namespace detail

// errorf formats a message; the first Error among the arguments becomes the wrapped cause
// and prints its message where it stands (the "%w" of a printf-style message).
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error cause;
  (detail::pickCause(cause, args), ...);
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  if (cause) return Error::Wrap(std::move(message), cause);
  return Error::New(std::move(message));
}

// Result of an operation that yields a value or an error.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace kdr

template <>
struct fmt::formatter<kdr::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kdr::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};
