// Wall and monotonic time behind one interface (so tests control both), and the RFC 3339
// date-time text that state files, canonical texts and wire records use.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace quorvi {

// A UTC instant with nanosecond precision over the years 0000 to 9999 of the proleptic
// Gregorian calendar: 0000-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z, the range an
// RFC 3339 text can write. It is held as whole seconds since 1970 plus nanoseconds, so
// every instant of that range is exact. Arithmetic that would leave the range stops at its
// ends (min() or max()): every UtcTime can be written as RFC 3339 text.
class UtcTime {
 public:
  // First and last second of the range, as seconds since 1970-01-01T00:00:00Z.
  static constexpr std::int64_t kMinSeconds = -62'167'219'200;  // 0000-01-01T00:00:00Z
  static constexpr std::int64_t kMaxSeconds = 253'402'300'799;  // 9999-12-31T23:59:59Z
  static constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

  // 1970-01-01T00:00:00Z.
  constexpr UtcTime() = default;
  // The instant `since_epoch` after 1970-01-01T00:00:00Z (before it when negative).
  template <class Rep, class Period>
  constexpr explicit UtcTime(std::chrono::duration<Rep, Period> since_epoch) {
    *this += since_epoch;
  }
  // The same instant as a system_clock time point.
  template <class Duration>
  constexpr explicit UtcTime(std::chrono::sys_time<Duration> t) : UtcTime(t.time_since_epoch()) {}

  static constexpr UtcTime min() { return from_parts(kMinSeconds, 0); }
  static constexpr UtcTime max() { return from_parts(kMaxSeconds, kNanosPerSecond - 1); }

  // Whole seconds since 1970 (rounded down) and the nanoseconds past them (0 to 999,999,999).
  constexpr std::int64_t seconds_since_epoch() const { return seconds_; }
  constexpr std::int64_t subsecond_nanos() const { return nanos_; }

  friend constexpr bool operator==(const UtcTime&, const UtcTime&) = default;
  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;

  template <class Rep, class Period>
  constexpr UtcTime& operator+=(std::chrono::duration<Rep, Period> d) {
    const auto [secs, nanos] = split(d);
    add(secs, nanos);
    return *this;
  }
  template <class Rep, class Period>
  constexpr UtcTime& operator-=(std::chrono::duration<Rep, Period> d) {
    // t - (s + n) = t + (-s - 1) + (1 s - n) when n > 0.
    auto [secs, nanos] = split(d);
    std::int64_t negated = 0;
    if (__builtin_sub_overflow(nanos > 0 ? -1 : 0, secs, &negated)) {
      *this = max();
      return *this;
    }
    add(negated, nanos > 0 ? kNanosPerSecond - nanos : 0);
    return *this;
  }
  template <class Rep, class Period>
  friend constexpr UtcTime operator+(UtcTime t, std::chrono::duration<Rep, Period> d) {
    return t += d;
  }
  template <class Rep, class Period>
  friend constexpr UtcTime operator+(std::chrono::duration<Rep, Period> d, UtcTime t) {
    return t += d;
  }
  template <class Rep, class Period>
  friend constexpr UtcTime operator-(UtcTime t, std::chrono::duration<Rep, Period> d) {
    return t -= d;
  }
  // The time from `b` to `a`. The whole range spans more nanoseconds than a signed 64-bit
  // count holds (about 292 years): a difference beyond that is saturated. Use
  // seconds_since_epoch() where differences of centuries matter.
  friend constexpr std::chrono::nanoseconds operator-(UtcTime a, UtcTime b) {
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
    const std::int64_t secs = a.seconds_ - b.seconds_;  // no overflow within the range
    if (secs > kLimit) return std::chrono::nanoseconds::max();
    if (secs < -kLimit) return std::chrono::nanoseconds::min();
    return std::chrono::nanoseconds(secs * kNanosPerSecond + (a.nanos_ - b.nanos_));
  }

 private:
  static constexpr UtcTime from_parts(std::int64_t seconds, std::int64_t nanos) {
    UtcTime t;
    t.seconds_ = seconds;
    t.nanos_ = nanos;
    return t;
  }

