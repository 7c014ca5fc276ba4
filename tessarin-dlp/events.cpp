#include "tessarin-dlp/events.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

namespace quorvi::dlp {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 7> kChannelNames = {
    "removable_usb",     "cloud_sync", "network_share", "network_upload",
    "dns_latency_probe", "clipboard",  "print"};
constexpr std::array<std::string_view, 2> kDirectionNames = {"outbound", "inbound"};
constexpr std::array<std::string_view, 4> kDecisionNames = {"pending", "allowed", "denied", "expired"};
constexpr std::array<std::string_view, 4> kSeverityNames = {"low", "medium", "high", "critical"};
constexpr std::array<std::string_view, 7> kChannelDisplay = {
    "RemovableUsb", "CloudSync", "NetworkShare", "NetworkUpload", "DnsLatencyProbe", "Clipboard", "Print"};
constexpr std::array<std::string_view, 4> kSeverityDisplay = {"Low", "Medium", "High", "Critical"};

// The array form of an event holds exactly this many values.
constexpr std::size_t kEventFields = 13;

template <class E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) {
  return names[static_cast<std::size_t>(value)];
}

void append_quoted(std::string& out, std::string_view s) { out += json::escape_string(s); }

void append_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_quoted(out, *s);
  } else {
    out += "null";
  }
}

void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void append_name(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += '"';
}

// --- reading ----------------------------------------------------------------------------

// A stored name, or the one-key object {"name": null}.
template <class E, std::size_t N>
Result<E> read_enum(const std::array<std::string_view, N>& names, const Json& v, const json::Path& at) {
  const Json* name = &v;
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    // The key itself is the name.
    for (std::size_t i = 0; i < N; ++i) {
      if (v.begin().key() == names[i]) return static_cast<E>(i);
    }
    return fail(json::invalid_value(v, "a variant name", at));
  }
  if (!name->is_string()) return fail(json::invalid_type(v, "a variant name", at));
  const auto& text = name->get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<E>(i);
  }
  return fail(json::invalid_value(v, "a variant name", at));
}

// RFC 3339 with the tolerated forms: blanks before the zone, and the zone "UTC" in any case.
Result<UtcTime> parse_event_time(std::string_view text) {
  constexpr std::size_t kDateTime = 19;  // "YYYY-MM-DDThh:mm:ss"
  if (text.size() <= kDateTime) return parse_rfc3339(text);
  std::size_t end = kDateTime;
  if (text[end] == '.') {
    ++end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  }
  std::size_t zone = end;
  while (zone < text.size() && text[zone] == ' ') ++zone;
  std::string normal(text.substr(0, end));
  const std::string_view rest = text.substr(zone);
  normal += text::ascii_iequals(rest, "utc") ? std::string_view("Z") : rest;
  return parse_rfc3339(normal);
}

Result<UtcTime> read_time(const Json& v, const json::Path& at) {
  static constexpr std::string_view kExpected = "a date-time";
  if (!v.is_string()) return fail(json::invalid_type(v, kExpected, at));
  Result<UtcTime> t = parse_event_time(v.get_ref<const std::string&>());
  if (!t) return fail(json::invalid_value(v, kExpected, at));
  return *t;
}

Result<std::optional<UtcTime>> read_optional_time(const Json& v, const json::Path& at) {
  if (v.is_null()) return std::optional<UtcTime>();
  Result<UtcTime> t = read_time(v, at);
  if (!t) return propagate(t);
  return std::optional<UtcTime>(*t);
}

Result<fs::path> read_path(const Json& v, const json::Path& at) {
  if (!v.is_string()) return fail(json::invalid_type(v, "a path string", at));
  return fs::path(v.get<std::string>());
}

// Whether every byte is below 0x80, eight bytes at a time (most event lines are ASCII, and
// checking them this way is many times quicker than decoding them).
bool is_ascii(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & kHighBits) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0x80) != 0) return false;
  }
  return true;
}

int lower_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Eight bytes at a time: the words below are read with memcpy, so any alignment will do.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

[[gnu::always_inline]] inline std::uint64_t load64(const char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, 8);
  return word;
}

