/*
 * Reads configuration text in TOML, JSON, YAML, INI, RON or JSON5 into one ConfigValue tree of
 * tables, lists, strings, booleans, integers, floats and nulls, and provides the tree operations
 * that configuration layers are built with. TOML, JSON, YAML and INI go through small adapters
 * that walk each library's nodes. JSON5 and RON use hand-written recursive readers built on a
 * shared Cursor; they throw ReadFailure internally, and run_reader turns that into an error value
 * with a line and column. parse_config_text picks the reader for a format, requires the root to be
 * a table and stamps every node with an origin text. merge_config, lower_case_keys, set_path and
 * set_origin then reshape such trees in place.
 */
#include "common/config/formats.h"

#include <ini.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <toml++/toml.h>

#include "common/text.h"

namespace quorvi {
namespace {

// Deep documents are refused rather than risking the stack (YAML aliases can even loop).
constexpr int kMaxDepth = 128;

// inih reads lines into a fixed buffer and silently splits longer ones; such lines are refused.
constexpr std::size_t kIniMaxLine = 198;

std::string line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t k = 0; k < offset; ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so a multi-byte character advances
      // the column only once.
      ++column;
    }
  }
  return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A Unicode scalar value: at most 0x10FFFF and outside the surrogate range 0xD800 to 0xDFFF, which
