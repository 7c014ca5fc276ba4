/*
 * Implements the suffix rule declared in case_name.h. A two-byte UTF-8 character such as é turns
 * into two underscores.
 */
#include "tests/support/case_name.h"

namespace quorvi::test {

std::string case_test_name(std::string_view name, std::size_t index) {
  if (name.empty()) return std::to_string(index);
  std::string out(name);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

}  // namespace quorvi::test