[[gnu::always_inline]] inline std::uint32_t load32(const char* p) {
  std::uint32_t word = 0;
  std::memcpy(&word, p, 4);
  return word;
}

// Whether any byte of `word` is zero.
[[gnu::always_inline]] inline bool any_zero_byte(std::uint64_t word) {
  return ((word - kOnes) & ~word & kHighs) != 0;
}

// Whether any byte of `word` is `c`.
[[gnu::always_inline]] inline bool any_byte(std::uint64_t word, unsigned char c) {
  return any_zero_byte(word ^ (kOnes * c));
}

// The place (0 to 7, in memory order) of the first byte of `word` that is `c`; 8 when none is.
[[gnu::always_inline]] inline unsigned first_byte(std::uint64_t word, unsigned char c) {
  const std::uint64_t x = word ^ (kOnes * c);
  const std::uint64_t found = (x - kOnes) & ~x & kHighs;
  if (found == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) {
    // A borrow runs only towards later bytes, so the lowest bit found is exact.
    return static_cast<unsigned>(std::countr_zero(found)) / 8;
  } else {
    unsigned at = 0;
    while (static_cast<unsigned char>(word >> (56 - 8 * at)) != c) ++at;
    return at;
  }
}

// Whether any byte of `word` is below `limit` (at most 0x80).
[[gnu::always_inline]] inline bool any_byte_below(std::uint64_t word, unsigned char limit) {
  return ((word - kOnes * limit) & ~word & kHighs) != 0;
}

