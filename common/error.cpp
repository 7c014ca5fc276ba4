/*
 * Builds and renders the Error values of error.h. context wraps an error by moving its message to
 * the front of the new causes, so causes stay outermost first; report and chain print that list.
 */
#include "common/error.h"

#include <cstring>

namespace quorvi {

Error Error::from_errno(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

Error Error::from_error_code(const std::error_code& ec) {
  // Both OS categories go through from_errno, so their text matches "(os error N)"; other
  // categories use their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return Error(ec.message());
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
  Error wrapped(std::move(message));
  wrapped.causes_.reserve(causes_.size() + 1);
  // Example: "read" with cause "EIO" wrapped as "load" gives causes ["read", "EIO"].
  wrapped.causes_.push_back(std::move(message_));
  for (auto& c : causes_) wrapped.causes_.push_back(std::move(c));
  return wrapped;
}

std::string Error::report() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  // A single cause is shown unnumbered.
  if (causes_.size() == 1) {
    out.append("\n    ").append(causes_.front());
    return out;
  }
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    // From index 10 on, one fewer space keeps the colons aligned: "    9: " then "   10: ".
    out.append(i < 10 ? "\n    " : "\n   ").append(std::to_string(i)).append(": ").append(causes_[i]);
  }
  return out;
}

std::string Error::chain() const {
  std::string out = message_;
  for (const std::string& cause : causes_) out.append(": ").append(cause);
  return out;
}

std::string exception_text(std::exception_ptr failure, std::string_view task) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(task) + " failed with an exception of unknown type";
  }
}

}  // namespace quorvi
