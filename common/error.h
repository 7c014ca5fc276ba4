// Errors are values: every fallible operation returns Result<T>, whose error carries a
// top-level message and the chain of lower errors it wraps.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvi {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An I/O error as the operating system words it ("No such file or directory (os error 2)").
  static Error from_errno(int err);
  static Error from_error_code(const std::error_code& ec);

  // The top-level message: what goes into an acknowledgement or a log field.
  const std::string& what() const { return message_; }
  // Lower errors, outermost first.
  const std::vector<std::string>& causes() const { return causes_; }
  // The innermost message: the lowest cause, or the message itself when there is none (for
  // an I/O error, the operating system's own words).
  const std::string& root() const { return causes_.empty() ? message_ : causes_.back(); }

  // Wraps this error under a new top-level message.
  Error context(std::string message) const&;
  Error context(std::string message) &&;

  // The full report: the message, then (when there are causes) a blank line, "Caused by:"
  // and the lower messages, numbered when there is more than one.
  std::string report() const;
  // The message and every cause on one line, joined by ": " (for a single log field).
  std::string chain() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

inline Status ok() { return {}; }

// Passes the error of a failed result upwards: `return propagate(r);` or `co_return propagate(r);`
// (a plain function call, so nothing is created inside a co_await expression).
template <class T>
std::unexpected<Error> propagate(std::expected<T, Error>& result) {
  return std::unexpected<Error>(std::move(result.error()));
}
template <class T>
std::unexpected<Error> propagate(std::expected<T, Error>&& result) {
  return std::unexpected<Error>(std::move(result.error()));
}
template <class T>
std::unexpected<Error> propagate(const std::expected<T, Error>& result) {
  return std::unexpected<Error>(result.error());
}

// The text of a caught exception: its what(), or "<task> failed with an exception of unknown
// type" for anything not derived from std::exception.
std::string exception_text(std::exception_ptr failure, std::string_view task);

// Adds a context message to the error of a result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> result, std::string message) {
  if (!result) return std::unexpected<Error>(std::move(result.error()).context(std::move(message)));
  return result;
}

}  // namespace quorvi