// Whether the `n` bytes at `a` and `b` are the same. Where `n` is a constant (the pieces of
// the stored form), this becomes a few word compares instead of a call.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    for (std::size_t k = 0; k + 8 < n; k += 8) {
      if (load64(a + k) != load64(b + k)) return false;
    }
    return load64(a + n - 8) == load64(b + n - 8);
  }
  if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
  for (std::size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// Eight bytes of a fixed layout, written as a pattern: '9' stands for any decimal digit,
// every other character for itself.
struct WordPattern {
  std::uint64_t digits = 0;  // 0xFF in the bytes that hold a digit
  std::uint64_t fixed = 0;   // the other bytes' values
  std::uint64_t fixed_mask = 0;

  [[gnu::always_inline]] bool matches(std::uint64_t word) const {
    // A digit is 0x30 to 0x39: its high half is 3, and adding 6 leaves it 3. A carry from
    // the byte before can only come from a byte of 0xFA or more, which fails its own test.
    constexpr std::uint64_t kHighHalves = 0xF0F0F0F0F0F0F0F0ull;
    constexpr std::uint64_t kThrees = kOnes * 0x30;
    const std::uint64_t high = word & kHighHalves;
    const std::uint64_t raised = (word + kOnes * 6) & kHighHalves;
    return ((((high ^ kThrees) | (raised ^ kThrees)) & digits) | ((word ^ fixed) & fixed_mask)) == 0;
  }
};

// The pattern's bytes placed as load64 reads them from memory.
consteval WordPattern word_pattern(const char (&pattern)[9]) {
  WordPattern out;
  for (std::size_t k = 0; k < 8; ++k) {
    const std::size_t shift = std::endian::native == std::endian::little ? 8 * k : 8 * (7 - k);
    if (pattern[k] == '9') {
      out.digits |= std::uint64_t{0xFF} << shift;
    } else {
      out.fixed |= std::uint64_t{static_cast<unsigned char>(pattern[k])} << shift;
      out.fixed_mask |= std::uint64_t{0xFF} << shift;
    }
  }
  return out;
}

// A reader of the stored form only: every piece must be exactly as event_json writes it. The
// pieces the expirer reads on every line are inlined into their callers: called out of line,
// they cost the expirer nearly half of its time.
class StoredForm {
 public:
  explicit StoredForm(std::string_view line) : s_(line) {}

  bool at_end() const { return i_ == s_.size(); }

  // The piece's length is part of its type: the comparison becomes a few word compares.
  template <std::size_t N>
  [[gnu::always_inline]] bool literal(const char (&text)[N]) {
    constexpr std::size_t kLength = N - 1;
    if (s_.size() - i_ < kLength || !same_bytes(s_.data() + i_, text, kLength)) return false;
    i_ += kLength;
    return true;
  }

  // A string with only the escapes the writer uses (UTF-8 is checked for the whole line).
  bool string() { return literal("\"") && string_rest(); }

  // The rest of a string whose opening quotation mark was read.
  bool string_rest() {
    while (i_ < s_.size()) {
      // Past the words that hold no quotation mark, backslash or control character.
      while (s_.size() - i_ >= 8) {
        const std::uint64_t word = load64(s_.data() + i_);
        if (any_byte(word, '"') || any_byte(word, '\\') || any_byte_below(word, 0x20)) break;
        i_ += 8;
      }
      if (i_ == s_.size()) break;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) return false;
      const char e = s_[i_ + 1];
      if (e == '"' || e == '\\' || e == 'b' || e == 't' || e == 'n' || e == 'f' || e == 'r') {
        i_ += 2;
        continue;
      }
      if (e != 'u' || i_ + 5 >= s_.size() || s_[i_ + 2] != '0' || s_[i_ + 3] != '0') return false;
      const int hi = lower_hex(s_[i_ + 4]);
      const int lo = lower_hex(s_[i_ + 5]);
      const int v = hi * 16 + lo;
      if (hi < 0 || lo < 0 || v >= 0x20 || v == 0x08 || v == 0x09 || v == 0x0a || v == 0x0c || v == 0x0d) {
        return false;
      }
      i_ += 6;
    }
    return false;
  }

  bool string_or_null() { return literal("null") || string(); }

  // Past a string without checking what it holds: to its first quotation mark that no
  // backslash escapes.
  [[gnu::always_inline]] bool skip_string() { return literal("\"") && skip_string_rest(); }

  [[gnu::always_inline]] bool skip_string_rest() {
    for (;;) {
      const std::size_t quote = find_quote(i_);
      if (quote == s_.size()) return false;
      std::size_t backslashes = 0;
      while (quote - backslashes > i_ && s_[quote - backslashes - 1] == '\\') ++backslashes;
      i_ = quote + 1;
      if (backslashes % 2 == 0) return true;
    }
  }

  [[gnu::always_inline]] bool skip_string_or_null() { return literal("null") || skip_string(); }

  [[gnu::always_inline]] bool skip_digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  // A decimal u64 without sign or leading zero.
  bool unsigned_integer() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const std::string_view digits = s_.substr(start, i_ - start);
    if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits[0] == '0')) return false;
    return digits.size() < 20 || digits <= "18446744073709551615";
  }

  // The rest of a quoted name (one of `names`) whose opening quotation mark was read.
  template <class E, std::size_t N>
  [[gnu::always_inline]] std::optional<E> name_rest(const std::array<std::string_view, N>& names) {
    return first_name<E>(names, std::make_index_sequence<N>{});
  }

  // "YYYY-MM-DDThh:mm:ss[.fff|.ffffff|.fffffffff]Z" in quotes, the fraction as short as it
  // can be and absent when zero, into `out`.
  [[gnu::always_inline]] bool time(UtcTime& out) { return literal("\"") && time_rest(out) && literal("Z\""); }

  // The date-time of `time` without its quotation marks and "Z". The fixed part is checked
  // and read in one go: its digits by arithmetic on each byte, the date by the calendar's
  // rules.
  [[gnu::always_inline]] bool time_rest(UtcTime& out) {
    constexpr std::size_t kFixed = 19;  // "YYYY-MM-DDThh:mm:ss"
    if (s_.size() - i_ < kFixed) return false;
    const char* p = s_.data() + i_;
    // Bytes 0-7, 8-15 and 11-18 hold every digit and separator of the fixed part.
    static constexpr WordPattern kDate = word_pattern("9999-99-");
    static constexpr WordPattern kDayTime = word_pattern("99T99:99");
    static constexpr WordPattern kTime = word_pattern("99:99:99");
    if (!kDate.matches(load64(p)) || !kDayTime.matches(load64(p + 8)) || !kTime.matches(load64(p + 11))) {
      return false;
    }
    auto digit = [p](std::size_t k) { return static_cast<unsigned>(p[k] - '0'); };
    const unsigned y0 = digit(0), y1 = digit(1), y2 = digit(2), y3 = digit(3), mo0 = digit(5), mo1 = digit(6),
                   d0 = digit(8), d1 = digit(9), h0 = digit(11), h1 = digit(12), mi0 = digit(14),
                   mi1 = digit(15), s0 = digit(17), s1 = digit(18);
    const unsigned year = y0 * 1000 + y1 * 100 + y2 * 10 + y3;
    const unsigned month = mo0 * 10 + mo1;
    const unsigned day = d0 * 10 + d1;
    const unsigned hour = h0 * 10 + h1;
    const unsigned minute = mi0 * 10 + mi1;
    const unsigned second = s0 * 10 + s1;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
      return false;
    }
    i_ += kFixed;
    std::int64_t nanos = 0;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      const std::size_t start = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      const std::size_t count = i_ - start;
      if (count != 3 && count != 6 && count != 9) return false;
      // Fewer digits would do when the last three are zeros.
      if (s_[i_ - 1] == '0' && s_[i_ - 2] == '0' && s_[i_ - 3] == '0') return false;
      for (std::size_t k = start; k < i_; k += 3) {
        nanos = nanos * 1'000 + (s_[k] - '0') * 100 + (s_[k + 1] - '0') * 10 + (s_[k + 2] - '0');
      }
      nanos *= count == 3 ? 1'000'000 : count == 6 ? 1'000 : 1;
    }
    const std::int64_t seconds =
        days_from_civil(year, month, day) * 86'400 + std::int64_t{hour} * 3'600 + minute * 60 + second;
    out = UtcTime(std::chrono::seconds(seconds)) + std::chrono::nanoseconds(nanos);
    return true;
  }

 private:
  // The first of the names, followed by its closing quotation mark, that the text goes on with.
  template <class E, std::size_t N, std::size_t... K>
  [[gnu::always_inline]] std::optional<E> first_name(const std::array<std::string_view, N>& names,
                                                     std::index_sequence<K...>) {
    std::optional<E> found;
    (void)((quoted_name(names[K]) && (found = static_cast<E>(K), true)) || ...);
    return found;
  }

  [[gnu::always_inline]] bool quoted_name(std::string_view name) {
    if (s_.size() - i_ < name.size() + 1 || s_[i_ + name.size()] != '"' ||
        !same_bytes(s_.data() + i_, name.data(), name.size())) {
      return false;
    }
    i_ += name.size() + 1;
    return true;
  }

  [[gnu::always_inline]] static constexpr unsigned days_in_month(unsigned year, unsigned month) {
    constexpr unsigned char kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month != 2) return kDays[month - 1];
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0) ? 29 : 28;
  }

  // Days from 1970-01-01 to a valid date of the proleptic Gregorian calendar.
  [[gnu::always_inline]] static constexpr std::int64_t days_from_civil(unsigned year, unsigned month,
                                                                       unsigned day) {
    // Years counted from March (January and February belong to the year before), shifted by
    // 400 years so that those of the year 0000 stay positive.
    constexpr unsigned kDaysFromMarch[12] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};
    constexpr std::int64_t kEpoch = 146'097 + 719'468;  // the shift, and 0000-03-01 to 1970-01-01
    const unsigned y = year + 400 - (month <= 2 ? 1 : 0);
    // y / 100 as a multiplication, exact below 43,699 (the compiler may leave a division here).
    const unsigned centuries = (y * 5'243) >> 19;
    const unsigned days = y * 365 + y / 4 - centuries + centuries / 4 + kDaysFromMarch[month - 1] + day - 1;
    return std::int64_t{days} - kEpoch;
  }

  // The position of the next quotation mark from `from`, or the end of the text. Most strings
  // before the key's end are short and end within two words; longer ones are left to memchr.
  [[gnu::always_inline]] std::size_t find_quote(std::size_t from) const {
    for (int words = 0; words < 2 && s_.size() - from >= 8; ++words, from += 8) {
      const unsigned at = first_byte(load64(s_.data() + from), '"');
      if (at < 8) return from + at;
    }
    const void* found = std::memchr(s_.data() + from, '"', s_.size() - from);
    return found == nullptr ? s_.size()
                            : static_cast<std::size_t>(static_cast<const char*>(found) - s_.data());
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<EventKey> stored_event_key(std::string_view line) {
  StoredForm f(line);
  EventKey key;
  UtcTime timestamp;
  UtcTime decided_at;
  std::optional<DlpChannel> channel;
  std::optional<DlpDecision> decision;
  // Pieces that follow each other are compared as one.
  const bool head = f.literal("{\"id\":\"") && f.string_rest() && f.literal(",\"timestamp\":\"") &&
                    f.time_rest(timestamp) && f.literal("Z\",\"channel\":\"") &&
                    (channel = f.name_rest<DlpChannel>(kChannelNames)) && f.literal(",\"direction\":\"") &&
                    f.name_rest<DlpDirection>(kDirectionNames) && f.literal(",\"file_path\":\"") &&
                    f.string_rest() && f.literal(",\"file_size\":") && f.unsigned_integer() &&
                    f.literal(",\"drive_label\":") && f.string_or_null() && f.literal(",\"process\":") &&
                    f.string_or_null() && f.literal(",\"decision\":\"") &&
                    (decision = f.name_rest<DlpDecision>(kDecisionNames)) && f.literal(",\"decided_by\":") &&
                    f.string_or_null() && f.literal(",\"decided_at\":") &&
                    (f.literal("null") || f.time(decided_at)) && f.literal(",\"findings\":[");
  if (!head) return std::nullopt;
  for (bool first = true; !f.literal("]"); first = false) {
    if (!first && !f.literal(",")) return std::nullopt;
    if (!(f.literal("{\"entity\":\"") && f.string_rest() && f.literal(",\"match_count\":") &&
          f.unsigned_integer() && f.literal(",\"severity\":\"") && f.name_rest<DlpSeverity>(kSeverityNames) &&
          f.literal("}"))) {
      return std::nullopt;
    }
  }
  if (!(f.literal(",\"severity\":\"") && f.name_rest<DlpSeverity>(kSeverityNames) && f.literal("}") &&
        f.at_end())) {
    return std::nullopt;
  }
  if (!is_ascii(line) && !text::is_valid_utf8(line)) return std::nullopt;
  key.timestamp = timestamp;
  key.channel = *channel;
  key.decision = *decision;
  return key;
}

std::optional<EventKey> quick_event_key(std::string_view line) {
  StoredForm f(line);
  UtcTime timestamp;
  std::optional<DlpChannel> channel;
  std::optional<DlpDecision> decision;
  const bool head = f.literal("{\"id\":\"") && f.skip_string_rest() && f.literal(",\"timestamp\":\"") &&
                    f.time_rest(timestamp) && f.literal("Z\",\"channel\":\"") &&
                    (channel = f.name_rest<DlpChannel>(kChannelNames)) && f.literal(",\"direction\":\"") &&
                    f.skip_string_rest() && f.literal(",\"file_path\":\"") && f.skip_string_rest() &&
                    f.literal(",\"file_size\":") && f.skip_digits() && f.literal(",\"drive_label\":") &&
                    f.skip_string_or_null() && f.literal(",\"process\":") && f.skip_string_or_null() &&
                    f.literal(",\"decision\":\"") && (decision = f.name_rest<DlpDecision>(kDecisionNames));
  if (!head) return std::nullopt;
  return EventKey{timestamp, *channel, *decision};
}

Result<DlpChannel> read_json(json::Tag<DlpChannel>, const Json& v, const json::Path& at) {
  return read_enum<DlpChannel>(kChannelNames, v, at);
}
Result<DlpDirection> read_json(json::Tag<DlpDirection>, const Json& v, const json::Path& at) {
  return read_enum<DlpDirection>(kDirectionNames, v, at);
}
Result<DlpDecision> read_json(json::Tag<DlpDecision>, const Json& v, const json::Path& at) {
  return read_enum<DlpDecision>(kDecisionNames, v, at);
}
Result<DlpSeverity> read_json(json::Tag<DlpSeverity>, const Json& v, const json::Path& at) {
  return read_enum<DlpSeverity>(kSeverityNames, v, at);
}

constexpr auto json_record(json::Tag<Finding>) {
  return json::record<Finding>("Finding", json::required("entity", &Finding::entity),
                               json::required("match_count", &Finding::match_count),
                               json::required("severity", &Finding::severity));
}

// A finding in the array form has exactly three values.
Result<Finding> read_finding(const Json& v, const json::Path& at) {
  if (v.is_array() && v.size() != 3) return fail(json::invalid_type(v, "struct Finding with 3 elements", at));
  return json::Reader<Finding>::read(v, at);
}

Result<std::vector<Finding>> read_findings(const Json& v, const json::Path& at) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence", at));
  std::vector<Finding> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    Result<Finding> item = read_finding(v[i], at.index(i));
    if (!item) return propagate(item);
    out.push_back(std::move(*item));
  }
  return out;
}