  // A duration as whole seconds (rounded down) and nanoseconds in [0, 1 s), computed in
  // the duration's own ticks so that no step overflows.
  template <class Rep, class Period>
  static constexpr std::pair<std::int64_t, std::int64_t> split(std::chrono::duration<Rep, Period> d) {
    static_assert(std::is_integral_v<Rep>, "UtcTime moves by whole counts of a duration");
    using Ticks = std::common_type_t<std::chrono::duration<Rep, Period>, std::chrono::seconds>;
    const Ticks ticks = d;
    const auto per_second = Ticks(std::chrono::seconds(1)).count();
    auto secs = ticks.count() / per_second;
    auto rest = ticks.count() % per_second;
    if (rest < 0) {
      rest += per_second;
      --secs;
    }
    return {static_cast<std::int64_t>(secs),
            std::chrono::duration_cast<std::chrono::nanoseconds>(Ticks(rest)).count()};
  }

  // Adds whole seconds and nanoseconds in [0, 1 s), then keeps the result in range.
  constexpr void add(std::int64_t seconds, std::int64_t nanos) {
    std::int64_t secs = 0;
    if (__builtin_add_overflow(seconds_, seconds, &secs)) {
      *this = seconds > 0 ? max() : min();
      return;
    }
    nanos += nanos_;
    if (nanos >= kNanosPerSecond) {
      nanos -= kNanosPerSecond;
      ++secs;  // secs < INT64_MAX here: seconds_ lies within the range
    }
    if (secs > kMaxSeconds) {
      *this = max();
    } else if (secs < kMinSeconds) {
      *this = min();
    } else {
      seconds_ = secs;
      nanos_ = nanos;
    }
  }

  std::int64_t seconds_ = 0;
  std::int64_t nanos_ = 0;
};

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
// The same text, added to the end of `out` (for writers of many date-times).
void append_rfc3339(std::string& out, UtcTime t, Rfc3339Suffix suffix = Rfc3339Suffix::Z);

// Reads an RFC 3339 date-time: "YYYY-MM-DD", then "T", "t" or one space, "hh:mm:ss", an
// optional fraction of any length (digits beyond the ninth are dropped), then "Z", "z",
// "+hh:mm" or "-hh:mm". Dates are checked against the calendar; a second of 60 (leap
// second) is taken as the first second of the next minute. Returns the UTC instant; one
// that the offset moves outside the years 0000 to 9999 is refused ("before
// 0000-01-01T00:00:00Z", "after 9999-12-31T23:59:59.999999999Z").
// Errors: "invalid date-time '<text>': <reason>", the reason naming what is wrong.
Result<UtcTime> parse_rfc3339(std::string_view text);

// A date-time read from RFC 3339 text that keeps a leap second as such: `instant` is the
// second before it (":59" of that minute) with the fraction read, and `leap_second` says
// that the text named second 60. Ordered as the texts are: a leap second comes after every
// instant of its ":59" and before the next minute.
struct Rfc3339Instant {
  UtcTime instant;
  bool leap_second = false;

  friend constexpr bool operator==(const Rfc3339Instant&, const Rfc3339Instant&) = default;
  friend constexpr std::strong_ordering operator<=>(const Rfc3339Instant& a, const Rfc3339Instant& b) {
    if (auto c = a.instant.seconds_since_epoch() <=> b.instant.seconds_since_epoch(); c != 0) return c;
    if (auto c = a.leap_second <=> b.leap_second; c != 0) return c;
    return a.instant.subsecond_nanos() <=> b.instant.subsecond_nanos();
  }
};

// parse_rfc3339, with a second of 60 kept as a leap second rather than moved to the next
// minute. Same forms and errors.
Result<Rfc3339Instant> parse_rfc3339_keeping_leap_second(std::string_view text);

// format_rfc3339 of the instant, its seconds written 60 for a leap second.
std::string format_rfc3339(const Rfc3339Instant& t, Rfc3339Suffix suffix = Rfc3339Suffix::Z);

// The calendar date and time of day of an instant in UTC.
struct UtcCivilTime {
  std::chrono::year_month_day date;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanos = 0;  // 0 to 999,999,999
};
UtcCivilTime utc_civil_time(UtcTime t);

// The UTC calendar date of an instant, "YYYY-MM-DD" (names of daily files).
std::string utc_date_text(UtcTime t);

// "20261213T112233Z": the instant to the second, in the basic form that suits file names.
std::string basic_utc_stamp(UtcTime t);

}  // namespace quorvi