// UTF-8 cannot encode.
bool is_scalar_value(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// The value of one hexadecimal digit in either case, or -1; the readers also use it for decimal,
// octal and binary digits by rejecting values at or above the base.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Adds or replaces a key by linear search: a repeated key keeps the position where it first
// appeared while its last value wins, so key order follows first appearance.
void table_put(ConfigValue::Table& table, std::string key, ConfigValue value) {
  for (auto& [k, v] : table) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  table.emplace_back(std::move(key), std::move(value));
}

// ---------------------------------------------------------------------------------------------
// A hand-written reader's failure: thrown inside the reader only, turned into an error value at
// its entry point.
struct ReadFailure {
  std::string message;
  // Byte offset into the text where the failure is reported; the JSON and YAML adapters throw 0
  // here and their callers use only the message, which carries its own position when it has one.
  std::size_t offset;
};

// What JSON5 and RON readers share: a cursor over the text with UTF-8 and error helpers.
class Cursor {
 public:
  // Only a view is kept, so the text must outlive the reader.
  explicit Cursor(std::string_view text) : s_(text) {}

 protected:
  bool eof() const { return i_ >= s_.size(); }
  // Past the end this yields '\0', which is why callers pair it with eof() where a real NUL byte
  // must be told apart from the end.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool starts_with(std::string_view w) const { return s_.substr(i_).starts_with(w); }
  // Both fail helpers throw, which lets value-returning readers end in a call to them without a
  // return statement.
  [[noreturn]] void fail_at(std::size_t offset, std::string message) const {
    throw ReadFailure{std::move(message), offset};
  }
  [[noreturn]] void fail(std::string message) const { fail_at(i_, std::move(message)); }
  void expect(char c) {
    if (peek() != c || eof()) fail(std::string("expected '") + c + "'" + found());
    ++i_;
  }
  // Quotes the whole UTF-8 character at the cursor, so messages never cut a multi-byte character
  // in half.
  std::string found() const {
    if (eof()) return ", found the end of the text";
    return std::string(", found '") + std::string(s_.substr(i_, utf8_length(i_))) + "'";
  }
  std::size_t utf8_length(std::size_t at) const {
    const auto c = static_cast<unsigned char>(s_[at]);
    // Length from the lead byte: below 0x80 one byte, below 0xE0 two, below 0xF0 three, else four;
    // the min keeps a sequence cut off by the end of the text within bounds.
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return std::min(n, s_.size() - at);
  }
  // The code point at the cursor (the text is valid UTF-8) and its length in bytes.
  std::pair<char32_t, std::size_t> code_point() const {
    const std::size_t n = utf8_length(i_);
    const auto b0 = static_cast<unsigned char>(s_[i_]);
    // Keeps the payload bits of the lead byte, then shifts in six bits per continuation byte: "é"
    // as C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s_[i_ + k]) & 0x3F);
    return {cp, n};
  }
  // Increments the caller's own copy of the depth, and each nested reader receives its depth by
  // value, so the count follows the current nesting path only; the 129th open bracket on one path
  // fails.
  void enter(int& depth) const {
    if (++depth > kMaxDepth) fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  // Integer from digits (no sign) in a base; nullopt on overflow.
  static std::optional<std::uint64_t> digits_value(std::string_view digits, int base) {
    std::uint64_t v = 0;
    // Rejects empty digits, any leftover character and values above 2^64 - 1;
    // "18446744073709551616" gives nullopt.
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
    // For a negative magnitude of exactly 2^63, 0 - magnitude wraps in unsigned arithmetic to
    // 2^63, which converts to the smallest int64; larger negative magnitudes can only be held as
    // doubles.
    if (magnitude <= kMax + 1) return ConfigValue(static_cast<std::int64_t>(0 - magnitude));
    return ConfigValue(-static_cast<double>(magnitude));
  }
  // The whole text must be consumed, else the error points at `at`, the start of the number
  // including its sign.
  double float_from(std::string_view digits, std::size_t at) const {
    double d = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    // from_chars reports ERANGE for overflow and underflow; strtod's results are what is wanted.
    if (r.ptr != digits.data() + digits.size()) fail_at(at, "invalid number '" + std::string(digits) + "'");
    // from_chars leaves d unchanged on a range error, so the text is read again by strtod, which
    // gives infinity for "1e400" and a tiny or zero value for an underflow.
    if (r.ec == std::errc::result_out_of_range) d = std::strtod(std::string(digits).c_str(), nullptr);
    return d;
  }

  // The text being read, not owned.
  std::string_view s_;
  // Byte offset of the cursor; readers move it forward and reset it only to a position they saved
  // earlier in the same call.
  std::size_t i_ = 0;
};

// ---------------------------------------------------------------------------------------------
// JSON5: JSON plus comments, trailing commas, unquoted keys, single quotes, hexadecimal,
// Infinity and NaN, explicit "+" and leading or trailing decimal points.
class Json5Reader : Cursor {
 public:
  using Cursor::Cursor;

  // The text must hold exactly one value with only white space and comments around it; an empty or
  // blank text fails before any value is read.
  ConfigValue document() {
    skip_space();
    if (eof()) fail("expected a value, found the end of the text");
    int depth = 0;
    ConfigValue v = value(depth);
    skip_space();
    if (!eof()) fail("unexpected text after the value" + found());
    return v;
  }

 private:
  static bool is_space(char32_t cp) {
    // JSON5 white space: tab, line feed, vertical tab, form feed, carriage return, space, no-break
    // space, the byte order mark, the line and paragraph separators and the Unicode space
    // separators, the range 0x2000 to 0x200A among them.
    switch (cp) {
      case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
      case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
      default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
  }
  static bool is_ident_start(char32_t cp) {
    // Every code point from 0x80 up that is not white space counts as an identifier character, so
    // unquoted keys may hold any non-ASCII letters and symbols.
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '$' || cp == '_' ||
           (cp >= 0x80 && !is_space(cp));
  }
  static bool is_ident_part(char32_t cp) { return is_ident_start(cp) || (cp >= '0' && cp <= '9'); }

  void skip_space() {
    while (!eof()) {
      if (starts_with("//")) {
        while (!eof() && peek() != '\n' && peek() != '\r') ++i_;
      } else if (starts_with("/*")) {
        const std::size_t start = i_;
        const auto end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) fail_at(start, "unterminated comment");
        i_ = end + 2;
      } else {
        auto [cp, n] = code_point();
        if (!is_space(cp)) return;
        i_ += n;
      }
    }
  }

  // Reads the longest run of identifier characters; when the first code point cannot start one it
  // returns the empty string without moving, which callers treat as a missing key or value.
  std::string identifier() {
    std::string out;
    while (!eof()) {
      auto [cp, n] = code_point();
      if (out.empty() ? !is_ident_start(cp) : !is_ident_part(cp)) break;
      out.append(s_.substr(i_, n));
      i_ += n;
    }
    return out;
  }

  ConfigValue value(int depth) {
    // The first byte picks the kind; '.' and the signs start numbers because ".5", "+1" and
    // "-Infinity" are all numbers in JSON5.
    const char c = peek();
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"' || c == '\'') return ConfigValue(string());
    if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) return number();
    const std::size_t start = i_;
    const std::string word = identifier();
    if (word == "true") return ConfigValue(true);
    if (word == "false") return ConfigValue(false);
    if (word == "null") return ConfigValue(ConfigValue::Null{});
    if (word == "Infinity") return ConfigValue(std::numeric_limits<double>::infinity());
    if (word == "NaN") return ConfigValue(std::numeric_limits<double>::quiet_NaN());
    // Rewinds so the error points at the word's first character: an unquoted "yes" is reported as
    // found 'y'.
    i_ = start;
    fail("expected a value" + found());
  }

  // Members repeat until '}', and a ',' may be followed directly by '}', which allows a trailing
  // comma. At the end of the text peek() gives '\0', the loop goes on, and reading a key fails
  // with "expected a key, found the end of the text".
  ConfigValue object(int depth) {
    enter(depth);
    expect('{');
    ConfigValue::Table table;
    skip_space();
    while (peek() != '}' || eof()) {
      std::string key;
      if (peek() == '"' || peek() == '\'') {
        key = string();
      } else {
        key = identifier();
        if (key.empty()) fail("expected a key" + found());
      }
      skip_space();
      expect(':');
      skip_space();
      ConfigValue v = value(depth);
      // A repeated key replaces the earlier value in its first position.
      table_put(table, std::move(key), std::move(v));
      skip_space();
      if (peek() == ',') {
        ++i_;
        skip_space();
        continue;
      }
      if (peek() != '}' || eof()) fail("expected ',' or '}'" + found());
    }
    // Consumes the '}' the loop stopped on.
    ++i_;
    return ConfigValue(std::move(table));
  }

  // Same shape as object: elements until ']', a trailing comma allowed, the depth counted on
  // entry.
  ConfigValue array(int depth) {
    enter(depth);
    expect('[');
    ConfigValue::List list;
    skip_space();
    while (peek() != ']' || eof()) {
      if (eof()) fail("expected a value or ']'" + found());
      list.push_back(value(depth));
      skip_space();
      if (peek() == ',') {
        ++i_;
        skip_space();
        continue;
      }
      if (peek() != ']' || eof()) fail("expected ',' or ']'" + found());
    }
    ++i_;
    return ConfigValue(std::move(list));
  }

  char32_t hex_escape(std::size_t digits) {
    char32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int d = hex_digit(peek());
      if (d < 0 || eof()) fail("invalid hexadecimal escape" + found());
      cp = cp * 16 + static_cast<char32_t>(d);
      ++i_;
    }
    return cp;
  }

  // Strings open with either quote and end at the same one, so the other quote needs no escape.
  // Raw line breaks are refused, while a backslash before CR, LF or CRLF joins the lines without
  // adding anything.
  std::string string() {
    const std::size_t start = i_;
    const char quote = peek();
    ++i_;
    std::string out;
    for (;;) {
      // Reported at the opening quote rather than at the end of the text.
      if (eof()) fail_at(start, "unterminated string");
      const char c = peek();
      if (c == quote) {
        ++i_;
        return out;
      }
      if (c == '\n' || c == '\r') fail("line break in a string");
      if (c != '\\') {
        const std::size_t n = utf8_length(i_);
        out.append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      const std::size_t escape_at = i_;
      ++i_;
      if (eof()) fail_at(start, "unterminated string");
      const char e = peek();
      switch (e) {
        case 'b': out += '\b'; ++i_; break;
        case 'f': out += '\f'; ++i_; break;
        case 'n': out += '\n'; ++i_; break;
        case 'r': out += '\r'; ++i_; break;
        case 't': out += '\t'; ++i_; break;
        case 'v': out += '\v'; ++i_; break;
        case '0':
          ++i_;
          if (peek() >= '0' && peek() <= '9') fail_at(escape_at, "invalid escape: digit after \\0");
          // "\0" puts a real NUL byte into the std::string; "\01" is refused just above, so it
          // cannot pass for an octal escape.
          out += '\0';
          break;
        case 'x': ++i_; text::append_utf8(out, hex_escape(2)); break;
        case 'u': {
          ++i_;
          char32_t cp = hex_escape(4);
          if (cp >= 0xD800 && cp <= 0xDBFF && starts_with("\\u")) {
            i_ += 2;
            const char32_t low = hex_escape(4);
            if (low < 0xDC00 || low > 0xDFFF) fail_at(escape_at, "unpaired surrogate in a Unicode escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (!is_scalar_value(cp)) fail_at(escape_at, "unpaired surrogate in a Unicode escape");
          text::append_utf8(out, cp);
          break;
        }
        case '\r':
          ++i_;
          if (peek() == '\n') ++i_;
          break;
        case '\n': ++i_; break;
        default:
          if (e >= '1' && e <= '9') fail_at(escape_at, "invalid escape: \\" + std::string(1, e));
          {
            // Any other character stands for itself; U+2028 and U+2029 continue the line.
            auto [cp, n] = code_point();
            if (cp != 0x2028 && cp != 0x2029) out.append(s_.substr(i_, n));
            i_ += n;
          }
      }
    }
  }

  // Reads an optional sign, then Infinity, NaN, a 0x hexadecimal or a decimal; the sign is applied
  // last, so "-0x10" reads magnitude 16 and gives -16 through integer_value.
  ConfigValue number() {
    const std::size_t start = i_;
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++i_;
    }
    if (starts_with("Infinity")) {
      i_ += 8;
      return ConfigValue(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }
    if (starts_with("NaN")) {
      i_ += 3;
      return ConfigValue(std::numeric_limits<double>::quiet_NaN());
    }
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      i_ += 2;
      const std::size_t digits_at = i_;
      while (hex_digit(peek()) >= 0 && !eof()) ++i_;
      const auto digits = s_.substr(digits_at, i_ - digits_at);
      if (digits.empty()) fail_at(start, "invalid hexadecimal number");
      check_number_end(start);
      if (auto m = digits_value(digits, 16)) return integer_value(negative, *m);
      // A hexadecimal beyond 2^64 - 1, such as seventeen hex digits, becomes a double built digit
      // by digit.
      double d = 0;
      for (char c : digits) d = d * 16 + hex_digit(c);
      return ConfigValue(negative ? -d : d);
    }
    const std::size_t body = i_;
    bool is_float = false;
    std::size_t int_digits = 0, frac_digits = 0;
    while (peek() >= '0' && peek() <= '9') ++i_, ++int_digits;
    // "0" and "0.5" pass but "01" is refused.
    if (int_digits > 1 && s_[body] == '0') fail_at(start, "leading zero in a number");
    if (peek() == '.') {
      is_float = true;
      ++i_;
      while (peek() >= '0' && peek() <= '9') ++i_, ++frac_digits;
    }
    // A lone sign or "." is not a number, while "5." and ".5" pass this check.
    if (int_digits == 0 && frac_digits == 0) fail_at(start, "invalid number");
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      const std::size_t exp_at = i_;
      while (peek() >= '0' && peek() <= '9') ++i_;
      // An exponent needs at least one digit, so "1e" and "1e+" fail.
      if (i_ == exp_at) fail_at(start, "invalid exponent in a number");
    }
    check_number_end(start);
    // The digits without the sign; the sign is applied to the result.
    const auto text = s_.substr(body, i_ - body);
    if (!is_float) {
      // A decimal integer beyond 2^64 - 1 makes digits_value fail and falls through to a double:
      // "18446744073709551616" gives about 1.8446744073709552e19.
      if (auto m = digits_value(text, 10)) return integer_value(negative, *m);
    }
    // from_chars wants "0.5" rather than ".5" in some library versions; strtod takes both.
    const double d = float_from(text, start);
    return ConfigValue(negative ? -d : d);
  }

  // A number may not run straight into an identifier character: "12px" and "0x1G" fail at the
  // number's start, while "12," ends cleanly.
  void check_number_end(std::size_t start) {
    if (eof()) return;
    auto [cp, n] = code_point();
    (void)n;
    if (is_ident_part(cp)) fail_at(start, "invalid number" + found());
  }
};

// ---------------------------------------------------------------------------------------------
// RON: structs "(a: 1)" with optional names, tuples, maps "{k: v}", lists, strings (raw ones
// too), chars, numbers, booleans, Some(x) and None, unit, comments and trailing commas.
class RonReader : Cursor {
 public:
  using Cursor::Cursor;

  // As in JSON5, exactly one value with only white space and comments around it.
  ConfigValue document() {
    skip_space();
    if (eof()) fail("expected a value, found the end of the text");
    int depth = 0;
    ConfigValue v = value(depth);
    skip_space();
    if (!eof()) fail("unexpected text after the value" + found());
    return v;
  }

 private:
  // RON identifiers here are ASCII letters, digits and underscores only.
  static bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool is_ident_part(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

  // White space is only space, tab, LF and CR; any other byte ends the skip.
  void skip_space() {
    while (!eof()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (starts_with("//")) {
        while (!eof() && peek() != '\n') ++i_;
      } else if (starts_with("/*")) {
        // Block comments nest.
        const std::size_t start = i_;
        int open = 0;
        do {
          if (eof()) fail_at(start, "unterminated comment");
          if (starts_with("/*")) {
            ++open;
            i_ += 2;
          } else if (starts_with("*/")) {
            --open;
            i_ += 2;
          } else {
            ++i_;
          }
        } while (open > 0);
      } else {
        return;
      }
    }
  }

  std::string identifier() {
    const std::size_t start = i_;
    // A raw identifier such as "r#type" yields "type", the prefix dropped.
    if (starts_with("r#") && is_ident_start(peek(2))) i_ += 2;  // raw identifier
    const std::size_t name_at = i_;
    // With no identifier here the cursor returns to `start`, and the empty string tells the caller
    // nothing was read.
    if (!is_ident_start(peek())) {
      i_ = start;
      return {};
    }
    while (is_ident_part(peek()) && !eof()) ++i_;
    return std::string(s_.substr(name_at, i_ - name_at));
  }

  ConfigValue value(int depth) {
    const char c = peek();
    if (c == '[') return list(depth);
    if (c == '{') return map(depth);
    if (c == '(') return parenthesised(depth);
    // 'r' starts a raw string when followed by '"', or by '#' that is not followed by an
    // identifier start: r#"x"# is a string, r#type an identifier.
    if (c == '"' || (c == 'r' && (peek(1) == '"' || (peek(1) == '#' && !is_ident_start(peek(2)))))) {
      return ConfigValue(string());
    }
    if (c == '\'') return ConfigValue(character());
    if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) return number();
    const std::string word = identifier();
    if (word.empty()) fail("expected a value" + found());
    if (word == "true") return ConfigValue(true);
    if (word == "false") return ConfigValue(false);
    if (word == "inf") return ConfigValue(std::numeric_limits<double>::infinity());
    if (word == "NaN") return ConfigValue(std::numeric_limits<double>::quiet_NaN());
    if (word == "None") return ConfigValue(ConfigValue::Null{});
    // Space is allowed between a name and its parentheses, so "Some (1)" and "Point (x: 1)" read.
    skip_space();
    // Some(x) yields x itself, with one trailing comma allowed, so Some(1) and 1 read the same.
    if (word == "Some") {
      enter(depth);
      expect('(');
      skip_space();
      ConfigValue inner = value(depth);
      skip_space();
      if (peek() == ',') {
        ++i_;
        skip_space();
      }
      expect(')');
      return inner;
    }
    // A named struct, tuple struct or unit struct: the name itself carries no data.
    if (peek() == '(') return parenthesised(depth);
    return ConfigValue(ConfigValue::Null{});
  }

  // "()" unit, "(a: 1, b: 2)" struct, "(1, 2)" tuple.
  ConfigValue parenthesised(int depth) {
    // Looks ahead for a name followed by a single ':' (not '::'), then rewinds and reads the same
    // text as a struct or a tuple: "(a: 1)" gives the table {a: 1}, "(1, 2)" the list [1, 2], and
    // "(a)" a one-element list holding null, since a alone is read as a bare name.
    enter(depth);
    expect('(');
    skip_space();
    if (peek() == ')') {
      ++i_;
      return ConfigValue(ConfigValue::Null{});
    }
    const std::size_t start = i_;
    const std::string name = identifier();
    skip_space();
    const bool is_struct = !name.empty() && peek() == ':' && peek(1) != ':';
    i_ = start;
    if (!is_struct) {
      ConfigValue::List items;
      sequence(')', [&] { items.push_back(value(depth)); });
      return ConfigValue(std::move(items));
    }
    ConfigValue::Table table;
    sequence(')', [&] {
      std::string key = identifier();
      if (key.empty()) fail("expected a field name" + found());
      skip_space();
      expect(':');
      skip_space();
      table_put(table, std::move(key), value(depth));
    });
    return ConfigValue(std::move(table));
  }

  // A list, counted in the depth; elements and commas as in sequence.
  ConfigValue list(int depth) {
    enter(depth);
    expect('[');
    ConfigValue::List items;
    sequence(']', [&] { items.push_back(value(depth)); });
    return ConfigValue(std::move(items));
  }

  // Keys may be any value, read first and then turned into text by key_text, which reports a bad
  // key at its own position: {1: "x"} gets key "1", {'c': 0} key "c".
  ConfigValue map(int depth) {
    enter(depth);
    expect('{');
    ConfigValue::Table table;
    sequence('}', [&] {
      const std::size_t key_at = i_;
      ConfigValue key = value(depth);
      skip_space();
      expect(':');
      skip_space();
      table_put(table, key_text(key, key_at), value(depth));
    });
    return ConfigValue(std::move(table));
  }

  // Numbers keep their text form: -3 becomes "-3" and 1.5 becomes "1.5" through config_float_text;
  // lists, tables, unit and None fail.
  std::string key_text(const ConfigValue& key, std::size_t at) const {
    if (auto* s = std::get_if<std::string>(&key.data)) return *s;
    if (auto* b = std::get_if<bool>(&key.data)) return *b ? "true" : "false";
    if (auto* i = std::get_if<std::int64_t>(&key.data)) return std::to_string(*i);
    if (auto* u = std::get_if<std::uint64_t>(&key.data)) return std::to_string(*u);
    if (auto* d = std::get_if<double>(&key.data)) return config_float_text(*d);
    fail_at(at, "map keys must be strings, chars, numbers or booleans");
  }

  // Elements separated by commas, a trailing comma allowed, up to `close` (consumed).
  template <class F>
  void sequence(char close, F element) {
    // Calls element for each item up to close; after a comma the close may follow at once, which
    // allows a trailing comma, and the end of the text is reported as expected close, found the
    // end of the text.
    skip_space();
    while (peek() != close || eof()) {
      if (eof()) fail(std::string("expected '") + close + "'" + found());
      element();
      skip_space();
      if (peek() == ',') {
        ++i_;
        skip_space();
        continue;
      }
      if (peek() != close || eof()) fail(std::string("expected ',' or '") + close + "'" + found());
    }
    // Consumes the closing character.
    ++i_;
  }

  // Reads one escape starting at its backslash, whose offset `at` is where every escape error is
  // reported.
  void escape(std::string& out) {
    const std::size_t at = i_;
    ++i_;  // the backslash
    const char e = peek();
    if (eof()) fail_at(at, "unterminated escape");
    ++i_;
    switch (e) {
      case '\\': out += '\\'; return;
      case '"': out += '"'; return;
      case '\'': out += '\''; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case '0': out += '\0'; return;
      case 'x': {
        const int hi = hex_digit(peek()), lo = hex_digit(peek(1));
        // \x takes exactly two hex digits from 00 to 7F, so it always yields one ASCII byte:
        // "\x41" gives 'A', "\x80" fails.
        if (hi < 0 || lo < 0 || hi > 7) fail_at(at, "invalid \\x escape (00 to 7F)");
        i_ += 2;
        out += static_cast<char>(hi * 16 + lo);
        return;
      }
      case 'u': {
        char32_t cp = 0;
        if (peek() == '{') {
          ++i_;
          std::size_t n = 0;
          for (; peek() != '}' && n < 7; ++n) {
            const int d = hex_digit(peek());
            if (d < 0 || eof()) fail_at(at, "invalid Unicode escape");
            cp = cp * 16 + static_cast<char32_t>(d);
            ++i_;
          }
          if (peek() != '}' || n == 0 || n > 6) fail_at(at, "invalid Unicode escape");
          ++i_;
        } else {
          // The unbraced form takes exactly four hex digits.
          for (int k = 0; k < 4; ++k) {
            const int d = hex_digit(peek());
            if (d < 0 || eof()) fail_at(at, "invalid Unicode escape");
            cp = cp * 16 + static_cast<char32_t>(d);
            ++i_;
          }
        }
        // Surrogates and values above 0x10FFFF are refused whichever form gave them.
        if (!is_scalar_value(cp)) fail_at(at, "invalid Unicode escape: not a Unicode scalar value");
        text::append_utf8(out, cp);
        return;
      }
      case '\n':
        // A line continuation drops the line break and the next line's leading white space.
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++i_;
        return;
      default:
        fail_at(at, "invalid escape \\" + std::string(s_.substr(at + 1, utf8_length(at + 1))));
    }
  }

  // A raw string is 'r', N hashes, a quote, then text taken verbatim up to the first quote
  // followed by N hashes: r#"a"b"# gives a"b. An ordinary string copies bytes one at a time, so
  // UTF-8 passes through unchanged and raw line breaks are kept.
  std::string string() {
    const std::size_t start = i_;
    if (peek() == 'r') {
      ++i_;
      std::size_t hashes = 0;
      while (peek() == '#') ++hashes, ++i_;
      expect('"');
      const std::string close = "\"" + std::string(hashes, '#');
      const auto end = s_.find(close, i_);
      if (end == std::string_view::npos) fail_at(start, "unterminated raw string");
      std::string out(s_.substr(i_, end - i_));
      i_ = end + close.size();
      return out;
    }
    ++i_;
    std::string out;
    for (;;) {
      if (eof()) fail_at(start, "unterminated string");
      const char c = peek();
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        escape(out);
      } else {
        out += c;
        ++i_;
      }
    }
  }

  // A char is one UTF-8 character or one escape between single quotes, returned as a string: ''
  // fails as empty and 'ab' as holding more than one character.
  std::string character() {
    const std::size_t start = i_;
    ++i_;
    std::string out;
    if (peek() == '\\') {
      escape(out);
    } else if (!eof() && peek() != '\'') {
      const std::size_t n = utf8_length(i_);
      out.append(s_.substr(i_, n));
      i_ += n;
    } else {
      fail_at(start, "empty char");
    }
    if (peek() != '\'' || eof()) fail_at(start, "a char holds exactly one character");
    ++i_;
    return out;
  }

  // Reads an optional sign, then inf, NaN or digits; only the lower-case prefixes 0x, 0o and 0b
  // pick another base, and underscores may separate digits: "1_000" gives 1000 and "0b1010" gives
  // 10.
  ConfigValue number() {
    const std::size_t start = i_;
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++i_;
    }
    // inf and NaN count only as whole words, so "-info" is not read as negative infinity.
    if (starts_with("inf") && !is_ident_part(peek(3))) {
      i_ += 3;
      return ConfigValue(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }
    if (starts_with("NaN") && !is_ident_part(peek(3))) {
      i_ += 3;
      return ConfigValue(std::numeric_limits<double>::quiet_NaN());
    }
    int base = 10;
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'o' || peek(1) == 'b')) {
      base = peek(1) == 'x' ? 16 : peek(1) == 'o' ? 8 : 2;
      i_ += 2;
    }
    std::string digits;
    bool is_float = false;
    auto take_digits = [&](int b) {
      std::size_t n = 0;
      while (!eof()) {
        const char c = peek();
        const int d = hex_digit(c);
        // An underscore is skipped only after a digit of the current run, so "_1" is not a number,
        // and it never reaches `digits`, which from_chars reads later.
        if (c == '_' && n > 0) {
          ++i_;
          continue;
        }
        // In base 10 this also stops at 'e', whose hex_digit value 14 is not below the base,
        // leaving the exponent to the code below.
        if (d < 0 || d >= b) break;
        digits += c;
        ++i_;
        ++n;
      }
      return n;
    };
    const std::size_t int_digits = take_digits(base);
    if (base != 10) {
      if (int_digits == 0) fail_at(start, "invalid number");
      if (is_ident_part(peek())) fail_at(start, "invalid number" + found());
      // Unlike a decimal, a prefixed integer above 2^64 - 1 is an error rather than a double.
      if (auto m = digits_value(digits, base)) return integer_value(negative, *m);
      fail_at(start, "integer out of range");
    }
    std::size_t frac_digits = 0;
    // A '.' followed by another '.' does not start a fraction, so "1..2" reads 1 and leaves ".."
    // to the caller.
    if (peek() == '.' && !(peek(1) == '.')) {
      is_float = true;
      digits += '.';
      ++i_;
      frac_digits = take_digits(10);
    }
    if (int_digits == 0 && frac_digits == 0) fail_at(start, "invalid number");
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      digits += 'e';
      ++i_;
      if (peek() == '+' || peek() == '-') digits += peek(), ++i_;
      if (take_digits(10) == 0) fail_at(start, "invalid exponent in a number");
    }
    // As in JSON5, "12px" fails rather than reading 12.
    if (is_ident_part(peek())) fail_at(start, "invalid number" + found());
    if (!is_float) {
      // A decimal integer above 2^64 - 1 falls through to a double.
      if (auto m = digits_value(digits, 10)) return integer_value(negative, *m);
    }
    const double d = float_from(digits, start);
    return ConfigValue(negative ? -d : d);
  }
};