constexpr auto json_record(json::Tag<DlpEvent>) {
  return json::record<DlpEvent>(
      "DlpEvent", json::required("id", &DlpEvent::id),
      json::required("timestamp", &DlpEvent::timestamp, &read_time),
      json::required("channel", &DlpEvent::channel), json::required("direction", &DlpEvent::direction),
      json::required("file_path", &DlpEvent::file_path, &read_path),
      json::required("file_size", &DlpEvent::file_size),
      json::defaulted("drive_label", &DlpEvent::drive_label), json::defaulted("process", &DlpEvent::process),
      json::required("decision", &DlpEvent::decision), json::defaulted("decided_by", &DlpEvent::decided_by),
      json::defaulted("decided_at", &DlpEvent::decided_at, &read_optional_time),
      json::required("findings", &DlpEvent::findings, &read_findings),
      json::required("severity", &DlpEvent::severity));
}

std::string_view stored_name(DlpChannel value) { return name_of(kChannelNames, value); }
std::string_view stored_name(DlpDirection value) { return name_of(kDirectionNames, value); }
std::string_view stored_name(DlpDecision value) { return name_of(kDecisionNames, value); }
std::string_view stored_name(DlpSeverity value) { return name_of(kSeverityNames, value); }
std::string_view display_name(DlpChannel value) { return name_of(kChannelDisplay, value); }
std::string_view display_name(DlpSeverity value) { return name_of(kSeverityDisplay, value); }

