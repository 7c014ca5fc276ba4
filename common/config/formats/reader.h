// What the readers of the configuration formats share: the nesting limit, positions in the
// text, the table insertion rule and, for the two hand-written readers, a cursor over the text.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/config/formats/formats.h"
#include "common/error.h"
#include "common/text.h"

namespace quorvi::config_readers {

// Deep documents are refused rather than risking the stack (YAML aliases can even loop).
inline constexpr int kMaxDepth = 128;

// The message of a document nested deeper than kMaxDepth.
std::string nesting_message();

// "at line L column C" for a byte offset (columns count code points, from 1).
std::string line_column(std::string_view text, std::size_t offset);

inline bool is_scalar_value(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Fills a table key by key, or merges into one: a key met again is found through a hash index
// of positions beside the table, so each key costs the same however large the table grows.
class TableFiller {
 public:
  // Indexes the keys the table already holds.
  explicit TableFiller(ConfigValue::Table& table);
  // The value under `key`; nullptr when absent.
  ConfigValue* find(const std::string& key);
  // Appends a key the table does not hold.
  void append(std::string key, ConfigValue value);
  // A key met again replaces the earlier value in its place; a new one is appended.
  void put(std::string key, ConfigValue value);

 private:
  ConfigValue::Table& table_;
  std::unordered_map<std::string, std::size_t> positions_;
};

// The readers over the format libraries: each returns the document's value or the reader's
// message (with the position of the fault where the library gives one).
Result<ConfigValue> read_toml(std::string_view text);
Result<ConfigValue> read_json(std::string_view text);
Result<ConfigValue> read_yaml(std::string_view text);
Result<ConfigValue> read_ini(std::string_view text);

// ---------------------------------------------------------------------------------------------
// A hand-written reader's failure: thrown inside the reader only, turned into an error value at
// its entry point.
struct ReadFailure {
  std::string message;
  std::size_t offset;
};

// What JSON5 and RON readers share: a cursor over the text with UTF-8 and error helpers, and
// the reading of a whole document through the reader's own skip_space() and value(depth).
template <class Reader>
class Cursor {
 public:
  explicit Cursor(std::string_view text) : s_(text) {}

  // One value between optional space, and nothing after it.
  ConfigValue document() {
    auto& reader = static_cast<Reader&>(*this);
    reader.skip_space();
    if (eof()) fail("expected a value, found the end of the text");
    int depth = 0;
    ConfigValue v = reader.value(depth);
    reader.skip_space();
    if (!eof()) fail("unexpected text after the value" + found());
    return v;
  }

 protected:
  bool eof() const { return i_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool starts_with(std::string_view w) const { return s_.substr(i_).starts_with(w); }
  [[noreturn]] void fail_at(std::size_t offset, std::string message) const {
    throw ReadFailure{std::move(message), offset};
  }
  [[noreturn]] void fail(std::string message) const { fail_at(i_, std::move(message)); }
  void expect(char c) {
    if (peek() != c || eof()) fail(std::string("expected '") + c + "'" + found());
    ++i_;
  }
  std::string found() const {
    if (eof()) return ", found the end of the text";
    return std::string(", found '") + std::string(s_.substr(i_, utf8_length(i_))) + "'";
  }
  // Bytes of the code point at `at` (the text is UTF-8; an invalid subpart counts as one).
  std::size_t utf8_length(std::size_t at) const { return text::decode_utf8(s_, at).length; }
  // The code point at the cursor and its length in bytes.
  std::pair<char32_t, std::size_t> code_point() const {
    const text::Utf8Decoded d = text::decode_utf8(s_, i_);
    return {d.code_point.value_or(0xFFFD), d.length};
  }
  // An optional "+" or "-" before a number; true for "-".
  bool take_sign() {
    if (peek() != '+' && peek() != '-') return false;
    return s_[i_++] == '-';
  }
  void enter(int& depth) const {
    if (++depth > kMaxDepth) fail(nesting_message());
  }
  // Integer from digits (no sign) in a base; nullopt on overflow.
  static std::optional<std::uint64_t> digits_value(std::string_view digits, int base) {
    std::uint64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
  }
  // A signed integer value: int64 when it fits, else unsigned for large positives, else float.
  static ConfigValue integer_value(bool negative, std::uint64_t magnitude) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
      if (magnitude <= kMax) return ConfigValue(static_cast<std::int64_t>(magnitude));
      return ConfigValue(magnitude);
    }
    if (magnitude <= kMax + 1) return ConfigValue(static_cast<std::int64_t>(0 - magnitude));
    return ConfigValue(-static_cast<double>(magnitude));
  }
  double float_from(std::string_view digits, std::size_t at) const {
    double d = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    // from_chars reports ERANGE for overflow and underflow; strtod's results are what is wanted.
    if (r.ptr != digits.data() + digits.size()) fail_at(at, "invalid number '" + std::string(digits) + "'");
    if (r.ec == std::errc::result_out_of_range) d = std::strtod(std::string(digits).c_str(), nullptr);
    return d;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

template <class Reader>
Result<ConfigValue> run_reader(std::string_view text) {
  try {
    Reader reader(text);
    return reader.document();
  } catch (const ReadFailure& f) {
    return fail(f.message + " " + line_column(text, f.offset));
  }
}

}  // namespace quorvi::config_readers