// Runs one hand-written reader over the text and turns its ReadFailure into an error carrying the
// message and the line and column of its byte offset; other exceptions pass through.
template <class Reader>
Result<ConfigValue> run_reader(std::string_view text) {
  try {
    Reader reader(text);
    return reader.document();
  } catch (const ReadFailure& f) {
    return fail(f.message + " " + line_column(text, f.offset));
  }
}

// ---------------------------------------------------------------------------------------------
// Adapters over the format libraries.

ConfigValue from_toml(const toml::node& node) {
  // Tables, arrays and the scalar kinds map one to one; TOML integers are 64-bit signed, so no
  // unsigned values come out of this adapter.
  if (auto* t = node.as_table()) {
    ConfigValue::Table table;
    for (auto&& [k, v] : *t) table_put(table, std::string(k.str()), from_toml(v));
    return ConfigValue(std::move(table));
  }
  if (auto* a = node.as_array()) {
    ConfigValue::List list;
    for (auto&& v : *a) list.push_back(from_toml(v));
    return ConfigValue(std::move(list));
  }
  if (auto* s = node.as_string()) return ConfigValue(std::string(s->get()));
  if (auto* i = node.as_integer()) return ConfigValue(i->get());
  if (auto* f = node.as_floating_point()) return ConfigValue(f->get());
  if (auto* b = node.as_boolean()) return ConfigValue(b->get());
  // Dates and times have no field kind of their own: they are kept as their text.
  std::ostringstream out;
  node.visit([&](auto&& v) {
    if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> || toml::is_date_time<decltype(v)>) out << v;
  });
  return ConfigValue(out.str());
}