Result<std::string> event_json(const DlpEvent& e) {
  const std::string& path = e.file_path.native();
  if (!text::is_valid_utf8(path)) return fail("path contains invalid UTF-8 characters");
  std::string out;
  out.reserve(256 + path.size());
  out += '{';
  append_key(out, "id");
  append_quoted(out, e.id);
  out += ',';
  append_key(out, "timestamp");
  append_name(out, format_rfc3339(e.timestamp));
  out += ',';
  append_key(out, "channel");
  append_name(out, stored_name(e.channel));
  out += ',';
  append_key(out, "direction");
  append_name(out, stored_name(e.direction));
  out += ',';
  append_key(out, "file_path");
  append_quoted(out, path);
  out += ',';
  append_key(out, "file_size");
  out += std::to_string(e.file_size);
  out += ',';
  append_key(out, "drive_label");
  append_optional(out, e.drive_label);
  out += ',';
  append_key(out, "process");
  append_optional(out, e.process);
  out += ',';
  append_key(out, "decision");
  append_name(out, stored_name(e.decision));
  out += ',';
  append_key(out, "decided_by");
  append_optional(out, e.decided_by);
  out += ',';
  append_key(out, "decided_at");
  if (e.decided_at) {
    append_name(out, format_rfc3339(*e.decided_at));
  } else {
    out += "null";
  }
  out += ',';
  append_key(out, "findings");
  out += '[';
  for (std::size_t i = 0; i < e.findings.size(); ++i) {
    const Finding& f = e.findings[i];
    if (i != 0) out += ',';
    out += '{';
    append_key(out, "entity");
    append_quoted(out, f.entity);
    out += ',';
    append_key(out, "match_count");
    out += std::to_string(f.match_count);
    out += ',';
    append_key(out, "severity");
    append_name(out, stored_name(f.severity));
    out += '}';
  }
  out += "],";
  append_key(out, "severity");
  append_name(out, stored_name(e.severity));
  out += '}';
  return out;
}

