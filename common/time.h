// Wall and monotonic time behind one interface (so tests control both), and the RFC 3339
// date-time text that state files, canonical texts and wire records use.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvi {

// A UTC instant with nanosecond precision. Its range is that of a signed 64-bit count of
// nanoseconds since 1970: the years 1677 to 2262.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Source of the current time. Production code takes a Clock so tests can substitute a
// manual one (tests/support/fake_clock.h).
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in UTC.
  virtual UtcTime now_utc() const = 0;
  // Monotonic time, for intervals and time-outs.
  virtual std::chrono::steady_clock::time_point now_steady() const = 0;
};

// The operating system's clocks.
class SystemClock final : public Clock {
 public:
  UtcTime now_utc() const override;
  std::chrono::steady_clock::time_point now_steady() const override;
};

// One shared SystemClock.
std::shared_ptr<Clock> system_clock();

// How the UTC offset is written at the end of an RFC 3339 text.
enum class Rfc3339Suffix {
  Z,         // "2030-01-01T00:00:00Z"
  PlusZero,  // "2030-01-01T00:00:00+00:00"
};

// RFC 3339 text of an instant in UTC: four-digit year, "T", seconds always present, then a
// fraction of a second only when it is not zero, with 3, 6 or 9 digits (the fewest that
// hold it exactly), then the suffix. Examples: 2030-01-01T00:00:00Z,
// 2030-01-01T00:00:00.500Z, 2030-01-01T00:00:00.000250Z, 2030-01-01T00:00:00.000000007Z.
std::string format_rfc3339(UtcTime t, Rfc3339Suffix suffix = Rfc3339Suffix::Z);

// Reads an RFC 3339 date-time: "YYYY-MM-DD", then "T", "t" or one space, "hh:mm:ss", an
// optional fraction of any length (digits beyond the ninth are dropped), then "Z", "z",
// "+hh:mm" or "-hh:mm". Dates are checked against the calendar; a second of 60 (leap
// second) is taken as the first second of the next minute. Returns the UTC instant.
// Errors: "invalid date-time '<text>': <reason>", the reason naming what is wrong.
Result<UtcTime> parse_rfc3339(std::string_view text);

// The UTC calendar date of an instant, "YYYY-MM-DD" (names of daily files).
std::string utc_date_text(UtcTime t);

}  // namespace quorvi
