#include "common/time.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

namespace quorvi {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2030-01-01T00:00:00Z
const UtcTime kBase = UtcTime(seconds(1'893'456'000));

struct FormatCase {
  nanoseconds offset;
  const char* z;
  const char* plus_zero;
};

TEST(Rfc3339Test, FormatsFewestExactFractionDigits) {
  const FormatCase cases[] = {
      {nanoseconds(0), "2030-01-01T00:00:00Z", "2030-01-01T00:00:00+00:00"},
      {milliseconds(500), "2030-01-01T00:00:00.500Z", "2030-01-01T00:00:00.500+00:00"},
      {nanoseconds(250'000), "2030-01-01T00:00:00.000250Z", "2030-01-01T00:00:00.000250+00:00"},
      {nanoseconds(7), "2030-01-01T00:00:00.000000007Z", "2030-01-01T00:00:00.000000007+00:00"},
      {nanoseconds(123'456'780), "2030-01-01T00:00:00.123456780Z", "2030-01-01T00:00:00.123456780+00:00"},
      {hours(13) + seconds(61) + milliseconds(10), "2030-01-01T13:01:01.010Z", "2030-01-01T13:01:01.010+00:00"},
      {-nanoseconds(1), "2029-12-31T23:59:59.999999999Z", "2029-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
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
      ASSERT_TRUE(back) << back.error().what();
      EXPECT_EQ(*back, t) << format_rfc3339(t);
    }
  }
}

struct ParseCase {
  const char* text;
  UtcTime expected;
};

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

TEST(Rfc3339Test, RefusesMalformedTextNamingIt) {
  const char* bad[] = {
      "",
      "2030-01-01",
      "2030-01-01T00:00:00",           // no offset
      "2030-01-01T00:00Z",             // no seconds
      "2030-01-01T00:00:00.Z",         // empty fraction
      "2030-1-01T00:00:00Z",
      "2030-01-01X00:00:00Z",
      "2030-01-01T00:00:00+0200",
      "2030-01-01T00:00:00+24:00",
      "2030-01-01T00:00:00Z ",         // trailing text
      "2030-13-01T00:00:00Z",
      "2029-02-29T00:00:00Z",          // not a leap year
      "2030-01-01T24:00:00Z",
      "2030-01-01T00:60:00Z",
      "0001-01-01T00:00:00Z",          // outside the nanosecond range
      "9999-12-31T23:59:59Z",
      "+2030-01-01T00:00:00Z",
  };
  for (const char* text : bad) {
    auto t = parse_rfc3339(text);
    ASSERT_FALSE(t) << text << " -> " << format_rfc3339(*t);
    EXPECT_TRUE(t.error().what().starts_with("invalid date-time '" + std::string(text) + "': "))
        << t.error().what();
  }
  EXPECT_EQ(parse_rfc3339("2030-02-30T00:00:00Z").error().what(),
            "invalid date-time '2030-02-30T00:00:00Z': no such date");
}

TEST(UtcDateTextTest, UsesTheUtcCalendarDay) {
  EXPECT_EQ(utc_date_text(kBase), "2030-01-01");
  EXPECT_EQ(utc_date_text(kBase - nanoseconds(1)), "2029-12-31");
  EXPECT_EQ(utc_date_text(*parse_rfc3339("2030-01-01T01:00:00+02:00")), "2029-12-31");
}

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

TEST(SystemClockTest, IsSharedAndCurrent) {
  auto clock = system_clock();
  EXPECT_EQ(clock, system_clock());
  EXPECT_GT(clock->now_utc(), kBase - hours(24 * 365 * 10));
}

}  // namespace
}  // namespace quorvi
