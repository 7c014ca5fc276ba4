/*
 * Fixes the text forms of Error. what() is the top message. report() puts lower messages under
 * "Caused by:", unnumbered when there is one and numbered from 0 when there are several. chain()
 * joins every message on one line with ": ". Also checks with_context, propagate across Result
 * types, exception_text and from_errno.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvi {
namespace {

TEST(ErrorTest, ContextChainsAndReports) {
  Error base("No such file or directory (os error 2)");
  EXPECT_EQ(base.report(), "No such file or directory (os error 2)");

  // context returns a new Error with the message on top; base itself is unchanged, as the later
  // chain() check shows.
  Error once = base.context("read /x");
  EXPECT_EQ(once.what(), "read /x");
  EXPECT_EQ(once.report(), "read /x\n\nCaused by:\n    No such file or directory (os error 2)");

  Error twice = once.context("Failed to load configuration");
  EXPECT_EQ(twice.report(),
            "Failed to load configuration\n\nCaused by:\n"
            "    0: read /x\n"
            "    1: No such file or directory (os error 2)");

  EXPECT_EQ(base.chain(), "No such file or directory (os error 2)");
  EXPECT_EQ(twice.chain(), "Failed to load configuration: read /x: No such file or directory (os error 2)");
}

TEST(ErrorTest, WithContextLeavesValuesAlone) {
  Result<int> good = 3;
  // On a value, with_context returns the same value.
  EXPECT_EQ(*with_context(good, "ctx"), 3);
  Result<int> bad = fail("low");
  auto wrapped = with_context(bad, "high");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().what(), "high");
  EXPECT_EQ(wrapped.error().causes(), std::vector<std::string>{"low"});
}

TEST(ErrorTest, ChainJoinsEveryMessageOnOneLine) {
  EXPECT_EQ(Error("alone").chain(), "alone");
  EXPECT_EQ(Error("low").context("mid").context("top").chain(), "top: mid: low");
}

// propagate turns the failure of a Result<std::string> into the failure of a Result<int>. The test
// checks that the whole error, causes included, arrives unchanged.
Result<int> passes_error_up(Result<std::string> lower) {
  if (!lower) return propagate(lower);
  return static_cast<int>(lower->size());
}

TEST(ErrorTest, PropagateKeepsTheWholeErrorAcrossResultTypes) {
  const Error lower = Error("low").context("high");
  auto passed = passes_error_up(fail(lower));
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error(), lower);
  EXPECT_EQ(*passes_error_up(std::string("abc")), 3);
}

TEST(ErrorTest, ExceptionTextOfStandardAndForeignExceptions) {
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("disk full")), "copy"), "disk full");
  // A thrown value that is not a standard exception gets a generic message built from the
  // operation name passed in.
  EXPECT_EQ(exception_text(std::make_exception_ptr(42), "copy"),
            "copy failed with an exception of unknown type");
}

TEST(ErrorTest, FromErrnoNamesTheOsError) {
  // The OS text for the number, followed by "(os error N)".
  EXPECT_EQ(Error::from_errno(2).what(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvi
