/*
 * Implements the system clock and the RFC 3339 text of UtcTime. utc_civil_time splits an instant
 * into whole days since 1970 and seconds of the day, and append_rfc3339 writes those fields
 * through append_digits, which every formatter here shares. Parsing runs through DateTimeScanner,
 * which parse_date_time drives field by field, reading reason() after a failed read. Both public
 * parsers share that result and differ only in how a second of 60 is reported.
 */
#include "common/time.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace quorvi {

namespace chr = std::chrono;

UtcTime SystemClock::now_utc() const { return UtcTime(chr::system_clock::now()); }

chr::steady_clock::time_point SystemClock::now_steady() const { return chr::steady_clock::now(); }

std::shared_ptr<Clock> system_clock() {
  // A function-local static is built once, on the first call, with thread-safe initialization, so
  // every caller shares the same SystemClock.
  static const std::shared_ptr<Clock> kClock = std::make_shared<SystemClock>();
  return kClock;
}

namespace {

// The decimal digits of `value`, zero-padded to `width` (after the sign, if any). Without
// printf: date-times are written by the ten thousand into state files.
void append_digits(std::string& out, std::int64_t value, int width) {
  // 24 bytes hold any int64 in decimal (19 digits and a sign), so to_chars always fits.
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  const char* digits = buf;
  // The sign uses up one place of the width: value -5 with width 4 gives "-", then width 3 and one
  // digit, so "00" is padded and "5" follows: "-005".
  if (*digits == '-') {
    out += '-';
    ++digits;
    --width;
  }
  const auto count = static_cast<int>(end - digits);
  if (count < width) out.append(static_cast<std::size_t>(width - count), '0');
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void append_date(std::string& out, chr::year_month_day ymd) {
  append_digits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
}

std::string date_text(chr::year_month_day ymd) {
  std::string out;
  append_date(out, ymd);
  return out;
}

}  // namespace

UtcCivilTime utc_civil_time(UtcTime t) {
  constexpr std::int64_t kDay = 86'400;
  const std::int64_t secs = t.seconds_since_epoch();
  // Integer division truncates toward zero, so negative seconds are moved down a day. For secs =
  // -1: day = 0 - 1 = -1, and in_day = -1 + 86,400 = 86,399, which is 23:59:59 of 1969-12-31.
  const std::int64_t day = secs / kDay - (secs % kDay < 0 ? 1 : 0);  // rounded down
  const std::int64_t in_day = secs - day * kDay;
  return UtcCivilTime{
      .date = chr::year_month_day(chr::sys_days(chr::days(day))),
      .hour = static_cast<int>(in_day / 3600),
      .minute = static_cast<int>(in_day / 60 % 60),
      .second = static_cast<int>(in_day % 60),
      .nanos = t.subsecond_nanos(),
  };
}

std::string format_rfc3339(UtcTime t, Rfc3339Suffix suffix) {
  std::string out;
  append_rfc3339(out, t, suffix);
  return out;
}

void append_rfc3339(std::string& out, UtcTime t, Rfc3339Suffix suffix) {
  const UtcCivilTime civil = utc_civil_time(t);
  append_date(out, civil.date);
  const std::int64_t nanos = civil.nanos;
  out += 'T';
  append_digits(out, civil.hour, 2);
  out += ':';
  append_digits(out, civil.minute, 2);
  out += ':';
  append_digits(out, civil.second, 2);
  if (nanos != 0) {
    out += '.';
    // The fewest of 3, 6 or 9 digits that hold the fraction exactly. For nanos = 250,000: it is no
    // multiple of 1,000,000, but it is one of 1,000, so 250 is written with width 6 as "000250".
    if (nanos % 1'000'000 == 0) {
      append_digits(out, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      append_digits(out, nanos / 1'000, 6);
    } else {
      append_digits(out, nanos, 9);
    }
  }
  switch (suffix) {
    case Rfc3339Suffix::Z:
      out += 'Z';
      break;
    case Rfc3339Suffix::PlusZero:
      out += "+00:00";
      break;
  }
}

std::string utc_date_text(UtcTime t) { return date_text(utc_civil_time(t).date); }

namespace {

// Reads the text left to right. A failed read leaves the position unchanged and sets the reason
// that parse_date_time then reports.
class DateTimeScanner {
 public:
  explicit DateTimeScanner(std::string_view text) : text_(text) {}

  // Reads exactly `count` ASCII digits.
  std::optional<int> digits(std::size_t count) {
    // At most four digits are read, so the int value cannot overflow.
    if (pos_ + count > text_.size()) {
      reason_ = "premature end of input";
      return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') {
        reason_ = "expected a digit at position " + std::to_string(pos_ + i);
        return std::nullopt;
      }
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

  // `accepted` is a set of characters, and any one of them matches the next character.
  bool expect(std::string_view accepted, std::string_view what) {
    if (pos_ >= text_.size()) {
      reason_ = "premature end of input";
      return false;
    }
    if (accepted.find(text_[pos_]) == std::string_view::npos) {
      reason_ = "expected " + std::string(what) + " at position " + std::to_string(pos_);
      return false;
    }
    ++pos_;
    return true;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  std::optional<char> peek() const {
    if (at_end()) return std::nullopt;
    return text_[pos_];
  }
  void skip() { ++pos_; }
  std::size_t pos() const { return pos_; }
  std::string& reason() { return reason_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string reason_;
};

// The instant a text names, a second of 60 counted as the first second of the next minute,
// and whether it named one.
struct ParsedDateTime {
  UtcTime instant;
  bool leap_second = false;
};

// Syntax is checked in full before any range, so a malformed text reports its first bad character
// rather than a range error.
Result<ParsedDateTime> parse_date_time(std::string_view text) {
  DateTimeScanner in(text);
  auto failure = [&](std::string reason) {
    return fail("invalid date-time '" + std::string(text) + "': " + reason);
  };

  const auto year = in.digits(4);
  if (!year || !in.expect("-", "'-'")) return failure(in.reason());
  const auto month = in.digits(2);
  if (!month || !in.expect("-", "'-'")) return failure(in.reason());
  const auto day = in.digits(2);
  // "Tt " accepts "T", "t" or a single space.
  if (!day || !in.expect("Tt ", "'T' between date and time")) return failure(in.reason());
  const auto hour = in.digits(2);
  if (!hour || !in.expect(":", "':'")) return failure(in.reason());
  const auto minute = in.digits(2);
  if (!minute || !in.expect(":", "':'")) return failure(in.reason());
  const auto second = in.digits(2);
  if (!second) return failure(in.reason());

  std::int64_t nanos = 0;
  if (in.peek() == '.') {
    in.skip();
    int count = 0;
    // Digits past the ninth are counted and consumed but dropped, so the fraction is truncated,
    // not rounded.
    while (!in.at_end() && *in.peek() >= '0' && *in.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + (*in.peek() - '0');
      ++count;
      in.skip();
    }
    if (count == 0) return failure("expected a digit after '.' at position " + std::to_string(in.pos()));
    // The fraction is scaled to nine digits: ".5" has count 1, so 5 times 10^8 gives 500,000,000
    // ns.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset_minutes = 0;
  const auto zone = in.peek();
  if (!zone) return failure("premature end of input: missing UTC offset");
  if (*zone == 'Z' || *zone == 'z') {
    in.skip();
  } else if (*zone == '+' || *zone == '-') {
    in.skip();
    const auto off_hour = in.digits(2);
    if (!off_hour || !in.expect(":", "':' in the UTC offset")) return failure(in.reason());
    const auto off_minute = in.digits(2);
    if (!off_minute) return failure(in.reason());
    if (*off_hour > 23 || *off_minute > 59) return failure("UTC offset out of range");
    offset_minutes = (*off_hour * 60 + *off_minute) * (*zone == '-' ? -1 : 1);
  } else {
    return failure("expected 'Z' or a UTC offset at position " + std::to_string(in.pos()));
  }
  if (!in.at_end()) return failure("trailing input at position " + std::to_string(in.pos()));

  const chr::year_month_day ymd{chr::year(*year), chr::month(static_cast<unsigned>(*month)),
                                chr::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return failure("no such date");
  // A second of 60 is accepted in any minute and adds 60 seconds, so 23:59:60 becomes 00:00:00 of
  // the next day.
  if (*hour > 23 || *minute > 59 || *second > 60) return failure("time out of range");

  // Year 0000 with a positive offset or 9999 with a negative one falls outside the range.
  const std::int64_t days = chr::sys_days(ymd).time_since_epoch().count();
  // Subtracting the offset turns local time into UTC: 01:00 at "+01:00" is 00:00Z. Days within the
  // years 0000 to 9999 keep this product far from int64 overflow.
  const std::int64_t seconds = days * 86'400 + *hour * 3'600 + *minute * 60 + *second - offset_minutes * 60;
  if (seconds < UtcTime::kMinSeconds) return failure("before 0000-01-01T00:00:00Z");
  if (seconds > UtcTime::kMaxSeconds) return failure("after 9999-12-31T23:59:59.999999999Z");
  // Only whole seconds are range-checked. Adding under a second of nanoseconds to a second no
  // greater than kMaxSeconds stays within max().
  return ParsedDateTime{UtcTime(chr::seconds(seconds)) + chr::nanoseconds(nanos), *second == 60};
}

}  // namespace

Result<UtcTime> parse_rfc3339(std::string_view text) {
  Result<ParsedDateTime> parsed = parse_date_time(text);
  if (!parsed) return propagate(parsed);
  return parsed->instant;
}

Result<Rfc3339Instant> parse_rfc3339_keeping_leap_second(std::string_view text) {
  Result<ParsedDateTime> parsed = parse_date_time(text);
  if (!parsed) return propagate(parsed);
  if (!parsed->leap_second) return Rfc3339Instant{parsed->instant, false};
  // An offset can put the minute after a leap second exactly on the first second of the range, as
  // in "0000-01-01T00:00:60+00:01". The ":59" before it would then lie outside the range.
  if (parsed->instant.seconds_since_epoch() - 1 < UtcTime::kMinSeconds) {
    return fail("invalid date-time '" + std::string(text) + "': before 0000-01-01T00:00:00Z");
  }
  return Rfc3339Instant{parsed->instant - chr::seconds(1), true};
}

std::string format_rfc3339(const Rfc3339Instant& t, Rfc3339Suffix suffix) {
  std::string out = format_rfc3339(t.instant, suffix);
  // "YYYY-MM-DDThh:mm:ss": the seconds of the ":59" that a leap second follows.
  constexpr std::size_t kSecondsAt = 17;
  // Offset 17 holds because the year is always four digits. The digits are replaced only when they
  // read "59".
  if (t.leap_second && out.compare(kSecondsAt, 2, "59") == 0) out.replace(kSecondsAt, 2, "60");
  return out;
}

std::string basic_utc_stamp(UtcTime t) {
  // Rebuilding from whole seconds drops any fraction, so the text has no '.'. Removing '-' and ':'
  // then turns 2026-12-13T11:22:33Z into 20261213T112233Z.
  std::string text = format_rfc3339(UtcTime(std::chrono::seconds(t.seconds_since_epoch())));
  std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
  return text;
}

}  // namespace quorvi