// Covers both build modes of toml++: with exceptions the parse error is caught, without them it is
// read from the parse result; either way the message gets the line and column where the failing
// region begins.
Result<ConfigValue> read_toml(std::string_view text) {
#if TOML_EXCEPTIONS
  try {
    toml::table root = toml::parse(text);
    return from_toml(root);
  } catch (const toml::parse_error& e) {
    return fail(std::string(e.description()) + " at line " + std::to_string(e.source().begin.line) + " column " +
                std::to_string(e.source().begin.column));
  }
#else
  toml::parse_result r = toml::parse(text);
  if (!r) {
    const auto& e = r.error();
    return fail(std::string(e.description()) + " at line " + std::to_string(e.source().begin.line) + " column " +
                std::to_string(e.source().begin.column));
  }
  return from_toml(r.table());
#endif
}

ConfigValue from_json(const nlohmann::ordered_json& j, int depth) {
  // The depth is checked on entry to each node, so a document nested deeper than kMaxDepth fails;
  // the 0 offset is not used by read_json.
  if (depth > kMaxDepth) throw ReadFailure{"nesting deeper than " + std::to_string(kMaxDepth) + " levels", 0};
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: {
      ConfigValue::Table table;
      for (auto it = j.begin(); it != j.end(); ++it) table_put(table, it.key(), from_json(it.value(), depth + 1));
      return ConfigValue(std::move(table));
    }
    case nlohmann::ordered_json::value_t::array: {
      ConfigValue::List list;
      for (const auto& v : j) list.push_back(from_json(v, depth + 1));
      return ConfigValue(std::move(list));
    }
    case nlohmann::ordered_json::value_t::string: return ConfigValue(j.get<std::string>());
    case nlohmann::ordered_json::value_t::boolean: return ConfigValue(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return ConfigValue(j.get<std::int64_t>());
    // Unsigned values that fit are stored as int64, so small positive numbers have the same kind
    // whichever reader produced them.
    case nlohmann::ordered_json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return ConfigValue(static_cast<std::int64_t>(u));
      }
      return ConfigValue(u);
    }
    case nlohmann::ordered_json::value_t::number_float: return ConfigValue(j.get<double>());
    // null, binary and discarded all become null.
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
    case nlohmann::ordered_json::value_t::binary:
      break;
  }
  return ConfigValue(ConfigValue::Null{});
}

