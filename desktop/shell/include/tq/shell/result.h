// Result<T>: the error-or-value type used at every boundary of the shell and
// the host. C++20 has no std::expected, so this is a deliberately small one.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tq {

// The canonical error codes. Pick the one that tells the caller whether and
// how a retry could help; put the specifics (command, path, key) in the text.
enum class ErrorCode {
  // The caller sent something malformed: a missing or mistyped argument, a
  // URL that does not parse. Retrying the same call never helps.
  kInvalidArgument,
  // The named thing (window, command, file, state) does not exist.
  kNotFound,
  // A capability check, a scope check or a token check refused the call.
  kPermissionDenied,
  // The system is not in the state the call needs (no update checked yet, a
  // version not newer than the running one). Fix the state, then retry.
  kFailedPrecondition,
  // Something is already there (a second primary instance, a managed state
  // registered twice).
  kAlreadyExists,
  // A transient failure of a peer or the network. Retrying later may help.
  kUnavailable,
  // The operation was stopped on request (cancelled fetch, closed window).
  kCancelled,
  // The operation ran out of time.
  kDeadlineExceeded,
  // A local I/O failure (file, socket, process); the text holds the system's
  // message.
  kIo,
  // A broken invariant or a failure of a library that should not fail.
  kInternal,
};

// Short stable name of a code, e.g. "invalid argument".
const char* error_code_name(ErrorCode code) noexcept;

struct Error {
  ErrorCode code = ErrorCode::kInternal;
  std::string message;  // one sentence-like text, shown to the caller as is
};

inline Error make_error(ErrorCode code, std::string message) {
  return Error{code, std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  // Convenience for the many call sites that only forward the text.
  const std::string& message() const { return error().message; }
  ErrorCode code() const { return error().code; }

  // Marks a deliberate drop of a failure.
  void ignore_error() const noexcept {}

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *e_;
  }
  const std::string& message() const { return error().message; }
  ErrorCode code() const { return error().code; }
  void ignore_error() const noexcept {}

 private:
  std::optional<Error> e_;
};

inline Result<void> ok_result() { return {}; }

}  // namespace tq
