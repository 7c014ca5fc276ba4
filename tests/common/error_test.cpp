#include "common/error.h"

#include <gtest/gtest.h>

namespace quorvi {
namespace {

TEST(ErrorTest, ContextChainsAndReports) {
  Error base("No such file or directory (os error 2)");
  EXPECT_EQ(base.report(), "No such file or directory (os error 2)");

  Error once = base.context("read /x");
  EXPECT_EQ(once.what(), "read /x");
  EXPECT_EQ(once.report(), "read /x\n\nCaused by:\n    No such file or directory (os error 2)");

  Error twice = once.context("Failed to load configuration");
  EXPECT_EQ(twice.report(),
            "Failed to load configuration\n\nCaused by:\n"
            "    0: read /x\n"
            "    1: No such file or directory (os error 2)");

  EXPECT_EQ(base.one_line(), "No such file or directory (os error 2)");
  EXPECT_EQ(twice.one_line(), "Failed to load configuration: read /x: No such file or directory (os error 2)");
}

TEST(ErrorTest, WithContextLeavesValuesAlone) {
  Result<int> good = 3;
  EXPECT_EQ(*with_context(good, "ctx"), 3);
  Result<int> bad = fail("low");
  auto wrapped = with_context(bad, "high");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().what(), "high");
  EXPECT_EQ(wrapped.error().causes(), std::vector<std::string>{"low"});
}

TEST(ErrorTest, FromErrnoNamesTheOsError) {
  EXPECT_EQ(Error::from_errno(2).what(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvi
