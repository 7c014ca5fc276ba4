/*
 * Checks RFC 3339 formatting and parsing of UtcTime, its saturating arithmetic over a range wider
 * than a signed 64-bit nanosecond count, the UTC date text and two clocks. Formatting is checked
 * for each suffix, then fed back through parsing, so the parser must accept everything the
 * formatter writes. Parse cases cover offsets, spelling variants, leap seconds and refusals whose
 * messages quote the input. Parameterised cases pin the year 0 and year 9999 ends and the old
 * 1677/2262 limits, and kBase is the reference instant most cases count from.
 */
#include "common/time.h"

#include <gtest/gtest.h>

#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"

namespace quorvi {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using test::PrintTo;

// 2030-01-01T00:00:00Z
const UtcTime kBase = UtcTime(seconds(1'893'456'000));

// One instant, given as an offset from kBase, with the text expected for each suffix.
struct FormatCase {
  nanoseconds offset;
  const char* z;
  const char* plus_zero;
};

// The cases show fractions written in groups of three digits: 500 ms gives ".500", 250,000 ns
// gives ".000250", and 123,456,780 ns keeps its trailing zero because eight digits is not a group;
// a whole second has no fraction.
TEST(Rfc3339Test, FormatsFewestExactFractionDigits) {
  const FormatCase cases[] = {
      {nanoseconds(0), "2030-01-01T00:00:00Z", "2030-01-01T00:00:00+00:00"},
      {milliseconds(500), "2030-01-01T00:00:00.500Z", "2030-01-01T00:00:00.500+00:00"},
      {nanoseconds(250'000), "2030-01-01T00:00:00.000250Z", "2030-01-01T00:00:00.000250+00:00"},
      {nanoseconds(7), "2030-01-01T00:00:00.000000007Z", "2030-01-01T00:00:00.000000007+00:00"},
      {nanoseconds(123'456'780), "2030-01-01T00:00:00.123456780Z", "2030-01-01T00:00:00.123456780+00:00"},
      {hours(13) + seconds(61) + milliseconds(10), "2030-01-01T13:01:01.010Z",
       "2030-01-01T13:01:01.010+00:00"},
      {-nanoseconds(1), "2029-12-31T23:59:59.999999999Z", "2029-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    // Labels any failure inside the loop with the case's expected text.
    SCOPED_TRACE(c.z);
    EXPECT_EQ(format_rfc3339(kBase + c.offset), c.z);
    EXPECT_EQ(format_rfc3339(kBase + c.offset, Rfc3339Suffix::PlusZero), c.plus_zero);
  }
  // Before the epoch the date still counts down correctly.
  EXPECT_EQ(format_rfc3339(UtcTime(-milliseconds(1))), "1969-12-31T23:59:59.999Z");
}

TEST(Rfc3339Test, RoundTripsEveryFractionLength) {
  for (nanoseconds extra : {nanoseconds(0), nanoseconds(1), nanoseconds(1'000), nanoseconds(999'999'999),
                            nanoseconds(40'000'000), -hours(24 * 366 * 40) + nanoseconds(3)}) {
    const UtcTime t = kBase + extra;
    for (auto suffix : {Rfc3339Suffix::Z, Rfc3339Suffix::PlusZero}) {
      auto back = parse_rfc3339(format_rfc3339(t, suffix));
      // ASSERT stops the case, so *back below is never reached on a failed parse.
      ASSERT_TRUE(back) << back.error().what();
      EXPECT_EQ(*back, t) << format_rfc3339(t);
    }
  }
}

struct ParseCase {
  const char* text;
  UtcTime expected;
};

// The offset is subtracted to reach UTC: 02:00+02:00 is midnight Z, and 19:30-04:30 plus 4 h 30
// min is the next midnight. Digits past the ninth are dropped, not rounded: ".0000000019" gives 1
// ns.
TEST(Rfc3339Test, ParsesOffsetsAndVariants) {
  const ParseCase cases[] = {
      {"2030-01-01T00:00:00Z", kBase},
      {"2030-01-01t00:00:00z", kBase},
      {"2030-01-01 00:00:00Z", kBase},
      {"2030-01-01T00:00:00+00:00", kBase},
      {"2030-01-01T00:00:00-00:00", kBase},
      {"2030-01-01T02:00:00+02:00", kBase},
      {"2029-12-31T19:30:00-04:30", kBase},
      {"2030-01-01T00:00:00.50Z", kBase + milliseconds(500)},
      {"2030-01-01T00:00:00.5+00:00", kBase + milliseconds(500)},
      {"2030-01-01T00:00:00.0000000019Z", kBase + nanoseconds(1)},  // tenth digit dropped
      {"2030-01-01T00:00:00.000000000000Z", kBase},
      {"2029-12-31T23:59:60Z", kBase},  // leap second: the next minute's first second
      {"2028-02-29T00:00:00Z", UtcTime(std::chrono::sys_days(std::chrono::year(2028) / 2 / 29))},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().what();
    EXPECT_EQ(*t, c.expected) << c.text << " -> " << format_rfc3339(*t);
  }
}

// A kept leap second stores the instant of the ":59" second plus its fraction and sets a flag;
// formatting writes ":60" back. Comparison must look at the flag: plain is 23:59:59.75 and leap's
// instant is 23:59:59.25, yet plain sorts first. In year 9999 the next minute's first second falls
// outside the range, so the parse fails.
TEST(Rfc3339Test, KeepsALeapSecondWhenAsked) {
  auto leap = parse_rfc3339_keeping_leap_second("2029-12-31T23:59:60.25Z");
  ASSERT_TRUE(leap) << leap.error().what();
  EXPECT_TRUE(leap->leap_second);
  EXPECT_EQ(leap->instant, kBase - seconds(1) + milliseconds(250));
  EXPECT_EQ(format_rfc3339(*leap), "2029-12-31T23:59:60.250Z");
  EXPECT_EQ(format_rfc3339(*leap, Rfc3339Suffix::PlusZero), "2029-12-31T23:59:60.250+00:00");

  auto plain = parse_rfc3339_keeping_leap_second("2029-12-31T23:59:59.75Z");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->leap_second);
  EXPECT_EQ(format_rfc3339(*plain), "2029-12-31T23:59:59.750Z");
  auto next = parse_rfc3339_keeping_leap_second("2030-01-01T00:00:00Z");
  ASSERT_TRUE(next);
  EXPECT_LT(*plain, *leap);  // after every instant of its ":59"
  EXPECT_LT(*leap, *next);   // and before the next minute
  EXPECT_FALSE(parse_rfc3339_keeping_leap_second("9999-12-31T23:59:60Z"));
}

// Every refusal message begins with "invalid date-time '<text>': " and then a reason.
TEST(Rfc3339Test, RefusesMalformedTextNamingIt) {
  const char* bad[] = {
      "",
      "2030-01-01",
      "2030-01-01T00:00:00",    // no offset
      "2030-01-01T00:00Z",      // no seconds
      "2030-01-01T00:00:00.Z",  // empty fraction
      "2030-1-01T00:00:00Z",
      "2030-01-01X00:00:00Z",
      "2030-01-01T00:00:00+0200",
      "2030-01-01T00:00:00+24:00",
      "2030-01-01T00:00:00Z ",  // trailing text
      "2030-13-01T00:00:00Z",
      "2029-02-29T00:00:00Z",  // not a leap year
      "2030-01-01T24:00:00Z",
      "2030-01-01T00:60:00Z",
      "+2030-01-01T00:00:00Z",
  };
  for (const char* text : bad) {
    auto t = parse_rfc3339(text);
    // gtest evaluates the streamed message only when the assertion fails, that is, when t holds a
    // value, so *t is valid there.
    ASSERT_FALSE(t) << text << " -> " << format_rfc3339(*t);
    EXPECT_TRUE(t.error().what().starts_with("invalid date-time '" + std::string(text) + "': "))
        << t.error().what();
  }
  EXPECT_EQ(parse_rfc3339("2030-02-30T00:00:00Z").error().what(),
            "invalid date-time '2030-02-30T00:00:00Z': no such date");
}

// Whole seconds since 1970 plus nanoseconds.
UtcTime instant(std::int64_t secs, std::int64_t nanos = 0) {
  // nanos is added after the whole seconds, so instant(-2, 500'000'000) is 1.5 s before the epoch.
  return UtcTime(seconds(secs)) + nanoseconds(nanos);
}

// The instants a signed 64-bit nanosecond count could not hold lie just outside
// 1677-09-21T00:12:43.145224192Z and 2262-04-11T23:47:16.854775807Z.
const UtcTime kBefore1677 = instant(-9'223'372'037, 145'224'191);
// -9,223,372,037 s + 145,224,192 ns is the int64 nanosecond minimum, so kBefore1677 is 1 ns below
// it. 9,223,372,036 s + 854,775,807 ns is the int64 maximum, so kAfter2262 is 1 ns above it.
const UtcTime kAfter2262 = instant(9'223'372'036, 854'775'808);

struct RangeCase {
  const char* name;
  const char* text;  // as format_rfc3339 writes it
  UtcTime expected;
};

class Rfc3339Range : public testing::TestWithParam<RangeCase> {};

// Each case must parse to its instant, format back to the same Z text, and survive a round trip
// through the +00:00 form.
TEST_P(Rfc3339Range, ParsesFormatsAndRoundTrips) {
  const RangeCase& c = GetParam();
  Result<UtcTime> t = parse_rfc3339(c.text);
  ASSERT_TRUE(t) << t.error().what();
  EXPECT_EQ(*t, c.expected) << format_rfc3339(*t);
  EXPECT_EQ(format_rfc3339(c.expected), c.text);
  Result<UtcTime> back = parse_rfc3339(format_rfc3339(c.expected, Rfc3339Suffix::PlusZero));
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, c.expected);
}

// -62,167,219,200 s is 0000-01-01. The 59 days of January and a 28-day February reach February 29,
// plus 43,200 s to noon. Year 0 ends 366 days later because it is a leap year. test::CaseName is
// the generator gtest uses to name each instance.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc3339Range,
    testing::Values(
        RangeCase{"first_instant", "0000-01-01T00:00:00Z", UtcTime::min()},
        RangeCase{"last_instant", "9999-12-31T23:59:59.999999999Z", UtcTime::max()},
        RangeCase{"last_whole_second", "9999-12-31T23:59:59Z", instant(253'402'300'799)},
        RangeCase{"year_0_is_leap", "0000-02-29T12:00:00Z", instant(-62'167'219'200 + 59 * 86'400 + 43'200)},
        RangeCase{"year_0_ends", "0000-12-31T23:59:59.500Z",
                  instant(-62'167'219'200 + 366 * 86'400 - 1, 500'000'000)},
        RangeCase{"year_400_is_leap", "0400-02-29T00:00:00Z",
                  UtcTime(std::chrono::sys_days(std::chrono::year(400) / 2 / 29))},
        RangeCase{"year_9996_is_leap", "9996-02-29T00:00:00Z",
                  UtcTime(std::chrono::sys_days(std::chrono::year(9996) / 2 / 29))},
        RangeCase{"just_before_1677", "1677-09-21T00:12:43.145224191Z", kBefore1677},
        RangeCase{"old_first_instant", "1677-09-21T00:12:43.145224192Z",
                  instant(-9'223'372'037, 145'224'192)},
        RangeCase{"old_last_instant", "2262-04-11T23:47:16.854775807Z", instant(9'223'372'036, 854'775'807)},
        RangeCase{"just_after_2262", "2262-04-11T23:47:16.854775808Z", kAfter2262},
        RangeCase{"epoch", "1970-01-01T00:00:00Z", UtcTime()}),
    test::CaseName{});

struct OutOfRangeCase {
  const char* name;
  const char* text;
  const char* reason;
};

class Rfc3339OutOfRange : public testing::TestWithParam<OutOfRangeCase> {};

// The whole message is compared, so the reason text naming the limit is fixed. Positions count
// from 0: "10000" fails at 4 because a '-' must follow four digits.
TEST_P(Rfc3339OutOfRange, IsRefusedNamingTheLimit) {
  const OutOfRangeCase& c = GetParam();
  Result<UtcTime> t = parse_rfc3339(c.text);
  ASSERT_FALSE(t) << format_rfc3339(*t);
  EXPECT_EQ(t.error().what(), "invalid date-time '" + std::string(c.text) + "': " + c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc3339OutOfRange,
    testing::Values(
        OutOfRangeCase{"offset_past_year_9999", "9999-12-31T23:59:59-00:01",
                       "after 9999-12-31T23:59:59.999999999Z"},
        OutOfRangeCase{"offset_before_year_0", "0000-01-01T00:00:00+00:01", "before 0000-01-01T00:00:00Z"},
        OutOfRangeCase{"leap_second_past_year_9999", "9999-12-31T23:59:60Z",
                       "after 9999-12-31T23:59:59.999999999Z"},
        OutOfRangeCase{"year_100_not_leap", "0100-02-29T00:00:00Z", "no such date"},
        OutOfRangeCase{"five_digit_year", "10000-01-01T00:00:00Z", "expected '-' at position 4"},
        OutOfRangeCase{"negative_year", "-0001-01-01T00:00:00Z", "expected a digit at position 0"}),
    test::CaseName{});

// Ordering must hold across both int64 nanosecond limits, and small differences near them must
// stay exact.
TEST(UtcTimeTest, OrdersAndSubtractsAcrossTheOldLimits) {
  const UtcTime ordered[] = {
      UtcTime::min(), kBefore1677,   kBefore1677 + nanoseconds(1), UtcTime(), kAfter2262 - nanoseconds(1),
      kAfter2262,     UtcTime::max()};
  for (std::size_t i = 1; i < std::size(ordered); ++i) {
    EXPECT_LT(ordered[i - 1], ordered[i])
        << format_rfc3339(ordered[i - 1]) << " < " << format_rfc3339(ordered[i]);
  }
  EXPECT_EQ(kBefore1677 + nanoseconds(2) - kBefore1677, nanoseconds(2));
  EXPECT_EQ(kAfter2262 - (kAfter2262 - hours(1)), hours(1));
  // A difference too large for a nanosecond count saturates instead of wrapping.
  EXPECT_EQ(kAfter2262 - kBefore1677, nanoseconds::max());
  EXPECT_EQ(kBefore1677 - kAfter2262, nanoseconds::min());
}

TEST(UtcTimeTest, ArithmeticStopsAtTheEndsOfTheRange) {
  EXPECT_EQ(UtcTime::max() + nanoseconds(1), UtcTime::max());
  EXPECT_EQ(UtcTime::min() - nanoseconds(1), UtcTime::min());
  // Two maximum durations add to 2 × (2^63 − 1) ns, which is 18,446,744,073 s + 709,551,614 ns.
  // That is still inside the range, so there is no clamping.
  EXPECT_EQ(UtcTime() + nanoseconds::max() + nanoseconds::max(), instant(18'446'744'073, 709'551'614));
  // Negating the minimum duration gives 2^63 ns, one more than a duration can hold, yet the
  // instant is exact.
  EXPECT_EQ(UtcTime() - nanoseconds::min(), instant(9'223'372'036, 854'775'808));
  EXPECT_EQ(UtcTime() + seconds::max(), UtcTime::max());
  // seconds::min negated exceeds the range and clamps to max.
  EXPECT_EQ(UtcTime() - seconds::min(), UtcTime::max());
  EXPECT_EQ(UtcTime() + seconds::min(), UtcTime::min());
  // A negative count normalises to a negative whole second plus a positive fraction: −1.5 s is −2
  // s + 500 ms.
  EXPECT_EQ(UtcTime(-milliseconds(1500)), instant(-2, 500'000'000));
}

TEST(UtcDateTextTest, UsesTheUtcCalendarDay) {
  EXPECT_EQ(utc_date_text(kBase), "2030-01-01");
  EXPECT_EQ(utc_date_text(kBase - nanoseconds(1)), "2029-12-31");
  // 01:00 at +02:00 is 23:00Z on the previous day, so the date follows UTC, not the written
  // offset.
  EXPECT_EQ(utc_date_text(*parse_rfc3339("2030-01-01T01:00:00+02:00")), "2029-12-31");
}

// advance moves both the UTC and the steady reading. set_utc moves only the UTC one, so the steady
// difference stays at 90 s.
TEST(ManualClockTest, MovesOnlyWhenTold) {
  test::ManualClock clock(kBase);
  const auto steady = clock.now_steady();
  EXPECT_EQ(clock.now_utc(), kBase);
  clock.advance(seconds(90));
  EXPECT_EQ(clock.now_utc(), kBase + seconds(90));
  EXPECT_EQ(clock.now_steady() - steady, seconds(90));
  clock.set_utc(kBase - hours(1));  // a wall-clock step leaves the monotonic clock alone
  EXPECT_EQ(clock.now_utc(), kBase - hours(1));
  EXPECT_EQ(clock.now_steady() - steady, seconds(90));
}

// Two calls compare equal, so each returns the same shared clock. now_utc need only be later than
// about ten years before kBase.
TEST(SystemClockTest, IsSharedAndCurrent) {
  auto clock = system_clock();
  EXPECT_EQ(clock, system_clock());
  EXPECT_GT(clock->now_utc(), kBase - hours(24 * 365 * 10));
}

}  // namespace
}  // namespace quorvi