std::optional<DlpEvent> parse_event_line(std::string_view line) {
  Result<Json> doc = json::detail::parse_document(line);
  if (!doc) return std::nullopt;
  if (doc->is_array() && doc->size() != kEventFields) return std::nullopt;
  Result<DlpEvent> event = json::Reader<DlpEvent>::read(*doc, json::Path{});
  if (!event) return std::nullopt;
  return std::move(*event);
}

bool is_blank_line(std::string_view line) {
  // A line that starts with a visible ASCII character (as every event line does) is not
  // blank; only the others need the Unicode white-space test.
  if (!line.empty() && line[0] > ' ' && line[0] < '\x7f') return false;
  return text::trim(line).empty();
}

std::vector<DlpEvent> parse_events_text(std::string_view text) {
  std::vector<DlpEvent> events;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!is_blank_line(line)) {
      if (std::optional<DlpEvent> event = parse_event_line(line)) events.push_back(std::move(*event));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return events;
}

fs::path events_temp_path(const fs::path& events_path) {
  const std::string name = events_path.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return events_path.parent_path() / (stem + ".jsonl.tmp");
}

EventFileStamp EventFileStamp::of(const struct stat& meta) {
  EventFileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(meta.st_dev);
  stamp.inode = static_cast<std::uint64_t>(meta.st_ino);
  stamp.size = static_cast<std::uint64_t>(std::max<off_t>(meta.st_size, 0));
  stamp.changed_seconds = static_cast<std::int64_t>(meta.st_ctim.tv_sec);
  stamp.changed_nanoseconds = static_cast<std::int64_t>(meta.st_ctim.tv_nsec);
  return stamp;
}