// Parses with insertion-ordered objects so keys keep document order; depth failures are reported
// by their message alone.
Result<ConfigValue> read_json(std::string_view text) {
  try {
    return from_json(nlohmann::ordered_json::parse(text), 0);
  } catch (const ReadFailure& f) {
    return fail(f.message);
  } catch (const nlohmann::ordered_json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag: the rest says it all.
    std::string message = e.what();
    if (message.starts_with("[json.exception.")) {
      const auto close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    return fail(std::move(message));
  }
}

// YAML 1.2 core schema resolution of a plain scalar.
ConfigValue resolve_yaml_plain(const std::string& s) {
  // Plain scalars are tried in turn as null, boolean, infinity, NaN, hexadecimal, octal, decimal
  // integer and float, and kept as text otherwise: "" and "~" give null, "0x1F" gives 31, "-12"
  // gives -12, "1.5e3" gives 1500.0, while "1_000" and "yes" stay text.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ConfigValue(ConfigValue::Null{});
  if (s == "true" || s == "True" || s == "TRUE") return ConfigValue(true);
  if (s == "false" || s == "False" || s == "FALSE") return ConfigValue(false);
  std::string_view body = s;
  bool negative = false;
  if (body.starts_with('+') || body.starts_with('-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return ConfigValue(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return ConfigValue(std::numeric_limits<double>::quiet_NaN());
  auto all_of = [](std::string_view d, int base) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [&](char c) {
      const int v = hex_digit(c);
      return v >= 0 && v < base;
    });
  };
  // Returns nullopt when the digits overflow 64 bits or a negative value is below the int64 range;
  // the text then goes on to the float scan, so "-99999999999999999999" becomes about -1e20 rather
  // than an error.
  auto integer = [&](std::string_view d, int base, bool neg) -> std::optional<ConfigValue> {
    std::uint64_t m = 0;
    auto r = std::from_chars(d.data(), d.data() + d.size(), m, base);
    if (r.ec != std::errc{}) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!neg) return m <= kMax ? ConfigValue(static_cast<std::int64_t>(m)) : ConfigValue(m);
    if (m <= kMax + 1) return ConfigValue(static_cast<std::int64_t>(0 - m));
    return std::nullopt;
  };
  // The 0x and 0o prefixes are checked on the unsigned text, so "-0x1" is not hexadecimal and ends
  // up as text.
  if (s.starts_with("0x") && all_of(std::string_view(s).substr(2), 16)) {
    if (auto v = integer(std::string_view(s).substr(2), 16, false)) return *v;
  }
  if (s.starts_with("0o") && all_of(std::string_view(s).substr(2), 8)) {
    if (auto v = integer(std::string_view(s).substr(2), 8, false)) return *v;
  }
  if (all_of(body, 10)) {
    if (auto v = integer(body, 10, negative)) return *v;
  }
  // Float: digits with a point and/or an exponent.
  std::size_t k = 0, ints = 0, fracs = 0;
  while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++ints;
  bool point = false, exponent = false;
  if (k < body.size() && body[k] == '.') {
    point = true;
    ++k;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++fracs;
  }
  // An exponent is looked for only after at least one digit; "1e" with no exponent digits pushes k
  // past the end so the text stays a string.
  if ((ints > 0 || fracs > 0) && k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    std::size_t e = 0;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++e;
    exponent = e > 0;
    if (!exponent) k = body.size() + 1;  // not a number
  }
  // The whole body must have been consumed: ".5" gives 0.5, "5." gives 5.0, while "." and "1.2.3"
  // stay text.
  if (k == body.size() && (ints > 0 || fracs > 0) && (point || exponent || ints > 0)) {
    const double d = std::strtod(std::string(body).c_str(), nullptr);
    return ConfigValue(negative ? -d : d);
  }
  return ConfigValue(s);
}

