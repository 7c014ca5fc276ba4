// Names for the cases of table-driven tests. A case is a struct with a `name` member:
// PrintTo shows that name instead of the struct's bytes (GoogleTest finds it by argument-
// dependent lookup, so a test file brings it into the namespace of its cases with
// `using quorvi::test::PrintTo;`), and CaseName turns it into the test's name suffix for
// INSTANTIATE_TEST_SUITE_P:
//
//   INSTANTIATE_TEST_SUITE_P(Cases, ParseTest, testing::ValuesIn(kCases), test::CaseName{});
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

namespace quorvi::test {

template <class T>
concept NamedCase = requires(const T& c) {
  { c.name } -> std::convertible_to<std::string_view>;
};

template <NamedCase T>
void PrintTo(const T& c, std::ostream* os) {
  *os << std::string_view(c.name);
}

// A test name suffix from a case name: letters, digits and '_' kept, every other byte
// written as '_'; an empty name becomes the case's index. GoogleTest refuses a suffix
// given twice in one suite, so a repeated name fails the run instead of hiding a case.
std::string case_test_name(std::string_view name, std::size_t index);

struct CaseName {
  template <NamedCase T>
  std::string operator()(const testing::TestParamInfo<T>& info) const {
    return case_test_name(std::string_view(info.param.name), info.index);
  }
};

}  // namespace quorvi::test