Status append_event_line(const fs::path& events_path, const DlpEvent& event,
                         std::optional<EventFileStamp>* known) {
  if (known && !*known) known = nullptr;
  // Whatever happens below, `known` holds only a state this append has seen the file in.
  const auto forget = [&] {
    if (known) known->reset();
  };
  if (events_path.has_parent_path()) {
    std::error_code ignored;
    fs::create_directories(events_path.parent_path(), ignored);
  }
  Result<std::string> line = event_json(event);
  if (!line) return propagate(line);
  *line += '\n';
  const files::UniqueFd fd(::open(events_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    forget();
    return fail(Error::from_errno(errno));
  }
  struct stat before {};
  if (known && (::fstat(fd.get(), &before) != 0 || EventFileStamp::of(before) != **known)) {
    forget();  // changed by someone else since: the expirer reads it whole
    known = nullptr;
  }
  Status written = files::write_all(fd.get(), *line);
  if (!written) {
    forget();
    return written;
  }
  if (known) {
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) {
      forget();
    } else {
      EventFileStamp now = EventFileStamp::of(after);
      // Another writer's line between the two looks would grow the file by more.
      if (now.size != (*known)->size + line->size()) {
        forget();
      } else {
        *known = now;
      }
    }
  }
  return written;
}

std::vector<DlpEvent> read_event_file(const fs::path& events_path) {
  std::optional<std::string> text = files::read_utf8_file(events_path);
  if (!text) return {};
  return parse_events_text(*text);
}

Status rewrite_event_file(const fs::path& events_path, const std::vector<DlpEvent>& events) {
  std::string text;
  for (const DlpEvent& event : events) {
    Result<std::string> line = event_json(event);
    if (!line) return propagate(line);
    text += *line;
    text += '\n';
  }
  files::ReplaceOptions options;
  options.temp_name = events_temp_path(events_path).filename().string();
  return files::replace_file(events_path, text, options);
}

}  // namespace quorvi::dlp