ConfigValue from_yaml(const YAML::Node& node, int depth) {
  // Same depth guard as the JSON adapter.
  if (depth > kMaxDepth) throw ReadFailure{"nesting deeper than " + std::to_string(kMaxDepth) + " levels", 0};
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      ConfigValue::Table table;
      for (auto it = node.begin(); it != node.end(); ++it) {
        // Mapping keys must be scalars or null; a null key is stored under the text "null", and
        // the mark is zero-based, hence the + 1 in the message.
        if (!it->first.IsScalar() && !it->first.IsNull()) {
          const auto mark = it->first.Mark();
          throw ReadFailure{"mapping keys must be scalars at line " + std::to_string(mark.line + 1) + " column " +
                                std::to_string(mark.column + 1),
                            0};
        }
        table_put(table, it->first.IsNull() ? std::string("null") : it->first.Scalar(), from_yaml(it->second, depth + 1));
      }
      return ConfigValue(std::move(table));
    }
    case YAML::NodeType::Sequence: {
      ConfigValue::List list;
      for (const auto& v : node) list.push_back(from_yaml(v, depth + 1));
      return ConfigValue(std::move(list));
    }
    case YAML::NodeType::Scalar:
      // Quoted scalars ("!" tag) and explicit strings are texts; plain ones are resolved.
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return ConfigValue(node.Scalar());
      return resolve_yaml_plain(node.Scalar());
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      break;
  }
  return ConfigValue(ConfigValue::Null{});
}

