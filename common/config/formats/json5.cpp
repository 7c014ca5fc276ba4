// JSON5: JSON plus comments, trailing commas, unquoted keys, single quotes, hexadecimal,
// Infinity and NaN, explicit "+" and leading or trailing decimal points.
#include <limits>

#include "common/config/formats/reader.h"
#include "common/text.h"

namespace quorvi {
namespace {

using namespace config_readers;

// Reads JSON5 by recursive descent on the shared Cursor: document() drives skip_space and value,
// each method leaves i_ just past what it read, and any fault throws ReadFailure with a byte
// offset.
class Json5Reader : public Cursor<Json5Reader> {
 public:
  using Cursor::Cursor;

 private:
  friend class Cursor<Json5Reader>;

  // Tab through carriage return, space, no-break space, the line and paragraph separators, U+2000
  // to U+200A through the default branch, a few other space code points and U+FEFF count as white
  // space.
  static bool is_space(char32_t cp) {
    switch (cp) {
      case 0x09:
      case 0x0A:
      case 0x0B:
      case 0x0C:
      case 0x0D:
      case 0x20:
      case 0xA0:
      case 0x1680:
      case 0x2028:
      case 0x2029:
      case 0x202F:
      case 0x205F:
      case 0x3000:
      case 0xFEFF:
        return true;
      default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
  }
  // Any non-ASCII code point that is not space may start an identifier; code_point() yields U+FFFD
  // for bytes that are not valid UTF-8, so such bytes count as identifier characters too.
  static bool is_ident_start(char32_t cp) {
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

  // The first byte picks the construct. A bare word must be one of the five keywords; otherwise
  // the cursor goes back to the word's start so the error message shows its first character.
  ConfigValue value(int depth) {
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
    i_ = start;
    fail("expected a value" + found());
  }

  // enter raises this call's copy of depth, so values inside see one level more. After a comma the
  // loop test meets '}' at once, which accepts "{a: 1,}"; at the end of the text peek() gives '\0'
  // and reading a key fails. Keys are quoted strings or identifiers, so "{1: 2}" is refused; a
  // repeated key replaces the earlier value in its place.
  ConfigValue object(int depth) {
    enter(depth);
    expect('{');
    ConfigValue::Table table;
    TableFiller filler(table);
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
      filler.put(std::move(key), std::move(v));
      skip_space();
      if (peek() == ',') {
        ++i_;
        skip_space();
        continue;
      }
      if (peek() != '}' || eof()) fail("expected ',' or '}'" + found());
    }
    ++i_;
    return ConfigValue(std::move(table));
  }

  ConfigValue array(int depth) {
    enter(depth);
    expect('[');
    ConfigValue::List list;
    skip_space();
    while (peek() != ']' || eof()) {
      // Tested before value() so that the message names the missing ']'.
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
      const int d = text::hex_digit_value(peek());
      if (d < 0 || eof()) fail("invalid hexadecimal escape" + found());
      cp = cp * 16 + static_cast<char32_t>(d);
      ++i_;
    }
    return cp;
  }

  // Either quote mark may enclose a string and the other needs no escape. Unterminated strings are
  // reported at the opening quote; unescaped code points are copied byte for byte, and a raw line
  // break is refused while a backslash before one joins the lines.
  std::string string() {
    const std::size_t start = i_;
    const char quote = peek();
    ++i_;
    std::string out;
    for (;;) {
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
        case 'b':
          out += '\b';
          ++i_;
          break;
        case 'f':
          out += '\f';
          ++i_;
          break;
        case 'n':
          out += '\n';
          ++i_;
          break;
        case 'r':
          out += '\r';
          ++i_;
          break;
        case 't':
          out += '\t';
          ++i_;
          break;
        case 'v':
          out += '\v';
          ++i_;
          break;
        case '0':
          ++i_;
          // \0 stands for NUL only when no digit follows, so "\01" is refused.
          if (peek() >= '0' && peek() <= '9') fail_at(escape_at, "invalid escape: digit after \\0");
          out += '\0';
          break;
        case 'x':
          ++i_;
          text::append_utf8(out, hex_escape(2));
          break;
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
        case '\n':
          ++i_;
          break;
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

  // The sign is taken first and applied last, so the digits handed to the converters never carry
  // it; signed Infinity keeps its sign, while NaN drops it.
  ConfigValue number() {
    const std::size_t start = i_;
    const bool negative = take_sign();
    if (starts_with("Infinity")) {
      i_ += 8;
      return ConfigValue(negative ? -std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::infinity());
    }
    if (starts_with("NaN")) {
      i_ += 3;
      return ConfigValue(std::numeric_limits<double>::quiet_NaN());
    }
    // Hexadecimal digits that fit 64 bits become an integer through integer_value, "-0x10" giving
    // -16; longer values are summed into a double, so 0x10000000000000000 gives 2^64 as a float.
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      i_ += 2;
      const std::size_t digits_at = i_;
      while (text::hex_digit_value(peek()) >= 0 && !eof()) ++i_;
      const auto digits = s_.substr(digits_at, i_ - digits_at);
      if (digits.empty()) fail_at(start, "invalid hexadecimal number");
      check_number_end(start);
      if (auto m = digits_value(digits, 16)) return integer_value(negative, *m);
      double d = 0;
      for (char c : digits) d = d * 16 + text::hex_digit_value(c);
      return ConfigValue(negative ? -d : d);
    }
    const std::size_t body = i_;
    bool is_float = false;
    std::size_t int_digits = 0, frac_digits = 0;
    while (peek() >= '0' && peek() <= '9') ++i_, ++int_digits;
    // A zero may stand alone or before a point, as in "0" and "0.5", but "01" is refused; ".5" and
    // "5." pass the next test since one side has digits.
    if (int_digits > 1 && s_[body] == '0') fail_at(start, "leading zero in a number");
    if (peek() == '.') {
      is_float = true;
      ++i_;
      while (peek() >= '0' && peek() <= '9') ++i_, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) fail_at(start, "invalid number");
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      const std::size_t exp_at = i_;
      while (peek() >= '0' && peek() <= '9') ++i_;
      if (i_ == exp_at) fail_at(start, "invalid exponent in a number");
    }
    check_number_end(start);
    const auto text = s_.substr(body, i_ - body);
    // A decimal integer past 64 bits, such as 18446744073709551616, fails digits_value and is read
    // as a float.
    if (!is_float) {
      if (auto m = digits_value(text, 10)) return integer_value(negative, *m);
    }
    // from_chars wants "0.5" rather than ".5" in some library versions; strtod takes both.
    const double d = float_from(text, start);
    return ConfigValue(negative ? -d : d);
  }

  // A number may not run into identifier characters: "12px" fails at the number's start, naming
  // the 'p'.
  void check_number_end(std::size_t start) {
    if (eof()) return;
    auto [cp, n] = code_point();
    (void)n;
    if (is_ident_part(cp)) fail_at(start, "invalid number" + found());
  }
};

}  // namespace

// A ReadFailure thrown while reading becomes an error value carrying the line and column of its
// offset.
Result<ConfigValue> parse_json5(std::string_view text) { return run_reader<Json5Reader>(text); }

}  // namespace quorvi
