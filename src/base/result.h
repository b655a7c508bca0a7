// Errors are values: an operation gives its result or an Error, never both.
// The error's text is the exact message the user or log sees; its kind is what
// code decides by (never by comparing the text).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// What went wrong, as far as a caller must tell failures apart.
enum class ErrorKind {
  kOther,          // anything not listed below
  kRefusedToken,   // the service refused the session (unknown or expired token)
  kRefused,        // the service answered with another refusal code
  kNotFound,       // the thing asked for does not exist
  kHttpStatus,     // an HTTP reply with a status other than the one expected (status())
  kTransport,      // the exchange failed or ended early after the service was reached
  kTimedOut,       // a request sent to the service went past its time limit without an answer
  kUnreachable,    // the service could not be reached: connect, name lookup, TLS connect, time limit
  kBadReply,       // a reply that cannot be read or decoded
  kCancelled,      // the caller gave the work up
  kLocalIo,        // a local file or folder could not be read or written
  kNoSpace,        // the local disk is full
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message, int status = 0, std::string code = {})
      : message_(std::move(message)), kind_(kind), status_(status), code_(std::move(code)) {}
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The HTTP status of a kHttpStatus error, else 0.
  int status() const { return status_; }
  // The service's reply code of a kRefused or kRefusedToken error ("1000"),
  // else empty.
  const std::string& code() const { return code_; }
  // The same error told with another text.
  Error Relabelled(std::string message) const { return Error(kind_, std::move(message), status_, code_); }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int status_ = 0;
  std::string code_;
};

// Result<T> holds a T or an Error. Result<void> holds only an optional Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }

  // Requires !ok().
  const Error& error() const { return std::get<1>(v_); }

  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Requires !ok().
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

// The outcome text used in log lines: "<nil>" when there is none, else the message.
inline std::string ErrorText(const Status& s) { return s.ok() ? "<nil>" : s.error().message(); }

}  // namespace base