Result<ConfigValue> read_yaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // An empty document sets nothing.
    if (root.IsNull() || !root.IsDefined()) return ConfigValue::table();
    return from_yaml(root, 0);
  } catch (const YAML::Exception& e) {
    // The library's marks are zero-based; the message reports one-based line and column.
    return fail(e.msg + " at line " + std::to_string(e.mark.line + 1) + " column " + std::to_string(e.mark.column + 1));
  } catch (const ReadFailure& f) {
    return fail(f.message);
  }
}

struct IniState {
  // The tree the callbacks build.
  ConfigValue root = ConfigValue::table();
  // The previous callback's section and key, used to spot continuation lines of a multi-line
  // value.
  std::string last_section, last_name;
  // False until the first key, so the first callback is never taken as a continuation.
  bool have_last = false;
};

// Called by inih once per key; the nonzero return tells inih to go on. Section "log.file" with key
// "path" gives the path log, file, path, and an empty section puts the key at the top level.
int ini_handler(void* user, const char* section, const char* name, const char* value) {
  auto* state = static_cast<IniState*>(user);
  // A section "a.b" is the sub-table b of a, as in the other formats.
  std::vector<std::string> path;
  std::string_view sec = section;
  if (!sec.empty()) {
    std::size_t start = 0;
    for (;;) {
      const auto dot = sec.find('.', start);
      path.emplace_back(sec.substr(start, dot == std::string_view::npos ? sec.npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  path.emplace_back(name);
  // inih reports each line of a multi-line value as the same key again: join them.
  if (state->have_last && state->last_section == section && state->last_name == name) {
    // Walks the same path again, which set_path created on the earlier call, and appends the new
    // line after a line feed: a value "a" followed by a continuation line "b" gives "a\nb".
    ConfigValue* node = &state->root;
    for (const auto& key : path) {
      auto* t = node->as_table();
      auto it = std::find_if(t->begin(), t->end(), [&](const auto& kv) { return kv.first == key; });
      node = &it->second;
    }
    std::get<std::string>(node->data) += std::string("\n") + value;
    return 1;
  }
  // set_path creates the section tables as needed and replaces any earlier value at the same path.
  state->root.set_path(path, ConfigValue(std::string(value)));
  state->last_section = section;
  state->last_name = name;
  state->have_last = true;
  return 1;
}

// Rejects over-long lines before parsing: a line's length is its bytes before the '\n', a trailing
// '\r' included, so a line of 199 bytes fails with its line number.
Result<ConfigValue> read_ini(std::string_view text) {
  std::size_t line = 1, start = 0;
  // The <= lets the final line after the last '\n', even an empty one, be checked too.
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    const std::size_t length = (end == std::string_view::npos ? text.size() : end) - start;
    if (length > kIniMaxLine) {
      return fail("line " + std::to_string(line) + " is longer than " + std::to_string(kIniMaxLine) + " characters");
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
    ++line;
  }
  // ini_parse_string reads a C string, so anything after a NUL would be dropped unseen; such text
  // is refused instead.
  if (text.find('\0') != std::string_view::npos) return fail("NUL character in the text");
  IniState state;
  const std::string copy(text);
  const int rc = ini_parse_string(copy.c_str(), ini_handler, &state);
  // A positive result is the line number of the first error.
  if (rc > 0) return fail("syntax error at line " + std::to_string(rc));
  if (rc < 0) return fail("the text could not be read");
  return std::move(state.root);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string config_float_text(double d) {
  // NaN and the infinities take RON's own words; any other value gets the shortest fixed-point
  // digits that read back to the same double, e.g. 0.1 gives "0.1" and 1e21 gives
  // "1000000000000000000000".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The longest fixed-point texts, for the largest values and the smallest subnormals, stay under
  // this size, sign included.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

const ConfigValue* ConfigValue::find(std::string_view key) const {
  // Returns null when this node is not a table or has no such key; the search is linear.
  const Table* t = as_table();
  if (t == nullptr) return nullptr;
  for (const auto& [k, v] : *t) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Walks or creates tables along the path and stores value at its end. A non-table met on the way
// is replaced by an empty table, so setting a.b over a = 1 drops the 1; new tables take the
// value's origin, and an empty path replaces this node.
void ConfigValue::set_path(const std::vector<std::string>& path, ConfigValue value) {
  ConfigValue* node = this;
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (!node->is_table()) *node = ConfigValue(Table{}, value.origin);
    Table& t = *node->as_table();
    auto it = std::find_if(t.begin(), t.end(), [&](const auto& kv) { return kv.first == path[k]; });
    if (it == t.end()) {
      t.emplace_back(path[k], ConfigValue(Table{}, value.origin));
      it = std::prev(t.end());
    }
    node = &it->second;
  }
  *node = std::move(value);
}

// Stamps the origin on the node and on every node below it, through tables and lists alike.
void set_origin(ConfigValue& value, const std::string& origin) {
  value.origin = origin;
  if (auto* t = value.as_table()) {
    for (auto& [k, v] : *t) set_origin(v, origin);
  } else if (auto* l = std::get_if<ConfigValue::List>(&value.data)) {
    for (auto& v : *l) set_origin(v, origin);
  }
}

// Lower-cases keys at every depth, tables inside lists included. Keys that become equal are merged
// in order with the later on top: {"Log": {"level": "a"}, "log": {"dir": "b"}} becomes {"log":
// {"level": "a", "dir": "b"}}.
void lower_case_keys(ConfigValue& value) {
  if (auto* l = std::get_if<ConfigValue::List>(&value.data)) {
    for (auto& v : *l) lower_case_keys(v);
    return;
  }
  auto* t = value.as_table();
  if (t == nullptr) return;
  ConfigValue::Table lowered;
  for (auto& [k, v] : *t) {
    lower_case_keys(v);
    std::string key = text::unicode_lower(k);
    auto it = std::find_if(lowered.begin(), lowered.end(), [&](const auto& kv) { return kv.first == key; });
    if (it == lowered.end()) {
      lowered.emplace_back(std::move(key), std::move(v));
    } else {
      merge_config(it->second, std::move(v));
    }
  }
  *t = std::move(lowered);
}

// Tables merge key by key, recursively; in any other pairing, scalar, list, or table against
// non-table, upper replaces lower whole, so lists are never concatenated. Lower {a: {x: 1, y: 2}}
// with upper {a: {y: 3, z: 4}} gives {a: {x: 1, y: 3, z: 4}}, new keys after the old ones.
void merge_config(ConfigValue& lower, ConfigValue upper) {
  auto* lt = lower.as_table();
  auto* ut = upper.as_table();
  if (lt == nullptr || ut == nullptr) {
    lower = std::move(upper);
    return;
  }
  for (auto& [k, v] : *ut) {
    auto it = std::find_if(lt->begin(), lt->end(), [&](const auto& kv) { return kv.first == k; });
    if (it == lt->end()) {
      lt->emplace_back(std::move(k), std::move(v));
    } else {
      merge_config(it->second, std::move(v));
    }
  }
}

const std::vector<std::pair<std::string_view, ConfigFormat>>& config_extensions() {
  // Extensions in lower case without the dot; yaml and yml both give YAML.
  static const std::vector<std::pair<std::string_view, ConfigFormat>> kExtensions = {
      {"toml", ConfigFormat::Toml}, {"json", ConfigFormat::Json}, {"yaml", ConfigFormat::Yaml},
      {"yml", ConfigFormat::Yaml},  {"ini", ConfigFormat::Ini},   {"ron", ConfigFormat::Ron},
      {"json5", ConfigFormat::Json5},
  };
  return kExtensions;
}

// Exact, case-sensitive match, so "TOML" gives nullopt.
std::optional<ConfigFormat> config_format_for_extension(std::string_view extension) {
  for (const auto& [ext, format] : config_extensions()) {
    if (ext == extension) return format;
  }
  return std::nullopt;
}

Result<ConfigValue> parse_json5(std::string_view text) { return run_reader<Json5Reader>(text); }
Result<ConfigValue> parse_ron(std::string_view text) { return run_reader<RonReader>(text); }

// Reads the text in the given format, appends " in <origin>" to any error, refuses a root that is
// not a table, such as a JSON array or a lone number, and only on success stamps the origin
// through the tree.
Result<ConfigValue> parse_config_text(ConfigFormat format, std::string_view text, const std::string& origin) {
  Result<ConfigValue> parsed = [&]() -> Result<ConfigValue> {
    switch (format) {
      case ConfigFormat::Toml: return read_toml(text);
      case ConfigFormat::Json: return read_json(text);
      case ConfigFormat::Yaml: return read_yaml(text);
      case ConfigFormat::Ini: return read_ini(text);
      case ConfigFormat::Ron: return parse_ron(text);
      case ConfigFormat::Json5: return parse_json5(text);
    }
    // Reached only for a value outside the enumeration.
    return fail("unknown format");
  }();
  if (!parsed) return fail(parsed.error().what() + " in " + origin);
  if (!parsed->is_table()) return fail("the document is not a table of keys in " + origin);
  set_origin(*parsed, origin);
  return parsed;
}

}  // namespace quorvi
